#pragma once

#include <QList>
#include <QRectF>
#include <QString>

// What one analysis request found. Boxes are normalised to 0…1 on both axes with the
// origin at the lower-left corner of the image.

struct ClassificationObservation {
    QString identifier;
    float confidence = 0;
};

struct RecognizedTextCandidate {
    QString string;
    float confidence = 0;  // 0…1
};

// One line of text with its candidate readings, best first.
struct RecognizedTextObservation {
    QList<RecognizedTextCandidate> candidates;

    QList<RecognizedTextCandidate> topCandidates(qsizetype maxCandidateCount) const
    {
        return candidates.first(qBound<qsizetype>(0, maxCandidateCount, candidates.size()));
    }
};

struct RecognizedObjectObservation {
    QList<ClassificationObservation> labels;
};

struct FaceObservation {
    QRectF boundingBox;
};

struct SalientObject {
    QRectF boundingBox;
};

struct SaliencyObservation {
    QList<SalientObject> salientObjects;
};

// The results of one request; only the list of the request's own kind is filled.
struct VisionObservations {
    QList<ClassificationObservation> classifications;
    QList<RecognizedTextObservation> text;
    QList<RecognizedObjectObservation> recognizedObjects;
    QList<FaceObservation> faces;
    QList<SaliencyObservation> saliency;
};
