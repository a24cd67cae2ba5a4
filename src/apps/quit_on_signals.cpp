#include "apps/quit_on_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

namespace kestrune {

#ifndef _WIN32
namespace {

// A signal handler may only write to a descriptor, so it wakes the loop through a socket pair.
int signal_fds[2] = {-1, -1};

extern "C" void on_terminate_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signal_fds[0], &byte, 1);
}

}  // namespace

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

}  // namespace kestrune
