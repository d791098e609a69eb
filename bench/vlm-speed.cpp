// Speed and memory of the native runtime at the full size of a catalog model (SmolVLM-Instruct,
// or Ministral 3 3B with --model ministral3), without a download: a random 4-bit model with the
// real dimensions and file layout is written to a temporary folder, then measured on two cores
// (taskset) and on all cores. Every figure is a ratio to a baseline measured in the same run:
// decode against the memory bandwidth measured here, the vision tower and prefill against
// OpenBLAS sgemm on a large square product, peak memory against the snapshot's size. Speeds are
// those of the second describe after loading; the first, which also maps in every weight page it
// reads (about 2 microseconds a page on a virtual machine that shadows page tables), is reported
// beside them as firstDescribe, with the peak resident size it reached. The second describe's
// peak is higher: the image side's weights, dropped after each image, fault back in beside the
// text model's, which the first describe left mapped.
// Usage: see `usage` below.
//
// --snapshot keeps the random model in DIR (written there when DIR holds none yet) so repeated
// runs and profilers can reuse it; --cores measures one of the two settings only; --decode-only
// skips the image and measures only decode steps after a short text prompt; --kernels picks the
// kernel path of a decode-only run (the fastest the processor has by default), and
// --float-kernels runs one-vector products on the float kernels instead of the integer ones.
//
// --stops measures, on two cores only, how long `run` takes to return after a stop is requested
// during the vision tower, during a 512-token prefill step and during decode; the baseline is the
// longest single layer of the tower and of the text model (a 512-token step), timed in the same
// process, with the longest stretch between two stop checks of each, and the time of the same
// tower and step with every product in one block (what the checks cost; the fastest of three
// runs each way, taken in turn). --image describes that
// file instead of a drawn one.
// --tile-baseline measures each core setting a second time with the many-input products on the
// float32 tiles (dequantised weights and sgemm, as before the dot-product tiles) and reports the
// vision, prefill and peak-memory ratios of the two runs.
//
// --peer DIR runs the CPU build of llama.cpp that the npm package node-llama-cpp ships prebuilt
// beside each measuring run, on the same cores: a GGUF file of the text model's shapes with
// random Q4_0 weights (the 4-bit weights' 0.5625 bytes per weight; a tied head in F16, like the
// snapshot's bfloat16 one) takes a prompt of the same length and then decodes. Its vision encoder
// is not reachable through that package, so only the text side is compared. It maps its file with
// MAP_POPULATE and copies the weights into its own layout while loading, so its prompt pass reads
// no page for the first time either: the comparison takes our second describe. Set it up outside
// the project, once:
//
//   npm install --prefix ~/.cache/quillmoor-bench node-llama-cpp@3.22.3
//   vlm-speed --model ministral3 --peer ~/.cache/quillmoor-bench
//
// Without node or the package the peer is skipped with a message.

#include "BenchCommandLine.h"
#include "GgufWriter.h"
#include "ProcessStatus.h"

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/LocalizedError.h"
#include "Platform/ModelRuntime/Idefics3/Idefics3Model.h"
#include "Platform/ModelRuntime/Mistral3/Mistral3Model.h"
#include "Platform/ModelRuntime/KeyValueCache.h"
#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/RuntimeModelFactory.h"
#include "Platform/ModelRuntime/TensorDType.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>
#include <stdexcept>

using namespace ModelRuntime;

namespace {

const char usage[] =
    "usage: vlm-speed [--model smolvlm|ministral3] [--max-tokens N] [--snapshot DIR] [--cores two|all]\n"
    "                 [--decode-only [--kernels PATH]] [--float-kernels] [--tile-baseline] [--peer DIR]\n"
    "       vlm-speed [--model smolvlm|ministral3] [--snapshot DIR] --stops [--image FILE]\n"
    "Speed and memory of the native runtime on a random 4-bit model of a catalog model's full size, on\n"
    "two cores and on all cores, as ratios to baselines measured in the same run; one JSON object.\n"
    "  --model NAME      smolvlm (default) or ministral3\n"
    "  --max-tokens N    decode steps, at least 2 (default 24)\n"
    "  --snapshot DIR    keep the random model in DIR (written there when DIR holds none yet)\n"
    "  --cores two|all   measure one of the two settings only\n"
    "  --decode-only     only decode steps after a short text prompt\n"
    "  --kernels PATH    the kernel path of a decode-only run: reference, portable, avx2 or avx512\n"
    "                    (default the fastest the processor has)\n"
    "  --float-kernels   one-vector products on the float kernels instead of the integer ones\n"
    "  --tile-baseline   each setting a second time with the many-input products on float32 tiles\n"
    "  --peer DIR        the comparison engine installed in DIR beside each measuring run\n"
    "  --stops           how soon a run returns after a stop, on two cores\n"
    "  --image FILE      with --stops: describe FILE instead of a drawn image\n"
    "  --help            print this and exit\n"
    "--child DIR and --float-tiles are what the program passes to its own measuring runs.\n";

// SmolVLM-Instruct (Idefics3: SigLIP tiles, pixel shuffle, Llama decoder).
namespace smol {
constexpr int visionHidden = 1152, visionLayers = 27, visionHeads = 16, visionInner = 4304, patch = 14, tile = 384;
constexpr int textHidden = 2048, textLayers = 24, textHeads = 32, textInner = 8192, vocabulary = 49155, scaleFactor = 3;
}  // namespace smol

// Ministral 3 3B (Mistral3: Pixtral at the image's own size, patch merger, YaRN decoder).
namespace ministral {
constexpr int visionHidden = 1024, visionLayers = 24, visionHeads = 16, visionInner = 4096, patch = 14, longestEdge = 1540;
constexpr int textHidden = 3072, textLayers = 26, textHeads = 32, kvHeads = 8, headDimension = 128, textInner = 9216,
              vocabulary = 131072, merge = 2;
}  // namespace ministral

enum class BenchModel { smolvlm, ministral3 };

// ---- the random snapshot ----

struct TensorSpec {
    QString name;
    QString dtype;
    std::vector<std::int64_t> shape;
    enum class Fill { packed, scale, offset, one, zero, small } fill;
    std::size_t bytes() const
    {
        std::size_t count = 1;
        for (auto extent : shape)
            count *= std::size_t(extent);
        return count * (dtype == QLatin1String("U32") ? 4 : 2);
    }
};

// Quantised when the input size allows it and `quantize` is set; floats of `floatType`.
void addLinear(std::vector<TensorSpec>& specs, const QString& prefix, int out, int in, bool bias, const QString& floatType = "F16",
               bool quantize = true)
{
    if (quantize && in % 64 == 0) {
        specs.push_back({prefix + ".weight", "U32", {out, in / 8}, TensorSpec::Fill::packed});
        specs.push_back({prefix + ".scales", floatType, {out, in / 64}, TensorSpec::Fill::scale});
        specs.push_back({prefix + ".biases", floatType, {out, in / 64}, TensorSpec::Fill::offset});
    } else {
        specs.push_back({prefix + ".weight", floatType, {out, in}, TensorSpec::Fill::small});
    }
    if (bias)
        specs.push_back({prefix + ".bias", floatType, {out}, TensorSpec::Fill::zero});
}

std::vector<TensorSpec> smolTensors()
{
    using namespace smol;
    std::vector<TensorSpec> specs;
    const int positions = (tile / patch) * (tile / patch);
    specs.push_back({"vision_model.embeddings.patch_embedding.weight", "F16", {visionHidden, patch, patch, 3}, TensorSpec::Fill::small});
    specs.push_back({"vision_model.embeddings.patch_embedding.bias", "F16", {visionHidden}, TensorSpec::Fill::zero});
    addLinear(specs, "vision_model.embeddings.position_embedding", positions, visionHidden, false);
    for (int l = 0; l < visionLayers; ++l) {
        const QString p = QStringLiteral("vision_model.encoder.layers.%1.").arg(l);
        for (const char* norm : {"layer_norm1", "layer_norm2"}) {
            specs.push_back({p + norm + ".weight", "F16", {visionHidden}, TensorSpec::Fill::one});
            specs.push_back({p + norm + ".bias", "F16", {visionHidden}, TensorSpec::Fill::zero});
        }
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"})
            addLinear(specs, p + "self_attn." + projection, visionHidden, visionHidden, true);
        addLinear(specs, p + "mlp.fc1", visionInner, visionHidden, true);
        addLinear(specs, p + "mlp.fc2", visionHidden, visionInner, true);
    }
    specs.push_back({"vision_model.post_layernorm.weight", "F16", {visionHidden}, TensorSpec::Fill::one});
    specs.push_back({"vision_model.post_layernorm.bias", "F16", {visionHidden}, TensorSpec::Fill::zero});
    addLinear(specs, "connector.modality_projection.proj", textHidden, visionHidden * scaleFactor * scaleFactor, false);
    addLinear(specs, "language_model.embed_tokens", vocabulary, textHidden, false);
    for (int l = 0; l < textLayers; ++l) {
        const QString p = QStringLiteral("language_model.layers.%1.").arg(l);
        specs.push_back({p + "input_layernorm.weight", "F16", {textHidden}, TensorSpec::Fill::one});
        specs.push_back({p + "post_attention_layernorm.weight", "F16", {textHidden}, TensorSpec::Fill::one});
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "o_proj"})
            addLinear(specs, p + "self_attn." + projection, textHidden, textHidden, false);
        addLinear(specs, p + "mlp.gate_proj", textInner, textHidden, false);
        addLinear(specs, p + "mlp.up_proj", textInner, textHidden, false);
        addLinear(specs, p + "mlp.down_proj", textHidden, textInner, false);
    }
    specs.push_back({"language_model.norm.weight", "F16", {textHidden}, TensorSpec::Fill::one});
    addLinear(specs, "language_model.lm_head", vocabulary, textHidden, false);
    return specs;
}

