/*
 * Picks the tensors of an archive by name prefix and drops their memory pages on request.
 */
#include "Platform/ModelRuntime/ReleasableWeights.h"

namespace ModelRuntime {

ReleasableWeights::ReleasableWeights(std::shared_ptr<const SafetensorsArchive> weights, const QStringList& prefixes)
    : archive(std::move(weights))
{
    for (const QString& name : archive->names()) {
        for (const QString& prefix : prefixes) {
            // A name is added once even when several prefixes match, in the archive's own order.
            if (name.startsWith(prefix)) {
                tensorNames << name;
                break;
            }
        }
    }
}

std::size_t ReleasableWeights::release() const
{
    // A default-constructed instance has no archive and releases nothing.
    return archive ? archive->releasePages(tensorNames) : 0;
}

}  // namespace ModelRuntime
