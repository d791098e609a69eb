#pragma once

#include "BrisfellCore/LengthPreset.h"
#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QScrollArea>

class ComposerBadge;
class DescribeOptionsView;
class MacPanel;
class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class StandardsDisclosure;
class WorkspaceModel;

// The job's text and what can be done with it: who writes it, one panel for the job's state
// (ready, describing, the editable result, or the failure), then the describe options and,
// for a result, why it reads as it does. Every command acts through the workspace model.
class ResultEditorPane : public QScrollArea {
    Q_OBJECT
public:
    ResultEditorPane(WorkspaceModel* model, DescribeJobPointer job, QWidget* parent = nullptr);

    // The preset the job was described with, else the one the next description would use.
    static LengthPreset effectivePreset(const WorkspaceModel& model, const DescribeJob& job);
    // User-perceived characters of the edited text; 0 when there is none.
    static qsizetype characterCount(const DescribeJob& job);
    static QString counterText(qsizetype count, LengthPreset preset);

    static QString decorativeCopyTitle() { return QStringLiteral("Copy alt=\"\""); }

    // The widgets of the current state, for tests and the keyboard; null when not shown.
    ComposerBadge* badge() const { return composerBadge; }
    QWidget* badgeRow() const { return headerRow; }
    QLabel* paneTitle() const { return title; }
    QList<QLabel*> fallbackLines() const;
    MacPanel* statePanel() const { return panel; }
    QPushButton* describeButton() const { return describe; }
    QPushButton* cancelButton() const { return cancel; }
    QLabel* failureMessage() const { return failure; }
    QPushButton* tryAgainButton() const { return tryAgain; }
    QLabel* editorHeading() const { return heading; }
    QPlainTextEdit* editor() const { return textEditor; }
    QLabel* counter() const { return counterLabel; }
    QWidget* optionsChangedNote() const { return optionsChanged; }
    QPushButton* copyButton() const { return copy; }
    QPushButton* updateButton() const { return update; }
    QToolButton* exportButton() const { return exportMenu; }
    QAction* exportJSONAction() const { return exportJSON; }
    QAction* saveImageAction() const { return saveImage; }
    DescribeOptionsView* options() const { return optionsView; }
    StandardsDisclosure* standards() const { return standardsView; }

protected:
    void changeEvent(QEvent* event) override;

private:
    enum class PanelKind { none, ready, describing, described, decorative, failed };

    void paintBackground();
    void buildHeader(QVBoxLayout* column);
    void refresh();
    void refreshHeader();
    void rebuildPanel(PanelKind kind);
    bool panelHasFocus() const;
    // The control of the current panel that takes the focus from a panel it replaced.
    QWidget* panelFocusTarget() const;
    void buildReadyPanel(QVBoxLayout* column);
    void buildDescribingPanel(QVBoxLayout* column);
    void buildFailedPanel(QVBoxLayout* column);
    void buildEditorBlock(QVBoxLayout* column, bool decorative);
    void refreshPanel();
    void refreshEditor();
    void describeSelected();
    bool canDescribeSelected() const;
    void copyDecorative();

    WorkspaceModel* model;
    DescribeJobPointer job;
    QVBoxLayout* columnLayout;
    QLabel* title;
    ComposerBadge* composerBadge;
    QWidget* headerRow;
    QLabel* fallbackReasonLine;
    QLabel* localFallbackLine;
    MacPanel* panel = nullptr;
    PanelKind panelKind = PanelKind::none;
    QString panelMessage;
    QPushButton* describe = nullptr;
    QPushButton* cancel = nullptr;
    QLabel* failure = nullptr;
    QPushButton* tryAgain = nullptr;
    QLabel* heading = nullptr;
    QPlainTextEdit* textEditor = nullptr;
    QLabel* counterLabel = nullptr;
    QWidget* optionsChanged = nullptr;
    QPushButton* copy = nullptr;
    QPushButton* update = nullptr;
    QToolButton* exportMenu = nullptr;
    QAction* exportJSON = nullptr;
    QAction* saveImage = nullptr;
    QLabel* providerDescription = nullptr;
    DescribeOptionsView* optionsView;
    StandardsDisclosure* standardsView;
    bool showingModelText = false;
};
