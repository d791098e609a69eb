#pragma once

#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QWidget>

class DeferredJobImage;
class QLabel;
class QPushButton;
class WorkspaceModel;

// The image being described, fitted to the pane, over a bar with its name, its size and the
// button that shows the file in the file manager.
class SourceImagePane : public QWidget {
    Q_OBJECT
public:
    SourceImagePane(WorkspaceModel* model, DescribeJobPointer job, QWidget* parent = nullptr);

    // "4032 × 3024 pixels", or the creation date for a job that carries no pixel size.
    static QString sizeText(const DescribeJob& job);

    DeferredJobImage* image() const { return imageView; }
    QWidget* placeholder() const { return missingImage; }
    QLabel* nameLabel() const { return name; }
    QLabel* sizeLabel() const { return size; }
    QPushButton* revealButton() const { return reveal; }
    QWidget* infoBar() const { return bar; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void paintBar();
    void elideName();

    WorkspaceModel* model;
    DescribeJobPointer job;
    DeferredJobImage* imageView = nullptr;
    QWidget* missingImage = nullptr;
    QWidget* bar;
    QLabel* name;
    QLabel* size;
    QPushButton* reveal = nullptr;
};
