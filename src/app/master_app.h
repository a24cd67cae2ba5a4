// MasterApp: the master's main window, "Kestrune MASTER (Detector)". A thin view over
// MasterController: the widgets show the controller's fields and status and forward edits and
// clicks to it; the log console shows the logger's queue.
//
// GUI thread only. Widgets that tests touch carry the object names of the fields they show
// ("mt5_terminal", "hub_port", "connect_hub", "status_lbl", ...).
#pragma once

#include "app/dialogs.h"
#include "app/master_controller.h"
#include "apps/log_console.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <memory>

namespace kestrune {

class MasterApp : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window and its controller. `options.log_q` is created here when null. With no
    // `dialogs`, message boxes and the file dialog are the window's own.
    explicit MasterApp(MasterOptions options = {}, DialogService* dialogs = nullptr,
                       QWidget* parent = nullptr);
    ~MasterApp() override;

    MasterController& controller() { return *controller_; }
    LogConsole* console() const { return console_; }
    QLabel* status_lbl() const { return status_lbl_; }

private:
    QWidget* build_mt5_group();
    QWidget* build_hub_group();
    QWidget* build_backend_group();
    QWidget* build_actions_group();
    QLineEdit* entry(const char* name, MasterController::Field field);
    // Shows the controller's fields in the widgets (only those whose text differs, so that
    // the cursor of the field being typed in stays where it is).
    void show_fields();

    std::unique_ptr<DialogService> own_dialogs_;
    std::unique_ptr<MasterController> controller_;
    LogConsole* console_ = nullptr;
    QLabel* status_lbl_ = nullptr;

    QLineEdit* mt5_terminal_ = nullptr;
    QLineEdit* expected_login_ = nullptr;
    QComboBox* hub_mode_ = nullptr;
    QLineEdit* hub_host_ = nullptr;
    QLineEdit* hub_port_ = nullptr;
    QLineEdit* hub_account_key_ = nullptr;
    QLineEdit* snap_ms_ = nullptr;
    QCheckBox* hub_tls_ = nullptr;
    QLineEdit* hub_tls_ca_ = nullptr;
    QCheckBox* metrics_enabled_ = nullptr;
    QLineEdit* backend_url_ = nullptr;
    QLineEdit* backend_api_key_ = nullptr;
    QLineEdit* metrics_endpoint_ = nullptr;
};

// The width in pixels of an entry that shows `chars` digits of its font.
int entry_width_for(const QWidget* w, int chars);

}  // namespace kestrune
