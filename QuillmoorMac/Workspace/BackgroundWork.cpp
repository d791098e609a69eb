#include "QuillmoorMac/Workspace/BackgroundWork.h"

namespace BackgroundWork {

QThreadPool& workspacePool()
{
    static QThreadPool* const instance = [] {
        auto* created = new QThreadPool;
        created->setObjectName(QStringLiteral("WorkspaceWork"));
        return created;
    }();
    return *instance;
}

}  // namespace BackgroundWork
