#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class AltTextCommands;
class AppUpdateController;
class MainWindow;
class SettingsWindow;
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

    static std::unique_ptr<WorkspaceModel> makeWorkspaceModel();
    static std::unique_ptr<AppUpdateController> makeUpdateController();

    WorkspaceModel* workspace();
    AppUpdateController* updates();
    AltTextCommands* commands();

    // Opens the main window, or brings it to the front when it is open.
    void openMain();
    void openSettings();
    MainWindow* mainWindow() const { return main; }
    SettingsWindow* settingsWindow() const { return settings; }

    // The process entry: runs the event loop with the main window open.
    static int run(int argc, char** argv);

private:
    WorkspaceFactory makeWorkspace;
    UpdatesFactory makeUpdates;
    std::unique_ptr<WorkspaceModel> workspaceModel;
    std::unique_ptr<AppUpdateController> updateController;
    std::unique_ptr<AltTextCommands> altTextCommands;
    QPointer<MainWindow> main;
    QPointer<SettingsWindow> settings;
};