// As the published 4-bit snapshot stores it: text model and projector quantised with bf16
// scales, the vision tower in bf16, the head tied to the embedding.
std::vector<TensorSpec> ministralTensors()
{
    using namespace ministral;
    const QString bf16 = QStringLiteral("BF16");
    std::vector<TensorSpec> specs;
    const QString vision = QStringLiteral("vision_tower.vision_model.");
    specs.push_back({vision + "patch_conv.weight", bf16, {visionHidden, patch, patch, 3}, TensorSpec::Fill::small});
    specs.push_back({vision + "ln_pre.weight", bf16, {visionHidden}, TensorSpec::Fill::one});
    for (int l = 0; l < visionLayers; ++l) {
        const QString p = vision + QStringLiteral("transformer.layers.%1.").arg(l);
        specs.push_back({p + "attention_norm.weight", bf16, {visionHidden}, TensorSpec::Fill::one});
        specs.push_back({p + "ffn_norm.weight", bf16, {visionHidden}, TensorSpec::Fill::one});
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "o_proj"})
            addLinear(specs, p + "attention." + projection, visionHidden, visionHidden, false, bf16, false);
        addLinear(specs, p + "feed_forward.gate_proj", visionInner, visionHidden, false, bf16, false);
        addLinear(specs, p + "feed_forward.up_proj", visionInner, visionHidden, false, bf16, false);
        addLinear(specs, p + "feed_forward.down_proj", visionHidden, visionInner, false, bf16, false);
    }
    specs.push_back({"multi_modal_projector.norm.weight", bf16, {visionHidden}, TensorSpec::Fill::one});
    addLinear(specs, "multi_modal_projector.patch_merger.merging_layer", visionHidden, visionHidden * merge * merge, false, bf16);
    addLinear(specs, "multi_modal_projector.linear_1", textHidden, visionHidden, false, bf16);
    addLinear(specs, "multi_modal_projector.linear_2", textHidden, textHidden, false, bf16);
    addLinear(specs, "language_model.model.embed_tokens", vocabulary, textHidden, false, bf16);
    for (int l = 0; l < textLayers; ++l) {
        const QString p = QStringLiteral("language_model.model.layers.%1.").arg(l);
        specs.push_back({p + "input_layernorm.weight", bf16, {textHidden}, TensorSpec::Fill::one});
        specs.push_back({p + "post_attention_layernorm.weight", bf16, {textHidden}, TensorSpec::Fill::one});
        addLinear(specs, p + "self_attn.q_proj", textHeads * headDimension, textHidden, false, bf16);
        addLinear(specs, p + "self_attn.k_proj", kvHeads * headDimension, textHidden, false, bf16);
        addLinear(specs, p + "self_attn.v_proj", kvHeads * headDimension, textHidden, false, bf16);
        addLinear(specs, p + "self_attn.o_proj", textHidden, textHeads * headDimension, false, bf16);
        addLinear(specs, p + "mlp.gate_proj", textInner, textHidden, false, bf16);
        addLinear(specs, p + "mlp.up_proj", textInner, textHidden, false, bf16);
        addLinear(specs, p + "mlp.down_proj", textHidden, textInner, false, bf16);
    }
    specs.push_back({"language_model.model.norm.weight", bf16, {textHidden}, TensorSpec::Fill::one});
    return specs;
}

void writeJson(const QString& path, const QJsonObject& object)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(object).toJson());
}

void writeSmolConfiguration(const QString& directory);
void writeMinistralConfiguration(const QString& directory);

void writeRandomSnapshot(const QString& directory, BenchModel model)
{
    const std::vector<TensorSpec> specs = model == BenchModel::smolvlm ? smolTensors() : ministralTensors();
    QJsonObject header{{"__metadata__", QJsonObject{{"format", "mlx"}}}};
    std::size_t offset = 0;
    for (const TensorSpec& spec : specs) {
        QJsonArray shape;
        for (auto extent : spec.shape)
            shape.append(qint64(extent));
        header.insert(spec.name, QJsonObject{{"dtype", spec.dtype}, {"shape", shape},
                                              {"data_offsets", QJsonArray{qint64(offset), qint64(offset + spec.bytes())}}});
        offset += spec.bytes();
    }
    QByteArray headerBytes = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (headerBytes.size() % 8 != 0)
        headerBytes.append(' ');
    QFile weights(QDir(directory).filePath("model.safetensors"));
    weights.open(QIODevice::WriteOnly);
    const quint64 headerSize = quint64(headerBytes.size());
    weights.write(reinterpret_cast<const char*>(&headerSize), 8);
    weights.write(headerBytes);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::vector<std::uint16_t> halves;
    std::vector<std::uint32_t> words;
    for (const TensorSpec& spec : specs) {
        std::size_t remaining = spec.bytes();
        while (remaining > 0) {
            const std::size_t chunk = std::min<std::size_t>(remaining, 8 << 20);
            if (spec.fill == TensorSpec::Fill::packed) {
                words.resize(chunk / 4);
                for (auto& word : words) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    word = std::uint32_t(state);
                }
                weights.write(reinterpret_cast<const char*>(words.data()), qint64(chunk));
            } else {
                halves.resize(chunk / 2);
                for (auto& half : halves) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    const float unit = float(state >> 40) / float(1 << 24) - 0.5f;
                    float value = 0.0f;
                    switch (spec.fill) {
                    case TensorSpec::Fill::scale:
                        value = 0.004f;
                        break;
                    case TensorSpec::Fill::offset:
                        value = -0.03f;
                        break;
                    case TensorSpec::Fill::one:
                        value = 1.0f;
                        break;
                    case TensorSpec::Fill::small:
                        value = 0.04f * unit;
                        break;
                    default:
                        break;
                    }
                    half = spec.dtype == QLatin1String("BF16") ? floatToBfloat16(value) : floatToHalf(value);
                }
                weights.write(reinterpret_cast<const char*>(halves.data()), qint64(chunk));
            }
            remaining -= chunk;
        }
    }
    weights.close();
    if (model == BenchModel::smolvlm)
        writeSmolConfiguration(directory);
    else
        writeMinistralConfiguration(directory);
}

