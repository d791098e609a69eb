/*
 * Parses the rotary position settings of a model config and derives per-dimension inverse
 * frequencies and a query scale from them. read fills RopeSettings from rope_theta and one
 * parameter block, checking each value that later divides or goes into a logarithm.
 * inverseFrequencies and queryScale then rely only on the stored fields: standard rope uses theta
 * alone, while YaRN adds the factor, the betas, the original length and the attention factor.
 */
#include "Platform/ModelRuntime/RopeSettings.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ModelRuntime {

namespace {

double yarnMscale(double factor, double mscale)
{
    // YaRN's attention temperature: 1 up to factor 1, else 0.1 * mscale * ln(factor) + 1, so
    // factor 4 with mscale 1 gives about 1.139.
    return factor <= 1.0 ? 1.0 : 0.1 * mscale * std::log(factor) + 1.0;
}

// The dimension index at which a frequency completes `rotations` turns over the original length.
double correctionDimension(double rotations, int dimension, double theta, int originalLength)
{
    // With dimension 128, theta 10000 and 4096 original positions, 32 rotations gives about 20.9
    // and one rotation about 45.0.
    return dimension * std::log(originalLength / (rotations * 2.0 * std::numbers::pi)) / (2.0 * std::log(theta));
}

}  // namespace

RopeSettings RopeSettings::read(const JsonSection& section, int maxPositionEmbeddings)
{
    RopeSettings settings;
    // The top-level theta is only the fallback; a theta inside the parameter block overrides it.
    settings.theta = section.number(QStringLiteral("rope_theta"), 10000.0);
    std::optional<JsonSection> parameters = section.optionalSection(QStringLiteral("rope_parameters"));
    // rope_parameters wins over rope_scaling when both exist; only one block is read.
    if (!parameters)
        parameters = section.optionalSection(QStringLiteral("rope_scaling"));
    if (parameters) {
        settings.theta = parameters->number(QStringLiteral("rope_theta"), settings.theta);
        // Newer configs name the scaling rope_type and older ones type; with neither it is
        // default, and anything other than default or yarn is rejected.
        const QString typeKey = parameters->contains(QStringLiteral("rope_type")) ? QStringLiteral("rope_type") : QStringLiteral("type");
        const QString type = parameters->string(typeKey, QStringLiteral("default"));
        if (type == QLatin1String("yarn"))
            settings.kind = Kind::yarn;
        else if (type != QLatin1String("default"))
            throw parameters->invalid(typeKey, QStringLiteral("names the rotary scaling \u201c%1\u201d, which this runtime does not run").arg(type));

        // The original length is read whenever it is given, and always for YaRN, defaulting to the
        // maximum positions; it later divides in the factor default, correctionDimension and
        // queryScale, hence the positivity check.
        if (parameters->contains(QStringLiteral("original_max_position_embeddings")) || settings.kind == Kind::yarn) {
            settings.originalMaxPositions = parameters->integer(QStringLiteral("original_max_position_embeddings"), maxPositionEmbeddings);
            if (settings.originalMaxPositions <= 0)
                throw parameters->invalid(QStringLiteral("original_max_position_embeddings"), QStringLiteral("is not a positive length"));
        }
        if (settings.kind == Kind::yarn) {
            // Without an explicit factor it is max positions over the original length, e.g. 32768
            // / 4096 = 8; the negated comparison also rejects NaN.
            settings.factor = parameters->number(QStringLiteral("factor"), double(maxPositionEmbeddings) / settings.originalMaxPositions);
            if (!(settings.factor >= 1.0) || settings.factor > 1e6)
                throw parameters->invalid(QStringLiteral("factor"), QStringLiteral("is %1, outside the supported range").arg(settings.factor));
            // A zero or missing beta falls back to the published defaults.
            settings.betaFast = parameters->number(QStringLiteral("beta_fast"), 0.0);
            settings.betaSlow = parameters->number(QStringLiteral("beta_slow"), 0.0);
            if (settings.betaFast == 0.0)
                settings.betaFast = 32.0;
            if (settings.betaSlow == 0.0)
                settings.betaSlow = 1.0;
            // Checked after the zero fallback, so only betas that are explicitly negative fail.
            if (settings.betaFast < 0.0 || settings.betaSlow < 0.0)
                throw parameters->invalid(QStringLiteral("beta_fast"), QStringLiteral("and \u201cbeta_slow\u201d must be positive"));
            settings.truncate = parameters->boolean(QStringLiteral("truncate"), true);
            // An explicit attention_factor is taken as is; otherwise the ratio of the two mscale
            // temperatures is used when both are nonzero, and else the temperature with mscale 1.
            if (parameters->contains(QStringLiteral("attention_factor"))) {
                settings.attentionFactor = parameters->number(QStringLiteral("attention_factor"));
            } else {
                const double mscale = parameters->number(QStringLiteral("mscale"), 0.0);
                const double mscaleAllDimensions = parameters->number(QStringLiteral("mscale_all_dim"), 0.0);
                settings.attentionFactor = mscale != 0.0 && mscaleAllDimensions != 0.0
                                               ? yarnMscale(settings.factor, mscale) / yarnMscale(settings.factor, mscaleAllDimensions)
                                               : yarnMscale(settings.factor, 1.0);
            }
        }
        if (parameters->contains(QStringLiteral("llama_4_scaling_beta"))) {
            settings.queryScalingBeta = parameters->number(QStringLiteral("llama_4_scaling_beta"));
            // Query scaling divides positions by the original length, which is set only when its
            // key is present or the type is yarn.
            if (settings.originalMaxPositions <= 0)
                throw parameters->invalid(QStringLiteral("original_max_position_embeddings"),
                                          QStringLiteral("is missing, and the query scaling needs it"));
        }
    }
    // Checked last so it also covers an overriding theta; the negated form rejects NaN, and theta
    // must exceed 1 because its logarithm divides in correctionDimension.
    if (!(settings.theta > 1.0))
        throw section.invalid(QStringLiteral("rope_theta"), QStringLiteral("is not a usable base"));
    return settings;
}

