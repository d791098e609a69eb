// Many-input products at the text and vision models' shapes, on the dot-product tile kernels
// against the dequantise-and-sgemm tiles (the float32 path) in the same run: a 4-bit weight of
// 9216 x 3072 and 3072 x 9216 with groups of 64, and a bfloat16 weight of 4096 x 1024, each with
// 438 inputs. Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/TensorDType.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <iostream>
#include <random>

using namespace ModelRuntime;

namespace {

const char usage[] =
    "usage: tile-products [--threads N] [--inputs M] [--kernels avx2|avx512]\n"
    "Times many-input products at the text and vision models' shapes on the dot-product tile kernels\n"
    "against the dequantise-and-sgemm tiles, and prints one JSON object.\n"
    "  --threads N   threads of the pool (default 2)\n"
    "  --inputs M    inputs of each product, at least 4 (default 438)\n"
    "  --kernels K   avx2 or avx512 (default avx512); on the AVX2 path only the 4-bit weights have\n"
    "                dot-product tiles\n"
    "  --help        print this and exit\n";

// Owns the buffers that weight points into. Moving keeps the vectors' storage and so the pointers,
// but a copy would point at the original's buffers.
struct RandomWeight {
    std::vector<std::uint32_t> packed;
    std::vector<std::uint16_t> scales, biases, dense;
    LinearWeight weight;
};

// 4-bit weights with one bf16 scale and one bias per 64 columns of a row; columns must be a
// multiple of 64.
RandomWeight quantizedWeight(int rows, int columns, std::mt19937& random)
{
    RandomWeight owned;
    std::uniform_int_distribution<std::uint32_t> words;
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Eight 4-bit values per 32-bit word: 9216 x 3072 takes 3,538,944 words, each drawn at random.
    owned.packed.resize(std::size_t(rows) * columns / 8);
    for (auto& word : owned.packed)
        word = words(random);
    // One group per 64 columns of each row: 9216 rows of 3072 columns give 9216 x 48 = 442,368
    // scales and as many biases.
    for (int i = 0; i < rows * (columns / 64); ++i) {
        owned.scales.push_back(floatToBfloat16(0.01f * unit(random)));
        owned.biases.push_back(floatToBfloat16(0.05f * unit(random)));
    }
    owned.weight.rows = rows;
    owned.weight.columns = columns;
    owned.weight.scaleType = TensorDType::bf16;
    owned.weight.packed = reinterpret_cast<const std::byte*>(owned.packed.data());
    owned.weight.scales = reinterpret_cast<const std::byte*>(owned.scales.data());
    owned.weight.biases = reinterpret_cast<const std::byte*>(owned.biases.data());
    return owned;
}

// A dense bf16 weight with values in [-0.05, 0.05] and no scales or biases.
RandomWeight bfloat16Weight(int rows, int columns, std::mt19937& random)
{
    RandomWeight owned;
    std::uniform_real_distribution<float> unit(-0.05f, 0.05f);
    owned.dense.resize(std::size_t(rows) * columns);
    for (auto& value : owned.dense)
        value = floatToBfloat16(unit(random));
    owned.weight.rows = rows;
    owned.weight.columns = columns;
    owned.weight.dense = reinterpret_cast<const std::byte*>(owned.dense.data());
    owned.weight.denseType = TensorDType::bf16;
    return owned;
}

// Best of a few runs, in multiply-adds per second.
double rate(const LinearWeight& weight, const std::vector<float>& x, int m, ThreadPool& pool, KernelPath path, bool dotTiles)
{
    // Set before each timing; it selects between the two tile paths for the matMul calls that
    // follow.
    KernelsDetail::setDotProductTilesEnabled(dotTiles);
    std::vector<float> y(std::size_t(m) * weight.rows);
    double best = 0.0;
    // Three runs keep the fastest, so first-use costs paid by the first run drop out through the
    // maximum.
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        Kernels::matMul(weight, x.data(), m, y.data(), pool, path);
        // Multiply-adds are inputs x rows x columns: 438 x 9216 x 3072 is about 12.4 billion, so a
        // run of 0.5 s reads as 24.8 GMAC/s.
        best = std::max(best, double(m) * weight.rows * weight.columns / (double(timer.nsecsElapsed()) / 1e9));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {}, {"--threads", "--inputs", "--kernels"});
    const int threads = line.count(line.value("--threads"), "--threads", 2);
    // Inputs must be at least 4.
    const int m = line.count(line.value("--inputs"), "--inputs", 438, 4);
    const QString kernels = line.choice("--kernels", {"avx2", "avx512"}).value_or(QStringLiteral("avx512"));
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication app(argc, argv);
    // Any value other than avx2 selects the AVX-512 path, including the default.
    const KernelPath path = kernels == QLatin1String("avx2") ? KernelPath::avx2 : KernelPath::avx512;
    if (!kernelPathSupported(path)) {
        std::cerr << "tile-products: this processor has no " << rawValue(path).toStdString() << " path" << std::endl;
        // Exits with status 0 after the message, printing no JSON.
        return 0;
    }
    ThreadPool pool(threads);
    // Seed 1 fixes the weights and inputs, and they are drawn in the order of the cases, so each
    // run gets the same data.
    std::mt19937 random(1);
    struct Case {
        const char* name;
        RandomWeight weight;
    };
    Case cases[] = {{"quantizedUp9216x3072", quantizedWeight(9216, 3072, random)},
                    {"quantizedDown3072x9216", quantizedWeight(3072, 9216, random)},
                    {"bfloat16Mlp4096x1024", bfloat16Weight(4096, 1024, random)}};
    QJsonObject result{{"threads", threads}, {"inputs", m}, {"kernels", rawValue(path)}};
    for (const Case& each : cases) {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<float> x(std::size_t(m) * each.weight.weight.columns);
        for (auto& value : x)
            value = unit(random);
        // The float32 path runs first and the dot tiles second, on the same weight, input and
        // pool. The speedup is their ratio, above 1 when the dot tiles are faster.
        const double floatRate = rate(each.weight.weight, x, m, pool, path, false);
        const double dotRate = rate(each.weight.weight, x, m, pool, path, true);
        result.insert(each.name, QJsonObject{{"sgemmTilesGmacs", floatRate / 1e9}, {"dotTilesGmacs", dotRate / 1e9},
                                             {"speedup", dotRate / floatRate}});
    }
    std::cout << QJsonDocument(result).toJson().toStdString();
    return 0;
}