void writeSmolConfiguration(const QString& directory)
{
    using namespace smol;
    const QJsonObject config{
        {"architectures", QJsonArray{"Idefics3ForConditionalGeneration"}},
        {"model_type", "idefics3"},
        {"image_token_id", 449},
        {"scale_factor", scaleFactor},
        {"quantization", QJsonObject{{"group_size", 64}, {"bits", 4}}},
        {"text_config", QJsonObject{{"hidden_size", textHidden}, {"num_hidden_layers", textLayers}, {"num_attention_heads", textHeads},
                                    {"num_key_value_heads", textHeads}, {"intermediate_size", textInner}, {"vocab_size", vocabulary},
                                    {"rms_norm_eps", 1e-5}, {"rope_theta", 273768.0}, {"head_dim", textHidden / textHeads},
                                    {"tie_word_embeddings", false}, {"eos_token_id", 0}}},
        {"vision_config", QJsonObject{{"hidden_size", visionHidden}, {"num_hidden_layers", visionLayers},
                                      {"num_attention_heads", visionHeads}, {"intermediate_size", visionInner},
                                      {"patch_size", patch}, {"image_size", tile}, {"layer_norm_eps", 1e-6}}},
    };
    writeJson(QDir(directory).filePath("config.json"), config);
    writeJson(QDir(directory).filePath("preprocessor_config.json"),
              QJsonObject{{"size", QJsonObject{{"longest_edge", 4 * tile}}}, {"max_image_size", QJsonObject{{"longest_edge", tile}}},
                          {"do_image_splitting", true}, {"resample", 1}, {"rescale_factor", 1.0 / 255.0},
                          {"image_mean", QJsonArray{0.5, 0.5, 0.5}}, {"image_std", QJsonArray{0.5, 0.5, 0.5}}});
    writeJson(QDir(directory).filePath("processor_config.json"), QJsonObject{{"image_seq_len", 81}});
    // The tokenizer of the tiny fixture model has the same special tokens and template.
    const QDir tokenizerSource(QStringLiteral(QUILLMOOR_SOURCE_DIR "/tests/fixtures/tiny-smolvlm/model"));
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "added_tokens.json", "chat_template.json"})
        QFile::copy(tokenizerSource.filePath(name), QDir(directory).filePath(name));
}

void writeMinistralConfiguration(const QString& directory)
{
    using namespace ministral;
    // The tiny fixture model's files in the real layout, with the real dimensions written in.
    const QDir source(QStringLiteral(QUILLMOOR_SOURCE_DIR "/tests/fixtures/tiny-ministral3/model"));
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja", "generation_config.json"})
        QFile::copy(source.filePath(name), QDir(directory).filePath(name));
    const auto read = [&](const char* name) {
        QFile file(source.filePath(name));
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object();
    };
    QJsonObject config = read("config.json");
    QJsonObject text = config.value("text_config").toObject();
    text.insert("hidden_size", textHidden);
    text.insert("num_hidden_layers", textLayers);
    text.insert("num_attention_heads", textHeads);
    text.insert("num_key_value_heads", kvHeads);
    text.insert("head_dim", headDimension);
    text.insert("intermediate_size", textInner);
    text.insert("vocab_size", vocabulary);
    text.insert("max_position_embeddings", 262144);
    QJsonObject rope = text.value("rope_parameters").toObject();
    rope.insert("original_max_position_embeddings", 16384);
    text.insert("rope_parameters", rope);
    config.insert("text_config", text);
    QJsonObject vision = config.value("vision_config").toObject();
    vision.insert("hidden_size", visionHidden);
    vision.insert("num_hidden_layers", visionLayers);
    vision.insert("num_attention_heads", visionHeads);
    vision.insert("head_dim", visionHidden / visionHeads);
    vision.insert("intermediate_size", visionInner);
    vision.insert("image_size", longestEdge);
    config.insert("vision_config", vision);
    writeJson(QDir(directory).filePath("config.json"), config);
    QJsonObject processor = read("processor_config.json");
    QJsonObject images = processor.value("image_processor").toObject();
    images.insert("size", QJsonObject{{"longest_edge", longestEdge}});
    processor.insert("image_processor", images);
    writeJson(QDir(directory).filePath("processor_config.json"), processor);
}

// ---- measurements in one process ----

double memoryBandwidth(ThreadPool& pool)
{
    const std::size_t words = std::size_t(512) << 20 >> 3;  // 512 MiB, far beyond the caches
    std::vector<std::uint64_t> buffer(words);
    pool.parallelFor(int(words / 4096), 64, [&](int begin, int end) {
        for (std::size_t i = std::size_t(begin) * 4096; i < std::size_t(end) * 4096; ++i)
            buffer[i] = i;
    });
    double best = 0.0;
    std::vector<std::uint64_t> sums(std::size_t(pool.size()) * 8 * 8, 0);
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        std::atomic<std::uint64_t> total{0};
        pool.parallelFor(int(words / 4096), 256, [&](int begin, int end) {
            std::uint64_t a = 0, b = 0, c = 0, d = 0;
            for (std::size_t i = std::size_t(begin) * 4096; i < std::size_t(end) * 4096; i += 4) {
                a += buffer[i];
                b += buffer[i + 1];
                c += buffer[i + 2];
                d += buffer[i + 3];
            }
            total.fetch_add(a + b + c + d);
        });
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (total.load() == 42)
            std::cerr << "";
        best = std::max(best, double(words * 8) / seconds);
    }
    return best;
}

double sgemmRate(int threads)
{
    Kernels::setBlasThreads(threads);
    const int n = 2048;
    std::vector<float> a(std::size_t(n) * n, 0.5f), b(std::size_t(n) * n, 0.25f), c(std::size_t(n) * n);
    double best = 0.0;
    for (int run = 0; run < 4; ++run) {
        QElapsedTimer timer;
        timer.start();
        Kernels::multiplyTransposed(n, n, n, a.data(), n, b.data(), n, c.data(), n, 1.0f, 0.0f, KernelPath::portable);
        best = std::max(best, 2.0 * n * n * n / (double(timer.nsecsElapsed()) / 1e9));
    }
    return best;
}

