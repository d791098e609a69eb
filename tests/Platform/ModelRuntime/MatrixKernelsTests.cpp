#include "KernelTestSupport.h"

#include "Platform/ModelRuntime/MatrixKernels.h"
#include "Platform/ModelRuntime/TransformerOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

using namespace ModelRuntime;

namespace {

// A quantised or dense weight whose bytes live in the test instead of a mapped file.
struct OwnedWeight {
    std::vector<std::uint32_t> packed;
    std::vector<std::uint16_t> scales;
    std::vector<std::uint16_t> biases;
    std::vector<std::uint16_t> dense;
    std::vector<float> denseFloats;
    LinearWeight weight;

    static OwnedWeight quantized(int rows, int columns, int groupSize, TensorDType scaleType, bool withBias, std::mt19937& random)
    {
        OwnedWeight owned;
        std::uniform_int_distribution<std::uint32_t> words;
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        owned.packed.resize(std::size_t(rows) * columns / 8);
        for (auto& word : owned.packed)
            word = words(random);
        const auto encode = [&](float value) {
            return scaleType == TensorDType::f16 ? floatToHalf(value) : floatToBfloat16(value);
        };
        for (int i = 0; i < rows * (columns / groupSize); ++i) {
            owned.scales.push_back(encode(0.05f * unit(random)));
            owned.biases.push_back(encode(0.2f * unit(random)));
        }
        owned.weight.rows = rows;
        owned.weight.columns = columns;
        owned.weight.groupSize = groupSize;
        owned.weight.scaleType = scaleType;
        owned.weight.packed = reinterpret_cast<const std::byte*>(owned.packed.data());
        owned.weight.scales = reinterpret_cast<const std::byte*>(owned.scales.data());
        owned.weight.biases = reinterpret_cast<const std::byte*>(owned.biases.data());
        if (withBias)
            for (int r = 0; r < rows; ++r)
                owned.weight.bias.push_back(unit(random));
        return owned;
    }

    // Half or bfloat16 values in `dense`; float32 ones in `denseFloats`.
    static OwnedWeight dense16or32(int rows, int columns, TensorDType dtype, std::mt19937& random)
    {
        OwnedWeight owned;
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < rows * columns; ++i) {
            const float value = unit(random);
            if (dtype == TensorDType::f32)
                owned.denseFloats.push_back(value);
            else
                owned.dense.push_back(dtype == TensorDType::f16 ? floatToHalf(value) : floatToBfloat16(value));
        }
        owned.weight.rows = rows;
        owned.weight.columns = columns;
        owned.weight.dense = dtype == TensorDType::f32 ? reinterpret_cast<const std::byte*>(owned.denseFloats.data())
                                                       : reinterpret_cast<const std::byte*>(owned.dense.data());
        owned.weight.denseType = dtype;
        return owned;
    }
};

// Switches the AVX-512 path between its integer and float kernels for one scope.
class IntegerDots {
public:
    explicit IntegerDots(bool enabled) : previous(KernelsDetail::integerDotsEnabled()) { KernelsDetail::setIntegerDotsEnabled(enabled); }
    ~IntegerDots() { KernelsDetail::setIntegerDotsEnabled(previous); }

private:
    bool previous;
};

// The kernel choices of one-vector products: every fast path with the float kernels, and the
// AVX2 and AVX-512 paths with the integer kernels where the processor has them.
struct VectorKernel {
    KernelPath path;
    bool integerDots;
    std::string name() const { return rawValue(path).toStdString() + (integerDots ? " (integer)" : ""); }
};

std::vector<VectorKernel> vectorKernels()
{
    std::vector<VectorKernel> kernels;
    for (KernelPath path : fastPaths())
        kernels.push_back({path, false});
    if (kernelPathSupported(KernelPath::avx2))
        kernels.push_back({KernelPath::avx2, true});
    if (KernelsDetail::cpuSupportsAvx512Vnni())
        kernels.push_back({KernelPath::avx512, true});
    return kernels;
}

