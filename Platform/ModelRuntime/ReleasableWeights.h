#pragma once

#include "Platform/ModelRuntime/SafetensorsArchive.h"

#include <QStringList>

#include <memory>

namespace ModelRuntime {

// The weights of a part of a model that runs only now and then, such as the image side: once it
// has run, their pages are dropped from memory so what runs next does not sit on top of them.
// They fault back in from the file (normally the page cache) the next time they are read.
class ReleasableWeights {
public:
    ReleasableWeights() = default;
    // Every tensor of `archive` whose name starts with one of `prefixes`.
    ReleasableWeights(std::shared_ptr<const SafetensorsArchive> archive, const QStringList& prefixes);

    const QStringList& names() const { return tensorNames; }
    // Returns the bytes released.
    std::size_t release() const;

private:
    std::shared_ptr<const SafetensorsArchive> archive;
    QStringList tensorNames;
};

}  // namespace ModelRuntime
