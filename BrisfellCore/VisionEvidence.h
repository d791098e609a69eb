#pragma once

#include "BrisfellCore/EvidenceKind.h"

#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// What on-device analysis found in one image; the input of every composer.
struct VisionEvidence {
    struct Classification {
        QString label;
        float confidence = 0;
        bool operator==(const Classification&) const = default;
    };

    QList<Classification> classifications;  // at most 5, in the classifier's order
    std::optional<QString> ocrText;         // one line per text observation, joined by "\n"
    std::optional<float> ocrConfidence;     // highest confidence among the lines
    QStringList animals;                    // unique, ascending
    qint64 faceCount = 0;                   // capped at 12
    std::optional<QRectF> saliencyRect;     // normalised, origin at the lower-left corner
    std::optional<QString> dominantColorHex;  // "#RRGGBB", upper-case
    QSet<EvidenceKind> kinds;

    // Exact, field by field: the rectangle compares its four numbers, not within a tolerance.
    bool operator==(const VisionEvidence& other) const;

    bool hasUsableEvidence() const;
    QStringList topLabels() const;
    bool hasMeaningfulText() const;
    bool hasSubstantialText() const;
    std::optional<QString> dominantColorName() const;
    QString imageNotes() const;

    // The nearest of twelve reference colours to "#RRGGBB" (the "#" is optional).
    static std::optional<QString> colorName(const QString& hex);

    QJsonObject toJson() const;
    static VisionEvidence fromJson(const QJsonObject& object);  // throws DecodingError
};

inline size_t qHash(const VisionEvidence::Classification& classification, size_t seed = 0) noexcept
{
    return qHashMulti(seed, classification.label, classification.confidence);
}
