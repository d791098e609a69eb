#pragma once

#include "QuillmoorMac/Interface/ModelConfirmation.h"
#include "QuillmoorMac/Interface/ThirdPartyNoticesView.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <optional>

class AboutSettingsTab;
class AppUpdateController;
class GeneralSettingsTab;
class ModelsSettingsTab;
class PrivacySettingsTab;
class QTabWidget;
class WorkspaceModel;

// The settings window: non-modal, a fixed 680 × 520, deleted on close. Four tabs over the
// workspace model and the update controller; it holds the one model confirmation alert and
// the notices sheet, both shown over whichever tab is open.
class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize fixedSize{680, 520};

    SettingsWindow(WorkspaceModel* model, AppUpdateController* updates, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabView; }
    GeneralSettingsTab* generalTab() const { return general; }
    ModelsSettingsTab* modelsTab() const { return models; }
    PrivacySettingsTab* privacyTab() const { return privacy; }
    AboutSettingsTab* aboutTab() const { return about; }

    const std::optional<ModelConfirmation>& confirmation() const { return pending; }
    void setConfirmation(std::optional<ModelConfirmation> confirmation);
    QMessageBox* confirmationAlert() const { return alert; }

    bool showsThirdPartyNotices() const { return noticesSheet != nullptr; }
    void setShowsThirdPartyNotices(bool shows);
    ThirdPartyNoticesView* thirdPartyNotices() const { return noticesSheet; }

private:
    void presentConfirmation();

    WorkspaceModel* model;
    QTabWidget* tabView;
    GeneralSettingsTab* general;
    ModelsSettingsTab* models;
    PrivacySettingsTab* privacy;
    AboutSettingsTab* about;
    std::optional<ModelConfirmation> pending;
    QPointer<QMessageBox> alert;
    QPointer<ThirdPartyNoticesView> noticesSheet;
};
