/*
 * Builds the master's window around a MasterController. The constructor creates the controller
 * (with WidgetDialogs over the window unless dialogs are passed in), lays out the MT5, hub,
 * actions and backend groups above a log console, and wires each widget to a controller call.
 * Edits travel one way by signal: a user edit calls set_field, and the controller's fields_changed
 * makes show_fields copy the controller's fields back into the widgets. Log lines reach the
 * console through a LogQueue shared with the controller and handed to pump_log_queue. The build_*
 * methods need controller_ to exist already, since they connect to it and their lambdas use it.
 */
#include "app/master_app.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace kestrune {

namespace {

using Field = MasterController::Field;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The object name lets findChild find the widget by name, as build_actions_group does for its
// buttons.
QGroupBox* group(const char* title, const char* name) {
    auto* box = new QGroupBox(title);
    box->setObjectName(name);
    return box;
}

// A group's grid: 10 px inside at the sides, 8 px at top and bottom.
QGridLayout* group_grid(QGroupBox* box) {
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    return grid;
}

// A cell of the outer frame: the item, `right` px free on its right and `below` px below it.
QWidget* cell(QWidget* item, int right, int below) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    // The outer grid has zero spacing, so these margins are the gaps. For example, the hub group
    // gets 10 px on its right and 10 px below, and the actions group gets none on its right.
    layout->setContentsMargins(0, 0, right, below);
    layout->setSpacing(0);
    layout->addWidget(item);
    return holder;
}

