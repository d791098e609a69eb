#pragma once

#include "BrisfellCore/LengthPreset.h"

#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The writing tone of a description.
enum class Tone { neutral, descriptive, literary };
// The rule for copying text found in the image into the description.
enum class IncludeOCR { always, whenMeaningful, never };
// The user's image-type choice; auto lets the composers decide.
enum class ImageTypeOverride { automatic, decorative, functional, informative, complex };

QString rawValue(Tone tone);
QString displayName(Tone tone);
QString instruction(Tone tone);
std::optional<Tone> toneFromRawValue(const QString& raw);
const QList<Tone>& allTones();

QString rawValue(IncludeOCR rule);
QString displayName(IncludeOCR rule);
QString instruction(IncludeOCR rule);
std::optional<IncludeOCR> includeOCRFromRawValue(const QString& raw);
const QList<IncludeOCR>& allIncludeOCRRules();

QString rawValue(ImageTypeOverride type);  // "auto" for automatic
QString displayName(ImageTypeOverride type);
QString instruction(ImageTypeOverride type);
std::optional<ImageTypeOverride> imageTypeOverrideFromRawValue(const QString& raw);
const QList<ImageTypeOverride>& allImageTypeOverrides();

inline size_t qHash(Tone value, size_t seed = 0) noexcept { return ::qHash(int(value), seed); }
inline size_t qHash(IncludeOCR value, size_t seed = 0) noexcept { return ::qHash(int(value), seed); }
inline size_t qHash(ImageTypeOverride value, size_t seed = 0) noexcept { return ::qHash(int(value), seed); }

// The user's choices for one description. Every producer sets all five fields.
struct AltTextOptions {
    LengthPreset lengthPreset;
    Tone tone;
    IncludeOCR includeOCR;
    ImageTypeOverride imageTypeOverride;
    QString locale;

    bool operator==(const AltTextOptions&) const = default;

    QJsonObject toJson() const;
    static AltTextOptions fromJson(const QJsonObject& object);  // throws DecodingError
};
