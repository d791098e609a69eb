/*
 * Maps each option enum to the raw string kept in JSON, a display name and a prompt instruction,
 * using one row table per enum, and reads raw strings back into enum values. The rawValue,
 * displayName and instruction functions index a table by the enum's integer value, and parse
 * returns the index where it finds a match. A table's row order must therefore follow its enum's
 * declaration order. AltTextOptions round-trips through JSON with these raw strings: it writes
 * five keys and requires all five on reading.
 */
#include "BrisfellCore/AltTextOptions.h"

#include "BrisfellCore/JsonReading.h"

namespace {

// One row per enum case. raw is the string written to JSON, and instruction is a UTF-16 literal so
// that it can hold characters such as the em dash.
struct Row {
    const char* raw;
    const char* displayName;
    const char16_t* instruction;
};

const Row toneRows[] = {
    {"neutral", "Neutral", u"Plain, factual prose. No metaphor."},
    {"descriptive", "Descriptive", u"Concrete and detailed. Names colors, materials, spatial relationships."},
    {"literary", "Literary", u"Evocative and concise. Permits one figurative move per description."},
};

const Row includeOCRRows[] = {
    {"always", "Always", u"If the image contains text, copy it verbatim into the alt."},
    {"whenMeaningful", "When meaningful", u"If the image contains text that carries meaning, copy it into the alt."},
    {"never", "Never", u"Do not copy any image text into the alt."},
};

// Row 0 stands for ImageTypeOverride::automatic, so imageTypeOverrideFromRawValue("automatic")
// gives nullopt, and only "auto" reads back.
const Row imageTypeRows[] = {
    {"auto", "Auto", u"Let the heuristic pick based on Vision evidence."},
    {"decorative", "Decorative", u"Force empty alt \u2014 image carries no information."},
    {"functional", "Functional", u"Force action-verb framing \u2014 image is a button or link."},
    {"informative", "Informative", u"Force standard prose \u2014 image conveys content."},
    {"complex", "Complex", u"Force short alt + longer description \u2014 chart or infographic."},
};

// This is an exact, case-sensitive linear search, and the enum value is the row index. For
// example, "literary" matches at i = 2 and yields Tone(2), Tone::literary. An empty string, an
// unknown string or another spelling such as "Neutral" gives nullopt. If two rows held the same
// raw string, only the first could be returned.
template <typename Enum, size_t N>
std::optional<Enum> parse(const Row (&rows)[N], const QString& raw)
{
    for (size_t i = 0; i < N; ++i)
        if (raw == QLatin1String(rows[i].raw))
            return Enum(i);
    return std::nullopt;
}

}  // namespace

QString rawValue(Tone tone) { return QString::fromLatin1(toneRows[int(tone)].raw); }
QString displayName(Tone tone) { return QString::fromLatin1(toneRows[int(tone)].displayName); }
QString instruction(Tone tone) { return QString::fromUtf16(toneRows[int(tone)].instruction); }
std::optional<Tone> toneFromRawValue(const QString& raw) { return parse<Tone>(toneRows, raw); }
// Function-local static: built once on the first call and returned by reference, so callers never
// copy or rebuild it.
const QList<Tone>& allTones()
{
    static const QList<Tone> cases{Tone::neutral, Tone::descriptive, Tone::literary};
    return cases;
}

QString rawValue(IncludeOCR rule) { return QString::fromLatin1(includeOCRRows[int(rule)].raw); }
QString displayName(IncludeOCR rule) { return QString::fromLatin1(includeOCRRows[int(rule)].displayName); }
QString instruction(IncludeOCR rule) { return QString::fromUtf16(includeOCRRows[int(rule)].instruction); }
std::optional<IncludeOCR> includeOCRFromRawValue(const QString& raw) { return parse<IncludeOCR>(includeOCRRows, raw); }
const QList<IncludeOCR>& allIncludeOCRRules()
{
    static const QList<IncludeOCR> cases{IncludeOCR::always, IncludeOCR::whenMeaningful, IncludeOCR::never};
    return cases;
}

QString rawValue(ImageTypeOverride type) { return QString::fromLatin1(imageTypeRows[int(type)].raw); }
QString displayName(ImageTypeOverride type) { return QString::fromLatin1(imageTypeRows[int(type)].displayName); }
QString instruction(ImageTypeOverride type) { return QString::fromUtf16(imageTypeRows[int(type)].instruction); }
std::optional<ImageTypeOverride> imageTypeOverrideFromRawValue(const QString& raw)
{
    return parse<ImageTypeOverride>(imageTypeRows, raw);
}
const QList<ImageTypeOverride>& allImageTypeOverrides()
{
    static const QList<ImageTypeOverride> cases{ImageTypeOverride::automatic, ImageTypeOverride::decorative,
                                                ImageTypeOverride::functional, ImageTypeOverride::informative,
                                                ImageTypeOverride::complex};
    return cases;
}

QJsonObject AltTextOptions::toJson() const
{
    return QJsonObject{
        {QStringLiteral("lengthPreset"), rawValue(lengthPreset)},
        {QStringLiteral("tone"), rawValue(tone)},
        {QStringLiteral("includeOCR"), rawValue(includeOCR)},
        {QStringLiteral("imageTypeOverride"), rawValue(imageTypeOverride)},
        {QStringLiteral("locale"), locale},
    };
}

// Braced aggregate initialisation fills the members in declaration order, so these five arguments
// must stay in the struct's order. The arguments are evaluated left to right, so the first key
// that is missing or holds an unknown raw string is the one whose error JsonReading throws.
AltTextOptions AltTextOptions::fromJson(const QJsonObject& object)
{
    using namespace JsonReading;
    // This checks only that the key is present. requireRawValue then checks that its value is a
    // known raw string, and the key name is passed again so that the error can say which field
    // failed.
    auto field = [&](const char* key) { return require(object, QLatin1String(key)); };
    return AltTextOptions{
        requireRawValue(field("lengthPreset"), QStringLiteral("lengthPreset"), &lengthPresetFromRawValue),
        requireRawValue(field("tone"), QStringLiteral("tone"), &toneFromRawValue),
        requireRawValue(field("includeOCR"), QStringLiteral("includeOCR"), &includeOCRFromRawValue),
        requireRawValue(field("imageTypeOverride"), QStringLiteral("imageTypeOverride"),
                        &imageTypeOverrideFromRawValue),
        requireString(object, QStringLiteral("locale")),
    };
}