struct Shape {
    int rows;
    int columns;
    int groupSize;
};

// One row, rows that are not a multiple of the four-row block, one and many groups, and rows
// long enough that the kernels fetch ahead within each row (as a feed-forward's down product).
const Shape awkwardShapes[] = {{1, 64, 64}, {5, 64, 64}, {7, 192, 64}, {67, 576, 64}, {130, 256, 128}, {3, 96, 32},
                               {9, 1152, 64}, {6, 384, 128}, {11, 8192, 64}, {13, 6144, 128}};

// Inputs in [-1, 1] with one large value in every 37th column, so groups differ in scale.
std::vector<float> inputsWithOutliers(int m, int columns, std::mt19937& random)
{
    std::vector<float> x = randomVector(std::size_t(m) * columns, random);
    for (std::size_t i = 0; i < x.size(); i += 37)
        x[i] *= 30.0f;
    return x;
}

}  // namespace

TEST(MatrixKernels, dequantizesThePackedLowNibblesFirst)
{
    std::vector<std::uint32_t> packed(8, 0);
    packed[0] = 0x76543210u;  // q = 0..7 in the first eight columns
    const std::vector<std::uint16_t> scales{floatToHalf(0.5f)};
    const std::vector<std::uint16_t> biases{floatToHalf(-1.0f)};
    LinearWeight weight;
    weight.rows = 1;
    weight.columns = 64;
    weight.packed = reinterpret_cast<const std::byte*>(packed.data());
    weight.scales = reinterpret_cast<const std::byte*>(scales.data());
    weight.biases = reinterpret_cast<const std::byte*>(biases.data());
    std::vector<float> row(64);
    weight.dequantizeRow(0, row.data());
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(row[std::size_t(i)], 0.5f * float(i) - 1.0f);
    EXPECT_FLOAT_EQ(row[8], -1.0f);
}

TEST(MatrixKernels, fastMatrixVectorProductsMatchTheReferenceOnAwkwardSizes)
{
    std::mt19937 random(7);
    ThreadPool pool(3);
    for (const Shape& shape : awkwardShapes) {
        for (TensorDType scaleType : {TensorDType::f16, TensorDType::bf16}) {
            OwnedWeight owned = OwnedWeight::quantized(shape.rows, shape.columns, shape.groupSize, scaleType, shape.rows % 2 == 1, random);
            const std::vector<float> x = randomVector(std::size_t(shape.columns), random);
            std::vector<float> expected(std::size_t(shape.rows));
            Kernels::matVec(owned.weight, x.data(), expected.data(), pool, KernelPath::reference);
            for (const VectorKernel& kernel : vectorKernels()) {
                SCOPED_TRACE(kernel.name() + " " + std::to_string(shape.rows) + "x" + std::to_string(shape.columns));
                const IntegerDots dots(kernel.integerDots);
                std::vector<float> actual(std::size_t(shape.rows), NAN);
                Kernels::matVec(owned.weight, x.data(), actual.data(), pool, kernel.path);
                if (!kernel.integerDots) {
                    // Float sums in another order: the difference grows with the row's length.
                    expectClose(actual, expected, 1e-5f * std::max(1.0f, float(shape.columns) / 2048.0f));
                    continue;
                }
                // Rounding each input to 16 bits moves it by at most half a step of its group's
                // scale (largest magnitude / 32767), so a row moves by at most that times |w|.
                std::vector<float> row(std::size_t(shape.columns));
                for (int r = 0; r < shape.rows; ++r) {
                    owned.weight.dequantizeRow(r, row.data());
                    double bound = 0.0;
                    for (int g = 0; g < shape.columns / shape.groupSize; ++g) {
                        float largest = 0.0f;
                        double weights = 0.0;
                        for (int i = g * shape.groupSize; i < (g + 1) * shape.groupSize; ++i) {
                            largest = std::max(largest, std::fabs(x[std::size_t(i)]));
                            weights += std::fabs(row[std::size_t(i)]);
                        }
                        bound += weights * largest / 32767.0 / 2.0;
                    }
                    EXPECT_NEAR(actual[std::size_t(r)], expected[std::size_t(r)], bound + 1e-5 * (1.0 + std::fabs(expected[std::size_t(r)])))
                        << "row " << r;
                }
            }
        }
    }
}

