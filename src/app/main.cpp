// kestrune-master: the master application, with its window or (--headless) without.
#include "app/command_line.h"
#include "app/dialogs.h"
#include "app/master_app.h"
#include "app/master_controller.h"
#include "mt5/mt5_adapter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <iostream>
#include <memory>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// SIGINT and SIGTERM end the event loop. A handler may only write to a descriptor, so it wakes
// the loop through a socket pair.
int signal_fds[2] = {-1, -1};

extern "C" void on_terminate_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signal_fds[0], &byte, 1);
}

void quit_on_signals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) != 0) return;
    auto* notifier = new QSocketNotifier(signal_fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(signal_fds[1], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGINT, on_terminate_signal);
    std::signal(SIGTERM, on_terminate_signal);
}
#else
void quit_on_signals(QCoreApplication&) {}
#endif

}  // namespace

// ThreadSanitizer builds: Qt's and spdlog's libraries are not instrumented. The call object that
// a queued QMetaObject::invokeMethod builds on the hub client's thread looks unsynchronised
// when the GUI thread runs it (what the call carries travels under the controller's own
// mutex), and so does spdlog's registry dropping, at exit, a logger that the metrics worker
// released a moment before.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:QMetaObject::invokeMethod\n"
           "race:^invokeMethod<\n"  // the same template, inlined and named without its class
           "race:*std::shared_ptr<spdlog::logger>*::clear\n";
}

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

    if (cl.headless) {
        QCoreApplication app(argc, argv);
        quit_on_signals(app);
        kestrune::LoggingDialogs dialogs("master");
        auto controller = std::make_unique<MasterController>(kestrune::MasterOptions{}, dialogs);
        fill_fields(*controller, cl);
        if (cl.autostart) controller->autostart();
        const int rc = app.exec();
        controller.reset();
        return rc;
    }

    QApplication app(argc, argv);
    quit_on_signals(app);
    auto window = std::make_unique<kestrune::MasterApp>();
    fill_fields(window->controller(), cl);
    window->show();
    if (cl.autostart) window->controller().autostart();
    const int rc = app.exec();
    window.reset();
    return rc;
}
