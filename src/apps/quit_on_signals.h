// What the desktop applications' main() functions share: ending the event loop on SIGINT and
// SIGTERM, and the sanitizer notes for Qt's and spdlog's uninstrumented libraries.
#pragma once

class QCoreApplication;

namespace kestrune {

// SIGINT and SIGTERM make `app` leave its event loop (on POSIX; nothing on Windows).
void quit_on_signals(QCoreApplication& app);

}  // namespace kestrune

// Sanitizer notes for a program that runs Qt (expand once per program, at file scope):
// - LeakSanitizer: the system's font configuration library keeps a cache for the life of the
//   process that it never frees.
// - ThreadSanitizer: Qt's own libraries are not instrumented, so the hand-over inside a queued
//   call (the call object that QMetaObject::invokeMethod builds on the posting thread) looks
//   unsynchronised; inlined, the template is named without its class. What the call carries
//   travels under a mutex of ours and stays checked. Likewise spdlog's library: at exit its
//   registry drops the last reference to a logger that a worker thread (the metrics worker,
//   which nobody waits for) released a moment before.
#define KESTRUNE_QT_SANITIZER_SUPPRESSIONS()                      \
    extern "C" const char* __lsan_default_suppressions();         \
    extern "C" const char* __lsan_default_suppressions() {        \
        return "leak:libfontconfig.so\n";                         \
    }                                                             \
    extern "C" const char* __tsan_default_suppressions();         \
    extern "C" const char* __tsan_default_suppressions() {        \
        return "race:QMetaObject::invokeMethod\n"                 \
               "race:^invokeMethod<\n"                            \
               "race:*std::shared_ptr<spdlog::logger>*::clear\n"; \
    }