TEST(MatrixKernels, matrixProductsMatchTheReferenceForOneFewAndManyInputs)
{
    // The float32 tiles; the dot-product tiles round their inputs and have their own test below.
    const DotProductTiles floatTiles(false);
    std::mt19937 random(11);
    ThreadPool pool(3);
    // Group sizes of 32, 64 and 128: the many-input products dequantise each group on its own.
    for (const Shape& shape : {Shape{67, 576, 64}, Shape{1, 128, 64}, Shape{33, 64, 64}, Shape{3, 96, 32}, Shape{6, 384, 128}}) {
        OwnedWeight owned = OwnedWeight::quantized(shape.rows, shape.columns, shape.groupSize, TensorDType::f16, true, random);
        for (int m : {1, 3, 4, 17}) {
            const std::vector<float> x = randomVector(std::size_t(m) * shape.columns, random);
            std::vector<float> expected(std::size_t(m) * shape.rows);
            Kernels::matMul(owned.weight, x.data(), m, expected.data(), pool, KernelPath::reference);
            for (const VectorKernel& kernel : vectorKernels()) {
                SCOPED_TRACE(kernel.name() + " m=" + std::to_string(m));
                const IntegerDots dots(kernel.integerDots);
                std::vector<float> actual(expected.size(), NAN);
                Kernels::matMul(owned.weight, x.data(), m, actual.data(), pool, kernel.path);
                expectClose(actual, expected, kernel.integerDots ? 2e-4f : 2e-5f);
            }
        }
    }
}

TEST(MatrixKernels, tiledProductsCoverEveryTileInputBlockAndColumnBlock)
{
    // The float32 tiles; the dot-product tiles round their inputs and have their own test below.
    const DotProductTiles floatTiles(false);
    // More rows than one tile, enough inputs to be split between threads, and more inputs per
    // row than one column block, so partial tiles and the accumulation across blocks show.
    std::mt19937 random(5);
    ThreadPool pool(4);
    OwnedWeight owned = OwnedWeight::quantized(150, 2688, 64, TensorDType::bf16, true, random);
    const int m = 200;
    const std::vector<float> x = randomVector(std::size_t(m) * 2688, random);
    std::vector<float> expected(std::size_t(m) * 150);
    Kernels::matMul(owned.weight, x.data(), m, expected.data(), pool, KernelPath::reference);
    std::vector<float> actual(expected.size(), NAN);
    Kernels::matMul(owned.weight, x.data(), m, actual.data(), pool, fastestKernelPath());
    expectClose(actual, expected, 1e-4f);
}

