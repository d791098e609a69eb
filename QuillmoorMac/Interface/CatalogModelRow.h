#pragma once

#include "QuillmoorMac/Providers/MLXCatalogModel.h"

#include <QWidget>

class QLabel;
class QPushButton;

// One native model of the catalog: name, size and licence, the installed mark, the summary,
// the licence link and the buttons for its state.
class CatalogModelRow : public QWidget {
    Q_OBJECT
public:
    explicit CatalogModelRow(MLXCatalogModel model, QWidget* parent = nullptr);

    const MLXCatalogModel& catalogModel() const { return model; }
    // Shows the buttons for an installed or missing model; `modelTaskRuns` and `generationRuns`
    // disable what the workspace model would refuse.
    void refresh(bool installed, bool modelTaskRuns, bool generationRuns);

    QPushButton* useButton() const { return use; }
    QPushButton* removeButton() const { return remove; }
    QPushButton* downloadButton() const { return download; }
    QWidget* installedMark() const { return installedLabel; }

signals:
    void useRequested(const MLXCatalogModel& model);
    void removeRequested(const MLXCatalogModel& model);
    void downloadRequested(const MLXCatalogModel& model);

private:
    const MLXCatalogModel model;
    QWidget* installedLabel;
    QPushButton* use;
    QPushButton* remove;
    QPushButton* download;
};
