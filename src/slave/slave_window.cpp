/*
 * Builds the slave's desktop window around a SlaveController that it creates and owns, and keeps
 * the widgets and the controller in step. The constructor makes the controller, lays out the
 * widgets, wires button clicks to the handlers and the controller's signals to the refresh
 * methods, then fills the fields once. Edited fields reach the controller only through read_fields
 * when Start is clicked, and the mapping table only when Save mapping is clicked. Each refresh
 * rebuilds its widget from the controller's current state rather than patching it.
 */
#include "slave/slave_window.h"

#include "apps/log_console.h"
#include "core/json.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace kestrune::slave {
namespace {

// QString::fromStdString reads the bytes as UTF-8, so symbols and reasons with non-ASCII text show
// correctly.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The parent takes ownership through Qt's object tree, so the field is deleted with the window.
QLineEdit* field(QWidget* parent, const char* name) {
    auto* f = new QLineEdit(parent);
    f->setObjectName(name);
    return f;
}

}  // namespace

SlaveWindow::SlaveWindow(SlaveOptions options, QWidget* parent) : QWidget(parent) {
    setWindowTitle("Kestrune SLAVE (Copier)");
    resize(980, 760);
    // The console below needs a queue even when the caller passed none. queue is copied out before
    // options is moved into the controller, because the moved-from options must not be read
    // afterwards.
    if (!options.log_q) options.log_q = std::make_shared<LogQueue>();
    auto queue = options.log_q;
    controller_ = std::make_unique<SlaveController>(std::move(options));

    auto* root = new QVBoxLayout(this);

    auto* settings = new QGroupBox("Settings", this);
    auto* grid = new QGridLayout(settings);
    terminal_ = field(settings, "terminal");
    hub_host_ = field(settings, "hub_host");
    hub_port_ = field(settings, "hub_port");
    hub_key_ = field(settings, "hub_key");
    // This field is never read: read_fields skips it and the key comes from the environment, so it
    // stays disabled and masked.
    hub_key_->setEchoMode(QLineEdit::Password);
    hub_key_->setPlaceholderText("from the environment");
    hub_key_->setEnabled(false);
    master_ = new QComboBox(settings);
    master_->setObjectName("master");
    // Editable, so a master id that is not yet in the hub's list can be typed in.
    master_->setEditable(true);
    master_->setToolTip("Empty: the hub's default master");
    multiplier_ = field(settings, "multiplier");
    magic_ = field(settings, "magic");
    prefix_ = field(settings, "prefix");
    suffix_ = field(settings, "suffix");
    execution_ = new QCheckBox("Execute orders (off: dry run)", settings);
    execution_->setObjectName("execution");
    use_min_ = new QCheckBox("Below the minimum volume: send the minimum", settings);
    use_min_->setObjectName("use_min");
    // add captures row by reference, so each call lands on the current row, with labels in columns
    // 0 and 2 and widgets in columns 1 and 3. For example, after three ++row, add("Magic", magic_,
    // 0) puts its label at (3,0) and the field at (3,1).
    int row = 0;
    auto add = [&](const char* label, QWidget* w, int col) {
        grid->addWidget(new QLabel(label, settings), row, col);
        grid->addWidget(w, row, col + 1);
    };
    add("Terminal", terminal_, 0);
    add("Master", master_, 2);
    ++row;
    add("Hub host", hub_host_, 0);
    add("Hub port", hub_port_, 2);
    ++row;
    add("Hub key", hub_key_, 0);
    add("Multiplier", multiplier_, 2);
    ++row;
    add("Magic", magic_, 0);
    add("Prefix", prefix_, 2);
    ++row;
    add("Suffix", suffix_, 0);
    // The checkboxes have no label, so each spans columns 2 and 3 of its own row.
    grid->addWidget(execution_, row, 2, 1, 2);
    ++row;
    grid->addWidget(use_min_, row, 2, 1, 2);
    // Only the field columns stretch, so the labels keep their natural width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    root->addWidget(settings);

    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton("Start", this);
    start_->setObjectName("start");
    stop_ = new QPushButton("Stop", this);
    stop_->setObjectName("stop");
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    root->addLayout(buttons);

    auto* tables = new QHBoxLayout;
    auto* map_box = new QGroupBox("Symbol mapping (master -> slave)", this);
    auto* map_layout = new QVBoxLayout(map_box);
    mapping_ = new QTableWidget(0, 2, map_box);
    mapping_->setObjectName("mapping");
    mapping_->setHorizontalHeaderLabels({"Master symbol", "Slave symbol"});
    mapping_->horizontalHeader()->setStretchLastSection(true);
    map_layout->addWidget(mapping_);
    auto* map_buttons = new QHBoxLayout;
    auto* add_row = new QPushButton("Add", map_box);
    add_row->setObjectName("mapping_add");
    auto* save_map = new QPushButton("Save mapping", map_box);
    save_map->setObjectName("mapping_save");
    map_buttons->addWidget(add_row);
    map_buttons->addWidget(save_map);
    map_layout->addLayout(map_buttons);
    // The stretch factors 1 and 2 give the copies table about two thirds of the width.
    tables->addWidget(map_box, 1);

    auto* copies_box = new QGroupBox("Copies", this);
    auto* copies_layout = new QVBoxLayout(copies_box);
    copies_ = new QTableWidget(0, 6, copies_box);
    copies_->setObjectName("copies");
    copies_->setHorizontalHeaderLabels({"Master ticket", "Slave ticket", "Symbol",
                                        "Master vol. at open", "Copy vol. at open", "State"});
    // The copies table only mirrors the book, so its cells cannot be edited.
    copies_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    copies_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    copies_->horizontalHeader()->setStretchLastSection(true);
    copies_layout->addWidget(copies_);
    tables->addWidget(copies_box, 2);
    root->addLayout(tables, 1);

    status_ = new QLabel(this);
    status_->setObjectName("status");
    root->addWidget(status_);
    console_ = new LogConsole(this, queue);
    root->addWidget(console_, 1);
    pump_log_queue(this, console_, queue);

    connect(start_, &QPushButton::clicked, this, &SlaveWindow::start_clicked);
    connect(stop_, &QPushButton::clicked, this, &SlaveWindow::stop_clicked);
    connect(add_row, &QPushButton::clicked, this, &SlaveWindow::add_mapping_row);
    connect(save_map, &QPushButton::clicked, this, &SlaveWindow::save_mapping_clicked);
    // The controller's signals drive all refreshes, so the view never polls for changes.
    connect(controller_.get(), &SlaveController::status_changed, this,
            &SlaveWindow::refresh_status);
    connect(controller_.get(), &SlaveController::book_changed, this, &SlaveWindow::refresh_copies);
    connect(controller_.get(), &SlaveController::masters_changed, this,
            &SlaveWindow::refresh_masters);
    // Shows the configuration the controller loaded and sets the button states before the window
    // is first shown.
    refresh_fields();
    refresh_status();
}