TEST(MatrixKernels, fusedProductsMatchSeparateReferenceProducts)
{
    // The float32 tiles first; the dot-product tiles round their inputs (checked on their own below).
    const DotProductTiles floatTiles(false);
    std::mt19937 random(13);
    ThreadPool pool(3);
    OwnedWeight first = OwnedWeight::quantized(70, 256, 64, TensorDType::f16, false, random);
    OwnedWeight second = OwnedWeight::quantized(131, 256, 64, TensorDType::f16, true, random);
    OwnedWeight gate = OwnedWeight::quantized(133, 256, 64, TensorDType::f16, false, random);
    OwnedWeight up = OwnedWeight::quantized(133, 256, 64, TensorDType::f16, false, random);
    for (int m : {1, 2, 37}) {
        const std::vector<float> x = randomVector(std::size_t(m) * 256, random);
        std::vector<float> expectedFirst(std::size_t(m) * 70), expectedSecond(std::size_t(m) * 131);
        std::vector<float> expectedGate(std::size_t(m) * 133), expectedUp(expectedGate.size());
        Kernels::matMul(first.weight, x.data(), m, expectedFirst.data(), pool, KernelPath::reference);
        Kernels::matMul(second.weight, x.data(), m, expectedSecond.data(), pool, KernelPath::reference);
        Kernels::matMul(gate.weight, x.data(), m, expectedGate.data(), pool, KernelPath::reference);
        Kernels::matMul(up.weight, x.data(), m, expectedUp.data(), pool, KernelPath::reference);
        for (std::size_t i = 0; i < expectedGate.size(); ++i)
            expectedGate[i] = expectedGate[i] / (1.0f + std::exp(-expectedGate[i])) * expectedUp[i];
        for (const VectorKernel& kernel : vectorKernels()) {
            SCOPED_TRACE(kernel.name() + " m=" + std::to_string(m));
            const IntegerDots dots(kernel.integerDots);
            // The integer kernel's rounding of the inputs (checked exactly above) needs more room.
            const float tolerance = kernel.integerDots ? 2e-4f : 2e-5f;
            std::vector<float> actualFirst(expectedFirst.size(), NAN), actualSecond(expectedSecond.size(), NAN);
            std::vector<float> actualGated(expectedGate.size(), NAN);
            Kernels::matMuls({{first.weight, actualFirst.data()}, {second.weight, actualSecond.data()}}, x.data(), m, pool, kernel.path);
            Kernels::gatedMatMul(gate.weight, up.weight, x.data(), m, actualGated.data(), pool, kernel.path);
            expectClose(actualFirst, expectedFirst, tolerance);
            expectClose(actualSecond, expectedSecond, tolerance);
            expectClose(actualGated, expectedGate, tolerance);
        }
    }
    // On the byte tiles, which round their inputs, the fused products match the same tiles run one
    // product at a time.
    const DotProductTiles dotTiles(true);
    const int m = 37;
    const std::vector<float> x = inputsWithOutliers(m, 256, random);
    for (KernelPath path : {KernelPath::avx2, KernelPath::avx512}) {
        if (!kernelPathSupported(path))
            continue;
        SCOPED_TRACE(rawValue(path).toStdString() + " byte tiles");
        const auto separate = [&](const OwnedWeight& owned) {
            std::vector<float> y(std::size_t(m) * owned.weight.rows);
            Kernels::matMul(owned.weight, x.data(), m, y.data(), pool, path);
            return y;
        };
        std::vector<float> expectedGated = separate(gate);
        const std::vector<float> expectedUp = separate(up);
        for (std::size_t i = 0; i < expectedGated.size(); ++i)
            expectedGated[i] = expectedGated[i] / (1.0f + std::exp(-expectedGated[i])) * expectedUp[i];
        std::vector<float> actualFirst(std::size_t(m) * 70, NAN), actualSecond(std::size_t(m) * 131, NAN);
        std::vector<float> actualGated(expectedGated.size(), NAN);
        Kernels::matMuls({{first.weight, actualFirst.data()}, {second.weight, actualSecond.data()}}, x.data(), m, pool, path);
        Kernels::gatedMatMul(gate.weight, up.weight, x.data(), m, actualGated.data(), pool, path);
        expectClose(actualFirst, separate(first), 1e-6f);
        expectClose(actualSecond, separate(second), 1e-6f);
        expectClose(actualGated, expectedGated, 1e-5f);
    }
}

