#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>

// The signals of image analysis that produced something for one image.
enum class EvidenceKind { classification, ocr, animals, faces, saliency, dominantColor };

QString rawValue(EvidenceKind kind);
std::optional<EvidenceKind> evidenceKindFromRawValue(const QString& raw);
const QList<EvidenceKind>& allEvidenceKinds();

inline size_t qHash(EvidenceKind kind, size_t seed = 0) noexcept
{
    return ::qHash(int(kind), seed);
}