void SlaveWindow::refresh_fields() {
    const SlaveConfig& c = controller_->config();
    const auto& s = c.settings;
    terminal_->setText(q(c.terminal));
    hub_host_->setText(q(s.hub_host));
    hub_port_->setText(QString::number(s.hub_port));
    master_->setEditText(q(c.master_id));
    multiplier_->setText(q(format_double(s.multiplier)));
    magic_->setText(QString::number(s.magic));
    prefix_->setText(q(s.symbol_prefix));
    suffix_->setText(q(s.symbol_suffix));
    execution_->setChecked(s.execution_enabled);
    use_min_->setChecked(c.below_min_use_min);
    // Clearing the rows first drops any unsaved edits. The rows come out sorted by master symbol
    // because the mapping is a std::map.
    mapping_->setRowCount(0);
    for (const auto& [from, to] : controller_->mapping()) {
        const int r = mapping_->rowCount();
        mapping_->insertRow(r);
        mapping_->setItem(r, 0, new QTableWidgetItem(q(from)));
        mapping_->setItem(r, 1, new QTableWidgetItem(q(to)));
    }
}

// Starts from the controller's configuration, so settings that have no field keep their values. It
// returns at the first field that does not parse, and problem may be null. For example, a port of
// "80a" fails toInt, so the result is "Hub port must be a whole number" and the later fields are
// not checked.
std::optional<SlaveConfig> SlaveWindow::read_fields(std::string* problem) const {
    SlaveConfig c = controller_->config();
    auto& s = c.settings;
    auto fail = [&](const std::string& text) -> std::optional<SlaveConfig> {
        if (problem) *problem = text;
        return std::nullopt;
    };
    bool ok = false;
    c.terminal = terminal_->text().trimmed().toStdString();
    s.hub_host = hub_host_->text().trimmed().toStdString();
    s.hub_port = hub_port_->text().trimmed().toInt(&ok);
    if (!ok) return fail("Hub port must be a whole number");
    c.master_id = master_->currentText().trimmed().toStdString();
    s.multiplier = multiplier_->text().trimmed().toDouble(&ok);
    if (!ok) return fail("Multiplier must be a number");
    s.magic = magic_->text().trimmed().toLongLong(&ok);
    if (!ok) return fail("Magic must be a whole number");
    // The prefix and suffix are not trimmed, so leading or trailing spaces are kept as part of the
    // symbol text.
    s.symbol_prefix = prefix_->text().toStdString();
    s.symbol_suffix = suffix_->text().toStdString();
    s.execution_enabled = execution_->isChecked();
    c.below_min_use_min = use_min_->isChecked();
    // A non-empty text from config_problem refuses the whole configuration.
    const std::string bad = config_problem(c);
    if (!bad.empty()) return fail(bad);
    return c;
}

