#pragma once

#include <QKeySequence>
#include <QObject>

#include <functional>

class AppUpdateController;
class QAction;
class QMenuBar;
class WorkspaceModel;

// The menu commands. The actions are the application's and outlive any window; each window's
// menu bar shows them. Enablement is recomputed whenever the workspace model or the update
// controller announces a change.
class AltTextCommands : public QObject {
    Q_OBJECT
public:
    // `openMain` opens the main window or brings it to the front; `openSettings` shows settings.
    AltTextCommands(WorkspaceModel* model, AppUpdateController* updates, std::function<void()> openMain,
                    std::function<void()> openSettings, QObject* parent = nullptr);

    void install(QMenuBar* menuBar) const;
    // Recomputes enablement from the model and the update controller.
    void refresh();

    QAction* checkForUpdates;
    QAction* settings;
    QAction* quit;
    QAction* newWindow;
    QAction* newBatch;
    QAction* openImages;
    QAction* showMainWindow;
    QAction* pasteImage;
    QAction* updateDescription;
    QAction* describeAll;
    QAction* copyAltText;
    QAction* removeSelectedItem;

private:
    QAction* make(const QString& title, const QKeySequence& shortcut = {});
    void watchSelectedJob();

    WorkspaceModel* model;
    AppUpdateController* updates;
    std::function<void()> openMain;
};
