#pragma once

#include "QuillmoorMac/Interface/FocusRing.h"
#include "QuillmoorMac/Interface/MainWindow.h"
#include "QuillmoorMac/Interface/SettingsWindow.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class AltTextCommands;
class DesktopGenerationService;
class QSettings;
class AppUpdateController;
class WorkspaceModel;

// The top of the application: the workspace model and the update controller made once on first
// use and kept for the life of the process, the main window (reopened over the same model after
// a close), the settings window and the menu commands.
class QuillmoorMacApp : public QObject {
    Q_OBJECT
public:
    using WorkspaceFactory = std::function<std::unique_ptr<WorkspaceModel>()>;
    using UpdatesFactory = std::function<std::unique_ptr<AppUpdateController>()>;

    // The production objects: the standard settings, the default history store and the
    // generation service over the loopback Ollama client and the native model service.
    QuillmoorMacApp();
    QuillmoorMacApp(WorkspaceFactory makeWorkspace, UpdatesFactory makeUpdates);
    ~QuillmoorMacApp() override;

    // The workspace over these defaults, which must outlive it.
    static std::unique_ptr<WorkspaceModel> makeWorkspaceModel(QSettings& defaults);
    static std::unique_ptr<AppUpdateController> makeUpdateController();
    // The generation service over the loopback Ollama client and the native model service.
    static std::shared_ptr<DesktopGenerationService> makeGenerationService();

    WorkspaceModel* workspace();
    AppUpdateController* updates();
    AltTextCommands* commands();
    FocusRing* focusRing() const { return ring.get(); }

    // Opens the main window, or brings it to the front when it is open.
    void openMain();
    void openSettings();
    // Imports the files named by command-line arguments (paths or file URLs); others are ignored.
    void openFiles(const QStringList& arguments);
    MainWindow* mainWindow() const { return main; }
    SettingsWindow* settingsWindow() const { return settings; }

    // The process entry: runs the event loop with the main window open.
    static int run(int argc, char** argv);
    // The application's own icon, as the desktop entry names it.
    static QIcon applicationIcon();
    // Runs the application's event loop and, when it ends, shuts down; returns its exit code.
    // SIGTERM, SIGINT, SIGHUP and the end of the desktop session quit it as the Quit command does.
    int runEventLoop();
    // Quitting in order: the windows close, every pending edit is written, the work in flight is
    // asked to stop, and the event loop runs until every task of the workspace has ended (at
    // most `limit`), so that no task is left waiting on an object that is about to go, nor
    // running while the process exits. A quit request meanwhile does not cut the wait short.
    void shutDown(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // The desktop session's request to save before a checkpoint or a logout: every pending edit is
    // written at once and waited for (at most `limit`); the windows, the work in flight and the
    // process stay as they are.
    void commitData(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    static void logInstallation();

    // Asks the event loop to end, unless the orderly quit is waiting for the work in flight.
    void requestQuit();
    // Runs the event loop until `busy` answers false, `limit` has passed or the application quits.
    void waitWhile(const std::function<bool()>& busy, std::chrono::milliseconds limit);

    std::unique_ptr<QSettings> defaults;
    WorkspaceFactory makeWorkspace;
    UpdatesFactory makeUpdates;
    std::unique_ptr<WorkspaceModel> workspaceModel;
    std::unique_ptr<AppUpdateController> updateController;
    std::unique_ptr<AltTextCommands> altTextCommands;
    QPointer<MainWindow> main;
    QPointer<SettingsWindow> settings;
    bool waitingForWork = false;
    // Every window of the application shows where the keyboard focus is.
    std::unique_ptr<FocusRing> ring = std::make_unique<FocusRing>();
};
