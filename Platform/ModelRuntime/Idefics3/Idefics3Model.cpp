#include "Platform/ModelRuntime/Idefics3/Idefics3Model.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/ModelRuntime/ModelRuntimeError.h"

#include <QElapsedTimer>

#include <algorithm>

namespace ModelRuntime {

std::unique_ptr<Idefics3Model> Idefics3Model::load(const QString& directory, const JsonSection& config,
                                                   std::shared_ptr<SafetensorsArchive> archive, std::shared_ptr<ThreadPool> pool,
                                                   KernelPath path)
{
    return std::unique_ptr<Idefics3Model>(
        new Idefics3Model(Idefics3Configuration::read(directory, config), std::move(archive), std::move(pool), path));
}

Idefics3Model::Idefics3Model(Idefics3Configuration configuration, std::shared_ptr<SafetensorsArchive> archive,
                             std::shared_ptr<ThreadPool> pool, KernelPath path)
    : VisionLanguageModel(std::move(pool), path),
      config(std::move(configuration)),
      weights(std::move(archive)),
      processor(config.processor),
      vision(*weights, config.quantization, QStringLiteral("vision_model"), config.vision),
      connector(LinearWeight::load(*weights, config.quantization, QStringLiteral("connector.modality_projection.proj"),
                                   config.text.hiddenSize, config.vision.hiddenSize * config.scaleFactor * config.scaleFactor, false)),
      text(*weights, config.quantization, QStringLiteral("language_model"), config.text)
{
}

Idefics3Frames Idefics3Model::frames(const QImage& image, const ProcessingSettings& processing) const
{
    RgbImage rgb = RgbImage::fromQImage(image);
    if (processing.resize && !processing.resize->isEmpty())
        rgb = resample(rgb, processing.resize->width(), processing.resize->height(), config.processor.filter);
    return processor.process(rgb);
}

std::vector<float> Idefics3Model::imageFeatures(const float* pixels, int frameCount, std::stop_token stop,
                                                std::vector<float>* visionOut) const
{
    const int patches = vision.patchCount();
    const int width = vision.hiddenSize();
    const int side = config.vision.patchesPerSide();
    const int s = config.scaleFactor;
    const int tokensPerFrame = patches / (s * s);
    const int shuffledWidth = width * s * s;
    const std::size_t frameFloats = std::size_t(config.vision.imageSize) * config.vision.imageSize * 3;
    std::vector<float> encoded(std::size_t(patches) * width);
    std::vector<float> shuffled(std::size_t(tokensPerFrame) * shuffledWidth);
    std::vector<float> features(std::size_t(frameCount) * tokensPerFrame * config.text.hiddenSize);
    if (visionOut)
        visionOut->resize(std::size_t(frameCount) * patches * width);
    for (int f = 0; f < frameCount; ++f) {
        throwIfCancelled(stop);
        vision.encode(pixels + std::size_t(f) * frameFloats, encoded.data(), pool(), kernelPath());
        if (visionOut)
            std::copy(encoded.begin(), encoded.end(), visionOut->begin() + std::ptrdiff_t(std::size_t(f) * encoded.size()));
        // Pixel shuffle: each s x s block of patches becomes one token, sub-rows outermost.
        for (int by = 0; by < side / s; ++by) {
            for (int bx = 0; bx < side / s; ++bx) {
                float* token = shuffled.data() + std::size_t(by * (side / s) + bx) * shuffledWidth;
                for (int i = 0; i < s; ++i) {
                    for (int j = 0; j < s; ++j) {
                        const float* patch = encoded.data() + std::size_t((by * s + i) * side + bx * s + j) * width;
                        std::copy_n(patch, width, token + std::size_t(i * s + j) * width);
                    }
                }
            }
        }
        Kernels::matMul(connector, shuffled.data(), tokensPerFrame, features.data() + std::size_t(f) * tokensPerFrame * config.text.hiddenSize,
                        pool(), kernelPath());
    }
    return features;
}

std::vector<int> Idefics3Model::expandImageTokens(const Tokenizer& tokenizer, const std::vector<int>& templatedIds, int rows,
                                                  int cols) const
{
    const std::vector<int> imageIds = tokenizer.encode(processor.promptText(rows, cols), false);
    std::vector<int> result;
    for (int id : templatedIds) {
        if (id == config.imageTokenId)
            result.insert(result.end(), imageIds.begin(), imageIds.end());
        else
            result.push_back(id);
    }
    return result;
}

PreparedPrompt Idefics3Model::prepare(const Tokenizer& tokenizer, const std::vector<int>& templatedIds, const QImage* image,
                                      const ProcessingSettings& processing, std::stop_token stop) const
{
    PreparedPrompt prompt;
    const int placeholders = int(std::count(templatedIds.begin(), templatedIds.end(), config.imageTokenId));
    const bool withImage = image && !image->isNull();
    if (placeholders != (withImage ? 1 : 0))
        throw ModelRuntimeError(ModelRuntimeError::Kind::generationFailed,
                                QStringLiteral("The prompt holds %1 image places for %2 images.").arg(placeholders).arg(withImage ? 1 : 0));
    std::vector<float> features;
    if (withImage) {
        QElapsedTimer timer;
        timer.start();
        const Idefics3Frames cut = frames(*image, processing);
        prompt.tiling = ImageTiling{cut.rows, cut.cols, cut.frameCount(), cut.resizedSize};
        features = imageFeatures(cut.pixels.data(), cut.frameCount(), stop);
        prompt.visionSeconds = double(timer.nsecsElapsed()) / 1e9;
        prompt.ids = expandImageTokens(tokenizer, templatedIds, cut.rows, cut.cols);
    } else {
        prompt.ids = templatedIds;
    }

    const int hidden = config.text.hiddenSize;
    const std::size_t imageTokens = std::size_t(std::count(prompt.ids.begin(), prompt.ids.end(), config.imageTokenId));
    if (imageTokens * hidden != features.size())
        throw ModelRuntimeError(ModelRuntimeError::Kind::generationFailed,
                                QStringLiteral("The prompt holds %1 image tokens for %2 image features.")
                                    .arg(imageTokens)
                                    .arg(features.size() / std::size_t(hidden)));
    prompt.embeddings.resize(prompt.ids.size() * std::size_t(hidden));
    std::size_t nextFeature = 0;
    for (std::size_t i = 0; i < prompt.ids.size(); ++i) {
        float* row = prompt.embeddings.data() + i * hidden;
        if (prompt.ids[i] == config.imageTokenId)
            std::copy_n(features.data() + (nextFeature++) * hidden, hidden, row);
        else
            text.embed(prompt.ids[i], row);
    }
    return prompt;
}

}  // namespace ModelRuntime
