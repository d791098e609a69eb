/*
 * Builds the one named pool for blocking calls on first use, capped at maximumThreads; static
 * initialisation makes creation thread-safe.
 */
#include "BrisfellCore/BlockingCalls.h"

namespace BlockingCalls {

QThreadPool& pool()
{
    static QThreadPool* const instance = [] {
        auto* created = new QThreadPool;
        created->setObjectName(QStringLiteral("BlockingCalls"));
        created->setMaxThreadCount(maximumThreads);
        return created;
    }();
    return *instance;
}

}  // namespace BlockingCalls
