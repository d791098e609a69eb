#pragma once

#include "QuillmoorMac/Workspace/DescribeJob.h"

#include <QAbstractListModel>

#include <optional>

// The sidebar's rows: "Current Batch" with the batch jobs, then "Recent" with the history jobs
// that are not also in the batch. Section headers are rows that cannot be selected.
class JobListModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        QString header;  // set for a section header
        DescribeJobPointer job;
        std::optional<int> position;
        std::optional<int> total;
    };

    using QAbstractListModel::QAbstractListModel;

    void setJobs(const QList<DescribeJobPointer>& batch, const QList<DescribeJobPointer>& history);
    const Row& row(int index) const { return rows.at(index); }
    std::optional<int> rowOfJob(const QUuid& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The 1-based place of a job in the batch: the first batch job with that id; none when absent.
    static std::optional<int> positionInBatch(const QList<DescribeJobPointer>& batch, const QUuid& id);

private:
    QList<Row> rows;
};
