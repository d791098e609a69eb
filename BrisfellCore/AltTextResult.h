#pragma once

#include "BrisfellCore/WAIRules.h"

#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One WAI rule cited for a result, with the message the user sees.
struct StandardsNote {
    WAIRules::ID ruleId;
    QString userMessage;

    StandardsNote(WAIRules::ID ruleId, QString userMessage) : ruleId(ruleId), userMessage(std::move(userMessage)) {}
    // The note with the rule table's own message.
    explicit StandardsNote(WAIRules::ID ruleId) : StandardsNote(ruleId, WAIRules::rule(ruleId).userMessage) {}

    bool operator==(const StandardsNote&) const = default;
    QJsonObject toJson() const;
    static StandardsNote fromJson(const QJsonObject& object);  // throws DecodingError
};

inline size_t qHash(const StandardsNote& note, size_t seed = 0) noexcept
{
    return qHashMulti(seed, int(note.ruleId), note.userMessage);
}

// Ordered: low < medium < high.
enum class Confidence { low, medium, high };
QString rawValue(Confidence confidence);
std::optional<Confidence> confidenceFromRawValue(const QString& raw);
const QList<Confidence>& allConfidences();

// Which composer wrote a result.
enum class ComposerKind { foundationModels, mlx, ollama, moorlen, heuristic };
QString rawValue(ComposerKind kind);
QString displayName(ComposerKind kind);
QString shortName(ComposerKind kind);
std::optional<ComposerKind> composerKindFromRawValue(const QString& raw);
const QList<ComposerKind>& allComposerKinds();

inline size_t qHash(Confidence value, size_t seed = 0) noexcept { return ::qHash(int(value), seed); }
inline size_t qHash(ComposerKind value, size_t seed = 0) noexcept { return ::qHash(int(value), seed); }

// The one result record that every provider produces and the history file stores.
struct AltTextResult {
    QString outputText;  // stored under "altText"
    std::optional<QString> longDescription;
    bool isLikelyDecorative = false;
    bool containsText = false;
    std::optional<QString> extractedText;
    QStringList detectedSubjects;
    Confidence confidence = Confidence::low;
    QList<StandardsNote> standardsNotes;
    ComposerKind composerKind = ComposerKind::heuristic;

    bool operator==(const AltTextResult&) const = default;

    QJsonObject toJson() const;
    static AltTextResult fromJson(const QJsonObject& object);  // throws DecodingError
};
