#include "ReferenceOutputs.h"

#include "Platform/ModelRuntime/BpeTokenizer.h"
#include "Platform/ModelRuntime/Mistral3/Mistral3Model.h"
#include "Platform/ModelRuntime/RuntimeModelFactory.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>

using namespace ModelRuntime;

namespace {

std::vector<Reference> references()
{
    return referencesUnder(tinyMinistralRoot());
}

std::vector<ChatMessage> referenceConversation()
{
    return {{ChatMessage::Role::system, referenceSystemText, 0}, {ChatMessage::Role::user, referenceUserText, 1}};
}

QSize resizedSize(const Reference& reference)
{
    const QJsonArray size = reference.image().value(QLatin1String("resized_hw")).toArray();
    return QSize(size.at(1).toInt(), size.at(0).toInt());
}

class Mistral3ModelTest : public ::testing::TestWithParam<KernelPath> {
protected:
    void SetUp() override
    {
        pool = std::make_shared<ThreadPool>(2);
        loaded = RuntimeModelFactory::loadModel(tinyMinistralDirectory(), pool, GetParam());
        model = dynamic_cast<const Mistral3Model*>(loaded.get());
        ASSERT_NE(model, nullptr);
        tokenizer = BpeTokenizer::load(tinyMinistralDirectory(), true);
    }

    std::vector<float> embeddingsWithFeatures(const std::vector<int>& ids, const std::vector<float>& features) const
    {
        const int hidden = model->configuration().text.hiddenSize;
        std::vector<float> embeddings(ids.size() * std::size_t(hidden));
        std::size_t next = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == model->configuration().imageTokenId)
                std::copy_n(features.data() + (next++) * hidden, hidden, embeddings.data() + i * hidden);
            else
                model->decoder().embed(ids[i], embeddings.data() + i * hidden);
        }
        return embeddings;
    }

    std::shared_ptr<ThreadPool> pool;
    std::shared_ptr<VisionLanguageModel> loaded;
    const Mistral3Model* model = nullptr;
    std::shared_ptr<BpeTokenizer> tokenizer;
};

}  // namespace

TEST_P(Mistral3ModelTest, fitsImagesAndLaysOutTheirTokensLikeTheReference)
{
    for (const Reference& reference : references()) {
        SCOPED_TRACE(reference.name.toStdString());
        const QImage source(tinyMinistralRoot() + QLatin1Char('/') + reference.image().value(QLatin1String("path")).toString());
        ASSERT_FALSE(source.isNull());
        const PixtralPixels fitted = model->pixels(source, ProcessingSettings{});
        EXPECT_EQ(fitted.layout.resizedSize, resizedSize(reference));
        EXPECT_EQ(fitted.layout.rows, reference.image().value(QLatin1String("rows")).toInt());
        EXPECT_EQ(fitted.layout.cols, reference.image().value(QLatin1String("cols")).toInt());
        expectWithin(fitted.values, channelsLast(reference.array("pixel_values.npy")), 2.0f / 255.0f / 0.26130258f + 1e-5f, 0);

        const std::vector<int> templated = tokenizer->applyChatTemplate(referenceConversation(), std::nullopt, std::nullopt);
        EXPECT_EQ(model->expandImageTokens(*tokenizer, templated, fitted.layout), reference.promptIds());
    }
}

TEST_P(Mistral3ModelTest, visionTowerProjectorLogitsAndGreedyIdsMatchTheReference)
{
    for (const Reference& reference : references()) {
        SCOPED_TRACE(reference.name.toStdString());
        const std::vector<float> pixels = channelsLast(reference.array("pixel_values.npy"));
        PixtralImageLayout layout;
        layout.resizedSize = resizedSize(reference);
        layout.rows = reference.image().value(QLatin1String("rows")).toInt();
        layout.cols = reference.image().value(QLatin1String("cols")).toInt();
        std::vector<float> visionOut;
        const std::vector<float> features = model->imageFeatures(pixels.data(), layout, {}, &visionOut);
        expectWithin(visionOut, reference.array("vision_out.npy").floats, 1e-4f, 0);
        expectWithin(features, reference.array("image_features.npy").floats, 1e-4f, 0);

        const std::vector<int> ids = reference.promptIds();
        std::vector<float> embeddings = embeddingsWithFeatures(ids, features);
        const LlamaTextModel& text = model->decoder();
        const int hidden = text.configuration().hiddenSize;
        KeyValueCache cache = text.newCache(int(ids.size()) + 16);
        // Two prefill steps exercise a prompt that crosses a step boundary (and, at 32, the
        // length where the query scaling starts).
        const int split = 20;
        text.forward(embeddings.data(), split, cache, *pool, GetParam());
        text.forward(embeddings.data() + std::size_t(split) * hidden, int(ids.size()) - split, cache, *pool, GetParam());
        std::vector<float> logits(std::size_t(text.configuration().vocabularySize));
        text.logits(embeddings.data() + (ids.size() - 1) * hidden, logits.data(), *pool, GetParam());
        const std::vector<float> expectedLogits = reference.array("last_logits.npy").floats;
        expectWithin(logits, expectedLogits, 2e-4f, 0);
        EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(),
                  std::max_element(expectedLogits.begin(), expectedLogits.end()) - expectedLogits.begin());

        const std::vector<int> expected = reference.generatedIds();
        std::vector<float> state(static_cast<std::size_t>(hidden));
        for (std::size_t step = 0; step < reference.reliableSteps(); ++step) {
            const int token = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
            ASSERT_EQ(token, expected[step]) << "step " << step;
            text.embed(token, state.data());
            text.forward(state.data(), 1, cache, *pool, GetParam());
            text.logits(state.data(), logits.data(), *pool, GetParam());
        }
    }
}

