#pragma once

#include "Platform/ModelRuntime/SnapshotJson.h"

namespace ModelRuntime {

// Refuses a dimension that is not positive or beyond `largest`, naming the file and key.
inline void requirePositive(const JsonSection& section, const QString& key, int value, int largest = 1 << 20)
{
    if (value <= 0 || value > largest)
        throw section.invalid(key, QStringLiteral("is %1, outside the supported range").arg(value));
}

}  // namespace ModelRuntime
