// Runs one model snapshot on one image the way the native model service does and prints what
// happened as one JSON object: the prompt ids, the image tiling, the generated ids and text,
// why generation stopped, and timings. Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "BrisfellCore/AltTextOptions.h"
#include "BrisfellCore/VisionEvidence.h"
#include "Platform/Foundation/LocalizedError.h"
#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/RuntimeModelFactory.h"
#include "QuillmoorMac/Providers/LocalModelPrompt.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <iostream>

using namespace ModelRuntime;

namespace {

const char usage[] =
    "usage: vlm-run SNAPSHOT_DIR --image FILE [--system TEXT] [--prompt TEXT] [--max-tokens N] [--greedy]\n"
    "               [--no-penalty] [--image-as-is] [--float-tiles]\n"
    "Runs one model snapshot on one image the way the native model service does and prints one JSON\n"
    "object: the prompt ids, the image tiling, the generated ids and text, why generation stopped, and\n"
    "timings.\n"
    "  --image FILE      the image to describe\n"
    "  --system TEXT     the system text (default the service's; empty: none)\n"
    "  --prompt TEXT     the prompt (default the service's for default options and no evidence)\n"
    "  --max-tokens N    stop after N generated tokens (default 320)\n"
    "  --greedy          temperature 0\n"
    "  --no-penalty      no repetition penalty; with --greedy the plain arg-max at every step, so the\n"
    "                    generated ids can be compared one by one with a reference's greedy run\n"
    "  --image-as-is     no 512 x 512 resize before encoding\n"
    "  --float-tiles     many-input products in float32 (as a float32 reference does) instead of on\n"
    "                    8-bit and bfloat16 dot products, whose rounding may tip a close step\n"
    "  --help            print this and exit\n";

const QString serviceInstructions = QStringLiteral("You write accurate, concise alternative text for people using screen readers.");

// Writes the message to standard error with the program's prefix and returns exit status 1, so
// callers can write `return fail(...)`.
int fail(const QString& message)
{
    std::cerr << "vlm-run: " << message.toStdString() << std::endl;
    return 1;
}

// Copies token ids into a JSON array in order; an empty vector gives an empty array.
QJsonArray idsToJson(const std::vector<int>& ids)
{
    QJsonArray array;
    for (int id : ids)
        array.append(id);
    return array;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {"--greedy", "--no-penalty", "--image-as-is", "--float-tiles"},
                          {"--image", "--system", "--prompt", "--max-tokens"}, 1);
    // Every option is read before exitStatus is consulted, so all refusals and count checks happen
    // first; *snapshot and *imagePath are dereferenced only after that check.
    const std::optional<QString> snapshot = line.existingFile(line.positional(0));
    const std::optional<QString> imagePath = line.existingFile(line.value("--image"));
    if (!snapshot || !imagePath)
        line.refuse(QStringLiteral("SNAPSHOT_DIR and --image FILE are both needed"));
    // value_or keeps a given empty string, so "--system ''" means no system message, not the
    // default.
    const QString system = line.value("--system").value_or(serviceInstructions);
    const std::optional<QString> prompt = line.value("--prompt");
    // With no --max-tokens the run stops after at most 320 generated tokens.
    const int maxTokens = line.count(line.value("--max-tokens"), "--max-tokens", 320);
    const bool greedy = line.flag("--greedy");
    const bool penalty = !line.flag("--no-penalty");
    const bool imageAsIs = line.flag("--image-as-is");
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication app(argc, argv);
    // Switches the kernels globally before the model loads, so every many-input product in this
    // process runs in float32.
    if (line.flag("--float-tiles"))
        KernelsDetail::setDotProductTilesEnabled(false);

    QImageReader reader(*imagePath);
    // Applies the file's orientation metadata, so the model sees the image upright as it would be
    // displayed.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    // An unreadable image ends the run with status 1 and the reader's own error text.
    if (image.isNull())
        return fail(QStringLiteral("cannot read the image %1: %2").arg(*imagePath, reader.errorString()));

