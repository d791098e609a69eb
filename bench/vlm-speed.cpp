// Speed and memory of the native runtime at full SmolVLM-Instruct size, without a download: a
// random 4-bit model with the real dimensions and file layout is written to a temporary
// folder, then measured on two cores (taskset) and on all cores. Every figure is a ratio to a
// baseline measured in the same run: decode against the memory bandwidth measured here, the
// vision tower and prefill against OpenBLAS sgemm on a large square product, peak memory
// against the snapshot's size.
//
//   vlm-speed [--max-tokens N]

#include "ProcessStatus.h"

#include "Platform/Foundation/LocalizedError.h"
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
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <iostream>

using namespace ModelRuntime;

namespace {

constexpr int visionHidden = 1152, visionLayers = 27, visionHeads = 16, visionInner = 4304, patch = 14, tile = 384;
constexpr int textHidden = 2048, textLayers = 24, textHeads = 32, textInner = 8192, vocabulary = 49155, scaleFactor = 3;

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

void addLinear(std::vector<TensorSpec>& specs, const QString& prefix, int out, int in, bool bias)
{
    if (in % 64 == 0) {
        specs.push_back({prefix + ".weight", "U32", {out, in / 8}, TensorSpec::Fill::packed});
        specs.push_back({prefix + ".scales", "F16", {out, in / 64}, TensorSpec::Fill::scale});
        specs.push_back({prefix + ".biases", "F16", {out, in / 64}, TensorSpec::Fill::offset});
    } else {
        specs.push_back({prefix + ".weight", "F16", {out, in}, TensorSpec::Fill::small});
    }
    if (bias)
        specs.push_back({prefix + ".bias", "F16", {out}, TensorSpec::Fill::zero});
}

std::vector<TensorSpec> fullSizeTensors()
{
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

void writeJson(const QString& path, const QJsonObject& object)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(object).toJson());
}

void writeRandomSnapshot(const QString& directory)
{
    const std::vector<TensorSpec> specs = fullSizeTensors();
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
                    half = floatToHalf(value);
                }
                weights.write(reinterpret_cast<const char*>(halves.data()), qint64(chunk));
            }
            remaining -= chunk;
        }
    }
    weights.close();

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
    const QDir tokenizerSource(QStringLiteral(QUILLMOOR_SOURCE_DIR "/../shared/fixtures/tiny-smolvlm/model"));
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "added_tokens.json", "chat_template.json"})
        QFile::copy(tokenizerSource.filePath(name), QDir(directory).filePath(name));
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

int runChild(const QString& directory, int maxTokens)
{
    const int threads = ThreadPool::availableCores();
    auto pool = std::make_shared<ThreadPool>(threads);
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
    const GenerationReport report = container->run(request, {});
    const qint64 peak = statusKilobytes("VmHWM") * 1024;

    std::vector<double> steps(report.decodeStepSeconds.begin(), report.decodeStepSeconds.end() - 1);
    std::sort(steps.begin(), steps.end());
    const double stepSeconds = steps.empty() ? 0.0 : steps[steps.size() / 2];
    const double tokensPerSecond = stepSeconds > 0 ? 1.0 / stepSeconds : 0.0;
    const double bytesPerToken = double(container->model().decoder().weightBytesPerToken());

    const int frames = report.tiling.frames;
    const double n = double((tile / patch) * (tile / patch));
    const double visionPerFrame =
        2.0 * n * patch * patch * 3 * visionHidden
        + visionLayers * (2.0 * n * (4.0 * visionHidden * visionHidden + 2.0 * visionHidden * visionInner) + 4.0 * n * n * visionHidden)
        + 2.0 * (n / (scaleFactor * scaleFactor)) * visionHidden * scaleFactor * scaleFactor * textHidden;
    const double visionFlops = visionPerFrame * frames;
    const double t = double(report.promptIds.size());
    const double prefillFlops = textLayers * (2.0 * t * (4.0 * textHidden * textHidden + 3.0 * textHidden * textInner) + 2.0 * t * t * textHidden)
                                + 2.0 * vocabulary * textHidden;

    const double bandwidth = memoryBandwidth(*pool);
    const double sgemm = sgemmRate(threads);

    qint64 snapshotBytes = 0;
    QDirIterator files(directory, QDir::Files);
    while (files.hasNext())
        snapshotBytes += QFileInfo(files.next()).size();

    const QJsonObject result{
        {"threads", threads},
        {"kernels", rawValue(fastestKernelPath())},
        {"promptTokens", int(report.promptIds.size())},
        {"frames", frames},
        {"loadSeconds", loadSeconds},
        {"memoryBandwidthGBps", bandwidth / 1e9},
        {"sgemmGflops", sgemm / 1e9},
        {"decodeTokensPerSecond", tokensPerSecond},
        {"decodeWeightBytesPerToken", bytesPerToken},
        {"decodeBandwidthRatio", bytesPerToken * tokensPerSecond / bandwidth},
        {"visionSeconds", report.visionSeconds},
        {"visionGflops", visionFlops / report.visionSeconds / 1e9},
        {"visionRatioToSgemm", visionFlops / report.visionSeconds / sgemm},
        {"prefillSeconds", report.prefillSeconds},
        {"prefillGflops", prefillFlops / report.prefillSeconds / 1e9},
        {"prefillRatioToSgemm", prefillFlops / report.prefillSeconds / sgemm},
        {"timeToFirstTokenSeconds", report.visionSeconds + report.prefillSeconds},
        {"peakResidentBytes", peak},
        {"snapshotBytes", snapshotBytes},
        {"peakMemoryRatioToSnapshot", double(peak) / double(snapshotBytes)},
    };
    std::cout << QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    int maxTokens = 24;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--max-tokens")); at > 0 && at + 1 < arguments.size())
        maxTokens = std::max(2, arguments.at(at + 1).toInt());
    try {
        if (const qsizetype at = arguments.indexOf(QStringLiteral("--child")); at > 0 && at + 1 < arguments.size())
            return runChild(arguments.at(at + 1), maxTokens);

        QTemporaryDir folder;
        QElapsedTimer timer;
        timer.start();
        writeRandomSnapshot(folder.path());
        std::cerr << "vlm-speed: wrote a random full-size model in " << timer.elapsed() / 1000.0 << " s" << std::endl;
        const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
        QJsonObject runs;
        for (const bool twoCores : {true, false}) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            const QStringList childArguments{QStringLiteral("--child"), folder.path(), QStringLiteral("--max-tokens"), QString::number(maxTokens)};
            if (twoCores && !taskset.isEmpty())
                child.start(taskset, QStringList{QStringLiteral("-c"), QStringLiteral("0,1"), app.applicationFilePath()} + childArguments);
            else
                child.start(app.applicationFilePath(), childArguments);
            child.waitForFinished(-1);
            const QJsonObject result = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
            if (child.exitCode() != 0 || result.isEmpty()) {
                std::cerr << "vlm-speed: a measuring run failed" << std::endl;
                return 1;
            }
            runs.insert(twoCores ? QStringLiteral("twoCores") : QStringLiteral("allCores"), result);
        }
        std::cout << QJsonDocument(runs).toJson().toStdString();
    } catch (const LocalizedError& error) {
        std::cerr << "vlm-speed: " << error.errorDescription().toStdString() << std::endl;
        return 1;
    }
    return 0;
}
