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

signals:
    void spokenLabelChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    DescribeJobPointer describeJob;
    std::optional<int> position;
    std::optional<int> total;
    DeferredJobImage* image = nullptr;
    QLabel* stateLabel;
    QLabel* symbol;
};
