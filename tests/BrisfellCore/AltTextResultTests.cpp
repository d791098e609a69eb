/*
 * Tests for the alt-text result record and the pipeline error. Encoding stores the text under
 * "altText" and writes the optional fields only when they are set. Decoding refuses missing
 * required keys, the renamed key, unknown raw values and mistyped array elements by throwing
 * DecodingError. Further tests pin the raw, display and short names of each composer kind, the
 * ordering of confidence values, and payload-sensitive error equality.
 */
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/BrisfellPipelineError.h"
#include "BrisfellCore/DecodingError.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

// Fills both optional strings and two notes, so every key of the encoding is present. The first
// note is built from its rule id alone.
AltTextResult sampleResult()
{
    return AltTextResult{QStringLiteral("A dog on grass."),
                         QStringLiteral("Longer text."),
                         false,
                         true,
                         QStringLiteral("WOOF"),
                         {QStringLiteral("dog"), QStringLiteral("grass")},
                         Confidence::medium,
                         {StandardsNote(WAIRules::ID::informative), StandardsNote(WAIRules::ID::textInImage, "x")},
                         ComposerKind::ollama};
}

TEST(AltTextResult, JsonRoundTripStoresTextUnderAltText)
{
    const QJsonObject json = sampleResult().toJson();
    EXPECT_EQ(json.value("altText").toString(), QStringLiteral("A dog on grass."));
    // Only "altText" is written for the text; a later test shows that decoding refuses the same
    // value under "outputText".
    EXPECT_FALSE(json.contains("outputText"));
    // A note built from the rule id alone encodes that rule's standard message under
    // "userMessage".
    EXPECT_EQ(json.value("standardsNotes").toArray().at(0).toObject(),
              (QJsonObject{{"ruleId", "informative"},
                           {"userMessage", "Convey the information the image carries, not its visual style."}}));
    EXPECT_EQ(AltTextResult::fromJson(json), sampleResult());
}

TEST(AltTextResult, OptionalKeysOnlyWhenPresent)
{
    AltTextResult result = sampleResult();
    // With both optionals cleared, their keys are left out entirely rather than written as null,
    // and the result still round-trips.
    result.longDescription.reset();
    result.extractedText.reset();
    QJsonObject json = result.toJson();
    EXPECT_FALSE(json.contains("longDescription"));
    EXPECT_FALSE(json.contains("extractedText"));
    EXPECT_EQ(AltTextResult::fromJson(json), result);

    // An empty string is still a present value: it is written as "" and decodes to a set optional,
    // so empty and absent stay distinct.
    result.extractedText = QString();
    json = result.toJson();
    ASSERT_TRUE(json.contains("extractedText"));
    EXPECT_EQ(json.value("extractedText").toString(), QString());
    EXPECT_EQ(AltTextResult::fromJson(json), result);
    EXPECT_NE(AltTextResult::fromJson(json).extractedText, std::nullopt);
}

TEST(AltTextResult, RefusesIncompleteOrUnknownValues)
{
    const QJsonObject valid = sampleResult().toJson();
    QList<QJsonObject> broken;
    // Each required key is removed on its own and must fail; longDescription and extractedText are
    // left out of this list because they are optional.
    for (const char* key : {"altText", "isLikelyDecorative", "containsText", "detectedSubjects", "confidence",
                            "standardsNotes", "composerKind"}) {
        QJsonObject missing = valid;
        missing.remove(QLatin1String(key));
        broken << missing;
    }
    QJsonObject renamed = valid;
    // take removes "altText" and puts the same value under "outputText", so only the key name is
    // wrong.
    renamed["outputText"] = renamed.take("altText");
    broken << renamed;
    QJsonObject badConfidence = valid;
    // Confidence raw values are case-sensitive, so "High" is refused.
    badConfidence["confidence"] = "High";
    broken << badConfidence;
    QJsonObject badRule = valid;
    // The rule id "imageOf" is not accepted, so the whole notes array fails to decode.
    badRule["standardsNotes"] = QJsonArray{QJsonObject{{"ruleId", "imageOf"}, {"userMessage", "m"}}};
    broken << badRule;
    QJsonObject badSubjects = valid;
    // A single non-string element makes the whole subject list fail, not just that element.
    badSubjects["detectedSubjects"] = QJsonArray{"dog", 3};
    broken << badSubjects;
    for (const QJsonObject& object : broken)
        EXPECT_THROW(AltTextResult::fromJson(object), DecodingError);
}

TEST(AltTextResult, RemoteKindDecodesAndDisplays)
{
    QJsonObject json = sampleResult().toJson();
    // The raw value "moorlen" decodes to the remote kind, whose display name is "Remote describe".
    json["composerKind"] = "moorlen";
    const AltTextResult result = AltTextResult::fromJson(json);
    EXPECT_EQ(result.composerKind, ComposerKind::moorlen);
    EXPECT_EQ(displayName(result.composerKind), QStringLiteral("Remote describe"));
}

TEST(AltTextResult, ComposerKindsAndConfidenceOrder)
{
    QStringList names;
    for (ComposerKind kind : allComposerKinds())
        names << rawValue(kind) + "/" + displayName(kind) + "/" + shortName(kind);
    EXPECT_EQ(names, (QStringList{"foundationModels/On-device language model/LM", "mlx/Native MLX model/MLX",
                                  "ollama/Local Ollama model/Ollama", "moorlen/Remote describe/Remote",
                                  "heuristic/On-device heuristic/Heuristic"}));
    // Confidence values compare with <, so low < medium < high; allConfidences() lists them in
    // that same order.
    EXPECT_LT(Confidence::low, Confidence::medium);
    EXPECT_LT(Confidence::medium, Confidence::high);
    EXPECT_EQ(allConfidences(), (QList<Confidence>{Confidence::low, Confidence::medium, Confidence::high}));
}

TEST(BrisfellPipelineError, EqualityComparesPayloads)
{
    using Case = BrisfellPipelineError::Case;
    // Payloads take part in equality: two sizes one apart are unequal, as are unknown errors with
    // different messages.
    EXPECT_NE(BrisfellPipelineError::imageTooLarge(60'000'000), BrisfellPipelineError::imageTooLarge(60'000'001));
    EXPECT_EQ(BrisfellPipelineError::imageTooLarge(7), BrisfellPipelineError::imageTooLarge(7));
    EXPECT_EQ(BrisfellPipelineError::unknown("same"), BrisfellPipelineError::unknown("same"));
    EXPECT_NE(BrisfellPipelineError::unknown("a"), BrisfellPipelineError::unknown("b"));
    // Cases without a payload compare by case alone.
    EXPECT_EQ(BrisfellPipelineError(Case::timeout), BrisfellPipelineError(Case::timeout));
    EXPECT_NE(BrisfellPipelineError(Case::timeout), BrisfellPipelineError(Case::modelBusy));
    // An unknown error's description is its message, returned verbatim.
    EXPECT_EQ(BrisfellPipelineError::unknown("disk full").errorDescription(), QStringLiteral("disk full"));
}

}  // namespace
