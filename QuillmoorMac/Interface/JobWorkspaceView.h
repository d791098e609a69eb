#pragma once

#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QWidget>

class QSplitter;
class ResultEditorPane;
class SourceImagePane;
class WorkspaceModel;

// The selected job: its image beside its text, or above it in a narrow window.
class JobWorkspaceView : public QWidget {
    Q_OBJECT
public:
    // Narrower than this, the panes stack.
    static constexpr int sideBySideWidth = 820;

    explicit JobWorkspaceView(WorkspaceModel* model, QWidget* parent = nullptr);

    // Shows another job, with both panes drawn afresh; none empties the view.
    void setJob(DescribeJobPointer job);
    const DescribeJobPointer& job() const { return shownJob; }

    bool isSideBySide() const;
    QSplitter* splitter() const { return split; }
    SourceImagePane* sourcePane() const { return source; }
    ResultEditorPane* editorPane() const { return editor; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);

    WorkspaceModel* model;
    DescribeJobPointer shownJob;
    QSplitter* split;
    SourceImagePane* source = nullptr;
    ResultEditorPane* editor = nullptr;
    std::optional<Qt::Orientation> arranged;
};