QImage testImage()
{
    QImage image(512, 512, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 512, 512);
    gradient.setColorAt(0, QColor(20, 80, 160));
    gradient.setColorAt(1, QColor(240, 200, 60));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(200, 30, 30));
    painter.drawEllipse(QPoint(300, 220), 90, 70);
    return image;
}

// Floating-point work of the vision side and of the prefill for one run.
struct WorkCount {
    double vision = 0.0;
    double prefill = 0.0;
};

WorkCount smolWork(const GenerationReport& report)
{
    using namespace smol;
    const int frames = report.tiling.frames;
    const double n = double((tile / patch) * (tile / patch));
    const double visionPerFrame =
        2.0 * n * patch * patch * 3 * visionHidden
        + visionLayers * (2.0 * n * (4.0 * visionHidden * visionHidden + 2.0 * visionHidden * visionInner) + 4.0 * n * n * visionHidden)
        + 2.0 * (n / (scaleFactor * scaleFactor)) * visionHidden * scaleFactor * scaleFactor * textHidden;
    const double t = double(report.promptIds.size());
    const double prefill = textLayers * (2.0 * t * (4.0 * textHidden * textHidden + 3.0 * textHidden * textInner) + 2.0 * t * t * textHidden)
                           + 2.0 * vocabulary * textHidden;
    return {visionPerFrame * frames, prefill};
}

WorkCount ministralWork(const GenerationReport& report)
{
    using namespace ministral;
    const double n = double(report.tiling.resizedSize.width() / patch) * (report.tiling.resizedSize.height() / patch);
    const double tokens = n / (merge * merge);
    const double vision =
        2.0 * n * patch * patch * 3 * visionHidden
        + visionLayers * (2.0 * n * (4.0 * visionHidden * visionHidden + 3.0 * visionHidden * visionInner) + 4.0 * n * n * visionHidden)
        + 2.0 * tokens * (visionHidden * merge * merge * visionHidden + visionHidden * textHidden + textHidden * textHidden);
    const double t = double(report.promptIds.size());
    const double queryWidth = textHeads * headDimension;
    const double kvWidth = kvHeads * headDimension;
    const double prefill =
        textLayers * (2.0 * t * (2.0 * textHidden * queryWidth + 2.0 * textHidden * kvWidth + 3.0 * textHidden * textInner)
                      + 2.0 * t * t * queryWidth)
        + 2.0 * vocabulary * textHidden;
    return {vision, prefill};
}