// Rows past the four-row block and inputs past a whole vector, in each dense type.
TEST(MatrixKernels, denseWeightsMultiplyLikeTheReference)
{
    // The float32 tiles; the dot-product tiles round their inputs and have their own test below.
    const DotProductTiles floatTiles(false);
    std::mt19937 random(3);
    ThreadPool pool(2);
    for (const TensorDType dtype : {TensorDType::f16, TensorDType::bf16, TensorDType::f32}) {
        for (const auto& [rows, columns] : {std::pair{9, 80}, std::pair{6, 83}, std::pair{1, 7}}) {
            SCOPED_TRACE(::testing::Message() << rawValue(dtype).toStdString() << " " << rows << " x " << columns);
            OwnedWeight owned = OwnedWeight::dense16or32(rows, columns, dtype, random);
            for (int m : {1, 6}) {
                const std::vector<float> x = randomVector(std::size_t(m) * columns, random);
                std::vector<float> expected(std::size_t(m) * rows);
                std::vector<float> actual(expected.size());
                Kernels::matMul(owned.weight, x.data(), m, expected.data(), pool, KernelPath::reference);
                for (KernelPath path : fastPaths()) {
                    Kernels::matMul(owned.weight, x.data(), m, actual.data(), pool, path);
                    expectClose(actual, expected, 2e-5f);
                }
            }
        }
    }
}

namespace {

// A many-input product as the byte tile kernel computes it: each input rounded to a multiple of
// its group's largest magnitude / 127, then multiplied in double precision.
std::vector<double> productOnRoundedBytes(const OwnedWeight& owned, const std::vector<float>& x, int m)
{
    const LinearWeight& weight = owned.weight;
    const int groups = weight.groupsPerRow();
    std::vector<float> rounded(x.size());
    for (int i = 0; i < m; ++i) {
        for (int g = 0; g < groups; ++g) {
            const float* in = x.data() + std::size_t(i) * weight.columns + std::size_t(g) * weight.groupSize;
            float top = 0.0f;
            for (int c = 0; c < weight.groupSize; ++c)
                top = std::max(top, std::fabs(in[c]));
            const float inverse = top > 0.0f ? 127.0f / top : 0.0f;
            for (int c = 0; c < weight.groupSize; ++c)
                rounded[std::size_t(in - x.data()) + c] = std::nearbyint(in[c] * inverse) * (top / 127.0f);
        }
    }
    std::vector<double> y(std::size_t(m) * weight.rows);
    std::vector<float> row(std::size_t(weight.columns));
    for (int r = 0; r < weight.rows; ++r) {
        for (int g = 0; g < groups; ++g) {
            const std::size_t index = std::size_t(r) * groups + g;
            const double scale = loadFloat(weight.scales, weight.scaleType, index);
            const double offset = loadFloat(weight.biases, weight.scaleType, index);
            for (int c = g * weight.groupSize; c < (g + 1) * weight.groupSize; ++c) {
                const std::uint32_t word = owned.packed[(std::size_t(r) * weight.columns + c) / 8];
                row[std::size_t(c)] = float(scale * double((word >> (4 * (c % 8))) & 0xfu) + offset);
            }
            for (int i = 0; i < m; ++i) {
                double dot = 0.0;
                for (int c = g * weight.groupSize; c < (g + 1) * weight.groupSize; ++c)
                    dot += double(row[std::size_t(c)]) * rounded[std::size_t(i) * weight.columns + c];
                y[std::size_t(i) * weight.rows + r] += dot;
            }
        }
        for (int i = 0; i < m; ++i)
            y[std::size_t(i) * weight.rows + r] += weight.bias.empty() ? 0.0 : weight.bias[std::size_t(r)];
    }
    return y;
}


}  // namespace

// The byte tile kernels this processor runs: through the AVX-512 and AVX2 paths' products, and
// the AVX2 kernel called directly with and without AVX-VNNI.
struct ByteTileKernel {
    std::string name;
    std::function<void(const LinearWeight&, const std::vector<float>&, int, float*, ThreadPool&)> multiply;
};

