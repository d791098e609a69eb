#include "QuillmoorMac/Interface/MainWindow.h"

#include "QuillmoorMac/Interface/AltTextCommands.h"
#include "QuillmoorMac/Interface/WorkspaceRootView.h"
#include "QuillmoorMac/Workspace/WorkspaceModel.h"

#include <QToolBar>

MainWindow::MainWindow(WorkspaceModel* workspace, AltTextCommands* commands, std::function<void()> openSettings,
                       QWidget* parent)
    : QMainWindow(parent), model(workspace)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Quillmoor"));
    setAccessibleName(QStringLiteral("Quillmoor"));
    setAttribute(Qt::WA_DeleteOnClose);
    root = new WorkspaceRootView(model, std::move(openSettings), this);
    setCentralWidget(root);
    addToolBar(Qt::TopToolBarArea, root->toolBar());
    setUnifiedTitleAndToolBarOnMac(true);
    if (commands)
        commands->install(menuBar());
    setMinimumSize(minimumContentSize);
    resize(defaultSize);
}

MainWindow::~MainWindow() = default;

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Each opening of the window refreshes the providers' state once.
    if (!refreshedOnShow) {
        refreshedOnShow = true;
        model->refreshRuntimes();
    }
}
