/*
 * Tests for the alt-text option enums and the options record. Each case list comes back in
 * declaration order with its raw string, and raw-value parsing is exact and case-sensitive.
 * Display names and help texts match fixed strings, and equality takes the locale into account.
 * JSON decoding round-trips, ignores unknown keys, and throws a DecodingError that carries the
 * offending key and the kind of failure.
 */
#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/DecodingError.h"
#include "BrisfellCore/Text.h"

#include <gtest/gtest.h>

namespace {

// Sets a non-first case in most enum fields plus a locale, so round-trips and comparisons exercise
// every field of the record.
AltTextOptions sampleOptions()
{
    return {LengthPreset::linkedIn, Tone::literary, IncludeOCR::whenMeaningful, ImageTypeOverride::complex,
            QStringLiteral("en_GB")};
}

TEST(AltTextOptions, CasesInDeclarationOrderWithRawValues)
{
    QStringList tones, rules, types;
    for (Tone tone : allTones())
        tones << rawValue(tone);
    for (IncludeOCR rule : allIncludeOCRRules())
        rules << rawValue(rule);
    for (ImageTypeOverride type : allImageTypeOverrides())
        types << rawValue(type);
    // The lists compare element by element, so reordering the cases fails even when every raw
    // string is unchanged.
    EXPECT_EQ(tones, (QStringList{"neutral", "descriptive", "literary"}));
    EXPECT_EQ(rules, (QStringList{"always", "whenMeaningful", "never"}));
    // The automatic case's raw string is "auto", not the enumerator's own name.
    EXPECT_EQ(types, (QStringList{"auto", "decorative", "functional", "informative", "complex"}));
}

TEST(AltTextOptions, RawValuesParseExactly)
{
    EXPECT_EQ(imageTypeOverrideFromRawValue("auto"), ImageTypeOverride::automatic);
    EXPECT_EQ(includeOCRFromRawValue("whenMeaningful"), IncludeOCR::whenMeaningful);
    // Parsing has no case folding and no fallback: wrong case, the empty string and the enumerator
    // spelling "automatic" all give nullopt.
    EXPECT_EQ(includeOCRFromRawValue("whenmeaningful"), std::nullopt);
    EXPECT_EQ(toneFromRawValue("Neutral"), std::nullopt);
    EXPECT_EQ(toneFromRawValue(""), std::nullopt);
    EXPECT_EQ(imageTypeOverrideFromRawValue("automatic"), std::nullopt);
}

TEST(AltTextOptions, HelpLinesUseEmDashes)
{
    const QString decorative = instruction(ImageTypeOverride::decorative);
    EXPECT_EQ(decorative, QString::fromUtf16(u"Force empty alt \u2014 image carries no information."));
    // The em dash counts as one grapheme but takes three UTF-8 bytes, so 47 graphemes become 49
    // bytes.
    EXPECT_EQ(Text::graphemeCount(decorative), 47);
    EXPECT_EQ(decorative.toUtf8().size(), 49);
    EXPECT_EQ(displayName(IncludeOCR::whenMeaningful), QStringLiteral("When meaningful"));
    EXPECT_EQ(instruction(Tone::descriptive),
              QStringLiteral("Concrete and detailed. Names colors, materials, spatial relationships."));
}

TEST(AltTextOptions, EqualityIncludesLocale)
{
    AltTextOptions other = sampleOptions();
    EXPECT_EQ(other, sampleOptions());
    // Only the locale differs from the sample, so the inequality can come only from the locale
    // taking part in ==.
    other.locale = QStringLiteral("en_US");
    EXPECT_NE(other, sampleOptions());
}

TEST(AltTextOptions, JsonRoundTripAndRefusals)
{
    const QJsonObject json = sampleOptions().toJson();
    EXPECT_EQ(json.value("lengthPreset").toString(), QStringLiteral("linkedIn"));
    EXPECT_EQ(AltTextOptions::fromJson(json), sampleOptions());

    QJsonObject extra = json;
    // An unknown key must not block decoding; the result equals the sample as if the key were
    // absent.
    extra["future"] = 1;
    EXPECT_EQ(AltTextOptions::fromJson(extra), sampleOptions());

    struct Case {
        const char* key;
        QJsonValue value;  // undefined removes the key
        DecodingError::Kind kind;
    };
    // A missing key gives keyNotFound, a value of the wrong JSON type gives typeMismatch, and a
    // string that is not a raw value (here only the case is wrong) gives dataCorrupted.
    const Case cases[] = {
        {"locale", QJsonValue(QJsonValue::Undefined), DecodingError::Kind::keyNotFound},
        {"tone", QJsonValue(QJsonValue::Undefined), DecodingError::Kind::keyNotFound},
        {"tone", QJsonValue(3), DecodingError::Kind::typeMismatch},
        {"locale", QJsonValue(true), DecodingError::Kind::typeMismatch},
        {"lengthPreset", QJsonValue("LinkedIn"), DecodingError::Kind::dataCorrupted},
        {"imageTypeOverride", QJsonValue("Auto"), DecodingError::Kind::dataCorrupted},
    };
    for (const Case& c : cases) {
        // Each case starts from the valid encoding and alters exactly one key, so any error can
        // only come from that key.
        QJsonObject broken = json;
        if (c.value.isUndefined())
            broken.remove(QLatin1String(c.key));
        else
            broken[QLatin1String(c.key)] = c.value;
        // If decoding succeeds, ADD_FAILURE records it and the loop moves on. Otherwise the error
        // must report both the expected kind and the key that was altered.
        try {
            AltTextOptions::fromJson(broken);
            ADD_FAILURE() << c.key << " decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.key;
            EXPECT_EQ(error.key(), QLatin1String(c.key));
        }
    }
}

}  // namespace
