#pragma once

#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QWidget>

#include <optional>

class DeferredJobImage;
class QLabel;

// One job in the sidebar: thumbnail, name, state text and state symbol, read as one element.
class DescribeJobRow : public QWidget {
    Q_OBJECT
public:
    // `position` and `total` are the 1-based place in the batch and its size; none for history.
    DescribeJobRow(DescribeJobPointer job, std::optional<int> position, std::optional<int> total,
                   QWidget* parent = nullptr);

    static QString stateText(const DescribeJobState& state);
    static QString stateSymbol(const DescribeJobState& state);
    static QString spokenLabel(const QString& sourceName, const DescribeJobState& state, std::optional<int> position,
                               std::optional<int> total);

    const DescribeJobPointer& job() const { return describeJob; }
    QString spokenLabel() const;
    QString stateLine() const;
    DeferredJobImage* thumbnail() const { return image; }

    // The list draws the selection behind the row; the row's text and plain symbols then take
    // the selection's text colour so they stay readable on it.
    void setSelected(bool selected);
    bool isSelected() const { return selected; }
    QColor nameColor() const;
    QColor stateLineColor() const;

signals:
    void spokenLabelChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    DescribeJobPointer describeJob;
    std::optional<int> position;
    std::optional<int> total;
    bool selected = false;
    DeferredJobImage* image = nullptr;
    QLabel* history = nullptr;
    QLabel* nameLabel;
    QLabel* stateLabel;
    QLabel* symbol;
};
