#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextPipeline.h"
#include "BrisfellCore/AltTextResult.h"
#include "BrisfellCore/VisionEvidence.h"

#include <QSet>
#include <QString>

#include <optional>

// Writes alt text from on-device image evidence by fixed rules, with no language model: the
// "Vision and rules" provider and the fallback of every model path. Stateless; callable from
// any thread.
struct HeuristicComposer : AltTextPipeline {
    // Where the picture was taken, as far as one classification label tells.
    struct SceneContext {
        QString preposition;      // the place phrase after the subject: "in a park", "indoors"
        QString phrase;           // the place alone, possibly empty: "park", ""
        QSet<QString> usedLabels;  // the label (as gathered) that named the place

        bool operator==(const SceneContext&) const = default;
    };

    // The validated result; the decorative override short-cuts to an empty alt without validation.
    static AltTextResult compose(const VisionEvidence& evidence, const AltTextOptions& options);
    // The rules result before validation.
    static AltTextResult composeWithoutValidation(const VisionEvidence& evidence, const AltTextOptions& options);

    // Gathers the image's evidence, then composes.
    QCoro::Task<AltTextResult> describe(NormalizedImage image, AltTextOptions options,
                                        std::stop_token stop = {}) override;

    // The scene of the first classification, by confidence, whose label names a known place.
    static std::optional<SceneContext> sceneContext(const QList<VisionEvidence::Classification>& classifications);
};