std::vector<ByteTileKernel> byteTileKernels()
{
    std::vector<ByteTileKernel> kernels;
    for (KernelPath path : {KernelPath::avx512, KernelPath::avx2}) {
        if (kernelPathSupported(path))
            kernels.push_back({rawValue(path).toStdString(), [path](const LinearWeight& weight, const std::vector<float>& x, int m, float* y,
                                                                      ThreadPool& pool) { Kernels::matMul(weight, x.data(), m, y, pool, path); }});
    }
    if (!kernelPathSupported(KernelPath::avx2))
        return kernels;
    for (bool avxVnni : {false, true}) {
        if (avxVnni && !KernelsDetail::cpuSupportsAvxVnni())
            continue;
        kernels.push_back({avxVnni ? "AVX-VNNI" : "AVX2 byte pairs", [avxVnni](const LinearWeight& weight, const std::vector<float>& x, int m,
                                                                              float* y, ThreadPool& pool) {
                               KernelsDetail::ByteInputs inputs;
                               KernelsDetail::prepareByteInputs(x.data(), m, weight.columns, weight.groupSize, pool, inputs);
                               KernelsDetail::quantizedTileAvx2(weight, inputs, 0, weight.rows, 0, m, y, weight.rows, avxVnni);
                           }});
    }
    return kernels;
}

// The rounding every byte tile kernel meets: a group's largest magnitude maps to 127, halves go
// to the even level, and each run of 8 is stored as inputs 0 2 4 6 1 3 5 7. A group of 16 whose
// largest magnitude is 127 makes every level the input itself, so the ties are exact.
TEST(MatrixKernels, byteInputsRoundHalvesToEvenAndStoreEachRunOfEightEvenFirst)
{
    ThreadPool pool(2);
    const std::vector<float> group = {2.5f, 3.5f, -2.5f, -127.0f, 0.5f, 1.5f, 100.25f, -0.49f,
                                      126.5f, 7.0f, -7.5f, 0.0f, 64.5f, -64.5f, 1.0f, 127.0f};
    const std::vector<std::int8_t> levels = {2, -2, 0, 100, 4, -127, 2, 0, 126, -8, 64, 1, 7, 0, -64, 127};
    struct Case {
        int m;
        float scale;
    };
    // Enough inputs for every thread, and a scale that keeps the levels but not the magnitude.
    for (const Case& each : {Case{1, 1.0f}, Case{9, 1.0f}, Case{3, 0.03125f}}) {
        SCOPED_TRACE(::testing::Message() << each.m << " inputs, scale " << each.scale);
        std::vector<float> x;
        for (int i = 0; i < each.m; ++i)
            for (int g = 0; g < 2; ++g)
                for (float value : group)
                    x.push_back(g == 0 ? value * each.scale : 0.0f);
        KernelsDetail::ByteInputs inputs;
        KernelsDetail::prepareByteInputs(x.data(), each.m, 32, 16, pool, inputs);
        int sum = 0;
        for (std::int8_t level : levels)
            sum += level;
        for (int i = 0; i < each.m; ++i) {
            EXPECT_EQ(std::vector<std::int8_t>(inputs.values.begin() + i * 32, inputs.values.begin() + i * 32 + 16), levels);
            EXPECT_EQ(std::vector<std::int8_t>(inputs.values.begin() + i * 32 + 16, inputs.values.begin() + i * 32 + 32),
                      std::vector<std::int8_t>(16, 0));
            EXPECT_FLOAT_EQ(inputs.scales[std::size_t(i) * 2], each.scale);
            EXPECT_FLOAT_EQ(inputs.sums[std::size_t(i) * 2], float(sum) * each.scale);
            EXPECT_EQ(inputs.scales[std::size_t(i) * 2 + 1], 0.0f);
            EXPECT_EQ(inputs.sums[std::size_t(i) * 2 + 1], 0.0f);
        }
    }
}