    GenerationRequest request;
    if (!system.isEmpty())
        request.messages.push_back(ChatMessage{ChatMessage::Role::system, system, 0});
    // Without --prompt, the prompt is built as the service builds it for default options and no
    // evidence.
    request.messages.push_back(ChatMessage{ChatMessage::Role::user, prompt.value_or(buildLocalModelPrompt(AltTextOptions{}, VisionEvidence{})), 1});
    // The request keeps a pointer, not a copy; `image` lives in main until after run returns.
    request.image = &image;
    request.parameters.maxTokens = maxTokens;
    // Greedy gives temperature 0; otherwise 0.15 with top-p 0.9. Either value is echoed back under
    // "sampling".
    request.parameters.temperature = greedy ? 0.0f : 0.15f;
    request.parameters.topP = 0.9f;
    // The service's penalty on the last 20 tokens; off, nothing but the temperature shapes the logits.
    if (penalty)
        request.parameters.repetitionPenalty = 1.05f;
    // The context size is set even with --no-penalty; repetitionPenalty then stays empty and
    // prints as JSON null.
    request.parameters.repetitionContextSize = 20;
    request.parameters.prefillStepSize = 512;
    // The image is resized to 512 x 512 before encoding unless --image-as-is is given, and the
    // resulting tiling is reported.
    if (!imageAsIs)
        request.processing.resize = QSize(512, 512);

    try {
        QElapsedTimer timer;
        // The timer covers factory construction and loading only; vision, prefill and decode times
        // come from the report.
        timer.start();
        RuntimeModelFactory factory;
        // Loads with the shared pool and the fastest kernel path, the same two calls whose values
        // are printed as "threads" and "kernels".
        const auto container =
            factory.loadContainer(*snapshot, {}, RuntimeModelFactory::sharedPool(), fastestKernelPath(), {});
        const double loadSeconds = double(timer.nsecsElapsed()) / 1e9;
        const GenerationReport report = container->run(request, {});

        // One entry per decode step, in generation order.
        QJsonArray steps;
        for (double seconds : report.decodeStepSeconds)
            steps.append(seconds);
        const QJsonObject output{
            {QStringLiteral("promptIds"), idsToJson(report.promptIds)},
            {QStringLiteral("tiling"),
             QJsonObject{{QStringLiteral("rows"), report.tiling.rows},
                         {QStringLiteral("cols"), report.tiling.cols},
                         {QStringLiteral("frames"), report.tiling.frames},
                         {QStringLiteral("resizedWidth"), report.tiling.resizedSize.width()},
                         {QStringLiteral("resizedHeight"), report.tiling.resizedSize.height()}}},
            {QStringLiteral("generatedIds"), idsToJson(report.generatedIds)},
            {QStringLiteral("text"), report.text},
            {QStringLiteral("stopReason"), rawValue(report.stopReason)},
            {QStringLiteral("sampling"),
             QJsonObject{{QStringLiteral("temperature"), double(request.parameters.temperature)},
                         {QStringLiteral("repetitionPenalty"),
                          request.parameters.repetitionPenalty ? QJsonValue(double(*request.parameters.repetitionPenalty))
                                                               : QJsonValue()}}},
            {QStringLiteral("timings"),
             QJsonObject{{QStringLiteral("loadSeconds"), loadSeconds},
                         {QStringLiteral("visionSeconds"), report.visionSeconds},
                         {QStringLiteral("prefillSeconds"), report.prefillSeconds},
                         {QStringLiteral("decodeStepSeconds"), steps}}},
            {QStringLiteral("threads"), RuntimeModelFactory::sharedPool()->size()},
            {QStringLiteral("kernels"), rawValue(fastestKernelPath())},
        };
        // Compact form keeps the whole result on one line of standard output; errors go only to
        // standard error.
        std::cout << QJsonDocument(output).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    } catch (const LocalizedError& error) {
        // Caught before std::exception so its localized description, not a generic message, is
        // printed.
        return fail(error.errorDescription());
    } catch (const std::exception& error) {
        return fail(QString::fromUtf8(error.what()));
    }
    return 0;
}
