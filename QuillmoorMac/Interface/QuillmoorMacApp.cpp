#include "QuillmoorMac/Interface/QuillmoorMacApp.h"

#include "QuillmoorMac/Interface/AltTextCommands.h"
#include "QuillmoorMac/Interface/AppUpdateController.h"
#include "QuillmoorMac/Interface/MainWindow.h"
#include "QuillmoorMac/Interface/SettingsWindow.h"
#include "QuillmoorMac/Interface/SymbolIcons.h"
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include <QApplication>

QuillmoorMacApp::QuillmoorMacApp() : QuillmoorMacApp(&QuillmoorMacApp::makeWorkspaceModel, &QuillmoorMacApp::makeUpdateController)
{
}

QuillmoorMacApp::QuillmoorMacApp(WorkspaceFactory workspaceFactory, UpdatesFactory updatesFactory)
    : makeWorkspace(std::move(workspaceFactory)), makeUpdates(std::move(updatesFactory))
{
}

QuillmoorMacApp::~QuillmoorMacApp()
{
    delete main;
    delete settings;
}

std::unique_ptr<AppUpdateController> QuillmoorMacApp::makeUpdateController()
{
    return AppUpdateController::makeDefault();
}

WorkspaceModel* QuillmoorMacApp::workspace()
{
    if (!workspaceModel)
        workspaceModel = makeWorkspace();
    return workspaceModel.get();
}

AppUpdateController* QuillmoorMacApp::updates()
{
    if (!updateController)
        updateController = makeUpdates();
    return updateController.get();
}

AltTextCommands* QuillmoorMacApp::commands()
{
    if (!altTextCommands)
        altTextCommands = std::make_unique<AltTextCommands>(
            workspace(), updates(), [this] { openMain(); }, [this] { openSettings(); });
    return altTextCommands.get();
}

void QuillmoorMacApp::openMain()
{
    if (!main)
        main = new MainWindow(workspace(), commands(), [this] { openSettings(); });
    main->show();
    main->raise();
    main->activateWindow();
}

void QuillmoorMacApp::openSettings()
{
    if (!settings)
        settings = new SettingsWindow(workspace(), updates());
    settings->show();
    settings->raise();
    settings->activateWindow();
}

int QuillmoorMacApp::run(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setOrganizationName(QStringLiteral("Quillmoor"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMOOR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("app.quillmoor.Quillmoor"));
    SymbolIcons::installFallbackTheme();
    QuillmoorMacApp app;
    app.openMain();
    return application.exec();
}
