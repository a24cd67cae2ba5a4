// The one QApplication of a test program, created on first use on the offscreen platform and
// kept for the life of the process. Call from the main thread.
#pragma once

#include "apps/quit_on_signals.h"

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

// Sanitizer notes for Qt test programs: KESTRUNE_QT_SANITIZER_SUPPRESSIONS(), once per program.
