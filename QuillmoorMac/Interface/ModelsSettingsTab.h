#pragma once

#include "QuillmoorMac/Interface/ModelConfirmation.h"
#include "QuillmoorMac/Interface/SettingsPage.h"
#include "QuillmoorMac/Providers/DesktopModelProvider.h"
#include "QuillmoorMac/Providers/OllamaModel.h"
#include "QuillmoorMac/Providers/OllamaRuntimeState.h"

#include <QList>
#include <QUrl>

class CatalogModelRow;
class QBoxLayout;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class SettingsSection;
class WorkspaceModel;

// The Models tab: the provider choice, the local Ollama server and its vision models, the
// native models of the catalog and the model task in flight. Everything shown is read from
// the workspace model and every operation is one of its calls; downloads, removals and pulls
// first ask for confirmation through `confirmationRequested`.
class ModelsSettingsTab : public SettingsPage {
    Q_OBJECT
public:
    static const QUrl& ollamaDownloadPage();

    explicit ModelsSettingsTab(WorkspaceModel* model, QWidget* parent = nullptr);

    void refresh();

    // The texts the tab derives from the model.
    static QString providerLabel(DesktopModelProvider provider);
    static QString providerDescription(DesktopModelProvider provider);
    static QString serviceText(const OllamaRuntimeState& state);
    static QString ollamaModelLabel(const OllamaModel& model);
    static QList<OllamaModel> visionModels(const QList<OllamaModel>& models);

    QComboBox* providerPicker() const { return provider; }
    QPushButton* checkButton() const { return check; }
    QLabel* serviceLabel() const { return service; }
    QComboBox* ollamaModelPicker() const { return ollamaModel; }
    QPushButton* granitePullButton() const { return granite; }
    const QList<CatalogModelRow*>& catalogRows() const { return rows; }
    QList<QWidget*> catalogDividers() const { return dividers; }
    SettingsSection* activitySection() const { return activity; }
    QLabel* progressLabel() const { return progressText; }
    QProgressBar* progressBar() const { return progress; }
    QLabel* activityMessage() const { return message; }
    QPushButton* cancelButton() const { return cancel; }

signals:
    void confirmationRequested(const ModelConfirmation& confirmation);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildDescriptionSection();
    void buildOllamaSection();
    void buildNativeSection();
    void buildActivitySection();
    void buildSystemSection();
    void fitOllamaButtons();
    void refreshNowAndAfterwards();

    WorkspaceModel* model;
    QComboBox* provider;
    QLabel* providerLine;
    QLabel* activePath;
    QPushButton* check;
    QLabel* service;
    QWidget* ollamaModelRow;
    QComboBox* ollamaModel;
    QLabel* ollamaModelNote;
    QLabel* ollamaEmptyNote;
    QList<OllamaModel> shownOllamaModels;
    QWidget* ollamaButtons;
    QBoxLayout* ollamaButtonLayout;
    QPushButton* granite;
    QList<CatalogModelRow*> rows;
    QList<QWidget*> dividers;
    SettingsSection* activity;
    QLabel* progressText;
    QProgressBar* progress;
    QLabel* message;
    QPushButton* cancel;
    QLabel* availability;
    bool refreshQueued = false;
};