// Rows past whole strips of 16 and past one tile of 256, inputs past whole blocks, group sizes
// of 32, 64 and 128, and rows longer than one column block.
TEST(MatrixKernels, byteTileProductsMatchTheirRoundedInputsAndStayWithinTheRoundingOfTheReference)
{
    if (byteTileKernels().empty())
        GTEST_SKIP() << "no vector path on this processor";
    std::mt19937 random(17);
    ThreadPool pool(3);
    struct Case {
        Shape shape;
        int m;
    };
    for (const Case& each : {Case{{1, 64, 64}, 4}, Case{{15, 96, 32}, 13}, Case{{17, 384, 128}, 12}, Case{{33, 576, 64}, 200},
                             Case{{300, 2688, 64}, 25}, Case{{40, 256, 32}, 5}}) {
        const Shape& shape = each.shape;
        SCOPED_TRACE(::testing::Message() << shape.rows << " x " << shape.columns << " groups of " << shape.groupSize << ", m = " << each.m);
        OwnedWeight owned = OwnedWeight::quantized(shape.rows, shape.columns, shape.groupSize, TensorDType::bf16, shape.rows % 2 == 1, random);
        const std::vector<float> x = inputsWithOutliers(each.m, shape.columns, random);
        std::vector<float> reference(std::size_t(each.m) * shape.rows);
        Kernels::matMul(owned.weight, x.data(), each.m, reference.data(), pool, KernelPath::reference);
        const std::vector<double> rounded = productOnRoundedBytes(owned, x, each.m);
        for (const ByteTileKernel& kernel : byteTileKernels()) {
            SCOPED_TRACE(kernel.name);
            std::vector<float> actual(reference.size(), NAN);
            kernel.multiply(owned.weight, x, each.m, actual.data(), pool);
            // Rounding moves an input by at most half a step of its group (largest / 254), so an output
            // moves by at most that times the group's sum of |w|.
            std::vector<float> row(std::size_t(shape.columns));
            for (int r = 0; r < shape.rows; ++r) {
                owned.weight.dequantizeRow(r, row.data());
                for (int i = 0; i < each.m; ++i) {
                    const std::size_t at = std::size_t(i) * shape.rows + r;
                    ASSERT_NEAR(actual[at], rounded[at], 2e-5 * (1.0 + std::fabs(rounded[at]))) << "row " << r << " input " << i;
                    double bound = 0.0;
                    for (int g = 0; g < shape.columns / shape.groupSize; ++g) {
                        float top = 0.0f;
                        double weights = 0.0;
                        for (int c = g * shape.groupSize; c < (g + 1) * shape.groupSize; ++c) {
                            top = std::max(top, std::fabs(x[std::size_t(i) * shape.columns + c]));
                            weights += std::fabs(row[std::size_t(c)]);
                        }
                        bound += weights * top / 254.0;
                    }
                    ASSERT_NEAR(actual[at], reference[at], bound + 1e-4 * (1.0 + std::fabs(reference[at]))) << "row " << r << " input " << i;
                }
            }
        }
    }
}

// Half-precision weights take the same products, rounded to bfloat16 as the strips are read.
TEST(MatrixKernels, sixteenBitTileProductsMatchTheirRoundedOperandsAndStayWithinTheRoundingOfTheReference)
{
    if (!KernelsDetail::cpuSupportsAvx512Bf16())
        GTEST_SKIP() << "no AVX-512 bfloat16 products on this processor";
    std::mt19937 random(23);
    ThreadPool pool(3);
    for (const TensorDType dtype : {TensorDType::bf16, TensorDType::f16}) {
        for (const auto& [rows, columns, m] : {std::tuple{1, 2, 4}, std::tuple{17, 80, 16}, std::tuple{9, 588, 17}, std::tuple{270, 1030, 33}}) {
            SCOPED_TRACE(::testing::Message() << rawValue(dtype).toStdString() << " " << rows << " x " << columns << ", m = " << m);
            OwnedWeight owned = OwnedWeight::dense16or32(rows, columns, dtype, random);
            if (rows % 2 == 1)
                for (int r = 0; r < rows; ++r)
                    owned.weight.bias.push_back(float(r) / 8.0f);
            const std::vector<float> x = inputsWithOutliers(m, columns, random);
            std::vector<float> reference(std::size_t(m) * rows), actual(reference.size(), NAN);
            Kernels::matMul(owned.weight, x.data(), m, reference.data(), pool, KernelPath::reference);
            Kernels::matMul(owned.weight, x.data(), m, actual.data(), pool, KernelPath::avx512);
            const auto toBfloat16 = [](float value) { return double(bfloat16ToFloat(floatToBfloat16(value))); };
            for (int i = 0; i < m; ++i) {
                for (int r = 0; r < rows; ++r) {
                    double rounded = owned.weight.bias.empty() ? 0.0 : owned.weight.bias[std::size_t(r)];
                    double magnitude = 0.0;
                    for (int c = 0; c < columns; ++c) {
                        const float w = loadFloat(owned.weight.dense, dtype, std::size_t(r) * columns + c);
                        const float input = x[std::size_t(i) * columns + c];
                        rounded += toBfloat16(w) * toBfloat16(input);
                        magnitude += std::fabs(double(w) * input);
                    }
                    const std::size_t at = std::size_t(i) * rows + r;
                    ASSERT_NEAR(actual[at], rounded, 1e-5 * (1.0 + magnitude)) << "row " << r << " input " << i;
                    // bfloat16 keeps 8 significant bits: rounding moves each operand by at most 2^-8
                    // of itself (bfloat16 weights not at all).
                    const double operands = dtype == TensorDType::bf16 ? 1.0 : 2.0;
                    ASSERT_NEAR(actual[at], reference[at], operands * magnitude / 256.0 + 1e-5 * (1.0 + magnitude))
                        << "row " << r << " input " << i;
                }
            }
        }
    }
}