TEST_P(Mistral3ModelTest, generatesTheReferenceAnswerFromTheImageFile)
{
    for (const Reference& reference : references()) {
        SCOPED_TRACE(reference.name.toStdString());
        const QImage image(tinyMinistralRoot() + QLatin1Char('/') + reference.image().value(QLatin1String("path")).toString());
        GenerationRequest request;
        request.messages = referenceConversation();
        request.image = &image;
        request.parameters.temperature = 0.0f;
        request.parameters.maxTokens = 16;
        request.parameters.prefillStepSize = 512;
        request.ignoreEndOfSequence = true;
        const GenerationReport report = generate(*model, *tokenizer, request, {});
        EXPECT_EQ(report.promptIds, reference.promptIds());
        EXPECT_EQ(report.tiling.resizedSize, resizedSize(reference));
        const std::vector<int> expected = reference.generatedIds();
        const std::size_t reliable = reference.reliableSteps();
        ASSERT_EQ(report.generatedIds.size(), 16u);
        EXPECT_EQ(std::vector<int>(report.generatedIds.begin(), report.generatedIds.begin() + std::ptrdiff_t(reliable)),
                  std::vector<int>(expected.begin(), expected.begin() + std::ptrdiff_t(reliable)));
    }
}

INSTANTIATE_TEST_SUITE_P(KernelPaths, Mistral3ModelTest, ::testing::Values(KernelPath::reference, fastestKernelPath()),
                         [](const auto& info) { return rawValue(info.param).toStdString(); });

TEST(Mistral3Tokenizer, rendersTheChatTemplateAndEncodesItLikeTheReference)
{
    const auto tokenizer = BpeTokenizer::load(tinyMinistralDirectory(), true);
    const Reference reference = references().front();
    std::vector<int> templated = tokenizer->applyChatTemplate(referenceConversation(), std::nullopt, std::nullopt);
    const QString chatText = reference.json.value(QLatin1String("prompt")).toObject().value(QLatin1String("chat_text")).toString();
    EXPECT_EQ(tokenizer->decode(templated, false), chatText);
    EXPECT_EQ(tokenizer->encode(chatText, false), templated);
    EXPECT_EQ(std::count(templated.begin(), templated.end(), 1), 1) << "one beginning of sequence";

    // Without a system turn the template's own default system text stands in.
    const std::vector<int> bare = tokenizer->applyChatTemplate({{ChatMessage::Role::user, referenceUserText, 0}}, std::nullopt, std::nullopt);
    const QString bareText = tokenizer->decode(bare, false);
    EXPECT_TRUE(bareText.startsWith(QLatin1String("<s>[SYSTEM_PROMPT]You are Ministral-3-3B-Instruct-2512"))) << bareText.toStdString();
    EXPECT_TRUE(bareText.contains(QLatin1String("\"What are some good restaurants around me?\" => \"Where are you?\"")));
    EXPECT_TRUE(bareText.endsWith(QLatin1String("[/SYSTEM_PROMPT][INST]") + referenceUserText + QLatin1String("[/INST]")));

    for (const QString& text : {QStringLiteral("Ünïcödé café — 日本語 😀\n\n  tabs\tand   spaces 12345"), QStringLiteral("x")})
        EXPECT_EQ(tokenizer->decode(tokenizer->encode(text, false), false), text);
}

TEST(Mistral3ImageLayout, shrinksToTheLongestEdgeNeverEnlargesAndRoundsUpToMergedPatches)
{
    const PixtralImageProcessor processor(Mistral3Configuration::read(tinyMinistralDirectory(),
                                                                      *JsonSection::read(tinyMinistralDirectory(), QStringLiteral("config.json"), true))
                                              .processor);
    const struct {
        QSize original;
        QSize resized;
    } cases[] = {
        {{1, 1}, {28, 28}},     {{112, 112}, {112, 112}}, {{113, 112}, {112, 112}}, {{4000, 300}, {112, 28}},
        {{300, 4000}, {28, 112}}, {{29, 27}, {56, 28}},   {{512, 512}, {112, 112}}, {{1000, 1}, {112, 28}},
    };
    for (const auto& testCase : cases) {
        const PixtralImageLayout layout = processor.layout(testCase.original.width(), testCase.original.height());
        EXPECT_EQ(layout.resizedSize, testCase.resized) << testCase.original.width() << "x" << testCase.original.height();
        EXPECT_EQ(layout.cols * 28, layout.resizedSize.width());
        EXPECT_EQ(layout.rows * 28, layout.resizedSize.height());
    }
}
