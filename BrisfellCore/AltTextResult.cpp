/*
 * Converts AltTextResult and its standards notes to and from JSON, and maps the Confidence and
 * ComposerKind enums to raw strings. Confidence names come from a switch. ComposerKind names come
 * from a row table indexed by the enum's integer value. Both enums parse back through
 * caseFromRawValue, which is given the matching all-cases list. AltTextResult::fromJson requires
 * every field except the two optional strings and throws on the first one missing or malformed.
 * toJson leaves those two out when they are unset.
 */
#include "BrisfellCore/AltTextResult.h"

#include "BrisfellCore/JsonReading.h"
#include "BrisfellCore/RawValue.h"

#include <QJsonArray>

QJsonObject StandardsNote::toJson() const
{
    return QJsonObject{{QStringLiteral("ruleId"), WAIRules::rawValue(ruleId)},
                       {QStringLiteral("userMessage"), userMessage}};
}

// ruleId must be a raw value that WAIRules::idFromRawValue accepts, and userMessage must be a
// string; otherwise JsonReading throws.
StandardsNote StandardsNote::fromJson(const QJsonObject& object)
{
    using namespace JsonReading;
    return StandardsNote(requireRawValue(require(object, QStringLiteral("ruleId")), QStringLiteral("ruleId"),
                                         &WAIRules::idFromRawValue),
                         requireString(object, QStringLiteral("userMessage")));
}

// The empty string after the switch is reached only for a value outside the three declared cases.
QString rawValue(Confidence confidence)
{
    switch (confidence) {
    case Confidence::low: return QStringLiteral("low");
    case Confidence::medium: return QStringLiteral("medium");
    case Confidence::high: return QStringLiteral("high");
    }
    return QString();
}

const QList<Confidence>& allConfidences()
{
    static const QList<Confidence> cases{Confidence::low, Confidence::medium, Confidence::high};
    return cases;
}

// The candidates are exactly allConfidences, so a case left out of that list is never offered to
// the lookup.
std::optional<Confidence> confidenceFromRawValue(const QString& raw)
{
    return caseFromRawValue(allConfidences(), raw);
}

namespace {

struct ComposerRow {
    const char* raw;
    const char* displayName;
    const char* shortName;
};

// composerKind's functions read row int(kind), so these rows must follow ComposerKind's
// declaration order, the same order as allComposerKinds. shortName is the compact label.
constexpr ComposerRow composerRows[] = {
    {"foundationModels", "On-device language model", "LM"},
    {"mlx", "Native MLX model", "MLX"},
    {"ollama", "Local Ollama model", "Ollama"},
    {"moorlen", "Remote describe", "Remote"},
    {"heuristic", "On-device heuristic", "Heuristic"},
};

}  // namespace

QString rawValue(ComposerKind kind) { return QString::fromLatin1(composerRows[int(kind)].raw); }
QString displayName(ComposerKind kind) { return QString::fromLatin1(composerRows[int(kind)].displayName); }
QString shortName(ComposerKind kind) { return QString::fromLatin1(composerRows[int(kind)].shortName); }

const QList<ComposerKind>& allComposerKinds()
{
    static const QList<ComposerKind> cases{ComposerKind::foundationModels, ComposerKind::mlx, ComposerKind::ollama,
                                           ComposerKind::moorlen, ComposerKind::heuristic};
    return cases;
}

std::optional<ComposerKind> composerKindFromRawValue(const QString& raw)
{
    return caseFromRawValue(allComposerKinds(), raw);
}

// outputText goes out under the key "altText", and fromJson reads it back under that same key, so
// the JSON name and the member name differ on purpose in both directions.
QJsonObject AltTextResult::toJson() const
{
    QJsonArray notes;
    for (const StandardsNote& note : standardsNotes)
        notes.append(note.toJson());
    QJsonObject object{
        {QStringLiteral("altText"), outputText},
        {QStringLiteral("isLikelyDecorative"), isLikelyDecorative},
        {QStringLiteral("containsText"), containsText},
        {QStringLiteral("detectedSubjects"), QJsonArray::fromStringList(detectedSubjects)},
        {QStringLiteral("confidence"), rawValue(confidence)},
        {QStringLiteral("standardsNotes"), notes},
        {QStringLiteral("composerKind"), rawValue(composerKind)},
    };
    // The optional fields are inserted only when they hold a value, so an absent key, rather than
    // a null, means that there is none.
    if (longDescription)
        object.insert(QStringLiteral("longDescription"), *longDescription);
    if (extractedText)
        object.insert(QStringLiteral("extractedText"), *extractedText);
    return object;
}

AltTextResult AltTextResult::fromJson(const QJsonObject& object)
{
    using namespace JsonReading;
    AltTextResult result;
    result.outputText = requireString(object, QStringLiteral("altText"));
    result.longDescription = optionalString(object, QStringLiteral("longDescription"));
    result.isLikelyDecorative = requireBool(object, QStringLiteral("isLikelyDecorative"));
    result.containsText = requireBool(object, QStringLiteral("containsText"));
    result.extractedText = optionalString(object, QStringLiteral("extractedText"));
    result.detectedSubjects = requireStringArray(object, QStringLiteral("detectedSubjects"));
    result.confidence = requireRawValue(require(object, QStringLiteral("confidence")), QStringLiteral("confidence"),
                                        &confidenceFromRawValue);
    // Notes are appended in array order. Each element must be an object, and asObject is given
    // "standardsNotes" as the field name to report when one is not.
    for (const QJsonValue& note : requireArray(object, QStringLiteral("standardsNotes")))
        result.standardsNotes.append(StandardsNote::fromJson(asObject(note, QStringLiteral("standardsNotes"))));
    result.composerKind = requireRawValue(require(object, QStringLiteral("composerKind")),
                                          QStringLiteral("composerKind"), &composerKindFromRawValue);
    return result;
}
