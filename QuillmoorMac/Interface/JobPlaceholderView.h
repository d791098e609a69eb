#pragma once

#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QWidget>

class DeferredJobImage;
class QLabel;

// The selected job until the full job workspace exists: its image, name, state and text.
class JobPlaceholderView : public QWidget {
    Q_OBJECT
public:
    explicit JobPlaceholderView(QWidget* parent = nullptr);

    void setJob(DescribeJobPointer job);
    const DescribeJobPointer& job() const { return shownJob; }
    QString altText() const;

private:
    void refresh();

    DescribeJobPointer shownJob;
    DeferredJobImage* image = nullptr;
    QLabel* name;
    QLabel* state;
    QLabel* text;
};