QLabel* label(const char* text) {
    auto* l = new QLabel(text);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

QPushButton* button(const char* text, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    // Auto-default is off, so Qt never gives this button the default-button role that Enter
    // triggers.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// The width a line edit like `w` needs to show `chars` digits. It is the advance of '0' times
// `chars`, plus 4 px, grown by the style to cover the line-edit frame. For example, an 8 px '0'
// and 10 chars give 84 px before the style adds its frame.
int entry_width_for(const QWidget* w, int chars) {
    QStyleOptionFrame opt;
    opt.initFrom(w);
    const int text = w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars;
    const QSize size =
        w->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(text + 4, 0), w);
    return size.width();
}

MasterApp::MasterApp(MasterOptions options, DialogService* dialogs, QWidget* parent)
    : QMainWindow(parent) {
    setWindowTitle("Kestrune MASTER (Detector)");
    // Where the platform's fonts make the fields need more room, the window opens at the
    // size its content needs instead.
    resize(900, 560);

    if (!options.log_q) options.log_q = std::make_shared<LogQueue>();
    // The pointer is copied before `options` is moved into the controller, so the console and the
    // pump share the controller's queue.
    std::shared_ptr<LogQueue> log_q = options.log_q;
    // Dialogs that are passed in are used as they are and are not owned. Otherwise the window owns
    // a WidgetDialogs with itself as parent, so the boxes open over the window.
    if (dialogs == nullptr) {
        own_dialogs_ = std::make_unique<WidgetDialogs>(this);
        dialogs = own_dialogs_.get();
    }
    // The controller must exist before the build_* calls below, which connect to it.
    controller_ = std::make_unique<MasterController>(std::move(options), *dialogs);

    auto* central = new QWidget(this);
    central->setObjectName("central");
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The outer frame: two columns, the second stretching.
    auto* frame = new QWidget(central);
    frame->setObjectName("outer_frame");
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    // Only column 1 takes extra width. The MT5 group spans both columns, while the hub and backend
    // groups in column 0 keep to that column's width.
    grid->setColumnStretch(1, 1);

    grid->addWidget(cell(build_mt5_group(), 0, 10), 0, 0, 1, 2);
    grid->addWidget(cell(build_hub_group(), 10, 10), 1, 0);
    grid->addWidget(cell(build_actions_group(), 0, 10), 1, 1, Qt::AlignVCenter);
    grid->addWidget(cell(build_backend_group(), 10, 10), 2, 0);

    // The label starts with the controller's status text as it stands now; status_changed keeps it
    // current after that.
    status_lbl_ = new QLabel(q(controller_->status_text()));
    status_lbl_->setObjectName("status_lbl");
    status_lbl_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_lbl_->setContentsMargins(0, 2, 0, 0);
    grid->addWidget(status_lbl_, 3, 0, 1, 2, Qt::AlignLeft);
    column->addWidget(frame, 0);

    // The console fills the rest of the window, 10 px in from every side.
    auto* console_holder = new QWidget(central);
    auto* console_layout = new QVBoxLayout(console_holder);
    console_layout->setContentsMargins(10, 10, 10, 10);
    console_ = new LogConsole(console_holder, log_q);
    console_layout->addWidget(console_);
    column->addWidget(console_holder, 1);
    setCentralWidget(central);

    connect(controller_.get(), &MasterController::fields_changed, this, &MasterApp::show_fields);
    connect(controller_.get(), &MasterController::status_changed, status_lbl_, &QLabel::setText);
    connect(controller_.get(), &MasterController::clear_logs_requested, console_,
            &LogConsole::clear);
    // Fills the widgets once from the controller's fields as they are at construction.
    show_fields();

    pump_log_queue(this, console_, log_q, 150);
}

// Qt deletes child widgets in QWidget's destructor, which runs after this body, so the controller
// is gone before any widget is.
MasterApp::~MasterApp() {
    // The controller goes first: its hub client may still post reports to it.
    controller_.reset();
}

QLineEdit* MasterApp::entry(const char* name, Field field) {
    auto* e = new QLineEdit;
    e->setObjectName(name);
    // textEdited fires only for user edits, not for setText. So show_fields writing values back
    // does not call set_field again.
    connect(e, &QLineEdit::textEdited, this,
            [this, field](const QString& text) { controller_->set_field(field, text.toStdString()); });
    return e;
}

QWidget* MasterApp::build_mt5_group() {
    QGroupBox* box = group("MT5", "group_mt5");
    QGridLayout* g = group_grid(box);
    g->setVerticalSpacing(8);
    g->setColumnStretch(1, 1);

    mt5_terminal_ = entry("mt5_terminal", Field::mt5_terminal);
    QPushButton* browse = button("Browse...", "browse_mt5");
    connect(browse, &QPushButton::clicked, this, [this] { controller_->browse_mt5(); });
    g->addWidget(label("Terminal (terminal64.exe)"), 0, 0);
    g->addWidget(mt5_terminal_, 0, 1);
    g->addWidget(browse, 0, 2);

    expected_login_ = entry("expected_login", Field::expected_login);
    // Wide enough for 18 digits, and kept there by the fixed width and left alignment instead of
    // stretching with column 1.
    expected_login_->setFixedWidth(entry_width_for(expected_login_, 18));
    g->addWidget(label("Expected login (optional)"), 1, 0);
    g->addWidget(expected_login_, 1, 1, Qt::AlignLeft);
    return box;
}

QWidget* MasterApp::build_hub_group() {
    QGroupBox* box = group("HUB Connection", "group_hub");
    QGridLayout* g = group_grid(box);
    g->setColumnStretch(1, 1);

    hub_mode_ = new QComboBox;
    hub_mode_->setObjectName("hub_mode");
    hub_mode_->setEditable(false);
    hub_mode_->addItems({MODE_LOCAL, MODE_LAN, MODE_NGROK});
    hub_mode_->setMinimumWidth(entry_width_for(hub_mode_, 22));
    g->addWidget(label("Mode"), 0, 0);
    g->addWidget(hub_mode_, 0, 1);

    hub_host_ = entry("hub_host", Field::hub_host);
    g->addWidget(label("Host"), 1, 0);
    g->addWidget(hub_host_, 1, 1);

    // The integer fields take digits only (the interval also a sign), so the polling chain
    // and the settings always find a whole number or an unfinished entry, never words.
    hub_port_ = entry("hub_port", Field::hub_port);
    // The alternatives cover: up to 4 digits (which includes the empty, unfinished entry), 5
    // digits up to 59999, then 60000-64999, 65000-65499, 65500-65529 and 65530-65535. For example,
    // 65536 matches none of them and cannot be typed.
    hub_port_->setValidator(
        // Digits up to 65535 only: a larger number would be dialled modulo 65536.
        new QRegularExpressionValidator(
            QRegularExpression("^([0-9]{0,4}|[0-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|"
                               "655[0-2][0-9]|6553[0-5])$"),
            hub_port_));
    hub_port_->setFixedWidth(entry_width_for(hub_port_, 10));
    g->addWidget(label("Port"), 2, 0);
    g->addWidget(hub_port_, 2, 1, Qt::AlignLeft);

    hub_account_key_ = entry("hub_account_key", Field::hub_account_key);
    hub_account_key_->setEchoMode(QLineEdit::Password);
    hub_account_key_->setStyleSheet("lineedit-password-character: 42");  // "*"
    hub_account_key_->setMinimumWidth(entry_width_for(hub_account_key_, 28));
    g->addWidget(label("Account Key"), 3, 0);
    g->addWidget(hub_account_key_, 3, 1);

    snap_ms_ = entry("snap_ms", Field::snap_ms);
    snap_ms_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("^[+-]?[0-9]{0,9}$"), snap_ms_));
    snap_ms_->setFixedWidth(entry_width_for(snap_ms_, 10));
    g->addWidget(label("Snapshot interval (ms)"), 4, 0);
    g->addWidget(snap_ms_, 4, 1, Qt::AlignLeft);

    auto* hint = new QLabel(QString("Examples: 127.0.0.1:5005  |  192.168.1.50:5005  |  ") +
                            NGROK_DEFAULT_HOST + ":12345");
    hint->setObjectName("hint_lbl");
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The hint goes in row 6, below the TLS row 5 added after it; grid rows follow their index,
    // not the order in which they were added.
    g->addWidget(hint, 6, 0, 1, 2, Qt::AlignLeft);

    // TLS to the hub; the CA file checks the hub's certificate (empty: the system's CA store).
    hub_tls_ = new QCheckBox("TLS");
    hub_tls_->setObjectName("hub_tls");
    // clicked fires only on user clicks, not on setChecked. So show_fields setting the box does
    // not call back into the controller.
    connect(hub_tls_, &QCheckBox::clicked, this, [this](bool on) { controller_->set_hub_tls(on); });
    hub_tls_ca_ = entry("hub_tls_ca", Field::hub_tls_ca);
    hub_tls_ca_->setPlaceholderText("CA file (empty: the system's certificates)");
    g->addWidget(hub_tls_, 5, 0, Qt::AlignLeft);
    g->addWidget(hub_tls_ca_, 5, 1);

    // This is connected after addItems, so filling the list does not call set_hub_mode.
    connect(hub_mode_, &QComboBox::currentTextChanged, this,
            [this](const QString& mode) { controller_->set_hub_mode(mode.toStdString()); });
    return box;
}

