#include "QuillmoorMac/Interface/QuillmoorMacApp.h"

#include "BrisfellCore/HeifDecodeProcess.h"
#include "QuillmoorMac/Interface/AltTextCommands.h"
#include "QuillmoorMac/Interface/AppUpdateController.h"
#include "QuillmoorMac/Interface/EditorFont.h"
#include "QuillmoorMac/Interface/MainWindow.h"
#include "QuillmoorMac/Interface/SettingsWindow.h"
#include "QuillmoorMac/Interface/SymbolIcons.h"
#include "QuillmoorMac/Interface/TerminationSignals.h"
#include "QuillmoorMac/Providers/DesktopGenerationService.h"
#include "QuillmoorMac/Providers/NativeMLXService.h"
#include "QuillmoorMac/Providers/OllamaLocalClient.h"
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QDir>
#include <QUrl>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QSessionManager>
#include <QSettings>

namespace {

Q_LOGGING_CATEGORY(startupLog, "quillmoor.interface.Startup")

}  // namespace

QuillmoorMacApp::QuillmoorMacApp()
    : defaults(std::make_unique<QSettings>()),
      makeWorkspace([this] { return makeWorkspaceModel(*defaults); }),
      makeUpdates(&QuillmoorMacApp::makeUpdateController)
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

std::unique_ptr<WorkspaceModel> QuillmoorMacApp::makeWorkspaceModel(QSettings& defaults)
{
    auto historyStore = std::make_shared<MacHistoryStore>(std::nullopt, std::nullopt, 100);
    return std::make_unique<WorkspaceModel>(defaults, std::move(historyStore), makeGenerationService());
}

std::shared_ptr<DesktopGenerationService> QuillmoorMacApp::makeGenerationService()
{
    return std::make_shared<DesktopGenerationService>(std::make_shared<OllamaLocalClient>(),
                                                      std::make_shared<NativeMLXService>());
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

QIcon QuillmoorMacApp::applicationIcon()
{
    // The installed theme icon when the desktop has it, else the copy built into the program.
    return QIcon::fromTheme(QGuiApplication::desktopFileName(), QIcon(QStringLiteral(":/app/app.quillmoor.Quillmoor.svg")));
}

void QuillmoorMacApp::logInstallation()
{
    // Where the parts shipped beside the program were found: the first thing to read when an
    // installed copy misses one of them.
    qCInfo(startupLog).noquote() << "editor font:"
                                 << (EditorFont::isLoaded() ? EditorFont::loadedFile() : QStringLiteral("not found"));
    const QString helper = HeifDecodeProcess::defaultSettings().helper;
    qCInfo(startupLog).noquote() << "HEIC decoder helper:"
                                 << (QFileInfo(helper).isExecutable() ? helper : helper + QStringLiteral(" (missing)"));
}

void QuillmoorMacApp::openFiles(const QStringList& arguments)
{
    // The files a file manager or the desktop entry hands over, imported like opened files.
    QList<QUrl> files;
    for (const QString& argument : arguments) {
        const QUrl url = QUrl::fromUserInput(argument, QDir::currentPath(), QUrl::AssumeLocalFile);
        if (url.isLocalFile())
            files.append(url);
    }
    if (!files.isEmpty())
        workspace()->importFiles(files);
}

int QuillmoorMacApp::run(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setOrganizationName(QStringLiteral("Quillmoor"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMOOR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("app.quillmoor.Quillmoor"));
    SymbolIcons::installFallbackTheme();
    QApplication::setWindowIcon(applicationIcon());
    EditorFont::load();
    logInstallation();
    QuillmoorMacApp app;
    app.openMain();
    app.openFiles(QCoreApplication::arguments().mid(1));
    return app.runEventLoop();
}

int QuillmoorMacApp::runEventLoop()
{
    TerminationSignals termination;
    connect(&termination, &TerminationSignals::received, this, &QuillmoorMacApp::requestQuit);
    // The session asks before a checkpoint and before a logout that another program may still
    // cancel: the edits are written, and the application goes on. When the session does end, it
    // quits the application or sends SIGTERM, which leads to the orderly quit below.
    const QMetaObject::Connection sessionCommit =
        connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { commitData(); });
    const int code = QApplication::exec();
    disconnect(sessionCommit);
    shutDown();
    return code;
}

void QuillmoorMacApp::commitData(std::chrono::milliseconds limit)
{
    if (!workspaceModel)
        return;
    workspaceModel->writePendingEdits();
    // A quit meanwhile ends this wait and goes on to the orderly quit.
    waitWhile([this] { return workspaceModel->isWritingEdits(); }, limit);
}

void QuillmoorMacApp::requestQuit()
{
    // Quitting ends every event loop, the orderly quit's own wait among them.
    if (!waitingForWork)
        QCoreApplication::quit();
}

void QuillmoorMacApp::shutDown(std::chrono::milliseconds limit)
{
    // The windows go first: no view redraws over a workspace that is winding down.
    delete main;
    delete settings;
    if (!workspaceModel)
        return;
    workspaceModel->stopWork();
    waitingForWork = true;
    waitWhile([this] { return workspaceModel->hasWorkInFlight(); }, limit);
    waitingForWork = false;
}

void QuillmoorMacApp::waitWhile(const std::function<bool()>& busy, std::chrono::milliseconds limit)
{
    if (!busy())
        return;
    const QDeadlineTimer deadline(limit);
    QEventLoop waiting;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &waiting, [&] {
        if (!busy() || deadline.hasExpired())
            waiting.quit();
    });
    poll.start(10);
    waiting.exec();
}
