#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class WorkspaceModel;

// Below the job list: the batch progress while a batch runs, the transient status and the
// provider status, read by a screen reader as one element.
class BatchFooter : public QWidget {
    Q_OBJECT
public:
    explicit BatchFooter(WorkspaceModel* model, QWidget* parent = nullptr);

    QProgressBar* progress() const { return progressBar; }
    QString progressText() const;
    QString statusText() const;
    QString providerText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    WorkspaceModel* model;
    QProgressBar* progressBar;
    QLabel* status;
    QLabel* provider;
};
