// The application quitting a moment after the user typed into the result editor, inside the
// edit's quiet period. Started by the interface tests, once per way of quitting; it exits with 0
// when the quit was orderly, and the history file must then hold the typed text.
//
//   quit-after-edit FOLDER WAY TEXT
//
// FOLDER holds the settings and the history ("Quillmoor/history.json", with at least one record,
// whose entry is edited). WAY is "ctrl-q" (the Quit shortcut), "close" (the main window closed,
// the last window), "sigterm" (the signal a session or a package manager sends), "sighup" (the
// terminal closed) or "sighup-sigint-sigterm": SIGHUP and SIGINT, then SIGTERM 300 ms later, for a
// start with the first two ignored (`nohup`, a background job of a script), which must not quit.
// The program exits with 4 when the application quit before the last signal was sent.

#include "QuillmoorMac/Interface/AppUpdateController.h"
#include "QuillmoorMac/Interface/JobWorkspaceView.h"
#include "QuillmoorMac/Interface/QuillmoorMacApp.h"
#include "QuillmoorMac/Interface/ResultEditorPane.h"
#include "QuillmoorMac/Interface/WorkspaceRootView.h"
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const QStringList ways{QStringLiteral("ctrl-q"), QStringLiteral("close"), QStringLiteral("sigterm"),
                           QStringLiteral("sighup"), QStringLiteral("sighup-sigint-sigterm")};
    if (arguments.size() != 4 || !ways.contains(arguments[2])) {
        std::fprintf(stderr, "usage: quit-after-edit FOLDER %s TEXT\n", qPrintable(ways.join(u'|')));
        return 2;
    }
    const QDir folder(arguments[1]);
    const QString way = arguments[2];
    const QString typed = arguments[3];

    QSettings settings(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("mac.modelProvider"), QStringLiteral("heuristic"));
    QuillmoorMacApp app(
        [&] {
            auto store = std::make_shared<MacHistoryStore>(folder.filePath(QStringLiteral("Quillmoor")));
            return std::make_unique<WorkspaceModel>(settings, std::move(store), nullptr);
        },
        [] { return AppUpdateController::makeDefault(); });
    app.openMain();
    WorkspaceModel& model = *app.workspace();
    MainWindow* window = app.mainWindow();
    window->activateWindow();

    bool lastSignalSent = false;
    // Once the history has loaded: select its first entry and type into its editor as a user
    // does, then quit 100 ms later.
    QTimer typing;
    QObject::connect(&typing, &QTimer::timeout, &model, [&] {
        if (model.historyJobs().isEmpty() || !QApplication::activeWindow())
            return;
        typing.stop();
        model.setSelectionID(model.historyJobs().first()->id());
        QPlainTextEdit* editor = window->rootView()->jobView()->editorPane()->editor();
        if (!editor) {
            std::fprintf(stderr, "quit-after-edit: the history entry shows no editor\n");
            QCoreApplication::exit(3);
            return;
        }
        editor->setFocus(Qt::MouseFocusReason);
        editor->selectAll();
        QTest::keyClicks(editor, typed);
        QTimer::singleShot(100, window, [&] {
            if (way == QLatin1String("ctrl-q")) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
            } else if (way == QLatin1String("close")) {
                window->close();
            } else if (way == QLatin1String("sighup")) {
                ::kill(::getpid(), SIGHUP);
            } else if (way == QLatin1String("sighup-sigint-sigterm")) {
                ::kill(::getpid(), SIGHUP);
                ::kill(::getpid(), SIGINT);
                QTimer::singleShot(300, &model, [&] {
                    lastSignalSent = true;
                    ::kill(::getpid(), SIGTERM);
                });
                return;
            } else {
                ::kill(::getpid(), SIGTERM);
            }
            lastSignalSent = true;
        });
    });
    typing.start(10);
    const int code = app.runEventLoop();
    if (!lastSignalSent) {
        std::fprintf(stderr, "quit-after-edit: the application quit before the last signal\n");
        return 4;
    }
    return code;
}
