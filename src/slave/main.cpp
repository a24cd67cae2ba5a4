// kestrune-slave: the copier, with its window or (--headless) without.
#include "core/config.h"
#include "slave/slave_config.h"
#include "slave/slave_controller.h"
#include "slave/slave_window.h"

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
// when the GUI thread runs it (what the call carries travels under the controller's own mutex).
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:QMetaObject::invokeMethod\n"
           "race:^invokeMethod<\n"  // the same template, inlined and named without its class
           "race:*std::shared_ptr<spdlog::logger>*::clear\n";
}

int main(int argc, char** argv) {
    using namespace kestrune;
    slave::CommandLine cl;
    try {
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
    options.data_dir = cl.data_dir ? *cl.data_dir : config().data_dir;
    options.client_defaults.tls = cl.tls;
    options.client_defaults.tls_ca_file = cl.tls_ca.value_or("");

    if (cl.headless) {
        QCoreApplication app(argc, argv);
        quit_on_signals(app);
        auto controller = std::make_unique<slave::SlaveController>(options);
        controller->set_config(slave::apply_command_line(controller->config(), cl));
        if (cl.autostart) controller->autostart();
        const int rc = app.exec();
        controller.reset();
        return rc;
    }

    QApplication app(argc, argv);
    quit_on_signals(app);
    options.log_q = std::make_shared<LogQueue>();
    auto window = std::make_unique<slave::SlaveWindow>(options);
    window->controller().set_config(slave::apply_command_line(window->controller().config(), cl));
    window->refresh_fields();
    window->show();
    if (cl.autostart) window->controller().autostart();
    const int rc = app.exec();
    window.reset();
    return rc;
}
