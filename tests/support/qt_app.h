// The one QApplication of a test program, created on first use on the offscreen platform and
// kept for the life of the process. Call from the main thread.
#pragma once

#include <QApplication>
#include <QtGlobal>

namespace kestrune::test {

inline QApplication& qt_app() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "kestrune-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace kestrune::test

// LeakSanitizer: the system's font configuration library keeps a cache for the life of the
// process that it never frees. Expand this once per Qt test program.
#define KESTRUNE_QT_LEAK_SUPPRESSIONS()                                       \
    extern "C" const char* __lsan_default_suppressions();                     \
    extern "C" const char* __lsan_default_suppressions() {                    \
        return "leak:libfontconfig.so\n";                                     \
    }