void SlaveWindow::start_clicked() {
    std::string problem;
    auto c = read_fields(&problem);
    if (!c) {
        log_warning(controller_->log(), "not started: " + problem);
        return;
    }
    // While copying runs, the fields are not applied. start() is still called in that case, with
    // the configuration the controller already holds.
    if (!controller_->running()) controller_->set_config(*c);
    controller_->start();
}

void SlaveWindow::stop_clicked() {
    controller_->stop();
}

void SlaveWindow::add_mapping_row() {
    mapping_->insertRow(mapping_->rowCount());
}

// Rows where both cells are blank are skipped, but a row with only one side filled is kept with an
// empty string on the other side. When two rows share a master symbol, the later row wins because
// m[a] overwrites. A cell can be null for rows made by Add and never edited, which is why the
// nulls are checked.
void SlaveWindow::save_mapping_clicked() {
    std::map<std::string, std::string> m;
    for (int r = 0; r < mapping_->rowCount(); ++r) {
        auto* from = mapping_->item(r, 0);
        auto* to = mapping_->item(r, 1);
        const std::string a = from ? from->text().trimmed().toStdString() : "";
        const std::string b = to ? to->text().trimmed().toStdString() : "";
        if (a.empty() && b.empty()) continue;
        m[a] = b;
    }
    // A refusal shows up only in the controller's log, and the table keeps the user's edits.
    controller_->set_mapping(m);
}

// The table is rebuilt from scratch on every book_changed. It stays empty until the first start
// creates a book.
void SlaveWindow::refresh_copies() {
    copies_->setRowCount(0);
    const copier::CopyBook* book = controller_->book();
    if (!book) return;
    for (const auto& [ticket, e] : book->entries()) {
        const int r = copies_->rowCount();
        copies_->insertRow(r);
        // A slave ticket of 0 shows as "-". The symbol falls back to the master's when no slave
        // symbol is set, and the state gets ": reason" appended only when a reason is set.
        const QString cells[] = {QString::number(e.master_ticket),
                                 e.slave_ticket ? QString::number(e.slave_ticket) : QString("-"),
                                 q(e.slave_symbol.empty() ? e.master_symbol : e.slave_symbol),
                                 q(format_double(e.master_volume)),
                                 q(format_double(e.copy_volume)),
                                 q(std::string(copier::copy_state_name(e.state)) +
                                   (e.reason.empty() ? "" : ": " + e.reason))};
        for (int col = 0; col < 6; ++col)
            copies_->setItem(r, col, new QTableWidgetItem(cells[col]));
    }
}

void SlaveWindow::refresh_masters() {
    // The typed or selected text is saved and restored around clear(), so a list update does not
    // lose the user's choice.
    const QString current = master_->currentText();
    master_->clear();
    // The blank first item lets the user pick "no master" (the hub's default) from the list.
    master_->addItem("");
    for (const auto& m : controller_->masters()) master_->addItem(q(m.master_id));
    master_->setEditText(current);
}

// Start is enabled only while the controller is not running, and Stop only while it is.
void SlaveWindow::refresh_status() {
    status_->setText(q(controller_->status_text()));
    start_->setEnabled(!controller_->running());
    stop_->setEnabled(controller_->running());
}

}  // namespace kestrune::slave