QWidget* MasterApp::build_backend_group() {
    QGroupBox* box = group("Backend / Metrics (optional)", "group_backend");
    QGridLayout* g = group_grid(box);
    g->setColumnStretch(1, 1);

    metrics_enabled_ = new QCheckBox("Enable Metrics");
    metrics_enabled_->setObjectName("metrics_enabled");
    // The new state is stored through set_metrics_enabled before _on_toggle_metrics runs.
    connect(metrics_enabled_, &QCheckBox::clicked, this, [this](bool on) {
        controller_->set_metrics_enabled(on);
        controller_->_on_toggle_metrics();
    });
    g->addWidget(metrics_enabled_, 0, 0, 1, 2, Qt::AlignLeft);

    backend_url_ = entry("backend_url", Field::backend_url);
    g->addWidget(label("Backend URL"), 1, 0);
    g->addWidget(backend_url_, 1, 1);

    backend_api_key_ = entry("backend_api_key", Field::backend_api_key);
    backend_api_key_->setEchoMode(QLineEdit::Password);
    backend_api_key_->setStyleSheet("lineedit-password-character: 8226");  // "•"
    g->addWidget(label("API Key"), 2, 0);
    g->addWidget(backend_api_key_, 2, 1);

    metrics_endpoint_ = entry("metrics_endpoint", Field::metrics_endpoint);
    g->addWidget(label("Endpoint"), 3, 0);
    g->addWidget(metrics_endpoint_, 3, 1);

    QPushButton* test = button("Test backend", "test_backend");
    connect(test, &QPushButton::clicked, this, [this] { controller_->test_backend(); });
    auto* test_holder = new QWidget;
    auto* test_layout = new QVBoxLayout(test_holder);
    test_layout->setContentsMargins(0, 2, 0, 0);  // 8 px above it in all
    test_layout->addWidget(test);
    g->addWidget(test_holder, 4, 0, 1, 2);
    return box;
}

