// kestrune-slave: the copier, with its window or (--headless) without.
#include "apps/quit_on_signals.h"
#include "core/config.h"
#include "slave/slave_config.h"
#include "slave/slave_controller.h"
#include "slave/slave_window.h"

#include <QApplication>
#include <QCoreApplication>

#include <iostream>
#include <memory>

KESTRUNE_QT_SANITIZER_SUPPRESSIONS()

int main(int argc, char** argv) {
    using namespace kestrune;
    slave::CommandLine cl;
    try {
        // argv[0], the program name, is skipped. A parse error prints the reason and the usage,
        // then exits with 2. Help exits with 0 before any Qt object is made.
        cl = slave::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "kestrune-slave: " << e.what() << "\n" << slave::command_line_usage();
        return 2;
    }
    if (cl.help) {
        std::cout << slave::command_line_usage();
        return 0;
    }
    slave::SlaveOptions options;
    // The command line's data directory wins over the global config's. TLS and the further hubs go
    // into the client defaults that the controller copies for each connection.
    options.data_dir = cl.data_dir ? *cl.data_dir : config().data_dir;
    options.client_defaults.tls = cl.tls;
    options.client_defaults.tls_ca_file = cl.tls_ca.value_or("");
    options.client_defaults.more_hubs = cl.more_hubs;

    if (cl.headless) {
        QCoreApplication app(argc, argv);
        quit_on_signals(app);
        auto controller = std::make_unique<slave::SlaveController>(options);
        // Command-line values are laid over the settings the controller loaded from its data
        // directory. set_config refuses and logs a result that fails config_problem.
        controller->set_config(slave::apply_command_line(controller->config(), cl));
        if (cl.autostart) controller->autostart();
        const int rc = app.exec();
        // The controller is destroyed while the application object still exists.
        controller.reset();
        return rc;
    }

    QApplication app(argc, argv);
    quit_on_signals(app);
    // A log queue is made only in window mode and reaches the controller through the options.
    options.log_q = std::make_shared<LogQueue>();
    auto window = std::make_unique<slave::SlaveWindow>(options);
    window->controller().set_config(slave::apply_command_line(window->controller().config(), cl));
    window->refresh_fields();
    window->show();
    if (cl.autostart) window->controller().autostart();
    const int rc = app.exec();
    // The window, and with it its controller, is destroyed before the application object.
    window.reset();
    return rc;
}
