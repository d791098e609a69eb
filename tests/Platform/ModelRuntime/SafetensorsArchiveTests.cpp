#include "Platform/ModelRuntime/SafetensorsArchive.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

using namespace ModelRuntime;

TEST(SafetensorsArchive, mapsTheFixtureAndChecksShapesAndTypes)
{
    const auto archive = SafetensorsArchive::open(tinyModelDirectory());
    const TensorView& packed = archive->tensor(QStringLiteral("language_model.embed_tokens.weight"), {451, 16}, {TensorDType::u32});
    EXPECT_EQ(packed.byteCount, 451u * 16 * 4);
    EXPECT_EQ(archive->tensor(QStringLiteral("vision_model.embeddings.patch_embedding.weight")).shapeText(),
              QStringLiteral("[64, 14, 14, 3]"));
    expectLoadError([&] { archive->tensor(QStringLiteral("language_model.norm.weight"), {64}, {TensorDType::f16}); },
                    {QStringLiteral("model.safetensors"), QStringLiteral("language_model.norm.weight"), QStringLiteral("[128]")});
    expectLoadError([&] { archive->tensor(QStringLiteral("language_model.norm.weight"), {128}, {TensorDType::f32}); },
                    {QStringLiteral("F16"), QStringLiteral("F32")});
    expectLoadError([&] { archive->tensor(QStringLiteral("no.such.tensor")); },
                    {QStringLiteral("model.safetensors.index.json"), QStringLiteral("no.such.tensor")});
}

TEST(SafetensorsArchive, refusesTruncatedAndMalformedWeightFilesWithTheFileName)
{
    QFile original(tinyModelDirectory() + QStringLiteral("/model.safetensors"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray bytes = original.readAll();
    QByteArray hugeHeader = bytes;
    hugeHeader[5] = char(0x7f);
    QByteArray notJson = bytes;
    notJson[8] = '[';
    const struct {
        const char* name;
        QByteArray contents;
    } cases[] = {
        {"empty", QByteArray()},
        {"shorter than the length field", bytes.left(4)},
        {"inside the header", bytes.left(200)},
        {"one byte short", bytes.left(bytes.size() - 1)},
        {"header length beyond the file", hugeHeader},
        {"header not an object", notJson},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        copyTinyModel(folder);
        QFile::remove(folder.filePath(QStringLiteral("model.safetensors.index.json")));
        writeFile(folder.filePath(QStringLiteral("model.safetensors")), testCase.contents);
        expectLoadError([&] { SafetensorsArchive::open(folder.path()); }, {QStringLiteral("model.safetensors")});
    }
}

TEST(SafetensorsArchive, checksTheShardIndex)
{
    const struct {
        const char* name;
        QByteArray index;
        QString mentioned;
    } cases[] = {
        {"shard outside the folder", R"({"weight_map": {"language_model.norm.weight": "../model.safetensors"}})",
         QStringLiteral("model.safetensors.index.json")},
        {"missing shard", R"({"weight_map": {"language_model.norm.weight": "model-00002.safetensors"}})",
         QStringLiteral("model-00002.safetensors")},
        {"tensor not in its shard", R"({"weight_map": {"language_model.absent.weight": "model.safetensors"}})",
         QStringLiteral("language_model.absent.weight")},
        {"no weight map", R"({"metadata": {}})", QStringLiteral("weight_map")},
        {"not JSON", "{\"weight_map\": ", QStringLiteral("model.safetensors.index.json")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        copyTinyModel(folder);
        writeFile(folder.filePath(QStringLiteral("model.safetensors.index.json")), testCase.index);
        expectLoadError([&] { SafetensorsArchive::open(folder.path()); }, {testCase.mentioned});
    }
}
