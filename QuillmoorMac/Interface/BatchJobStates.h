#pragma once

#include "QuillmoorMac/Workspace/WorkspaceModel.h"

// Calls `refresh` on the receiver whenever a batch job changes state, following the batch as
// jobs join it: job states change without the batch list changing.
template <typename Receiver>
void followBatchJobStates(WorkspaceModel* model, Receiver* receiver, void (Receiver::*refresh)())
{
    auto follow = [model, receiver, refresh] {
        for (const DescribeJobPointer& job : model->jobs())
            QObject::connect(job.get(), &DescribeJob::stateChanged, receiver, refresh, Qt::UniqueConnection);
    };
    QObject::connect(model, &WorkspaceModel::jobsChanged, receiver, follow);
    follow();
}
