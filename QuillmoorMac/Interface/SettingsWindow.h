#pragma once

#include <QDialog>

class AppUpdateController;
class WorkspaceModel;

// The settings window: non-modal, a fixed 680 × 520, deleted on close.
class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize fixedSize{680, 520};

    SettingsWindow(WorkspaceModel* model, AppUpdateController* updates, QWidget* parent = nullptr);
};