std::vector<float> RopeSettings::inverseFrequencies(int headDimension) const
{
    const int half = headDimension / 2;
    std::vector<float> frequencies(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i)
        frequencies[std::size_t(i)] = float(1.0 / std::pow(theta, double(2 * i) / headDimension));
    if (kind == Kind::standard)
        return frequencies;

    // YaRN: fast-turning dimensions keep their frequency, slow ones are divided by the factor,
    // and a linear ramp blends the band between.
    double low = correctionDimension(betaFast, headDimension, theta, originalMaxPositions);
    double high = correctionDimension(betaSlow, headDimension, theta, originalMaxPositions);
    // Truncation widens the band to whole dimensions; the example above gives 20 and 46.
    if (truncate) {
        low = std::floor(low);
        high = std::ceil(high);
    }
    low = std::max(low, 0.0);
    high = std::min(high, double(headDimension - 1));
    // Keeps the ramp's denominator nonzero.
    if (low == high)
        high += 0.001;
    for (int i = 0; i < half; ++i) {
        // The ramp is 0 below low, which keeps the original frequency, and 1 above high, which
        // takes the frequency divided by factor; between the two it blends linearly.
        const float ramp = float(std::clamp((i - low) / (high - low), 0.0, 1.0));
        const float extrapolation = 1.0f - ramp;
        const float kept = frequencies[std::size_t(i)];
        const float interpolated = float(1.0 / (factor * std::pow(theta, double(2 * i) / headDimension)));
        frequencies[std::size_t(i)] = interpolated * (1.0f - extrapolation) + kept * extrapolation;
    }
    return frequencies;
}

float RopeSettings::queryScale(int position) const
{
    if (!queryScalingBeta)
        return 1.0f;
    // Grows with the log of whole multiples of the original length: position 8192 with an original
    // 4096 gives 1 + beta * ln 3, and positions below the original length give 1.
    return float(1.0 + *queryScalingBeta * std::log(1.0 + std::floor(double(position) / originalMaxPositions)));
}

}  // namespace ModelRuntime
