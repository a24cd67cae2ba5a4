// The one QApplication of a test program, created on first use on the offscreen platform and
// kept for the life of the process. Call from the main thread.
#pragma once

#include <QApplication>
#include <QtGlobal>

namespace kestrune::test {

inline QApplication& qt_app() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Neither these tests nor the applications they start touch the user's credential store.
        if (qEnvironmentVariableIsEmpty("KESTRUNE_CREDENTIAL_STORE"))
            qputenv("KESTRUNE_CREDENTIAL_STORE", QByteArray("off"));
        static int argc = 1;
        static char name[] = "kestrune-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace kestrune::test

// Sanitizer notes for Qt test programs (expand once per program):
// - LeakSanitizer: the system's font configuration library keeps a cache for the life of the
//   process that it never frees.
// - ThreadSanitizer: Qt's own libraries are not instrumented, so the hand-over inside a queued
//   call (the call object that QMetaObject::invokeMethod builds on the posting thread) looks
//   unsynchronised (inlined, the template is named without its class). What the call carries travels under a mutex of ours and stays checked.
//   Likewise spdlog's library: at exit its registry drops the last reference to a logger that
//   a worker thread (the metrics worker, which nobody waits for) released a moment before.
#define KESTRUNE_QT_SANITIZER_SUPPRESSIONS()                                  \
    extern "C" const char* __lsan_default_suppressions();                     \
    extern "C" const char* __lsan_default_suppressions() {                    \
        return "leak:libfontconfig.so\n";                                     \
    }                                                                         \
    extern "C" const char* __tsan_default_suppressions();                     \
    extern "C" const char* __tsan_default_suppressions() {                    \
        return "race:QMetaObject::invokeMethod\n"                             \
               "race:^invokeMethod<\n"                                       \
               "race:*std::shared_ptr<spdlog::logger>*::clear\n";             \
    }
