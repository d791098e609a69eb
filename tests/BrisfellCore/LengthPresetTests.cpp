/*
 * Checks the length-preset table end to end. For each of the eight presets, in display order, it
 * expects the raw-value round trip, the label, equal character limit and budget, and a caveat only
 * on platform presets. It also expects the matching source-kind text and an https citation URL. It
 * then ties the default platform limits to those budgets and expects the citation list, in its
 * order, and its JSON round trip to hold.
 */
#include "BrisfellCore/LengthPreset.h"
#include "BrisfellCore/PlatformLimits.h"

#include <QUrl>
#include <gtest/gtest.h>

namespace {

TEST(LengthPreset, TableOfPresets)
{
    // One expected row per preset; hasCaveat also picks the expected source-kind text, so platform
    // presets carry a caveat and WAI presets do not.
    struct Row {
        LengthPreset preset;
        const char* raw;
        const char* label;
        int budget;
        bool hasCaveat;
    };
    const Row rows[] = {
        {LengthPreset::briefWAI, "briefWAI", "Brief (150)", 150, false},
        {LengthPreset::standardWAI, "standardWAI", "Standard (600)", 600, false},
        {LengthPreset::detailedWAI, "detailedWAI", "Detailed (2000)", 2000, false},
        {LengthPreset::bluesky, "bluesky", "Bluesky (2000)", 2000, true},
        {LengthPreset::mastodon, "mastodon", "Mastodon (1500)", 1500, true},
        {LengthPreset::x, "x", "X (1000)", 1000, true},
        {LengthPreset::linkedIn, "linkedIn", "LinkedIn (120)", 120, true},
        {LengthPreset::instagramThreads, "instagramThreads", "Instagram / Threads (100)", 100, true},
    };
    // ASSERT rather than EXPECT: the loop reads allPresets().at(i) up to index 7, so a shorter
    // list must end the test before it is read out of range.
    ASSERT_EQ(LengthPresets::allPresets().size(), 8);
    for (int i = 0; i < 8; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(LengthPresets::allPresets().at(i), row.preset);
        EXPECT_EQ(rawValue(row.preset), QLatin1String(row.raw));
        // Parsing each raw value must give the same preset back, which also keeps raw values
        // distinct from one another.
        EXPECT_EQ(lengthPresetFromRawValue(QLatin1String(row.raw)), row.preset);
        EXPECT_EQ(label(row.preset), QLatin1String(row.label));
        EXPECT_EQ(characterLimit(row.preset), row.budget);
        EXPECT_EQ(characterBudget(row.preset), row.budget);
        EXPECT_EQ(caveat(row.preset).has_value(), row.hasCaveat) << row.raw;
        EXPECT_EQ(sourceKind(row.preset),
                  row.hasCaveat ? QStringLiteral("Platform working budget") : QStringLiteral("WAI guidance"));
        EXPECT_EQ(citationTitle(row.preset), citation(row.preset).standard);
        const QUrl url(citation(row.preset).url);
        // A URL passes only if it parses, uses https and has a non-empty host; the raw value names
        // the failing preset.
        EXPECT_TRUE(url.isValid() && url.scheme() == "https" && !url.host().isEmpty()) << row.raw;
    }
    // Parsing is case-sensitive: "linkedin" differs from the raw value "linkedIn" only by case and
    // must give no preset.
    EXPECT_EQ(lengthPresetFromRawValue("linkedin"), std::nullopt);
    // The WAI group followed by the platform group must equal the whole list, which fixes their
    // order and puts each preset in exactly one group.
    EXPECT_EQ(LengthPresets::waiPresets() + LengthPresets::platformPresets(), LengthPresets::allPresets());
}

TEST(LengthPreset, CaveatsUseTypographicApostrophes)
{
    // U+2019 is the typographic apostrophe, so a caveat written with a plain ASCII apostrophe
    // fails this prefix match.
    EXPECT_TRUE(caveat(LengthPreset::x)->startsWith(QString::fromUtf16(u"X\u2019s Help page")));
    EXPECT_TRUE(caveat(LengthPreset::linkedIn)->startsWith(QString::fromUtf16(u"LinkedIn\u2019s public help")));
    EXPECT_EQ(citation(LengthPreset::briefWAI), Citations::techniqueG94);
}

TEST(LengthPreset, PlatformLimitsMatchBudgets)
{
    const PlatformLimits& limits = PlatformLimits::defaults;
    // The shared defaults must equal a default-constructed value, so the budget checks below also
    // cover the constructor's numbers.
    EXPECT_EQ(limits, PlatformLimits());
    const std::pair<int, LengthPreset> pairs[] = {
        {limits.bluesky, LengthPreset::bluesky},       {limits.mastodon, LengthPreset::mastodon},
        {limits.x, LengthPreset::x},                   {limits.linkedIn, LengthPreset::linkedIn},
        {limits.instagramThreads, LengthPreset::instagramThreads}, {limits.waiShort, LengthPreset::briefWAI},
        {limits.waiStandard, LengthPreset::standardWAI}, {limits.waiDetailed, LengthPreset::detailedWAI},
    };
    // Each limit is paired with the preset it belongs to; the raw value names any preset whose
    // budget differs.
    for (const auto& [limit, preset] : pairs)
        EXPECT_EQ(limit, characterBudget(preset)) << rawValue(preset).toStdString();
}

TEST(Citations, AllListsSevenInOrder)
{
    const QList<Citation> expected{Citations::wcagNonTextContent, Citations::understandingNonTextContent,
                                   Citations::altDecisionTree,    Citations::techniqueG94,
                                   Citations::emojiUTS51,         Citations::govUKImages,
                                   Citations::bbcImageAlternatives};
    EXPECT_EQ(Citations::all(), expected);
    // Serialising a citation to JSON and reading it back must give an equal citation.
    EXPECT_EQ(Citation::fromJson(Citations::emojiUTS51.toJson()), Citations::emojiUTS51);
}

}  // namespace
