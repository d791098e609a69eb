#pragma once

#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/AltTextPipeline.h"
#include "BrisfellCore/AltTextResult.h"
#include "Platform/Foundation/LocalizedError.h"
#include "BrisfellCore/VisionEvidence.h"
#include "Platform/SystemModel/SystemLanguageModel.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stop_token>

// The system model's generation outlived its deadline.
class EvidenceComposerTimeout : public LocalizedError {
public:
    QString errorDescription() const override;
};

// Writes alt text with the system language model from the evidence notes alone (the model
// never sees the image), then keeps only what the evidence supports and validates the result.
// Every failure is thrown as a BrisfellPipelineError, but for CancellationError when a stop is
// requested on the token. Holds no state of its own beyond its model and deadline, which each
// task copies: a task may outlive the composer.
class EvidenceComposer : public AltTextPipeline {
public:
    // The model's structured answer.
    struct GeneratedAltText {
        QStringList observedSubjects;
        QString altText;
        std::optional<QString> longDescription;

        bool operator==(const GeneratedAltText&) const = default;

        static const SystemModel::GenerationSchema& generationSchema();
        SystemModel::GeneratedContent generatedContent() const;
        // Throws a decoding-failure GenerationError when the content does not fit the schema.
        static GeneratedAltText fromGeneratedContent(const SystemModel::GeneratedContent& content);
    };

    static constexpr double generationDeadline = 8.0;
    static constexpr double samplingTemperature = 0.4;
    static constexpr int maximumResponseTokens = 1536;

    // `deadlineSeconds` other than the generation deadline is for tests only; one that the
    // deadline race refuses throws std::invalid_argument here.
    explicit EvidenceComposer(
        std::shared_ptr<SystemModel::SystemLanguageModel> model = SystemModel::SystemLanguageModel::systemDefault(),
        double deadlineSeconds = generationDeadline);

    // The model's availability, its session and its answer are all asked off the caller's
    // thread, under the generation deadline.
    QCoro::Task<AltTextResult> compose(VisionEvidence evidence, AltTextOptions options, std::stop_token stop = {}) const;
    // Gathers the image's evidence, then composes.
    QCoro::Task<AltTextResult> describe(NormalizedImage image, AltTextOptions options,
                                        std::stop_token stop = {}) override;

    static QString instructionsText(LengthPreset lengthPreset, Tone tone, IncludeOCR includeOCR, const QString& locale);
    static QString lengthGuidance(LengthPreset lengthPreset);
    static QString promptText(const VisionEvidence& evidence, ImageTypeOverride imageTypeOverride);
    // The generated record as a result, not yet validated.
    static AltTextResult makeResult(const GeneratedAltText& generated, const VisionEvidence& evidence,
                                    IncludeOCR includeOCR, ImageTypeOverride imageTypeOverride);

private:
    std::shared_ptr<SystemModel::SystemLanguageModel> model;
    double deadlineSeconds;
};
