#include "QuillmoorMac/Interface/SettingsWindow.h"

SettingsWindow::SettingsWindow(WorkspaceModel*, AppUpdateController*, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Settings"));
    setAccessibleName(QStringLiteral("Settings"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setFixedSize(fixedSize);
}
