// kestrune-master: the master application, with its window or (--headless) without.
#include "app/command_line.h"
#include "app/dialogs.h"
#include "app/master_app.h"
#include "app/master_controller.h"
#include "apps/quit_on_signals.h"
#include "mt5/mt5_adapter.h"

#include <QApplication>
#include <QCoreApplication>

#include <iostream>
#include <memory>

namespace {

using kestrune::MasterController;

void fill_fields(MasterController& c, const kestrune::CommandLine& cl) {
    using F = MasterController::Field;
    if (cl.terminal) c.set_field(F::mt5_terminal, *cl.terminal);
    if (cl.expected_login) c.set_field(F::expected_login, *cl.expected_login);
    if (cl.hub_host) c.set_field(F::hub_host, *cl.hub_host);
    if (cl.hub_port) c.set_field(F::hub_port, *cl.hub_port);
    if (cl.snap_ms) c.set_field(F::snap_ms, *cl.snap_ms);
    if (cl.tls) c.set_hub_tls(true);
    if (cl.tls_ca) c.set_field(F::hub_tls_ca, *cl.tls_ca);
    emit c.fields_changed();
}

}  // namespace

KESTRUNE_QT_SANITIZER_SUPPRESSIONS()

int main(int argc, char** argv) {
    kestrune::CommandLine cl;
    try {
        cl = kestrune::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "kestrune-master: " << e.what() << "\n" << kestrune::command_line_usage();
        return 2;
    }
    if (cl.help) {
        std::cout << kestrune::command_line_usage();
        return 0;
    }
    // The terminal API is loaded now, not at the first click: a failure to load it is
    // recorded ("mt5_import_failed") once at start-up, before any window or click record.
    kestrune::mt5_adapter::is_available();
    // Further hubs of --hub are dialled in turn after a failure of the one in the fields.
    kestrune::MasterOptions options;
    options.client_defaults.more_hubs = cl.more_hubs;

    if (cl.headless) {
        QCoreApplication app(argc, argv);
        kestrune::quit_on_signals(app);
        kestrune::LoggingDialogs dialogs("master");
        auto controller = std::make_unique<MasterController>(options, dialogs);
        fill_fields(*controller, cl);
        if (cl.autostart) controller->autostart();
        const int rc = app.exec();
        controller.reset();
        return rc;
    }

    QApplication app(argc, argv);
    kestrune::quit_on_signals(app);
    auto window = std::make_unique<kestrune::MasterApp>(options);
    fill_fields(window->controller(), cl);
    window->show();
    if (cl.autostart) window->controller().autostart();
    const int rc = app.exec();
    window.reset();
    return rc;
}
