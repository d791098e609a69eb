/*
 * Answers every question about a length preset from one static table row per preset, found by the
 * enum's integer value. Raw values round-trip through caseFromRawValue over allPresets. Titles and
 * labels are built from the row, and the platform flag alone decides the source-kind text. The
 * three WAI presets carry no caveat, while each of the five platform presets carries one. The
 * preset lists are built once on first call and returned by reference.
 */
#include "BrisfellCore/LengthPreset.h"

#include "BrisfellCore/RawValue.h"

namespace {

// One preset's data: raw is the stored identifier, budget serves as both limit and budget,
// platform picks the source-kind wording, and a null caveat means none.
struct PresetRow {
    const char* raw;
    const char* title;
    int budget;
    bool platform;
    const Citation* citation;
    const char16_t* caveat;
};

const PresetRow& row(LengthPreset preset)
{
    // Indexed by int(preset), so rows must stay in the enum's declaration order: briefWAI is row 0
    // and instagramThreads row 7, and a new case needs its row at the same position.
    static const PresetRow rows[] = {
        {"briefWAI", "Brief", 150, false, &Citations::techniqueG94, nullptr},
        {"standardWAI", "Standard", 600, false, &Citations::informativeImages, nullptr},
        {"detailedWAI", "Detailed", 2000, false, &Citations::complexImages, nullptr},
        {"bluesky", "Bluesky", 2000, true, &Citations::blueskyAltLimit,
         u"The post composer counts 300 Unicode grapheme clusters; image alt has a separate 2,000-character app "
         u"limit, while its schema does not define an alt-text metric. Trust the live counter."},
        {"mastodon", "Mastodon", 1500, true, &Citations::mastodonInstance,
         u"1,500 is a common default, not a network-wide guarantee. A Mastodon server can configure its own "
         u"media-description limit."},
        {"x", "X", 1000, true, &Citations::xPictureDescriptions,
         u"X\u2019s Help page is the reference, but its current limit and emoji metric were not independently "
         u"verified. Check the live composer before publishing."},
        {"linkedIn", "LinkedIn", 120, true, &Citations::linkedInAltText,
         u"LinkedIn\u2019s public help describes alt text but does not state a feed-post maximum. Use this compact "
         u"working budget and confirm in the composer."},
        {"instagramThreads", "Instagram / Threads", 100, true, &Citations::instagramHelp,
         u"This is a conservative working budget, not a verified platform maximum. Instagram and Threads can differ "
         u"by surface and release; confirm in the app."},
    };
    return rows[int(preset)];
}

}  // namespace

QString rawValue(LengthPreset preset)
{
    return QString::fromLatin1(row(preset).raw);
}

// Exact, case-sensitive match on the raw identifiers of all eight presets: "mastodon" yields
// LengthPreset::mastodon, while "Mastodon" yields nothing.
std::optional<LengthPreset> lengthPresetFromRawValue(const QString& raw)
{
    return caseFromRawValue(LengthPresets::allPresets(), raw);
}

QString title(LengthPreset preset)
{
    return QString::fromLatin1(row(preset).title);
}

QString label(LengthPreset preset)
{
    // Title and budget, e.g. "LinkedIn (120)" for the linkedIn row.
    return QStringLiteral("%1 (%2)").arg(title(preset)).arg(characterLimit(preset));
}

int characterLimit(LengthPreset preset)
{
    return row(preset).budget;
}

int characterBudget(LengthPreset preset)
{
    return row(preset).budget;
}

QString sourceKind(LengthPreset preset)
{
    return row(preset).platform ? QStringLiteral("Platform working budget") : QStringLiteral("WAI guidance");
}

const Citation& citation(LengthPreset preset)
{
    return *row(preset).citation;
}

QString citationTitle(LengthPreset preset)
{
    return citation(preset).standard;
}

std::optional<QString> caveat(LengthPreset preset)
{
    if (!row(preset).caveat)
        return std::nullopt;
    return QString::fromUtf16(row(preset).caveat);
}

const QList<LengthPreset>& LengthPresets::waiPresets()
{
    static const QList<LengthPreset> presets{LengthPreset::briefWAI, LengthPreset::standardWAI,
                                             LengthPreset::detailedWAI};
    return presets;
}

const QList<LengthPreset>& LengthPresets::platformPresets()
{
    static const QList<LengthPreset> presets{LengthPreset::bluesky, LengthPreset::mastodon, LengthPreset::x,
                                             LengthPreset::linkedIn, LengthPreset::instagramThreads};
    return presets;
}

const QList<LengthPreset>& LengthPresets::allPresets()
{
    // The three WAI presets followed by the five platform presets, concatenated once on first use.
    static const QList<LengthPreset> presets = waiPresets() + platformPresets();
    return presets;
}