TEST(MatrixKernels, threadPoolCoversEveryItemOnce)
{
    ThreadPool pool(3);
    for (int count : {1, 2, 7, 1000}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        pool.parallelFor(count, 3, [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
                hits[std::size_t(i)].fetch_add(1);
        });
        for (const auto& hit : hits)
            ASSERT_EQ(hit.load(), 1);
    }
}

TEST(MatrixKernels, threadPoolRunsManyShortLoopsFromSeveralCallersWithoutLosingItems)
{
    // Workers that wake late must not claim items of a loop that has already moved on.
    ThreadPool pool(4);
    std::atomic<long> total{0};
    const auto caller = [&] {
        for (int loop = 0; loop < 2000; ++loop) {
            pool.parallelFor(1 + loop % 37, 1, [&](int begin, int end) { total.fetch_add(end - begin); });
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    long expected = 0;
    for (int loop = 0; loop < 2000; ++loop)
        expected += 1 + loop % 37;
    EXPECT_EQ(total.load(), 2 * expected);
}

TEST(MatrixKernels, vectorisedActivationsAndSoftmaxMatchTheScalarOnes)
{
    if (!kernelPathSupported(KernelPath::avx2))
        GTEST_SKIP() << "no vector path on this processor";
    std::mt19937 random(29);
    std::uniform_real_distribution<float> wide(-9.0f, 9.0f);
    for (KernelPath path : {KernelPath::avx2, KernelPath::avx512}) {
        if (!kernelPathSupported(path))
            continue;
        SCOPED_TRACE(rawValue(path).toStdString());
        // Counts below, at and across the vector widths, so the scalar tails run too.
        for (int count : {1, 7, 8, 15, 16, 33, 1000}) {
            std::vector<float> values(static_cast<std::size_t>(count));
            for (auto& value : values)
                value = wide(random);
            std::vector<float> expected = values, actual = values;
            TransformerOps::geluTanh(expected.data(), expected.size());
            TransformerOps::geluTanh(actual.data(), actual.size(), path);
            expectClose(actual, expected, 1e-6f);
            expected = values;
            actual = values;
            TransformerOps::softmax(expected.data(), count);
            TransformerOps::softmax(actual.data(), count, path);
            expectClose(actual, expected, 1e-6f);
        }
    }
}

TEST(MatrixKernels, halfConversionRoundTripsRepresentableValues)
{
    for (float value : {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.103515625e-05f, 5.960464477539063e-08f, 0.333251953125f})
        EXPECT_EQ(halfToFloat(floatToHalf(value)), value) << value;
    EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(1e6f))));
    EXPECT_EQ(bfloat16ToFloat(floatToBfloat16(1.5f)), 1.5f);
}
