#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include <QCoreApplication>

namespace BackgroundWork {

namespace {

// Every read is of a bounded regular file, so the work in flight ends soon; it must end before
// the process tears down what it uses. A wait past this bound is the lesser harm than no exit.
constexpr int exitWaitMilliseconds = 5000;

void waitAtExit()
{
    workspacePool().waitForDone(exitWaitMilliseconds);
}

}  // namespace

QThreadPool& workspacePool()
{
    static QThreadPool* const instance = [] {
        auto* created = new QThreadPool;
        created->setObjectName(QStringLiteral("WorkspaceWork"));
        // Run as the application object goes, before any static object is destroyed.
        qAddPostRoutine(waitAtExit);
        return created;
    }();
    return *instance;
}

}  // namespace BackgroundWork
