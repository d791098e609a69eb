#pragma once

#include "BrisfellCore/Citation.h"

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>

// The place a description is written for, with its character budget.
enum class LengthPreset { briefWAI, standardWAI, detailedWAI, bluesky, mastodon, x, linkedIn, instagramThreads };

QString rawValue(LengthPreset preset);
std::optional<LengthPreset> lengthPresetFromRawValue(const QString& raw);

QString title(LengthPreset preset);
QString label(LengthPreset preset);  // "Detailed (2000)"
int characterLimit(LengthPreset preset);
int characterBudget(LengthPreset preset);  // in user-perceived characters
QString sourceKind(LengthPreset preset);
const Citation& citation(LengthPreset preset);
QString citationTitle(LengthPreset preset);
std::optional<QString> caveat(LengthPreset preset);

namespace LengthPresets {
const QList<LengthPreset>& waiPresets();
const QList<LengthPreset>& platformPresets();  // the only presets ever cut to their budget
const QList<LengthPreset>& allPresets();
}  // namespace LengthPresets

inline size_t qHash(LengthPreset preset, size_t seed = 0) noexcept
{
    return ::qHash(int(preset), seed);
}