// Median seconds of one decode step after a short text prompt: the weights dominate what a step
// reads, so this is the figure to hold against the bandwidth limit.
double shortPromptStepSeconds(const VisionLanguageModel& model, int steps)
{
    const LlamaTextModel& decoder = model.decoder();
    const int hidden = decoder.configuration().hiddenSize;
    constexpr int promptLength = 16;
    KeyValueCache cache = decoder.newCache(promptLength + steps + 1, cachePrecisionFor(model.kernelPath()));
    std::vector<float> states(std::size_t(promptLength) * hidden);
    for (int i = 0; i < promptLength; ++i)
        decoder.embed(1 + i, states.data() + std::size_t(i) * hidden);
    decoder.forward(states.data(), promptLength, cache, model.pool(), model.kernelPath());
    std::vector<float> logits(std::size_t(decoder.configuration().vocabularySize));
    std::vector<float> state(static_cast<std::size_t>(hidden));
    std::vector<double> seconds;
    for (int step = 0; step < steps; ++step) {
        QElapsedTimer timer;
        timer.start();
        decoder.embed(100 + step, state.data());
        decoder.forward(state.data(), 1, cache, model.pool(), model.kernelPath());
        decoder.logits(state.data(), logits.data(), model.pool(), model.kernelPath());
        seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

constexpr KernelPath allKernelPaths[] = {KernelPath::reference, KernelPath::portable, KernelPath::avx2, KernelPath::avx512};

int runDecodeOnly(const QString& directory, int steps, KernelPath path)
{
    auto pool = std::make_shared<ThreadPool>(ThreadPool::availableCores());
    // The machine's bandwidth drifts over a run; the best of before and after decode is the limit.
    const double bandwidthBefore = memoryBandwidth(*pool);
    RuntimeModelFactory factory;
    const auto container = factory.loadContainer(directory, {}, pool, path, {});
    const double stepSeconds = shortPromptStepSeconds(container->model(), steps);
    const double bytesPerToken = double(container->model().decoder().weightBytesPerToken());
    const double bandwidth = std::max(bandwidthBefore, memoryBandwidth(*pool));
    const QJsonObject result{{"threads", pool->size()},
                             {"memoryBandwidthGBps", bandwidth / 1e9},
                             {"kernels", rawValue(path)},
                             {"shortPromptDecodeTokensPerSecond", 1.0 / stepSeconds},
                             {"shortPromptDecodeBandwidthRatio", bytesPerToken / stepSeconds / bandwidth}};
    std::cout << QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

int runChild(const QString& directory, int maxTokens, BenchModel model)
{
    const int threads = ThreadPool::availableCores();
    auto pool = std::make_shared<ThreadPool>(threads);
    // The machine's bandwidth drifts over a run; the best of before and after is the limit. The
    // buffer is freed before the model loads, so it does not raise the peak measured below.
    const double bandwidthBefore = memoryBandwidth(*pool);
    QElapsedTimer timer;
    timer.start();
    RuntimeModelFactory factory;
    const auto container = factory.loadContainer(directory, {}, pool, fastestKernelPath(), {});
    const double loadSeconds = double(timer.nsecsElapsed()) / 1e9;

    const QImage image = testImage();
    GenerationRequest request;
    request.messages = {{ChatMessage::Role::system, QStringLiteral("You write accurate, concise alternative text for people using screen readers."), 0},
                        {ChatMessage::Role::user, QStringLiteral("Write the finished alternative text for the attached image."), 1}};
    request.image = &image;
    request.parameters.temperature = 0.0f;
    request.parameters.maxTokens = maxTokens;
    request.parameters.prefillStepSize = 512;
    request.processing.resize = QSize(512, 512);
    request.ignoreEndOfSequence = true;
    // The first describe after loading also maps each weight page in as it first reads it; the
    // figures come from the second, as every later describe in the application runs.
    const GenerationReport first = container->run(request, {});
    const qint64 firstPeak = statusKilobytes("VmHWM") * 1024;
    const GenerationReport report = container->run(request, {});
    const qint64 peak = statusKilobytes("VmHWM") * 1024;

    std::vector<double> steps(report.decodeStepSeconds.begin(), report.decodeStepSeconds.end() - 1);
    std::sort(steps.begin(), steps.end());
    const double stepSeconds = steps.empty() ? 0.0 : steps[steps.size() / 2];
    const double tokensPerSecond = stepSeconds > 0 ? 1.0 / stepSeconds : 0.0;
    // On a busy host a preempted step can sit far above the median; the fastest shows the code.
    const double bestTokensPerSecond = steps.empty() ? 0.0 : 1.0 / steps.front();
    const double bytesPerToken = double(container->model().decoder().weightBytesPerToken());
    // Each step also reads the keys and values of every position so far, stored at the
    // precision the kernel path's cache uses.
    const LlamaConfiguration& text = container->model().decoder().configuration();
    const double cacheEntryBytes = double(elementSize(cachePrecisionFor(fastestKernelPath())));
    const double cacheBytesPerToken = 2.0 * text.layers * text.kvHeads * text.headDimension * cacheEntryBytes
                                      * (double(report.promptIds.size()) + double(report.generatedIds.size()) / 2.0);

    const int frames = report.tiling.frames;
    const WorkCount work = model == BenchModel::smolvlm ? smolWork(report) : ministralWork(report);
    const double visionFlops = work.vision;
    const double prefillFlops = work.prefill;

    const double shortStepSeconds = shortPromptStepSeconds(container->model(), 32);
    const double bandwidth = std::max(bandwidthBefore, memoryBandwidth(*pool));
    const double sgemm = sgemmRate(threads);

    qint64 snapshotBytes = 0;
    QDirIterator files(directory, QDir::Files);
    while (files.hasNext())
        snapshotBytes += QFileInfo(files.next()).size();

    const QJsonObject result{
        {"threads", threads},
        {"kernels", rawValue(fastestKernelPath())},
        // OpenBLAS's kernels set the sgemm baseline (OPENBLAS_CORETYPE overrides its choice).
        {"blasCore", QString::fromLatin1(openblas_get_corename())},
        {"promptTokens", int(report.promptIds.size())},
        {"model", model == BenchModel::smolvlm ? "smolvlm" : "ministral3"},
        {"frames", frames},
        {"imageWidth", report.tiling.resizedSize.width()},
        {"imageHeight", report.tiling.resizedSize.height()},
        {"loadSeconds", loadSeconds},
        {"memoryBandwidthGBps", bandwidth / 1e9},
        {"sgemmGflops", sgemm / 1e9},
        {"decodeTokensPerSecond", tokensPerSecond},
        {"decodeBestTokensPerSecond", bestTokensPerSecond},
        {"decodeWeightBytesPerToken", bytesPerToken},
        {"decodeBandwidthRatio", bytesPerToken * tokensPerSecond / bandwidth},
        {"decodeCacheBytesPerToken", cacheBytesPerToken},
        {"shortPromptDecodeTokensPerSecond", 1.0 / shortStepSeconds},
        {"shortPromptDecodeBandwidthRatio", bytesPerToken / shortStepSeconds / bandwidth},
        {"decodeBandwidthRatioWithCache", (bytesPerToken + cacheBytesPerToken) * tokensPerSecond / bandwidth},
        {"visionSeconds", report.visionSeconds},
        {"visionGflops", visionFlops / report.visionSeconds / 1e9},
        {"visionRatioToSgemm", visionFlops / report.visionSeconds / sgemm},
        {"prefillSeconds", report.prefillSeconds},
        {"prefillGflops", prefillFlops / report.prefillSeconds / 1e9},
        {"prefillRatioToSgemm", prefillFlops / report.prefillSeconds / sgemm},
        {"timeToFirstTokenSeconds", report.visionSeconds + report.prefillSeconds},
        {"firstDescribe", QJsonObject{{"visionSeconds", first.visionSeconds},
                                      {"prefillSeconds", first.prefillSeconds},
                                      {"timeToFirstTokenSeconds", first.visionSeconds + first.prefillSeconds},
                                      {"peakResidentBytes", firstPeak},
                                      {"peakMemoryRatioToSnapshot", double(firstPeak) / double(snapshotBytes)}}},
        {"peakResidentBytes", peak},
        {"snapshotBytes", snapshotBytes},
        {"peakMemoryRatioToSnapshot", double(peak) / double(snapshotBytes)},
    };
    std::cout << QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

// ---- stops ----

// When each stop check of one piece of work came, in seconds from its start, and when it ended.
struct CheckTimes {
    std::vector<double> seconds;
    double end = 0.0;

    // Every layer of a pass makes the same number of checks, the first at its start; `trailing`
    // checks come after the last layer (a projector's or connector's).
    double longestLayer(int layers, int trailing) const
    {
        const std::size_t perLayer = (seconds.size() - std::size_t(trailing)) / std::size_t(layers);
        double longest = 0.0;
        for (int l = 0; l < layers; ++l) {
            const std::size_t begin = std::size_t(l) * perLayer;
            const std::size_t next = begin + perLayer;
            longest = std::max(longest, (next < seconds.size() ? seconds[next] : end) - seconds[begin]);
        }
        return longest;
    }
    double longestStretch() const
    {
        double longest = 0.0;
        for (std::size_t i = 0; i < seconds.size(); ++i)
            longest = std::max(longest, (i + 1 < seconds.size() ? seconds[i + 1] : end) - seconds[i]);
        return longest;
    }
};

CheckTimes timeChecks(const std::function<void(const StopCheck&)>& work, RowBlocks blocks = {})
{
    CheckTimes times;
    QElapsedTimer clock;
    clock.start();
    work(StopCheck({}, [&] { times.seconds.push_back(double(clock.nsecsElapsed()) / 1e9); }, blocks));
    times.end = double(clock.nsecsElapsed()) / 1e9;
    return times;
}

// The fastest of three runs of `work` with its products in one block and of three with the
// checks' blocks, taken in turn so that load coming and going on a shared machine hits both.
struct CheckedAndOneBlock {
    CheckTimes checked;
    CheckTimes oneBlock;
};

CheckedAndOneBlock timeBothWays(const std::function<void(const StopCheck&)>& work)
{
    constexpr RowBlocks oneBlock{std::numeric_limits<double>::infinity(), 0};
    CheckedAndOneBlock best;
    best.checked.end = best.oneBlock.end = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 3; ++run) {
        if (CheckTimes times = timeChecks(work, oneBlock); times.end < best.oneBlock.end)
            best.oneBlock = std::move(times);
        if (CheckTimes times = timeChecks(work); times.end < best.checked.end)
            best.checked = std::move(times);
    }
    return best;
}

// One measured stop: the request `after` seconds into `run` from another thread, as a stop
// from the interface arrives, and the time from that request until `run` returned.
struct StopTiming {
    double requestedAt = 0.0;
    double stopToReturn = 0.0;
    bool cancelled = false;
};

StopTiming stopRunAfter(RuntimeModelContainer& container, const GenerationRequest& request, double after)
{
    std::stop_source source;
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> requestedAt{-1};
    std::jthread stopper([&](std::stop_token finished) {
        while (!finished.stop_requested() && double(clock.nsecsElapsed()) / 1e9 < after)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (finished.stop_requested())
            return;
        requestedAt = clock.nsecsElapsed();
        source.request_stop();
    });
    StopTiming timing;
    try {
        container.run(request, source.get_token());
    } catch (const CancellationError&) {
        timing.cancelled = true;
    }
    const qint64 returnedAt = clock.nsecsElapsed();
    stopper.request_stop();
    stopper.join();
    timing.requestedAt = double(requestedAt.load()) / 1e9;
    timing.stopToReturn = requestedAt.load() < 0 ? 0.0 : double(returnedAt - requestedAt.load()) / 1e9;
    return timing;
}

int runStops(const QString& directory, BenchModel benchModel, const QString& imageFile)
{
    auto pool = std::make_shared<ThreadPool>(ThreadPool::availableCores());
    RuntimeModelFactory factory;
    const auto container = factory.loadContainer(directory, {}, pool, fastestKernelPath(), {});
    const VisionLanguageModel& model = container->model();
    QImageReader reader(imageFile);
    reader.setAutoTransform(true);
    const QImage image = imageFile.isEmpty() ? testImage() : reader.read();
    if (image.isNull()) {
        std::cerr << "vlm-speed: cannot read " << imageFile.toStdString() << ": " << reader.errorString().toStdString() << std::endl;
        return 1;
    }
    ProcessingSettings processing;
    processing.resize = QSize(512, 512);

    // Baselines: one frame of the tower (SmolVLM) or the whole tower (Ministral 3), and one
    // 512-token prefill step, each timed layer by layer. Each runs first with every product in
    // one block, which is what the checks between blocks cost against.
    CheckedAndOneBlock vision;
    int visionLayers = 0;
    int afterTower = 0;
    if (benchModel == BenchModel::smolvlm) {
        const auto& smolModel = dynamic_cast<const Idefics3Model&>(model);
        const Idefics3Frames frames = smolModel.frames(image, processing);
        vision = timeBothWays([&](const StopCheck& stop) { smolModel.imageFeatures(frames.pixels.data(), 1, stop); });
        visionLayers = smol::visionLayers;
        afterTower = 1;  // the connector
    } else {
        const auto& ministralModel = dynamic_cast<const Mistral3Model&>(model);
        const PixtralPixels fitted = ministralModel.pixels(image, processing);
        vision = timeBothWays([&](const StopCheck& stop) { ministralModel.imageFeatures(fitted.values.data(), fitted.layout, stop); });
        visionLayers = ministral::visionLayers;
        afterTower = 3;  // the projector's three products
    }
    const LlamaTextModel& decoder = model.decoder();
    const LlamaConfiguration& text = decoder.configuration();
    constexpr int step = 512;
    std::vector<float> states(std::size_t(step) * text.hiddenSize);
    for (int i = 0; i < step; ++i)
        decoder.embed(1 + i % 1000, states.data() + std::size_t(i) * text.hiddenSize);
    const auto prefillStep = [&](const StopCheck& stop) {
        std::vector<float> hidden = states;
        KeyValueCache cache = decoder.newCache(step + 1, cachePrecisionFor(model.kernelPath()));
        decoder.forward(hidden.data(), step, cache, model.pool(), model.kernelPath(), stop);
    };
    const CheckedAndOneBlock prefill = timeBothWays(prefillStep);
    states = {};

    const double visionLayer = vision.checked.longestLayer(visionLayers, afterTower);
    const double textLayer = prefill.checked.longestLayer(text.layers, 0);

    // The image request as a description sends it; a text prompt of more than two prefill steps;
    // a short text prompt whose answer runs long.
    const QString system = QStringLiteral("You write accurate, concise alternative text for people using screen readers.");
    const QString ask = QStringLiteral("Write the finished alternative text for the attached image.");
    GenerationRequest withImage;
    withImage.messages = {{ChatMessage::Role::system, system, 0}, {ChatMessage::Role::user, ask, 1}};
    withImage.image = &image;
    withImage.processing = processing;
    withImage.parameters.maxTokens = 320;
    // Each names its system text: without one, a chat template may put a long one of its own.
    GenerationRequest longText;
    longText.messages = {{ChatMessage::Role::system, system, 0}, {ChatMessage::Role::user, QStringList(120, ask).join(QLatin1Char(' ')), 0}};
    longText.parameters.maxTokens = 320;
    GenerationRequest shortText = longText;
    shortText.messages = {{ChatMessage::Role::system, system, 0}, {ChatMessage::Role::user, ask, 0}};
    shortText.parameters.maxTokens = 100000;
    shortText.ignoreEndOfSequence = true;

    const double towerSeconds = vision.checked.end;  // one frame, or the whole tower
    const double stepSeconds = prefill.checked.end;
    // The short prompt's own prefill, so its stop lands a second into decode, and the checks of
    // its first answer tokens.
    GenerationRequest fewTokens = shortText;
    fewTokens.parameters.maxTokens = 16;
    double shortPrefillSeconds = 0.0;
    const CheckTimes decode = timeChecks([&](const StopCheck& stop) {
        shortPrefillSeconds = generate(model, container->tokenizer(), fewTokens, stop).prefillSeconds;
    });
    const struct {
        const char* name;
        const GenerationRequest& request;
        double after;
        double layer;  // the longest layer of the stage the stop lands in
    } points[] = {
        {"vision, early in the first layers", withImage, 0.15 * towerSeconds, visionLayer},
        {"vision, late in the tower or in the second frame", withImage,
         benchModel == BenchModel::smolvlm ? 1.6 * towerSeconds : 0.8 * towerSeconds, visionLayer},
        {"prefill, middle of the first 512-token step", longText, 0.5 * stepSeconds, textLayer},
        {"prefill, early in the second 512-token step", longText, 1.2 * stepSeconds, textLayer},
        {"decode, a second after a short prompt's prefill", shortText, shortPrefillSeconds + 1.0, textLayer},
    };
    QJsonArray stops;
    double longestStop = 0.0;
    for (const auto& point : points) {
        const StopTiming timing = stopRunAfter(*container, point.request, point.after);
        longestStop = std::max(longestStop, timing.stopToReturn);
        stops.append(QJsonObject{{"point", point.name},
                                 {"stopRequestedAtSeconds", timing.requestedAt},
                                 {"cancelled", timing.cancelled},
                                 {"stopToReturnSeconds", timing.stopToReturn},
                                 {"ratioToLongestLayer", timing.stopToReturn / point.layer}});
        std::cerr << "vlm-speed: " << point.name << ": " << timing.stopToReturn << " s" << std::endl;
    }

    const QJsonObject result{
        {"threads", pool->size()},
        {"kernels", rawValue(fastestKernelPath())},
        {"model", benchModel == BenchModel::smolvlm ? "smolvlm" : "ministral3"},
        {"towerSeconds", towerSeconds},
        {"towerLongestLayerSeconds", visionLayer},
        {"towerLongestStretchBetweenChecksSeconds", vision.checked.longestStretch()},
        {"towerSecondsInOneBlock", vision.oneBlock.end},
        {"towerRatioToOneBlock", towerSeconds / vision.oneBlock.end},
        {"prefillStepSeconds", stepSeconds},
        {"prefillLongestLayerSeconds", textLayer},
        {"prefillLongestStretchBetweenChecksSeconds", prefill.checked.longestStretch()},
        {"prefillStepSecondsInOneBlock", prefill.oneBlock.end},
        {"prefillRatioToOneBlock", stepSeconds / prefill.oneBlock.end},
        {"shortPromptPrefillSeconds", shortPrefillSeconds},
        {"shortPromptAnswerLongestStretchBetweenChecksSeconds", decode.longestStretch()},
        {"stops", stops},
        {"longestStopToReturnSeconds", longestStop},
    };
    std::cout << QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

// ---- the comparison engine ----

// The text model's shapes as a llama GGUF file with random Q4_0 weights.
void writePeerModel(const QString& path, BenchModel model)
{
    const bool smol = model == BenchModel::smolvlm;
    const int hidden = smol ? smol::textHidden : ministral::textHidden;
    const int layers = smol ? smol::textLayers : ministral::textLayers;
    const int heads = smol ? smol::textHeads : ministral::textHeads;
    const int kvHeads = smol ? smol::textHeads : ministral::kvHeads;
    const int headDimension = smol ? smol::textHidden / smol::textHeads : ministral::headDimension;
    const int inner = smol ? smol::textInner : ministral::textInner;
    const int vocabulary = smol ? smol::vocabulary : ministral::vocabulary;
    GgufWriter gguf;
    gguf.add("general.architecture", QStringLiteral("llama"));
    gguf.add("general.name", QStringLiteral("random"));
    gguf.add("general.file_type", std::uint32_t(2));
    gguf.add("general.alignment", std::uint32_t(32));
    gguf.add("llama.context_length", std::uint32_t(16384));
    gguf.add("llama.embedding_length", std::uint32_t(hidden));
    gguf.add("llama.block_count", std::uint32_t(layers));
    gguf.add("llama.feed_forward_length", std::uint32_t(inner));
    gguf.add("llama.attention.head_count", std::uint32_t(heads));
    gguf.add("llama.attention.head_count_kv", std::uint32_t(kvHeads));
    gguf.add("llama.attention.key_length", std::uint32_t(headDimension));
    gguf.add("llama.attention.value_length", std::uint32_t(headDimension));
    gguf.add("llama.rope.dimension_count", std::uint32_t(headDimension));
    gguf.add("llama.rope.freq_base", 1e6f);
    gguf.add("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf.add("llama.vocab_size", std::uint32_t(vocabulary));
    // A byte-fallback vocabulary: the special tokens, the 256 byte tokens, then plain pieces.
    QStringList tokens{QStringLiteral("<unk>"), QStringLiteral("<s>"), QStringLiteral("</s>")};
    std::vector<std::int32_t> types{2, 3, 3};
    for (int byte = 0; byte < 256; ++byte) {
        tokens.append(QStringLiteral("<0x") + QString::number(byte, 16).rightJustified(2, QLatin1Char('0')).toUpper() + QLatin1Char('>'));
        types.push_back(6);
    }
    while (tokens.size() < vocabulary) {
        tokens.append(QStringLiteral("\u2581p%1").arg(tokens.size()));
        types.push_back(1);
    }
    gguf.add("tokenizer.ggml.model", QStringLiteral("llama"));
    gguf.add("tokenizer.ggml.tokens", tokens);
    gguf.add("tokenizer.ggml.scores", std::vector<float>(std::size_t(vocabulary), 0.0f));
    gguf.add("tokenizer.ggml.token_type", types);
    gguf.add("tokenizer.ggml.unknown_token_id", std::uint32_t(0));
    gguf.add("tokenizer.ggml.bos_token_id", std::uint32_t(1));
    gguf.add("tokenizer.ggml.eos_token_id", std::uint32_t(2));
    using Type = GgufWriter::TensorType;
    const auto weight = [](int rows, int columns) { return std::vector<std::uint64_t>{std::uint64_t(columns), std::uint64_t(rows)}; };
    // SmolVLM's embedding and head are 4-bit; Ministral's head is the tied 16-bit embedding.
    gguf.addTensor(QStringLiteral("token_embd.weight"), weight(vocabulary, hidden), smol ? Type::q4_0 : Type::f16);
    gguf.addTensor(QStringLiteral("output_norm.weight"), {std::uint64_t(hidden)}, Type::f32);
    if (smol)
        gguf.addTensor(QStringLiteral("output.weight"), weight(vocabulary, hidden), Type::q4_0);
    for (int l = 0; l < layers; ++l) {
        const QString p = QStringLiteral("blk.%1.").arg(l);
        gguf.addTensor(p + "attn_norm.weight", {std::uint64_t(hidden)}, Type::f32);
        gguf.addTensor(p + "attn_q.weight", weight(heads * headDimension, hidden), Type::q4_0);
        gguf.addTensor(p + "attn_k.weight", weight(kvHeads * headDimension, hidden), Type::q4_0);
        gguf.addTensor(p + "attn_v.weight", weight(kvHeads * headDimension, hidden), Type::q4_0);
        gguf.addTensor(p + "attn_output.weight", weight(hidden, heads * headDimension), Type::q4_0);
        gguf.addTensor(p + "ffn_norm.weight", {std::uint64_t(hidden)}, Type::f32);
        gguf.addTensor(p + "ffn_gate.weight", weight(inner, hidden), Type::q4_0);
        gguf.addTensor(p + "ffn_up.weight", weight(inner, hidden), Type::q4_0);
        gguf.addTensor(p + "ffn_down.weight", weight(hidden, inner), Type::q4_0);
    }
    gguf.write(path);
}

// Loads the GGUF file, times a prompt pass of `promptTokens` and then `steps` greedy decode steps.
const char* const peerScript = R"(
const [entry, modelPath, promptTokens, steps, threads] = process.argv.slice(2);
const {getLlama} = await import(entry);
const llama = await getLlama({gpu: false, build: "never", logLevel: "error"});
const model = await llama.loadModel({modelPath, gpuLayers: 0});
const count = Number(promptTokens), decode = Number(steps);
const context = await model.createContext({contextSize: count + decode + 16, batchSize: 512, threads: Number(threads)});
const sequence = context.getSequence();
const tokens = Array.from({length: count}, (_, i) => 300 + (i * 7919) % 20000);
let start = performance.now();
await sequence.evaluateWithoutGeneratingNewTokens(tokens);
const promptSeconds = (performance.now() - start) / 1000;
const stepSeconds = [];
start = performance.now();
for await (const token of sequence.evaluate([tokens[count - 1]], {temperature: 0})) {
    const now = performance.now();
    stepSeconds.push((now - start) / 1000);
    start = now;
    if (stepSeconds.length >= decode) break;
}
stepSeconds.sort((a, b) => a - b);
console.log(JSON.stringify({engine: llama.systemInfo, threads: Number(threads), promptTokens: count, promptSeconds,
                            promptTokensPerSecond: count / promptSeconds, decodeSteps: stepSeconds.length,
                            decodeTokensPerSecond: 1 / stepSeconds[Math.floor(stepSeconds.length / 2)],
                            decodeBestTokensPerSecond: 1 / stepSeconds[0]}));
process.exit(0);
)";

// The peer's figures, or an empty object (with a message) when it cannot run here.
QJsonObject runPeer(const QString& peerDirectory, const QString& gguf, int promptTokens, int steps, bool twoCores, const QString& taskset)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString entry = QDir(peerDirectory).filePath(QStringLiteral("node_modules/node-llama-cpp/dist/index.js"));
    if (node.isEmpty() || !QFileInfo::exists(entry)) {
        std::cerr << "vlm-speed: no node or no node-llama-cpp under " << peerDirectory.toStdString()
                  << "; skipping the comparison (npm install --prefix DIR node-llama-cpp@3.22.3)" << std::endl;
        return {};
    }
    QTemporaryDir scriptFolder;
    const QString script = scriptFolder.filePath(QStringLiteral("peer.mjs"));
    QFile file(script);
    file.open(QIODevice::WriteOnly);
    file.write(peerScript);
    file.close();
    const int threads = twoCores ? 2 : ThreadPool::availableCores();
    const QStringList arguments{script, QUrl::fromLocalFile(entry).toString(), gguf, QString::number(promptTokens), QString::number(steps),
                                QString::number(threads)};
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (twoCores && !taskset.isEmpty())
        child.start(taskset, QStringList{QStringLiteral("-c"), QStringLiteral("0,1"), node} + arguments);
    else
        child.start(node, arguments);
    child.waitForFinished(-1);
    const QByteArray output = child.readAllStandardOutput();
    const QJsonObject result = QJsonDocument::fromJson(output.mid(output.lastIndexOf('{'))).object();
    if (child.exitCode() != 0 || result.isEmpty())
        std::cerr << "vlm-speed: the comparison engine failed: " << output.toStdString() << std::endl;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage,
                          {"--decode-only", "--float-kernels", "--tile-baseline", "--stops", "--float-tiles"},
                          {"--model", "--max-tokens", "--snapshot", "--cores", "--kernels", "--image", "--peer", "--child"});
    const BenchModel model = line.choice("--model", {"smolvlm", "ministral3"}) == QLatin1String("ministral3")
                                 ? BenchModel::ministral3
                                 : BenchModel::smolvlm;
    const int maxTokens = line.count(line.value("--max-tokens"), "--max-tokens", 24, 2);
    KernelPath kernels = fastestKernelPath();
    if (const std::optional<QString> name = line.value("--kernels")) {
        const auto chosen = std::find_if(std::begin(allKernelPaths), std::end(allKernelPaths),
                                         [&](KernelPath path) { return rawValue(path) == *name; });
        if (chosen == std::end(allKernelPaths) || !kernelPathSupported(*chosen))
            line.refuse(QStringLiteral("--kernels takes a path this processor runs (reference, portable, avx2, avx512), "
                                       "not \"%1\"")
                            .arg(*name));
        else
            kernels = *chosen;
    }
    const std::optional<QString> cores = line.choice("--cores", {"two", "all"});
    // The file --image names, or nothing (the drawn test image).
    const QString image = line.existingFile(line.value("--image")).value_or(QString());
    const QString peerDirectory = line.existingFile(line.value("--peer")).value_or(QString());
    const std::optional<QString> child = line.existingFile(line.value("--child"));
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication app(argc, argv);
    try {
        if (child) {
            if (line.flag("--float-kernels"))
                KernelsDetail::setIntegerDotsEnabled(false);
            if (line.flag("--float-tiles"))
                KernelsDetail::setDotProductTilesEnabled(false);
            if (line.flag("--decode-only"))
                return runDecodeOnly(*child, maxTokens, kernels);
            if (line.flag("--stops"))
                return runStops(*child, model, image);
            return runChild(*child, maxTokens, model);
        }

        QTemporaryDir temporary;
        QString snapshot = temporary.path();
        if (const std::optional<QString> kept = line.value("--snapshot")) {
            snapshot = *kept;
            QDir().mkpath(snapshot);
        }
        if (!QFileInfo::exists(QDir(snapshot).filePath(QStringLiteral("config.json")))) {
            QElapsedTimer timer;
            timer.start();
            writeRandomSnapshot(snapshot, model);
            std::cerr << "vlm-speed: wrote a random full-size model in " << timer.elapsed() / 1000.0 << " s" << std::endl;
        }
        std::vector<bool> settings{true, false};
        if (cores)
            settings = {*cores == QLatin1String("two")};
        if (line.flag("--stops"))
            settings = {true};
        const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
        QJsonObject runs;
        const auto measure = [&](bool twoCores, bool floatTiles) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QStringList childArguments{QStringLiteral("--child"), snapshot, QStringLiteral("--max-tokens"), QString::number(maxTokens),
                                             QStringLiteral("--model"), model == BenchModel::smolvlm ? QStringLiteral("smolvlm") : QStringLiteral("ministral3")};
            for (const char* mode : {"--decode-only", "--stops"})
                if (line.flag(mode))
                    childArguments.append(QLatin1String(mode));
            if (!image.isEmpty())
                childArguments.append({QStringLiteral("--image"), QFileInfo(image).absoluteFilePath()});
            childArguments.append({QStringLiteral("--kernels"), rawValue(kernels)});
            if (line.flag("--float-kernels"))
                childArguments.append(QStringLiteral("--float-kernels"));
            if (floatTiles)
                childArguments.append(QStringLiteral("--float-tiles"));
            if (twoCores && !taskset.isEmpty())
                child.start(taskset, QStringList{QStringLiteral("-c"), QStringLiteral("0,1"), app.applicationFilePath()} + childArguments);
            else
                child.start(app.applicationFilePath(), childArguments);
            child.waitForFinished(-1);
            const QJsonObject result = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
            if (child.exitCode() != 0 || result.isEmpty())
                throw std::runtime_error("a measuring run failed");
            return result;
        };
        const bool tileBaseline = line.flag("--tile-baseline");
        QString peerModel;
        QTemporaryDir peerFolder;
        if (!peerDirectory.isEmpty()) {
            peerModel = line.value("--snapshot") ? QDir::cleanPath(snapshot) + QStringLiteral("-peer.gguf")
                                                 : peerFolder.filePath(QStringLiteral("peer.gguf"));
            if (!QFileInfo::exists(peerModel)) {
                QElapsedTimer timer;
                timer.start();
                writePeerModel(peerModel, model);
                std::cerr << "vlm-speed: wrote the comparison engine's GGUF file in " << timer.elapsed() / 1000.0 << " s" << std::endl;
            }
        }
        for (const bool twoCores : settings) {
            QJsonObject result = measure(twoCores, false);
            if (!peerDirectory.isEmpty() && !line.flag("--decode-only")) {
                const QJsonObject peer = runPeer(peerDirectory, peerModel, result.value("promptTokens").toInt(), maxTokens, twoCores, taskset);
                if (!peer.isEmpty()) {
                    const double promptRate = result.value("promptTokens").toDouble() / result.value("prefillSeconds").toDouble();
                    result.insert("peer", peer);
                    result.insert("promptTokensPerSecond", promptRate);
                    result.insert("promptRatioToPeer", promptRate / peer.value("promptTokensPerSecond").toDouble());
                    result.insert("decodeRatioToPeer",
                                  result.value("decodeTokensPerSecond").toDouble() / peer.value("decodeTokensPerSecond").toDouble());
                    result.insert("decodeBestRatioToPeer",
                                  result.value("decodeBestTokensPerSecond").toDouble() / peer.value("decodeBestTokensPerSecond").toDouble());
                }
            }
            if (tileBaseline) {
                const QJsonObject baseline = measure(twoCores, true);
                const auto ratio = [&](const char* key) { return baseline.value(key).toDouble() / result.value(key).toDouble(); };
                result.insert("floatTiles", baseline);
                result.insert("visionSpeedupOverFloatTiles", ratio("visionSeconds"));
                result.insert("prefillSpeedupOverFloatTiles", ratio("prefillSeconds"));
                result.insert("peakMemoryRatioToFloatTiles", 1.0 / ratio("peakResidentBytes"));
                const auto firstPeak = [](const QJsonObject& run) {
                    return run.value("firstDescribe").toObject().value("peakResidentBytes").toDouble();
                };
                result.insert("firstDescribePeakMemoryRatioToFloatTiles", firstPeak(result) / firstPeak(baseline));
            }
            runs.insert(twoCores ? QStringLiteral("twoCores") : QStringLiteral("allCores"), result);
        }
        std::cout << QJsonDocument(runs).toJson().toStdString();
    } catch (const LocalizedError& error) {
        std::cerr << "vlm-speed: " << error.errorDescription().toStdString() << std::endl;
        return 1;
    } catch (const std::runtime_error& error) {
        std::cerr << "vlm-speed: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
