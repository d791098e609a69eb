#pragma once

#include <QList>
#include <QString>

#include <optional>

// An enumeration case from its raw value: an exact, case-sensitive match, else nothing.
// `rawValue(Enum)` is found next to the enumeration.
template <typename Enum>
std::optional<Enum> caseFromRawValue(const QList<Enum>& allCases, const QString& raw)
{
    for (Enum value : allCases)
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}