QWidget* MasterApp::build_actions_group() {
    QGroupBox* box = group("Actions", "group_actions");
    QGridLayout* g = group_grid(box);
    // The order of this array is the left-to-right order of the buttons.
    const std::pair<const char*, const char*> buttons[] = {{"Connect MT5", "connect_mt5"},
                                                           {"Connect HUB", "connect_hub"},
                                                           {"Start", "start"},
                                                           {"Stop", "stop"},
                                                           {"Clear logs", "clear_logs"}};
    int column = 0;
    int widest = 0;
    std::vector<QPushButton*> row;
    for (const auto& [text, name] : buttons) {
        QPushButton* b = button(text, name);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        widest = std::max(widest, b->minimumSizeHint().width());
        row.push_back(b);
        g->addWidget(b, 0, column);
        g->setColumnStretch(column, 1);
        ++column;
    }
    // Equal stretch shares extra room equally; equal minimums keep the buttons equal when
    // there is none.
    for (QPushButton* b : row) b->setMinimumWidth(widest);
    MasterController* c = controller_.get();
    // findChild finds the buttons by the object names given above. They are already children of
    // `box`, because adding them to its layout made them so. The slots are member pointers on the
    // controller, which serves as the connection's context.
    connect(box->findChild<QPushButton*>("connect_mt5"), &QPushButton::clicked, c,
            &MasterController::connect_mt5);
    connect(box->findChild<QPushButton*>("connect_hub"), &QPushButton::clicked, c,
            &MasterController::connect_hub);
    connect(box->findChild<QPushButton*>("start"), &QPushButton::clicked, c, &MasterController::start);
    connect(box->findChild<QPushButton*>("stop"), &QPushButton::clicked, c, &MasterController::stop);
    connect(box->findChild<QPushButton*>("clear_logs"), &QPushButton::clicked, c,
            &MasterController::clear_logs);
    return box;
}

// Each entry is written only when its text differs, so an entry the user is typing in keeps its
// cursor and selection.
void MasterApp::show_fields() {
    const MasterFields& f = controller_->fields();
    auto show = [](QLineEdit* e, const std::string& value) {
        const QString text = q(value);
        if (e->text() != text) e->setText(text);
    };
    show(mt5_terminal_, f.mt5_terminal);
    show(expected_login_, f.expected_login);
    show(hub_host_, f.hub_host);
    show(hub_port_, f.hub_port);
    show(hub_account_key_, f.hub_account_key);
    show(snap_ms_, f.snap_ms);
    show(backend_url_, f.backend_url);
    show(backend_api_key_, f.backend_api_key);
    show(metrics_endpoint_, f.metrics_endpoint);
    show(hub_tls_ca_, f.hub_tls_ca);
    // setChecked does not emit clicked, so these two calls do not reach the controller.
    metrics_enabled_->setChecked(f.metrics_enabled);
    hub_tls_->setChecked(f.hub_tls);
    if (hub_mode_->currentText() != q(f.hub_mode)) {
        // The blocker stops currentTextChanged from sending the controller the mode it just
        // supplied. A non-editable combo's setCurrentText selects the matching item and changes
        // nothing when no item matches.
        const QSignalBlocker block(hub_mode_);
        hub_mode_->setCurrentText(q(f.hub_mode));
    }
}

}  // namespace kestrune
