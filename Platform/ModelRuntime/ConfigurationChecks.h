#pragma once

#include "Platform/ModelRuntime/SnapshotJson.h"

namespace ModelRuntime {

// Refuses a dimension that is not positive or beyond `largest`, naming the file and key.
inline void requirePositive(const JsonSection& section, const QString& key, int value, int largest = 1 << 20)
{
    if (value <= 0 || value > largest)
        throw section.invalid(key, QStringLiteral("is %1, outside the supported range").arg(value));
}

// Reads a dimension and refuses it as requirePositive does; `fallback` stands in for a missing key.
inline int positiveInteger(const JsonSection& section, const QString& key, int largest = 1 << 20,
                           std::optional<int> fallback = std::nullopt)
{
    const int value = section.integer(key, fallback);
    requirePositive(section, key, value, largest);
    return value;
}

}  // namespace ModelRuntime
