#pragma once

#include "Platform/ModelRuntime/LinearWeight.h"
#include "Platform/ModelRuntime/ThreadPool.h"

#include <QString>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ModelRuntime {

// Which implementation the products run on. `reference` dequantises each weight row and sums
// in plain loops (the float32 path the fast ones are checked against).
enum class KernelPath { reference, portable, avx2, avx512 };

QString rawValue(KernelPath path);
// The fastest path this processor supports (checked at run time).
KernelPath fastestKernelPath();
// Whether this processor can run `path`.
bool kernelPathSupported(KernelPath path);

namespace Kernels {

// One output of a product: y = W x + bias for every input vector.
struct Product {
    const LinearWeight& weight;
    float* y;
};

// y[rows] = W x + bias, with x of W.columns values.
void matVec(const LinearWeight& weight, const float* x, float* y, ThreadPool& pool, KernelPath path);

// Y[m x rows] = X[m x columns] W^T + bias (row-major). Large products dequantise tiles of W
// and multiply them with OpenBLAS.
void matMul(const LinearWeight& weight, const float* x, int m, float* y, ThreadPool& pool, KernelPath path);

// Several products of the same input (weights with equal columns) in one parallel loop, so
// short products do not each pay for a hand-off to the pool.
void matMuls(std::initializer_list<Product> products, const float* x, int m, ThreadPool& pool, KernelPath path);

// out[m x rows] = silu(X gate^T) * (X up^T): the gated feed-forward input, both products and
// the activation in one parallel loop.
void gatedMatMul(const LinearWeight& gate, const LinearWeight& up, const float* x, int m, float* out, ThreadPool& pool,
                 KernelPath path);

// C[m x n] = alpha * A[m x k] B^T[k x n] (+ beta * C), strides in floats, via OpenBLAS except on
// the reference path. Runs on the calling thread.
void multiplyTransposed(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                        float alpha, float beta, KernelPath path);
// C[m x n] = A[m x k] B[k x n] (+ beta * C). Runs on the calling thread.
void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float beta,
              KernelPath path);

// Sets OpenBLAS's own thread count. The runtime keeps it at one and spreads its products over
// its own pool, so OpenBLAS's threads never wait for work beside the pool's.
void setBlasThreads(int threads);

}  // namespace Kernels

namespace KernelsDetail {
// Rows [begin, end) of a 4-bit quantised product. `permuted` holds x reordered within each
// block of 8 * lanes inputs so that nibble j of packed word l pairs with permuted[j * lanes + l]
// (lanes = 8 for AVX2, 16 for AVX-512); `groupSums` holds the sum of x over each group.
void quantizedRowsAvx2(const LinearWeight& weight, const float* permuted, const float* groupSums, int begin, int end,
                       float* y);
void quantizedRowsAvx512(const LinearWeight& weight, const float* permuted, const float* groupSums, int begin, int end,
                         float* y);
// The same on 16-bit integer dot products: AVX-512 VNNI on blocks of 128 inputs (weights
// avx512Handles accepts), AVX2 on blocks of 64 (groups a multiple of 64). prepareIntegerInput
// rounds x to int16 with one scale per group and lays it out for them: `permuted` gets `columns`
// values, `blockScales` per block of 128 each 32-bit lane's group scale (16), per block of 64 its
// group's scale (1), and `groupSums` the sum of x over each group.
void prepareIntegerInput(const float* x, int columns, int groupSize, int blockInputs, std::int16_t* permuted, float* blockScales,
                         float* groupSums);
void quantizedRowsVnni(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                       const float* groupSums, int begin, int end, float* y);
void quantizedRowsIntegerAvx2(const LinearWeight& weight, const std::int16_t* permuted, const float* blockScales,
                              const float* groupSums, int begin, int end, float* y);
// Whether the AVX-512 and AVX2 paths take the integer kernels (on by default where the processor
// has them). Switching it off lets the float kernels be checked on such processors.
bool integerDotsEnabled();
void setIntegerDotsEnabled(bool enabled);
// Many inputs rounded to 8 bits for the integer tile kernel: per input and weight group one
// scale (largest magnitude / 127) and the sum of the group's rounded values. The group biases
// meet that sum rather than the exact one: weights scale * q + bias centre near zero, so the
// rounding errors then cancel instead of adding up over q's offset. Each run of 8 values is
// stored as inputs 0 2 4 6 1 3 5 7, the order of a packed word's low and then high nibbles.
struct ByteInputs {
    int columns = 0;
    int groupSize = 0;
    std::vector<std::int8_t> values;  // inputs x columns
    std::vector<float> scales;        // inputs x groups
    std::vector<float> sums;
};
// Group sizes a multiple of 16.
void prepareByteInputs(const float* x, int m, int columns, int groupSize, ThreadPool& pool, ByteInputs& out);
// Rounds to bfloat16, to nearest even.
void convertToBfloat16(const float* x, std::size_t count, std::uint16_t* out);
// out[i * ldo + r] = (W x)[rowBegin + r] + bias for the inputs [inputBegin, +inputCount) and rows
// [rowBegin, +rowCount): 4-bit weights (groups a multiple of 16) on AVX-512 VNNI byte products,
// and 16-bit weights (even columns; half precision rounded to bfloat16 as it is read) on AVX-512
// bfloat16 products of inputs rounded to bfloat16.
void quantizedTileVnni(const LinearWeight& weight, const ByteInputs& inputs, int rowBegin, int rowCount, int inputBegin,
                       int inputCount, float* out, int ldo);
// `count` rows of `width` values, `stride` apart, times `scale`, rounded to bfloat16 side by side.
void roundRowsToBfloat16(const float* rows, int count, std::size_t stride, int width, float scale, std::uint16_t* out);
// The transpose of those rows rounded to bfloat16: `width` rows of `paddedCount` (zeros past `count`).
void transposeToBfloat16(const float* rows, int count, std::size_t stride, int width, int paddedCount, std::uint16_t* out);
// `rows` x `columns` bfloat16 values, row after row, as a weight bfloat16TileAvx512 multiplies.
LinearWeight bfloat16Matrix(const std::uint16_t* values, int rows, int columns);
// A bfloat16 tile may read only the first `weight.columns` of rows `rowStride` elements apart.
void bfloat16TileAvx512(const LinearWeight& weight, const std::uint16_t* inputs, int rowBegin, int rowCount, int inputBegin,
                        int inputCount, float* out, int ldo, int rowStride = 0);
// The byte tile on AVX2: AVX-VNNI byte products when `avxVnni`, else vpmaddubsw and vpmaddwd.
void quantizedTileAvx2(const LinearWeight& weight, const ByteInputs& inputs, int rowBegin, int rowCount, int inputBegin,
                       int inputCount, float* out, int ldo, bool avxVnni);
// Whether many-input products on the AVX2 and AVX-512 paths take those kernels where the
// processor has them (else they dequantise tiles for OpenBLAS's float32 sgemm, as before).
bool dotProductTilesEnabled();
void setDotProductTilesEnabled(bool enabled);
// Whether bfloat16TileAvx512 serves `path` here (and is switched on).
bool bfloat16TilesRunOn(KernelPath path);
// Rows [begin, end) of a dense (f32, f16 or bf16) product with one vector.
void denseRowsAvx512(const LinearWeight& weight, const float* x, int begin, int end, float* y);
// LinearWeight::dequantizeColumns of a quantised weight the AVX-512 kernel handles, and of any
// quantised weight on AVX2.
void dequantizeColumnsAvx512(const LinearWeight& weight, int row, int first, int count, float* out);
void dequantizeColumnsAvx2(const LinearWeight& weight, int row, int first, int count, float* out);
// Vector helpers of single-query attention: a . b, and y += weight * x.
float dotAvx512(const float* a, const float* b, int count);
void addScaledAvx512(float weight, const float* x, float* y, int count);
// TransformerOps::geluTanh, siluMultiply and softmax on glibc's vector maths.
void geluTanhAvx512(float* values, std::size_t count);
void siluMultiplyAvx512(float* gate, const float* up, std::size_t count);
void siluMultiplyAvx2(float* gate, const float* up, std::size_t count);
void softmaxAvx512(float* values, int count);
void geluTanhAvx2(float* values, std::size_t count);
void softmaxAvx2(float* values, int count);
// Whether the AVX-512 kernel handles this weight's layout (else the AVX2 one is used).
bool avx512Handles(const LinearWeight& weight);
bool cpuSupportsAvx2();
bool cpuSupportsAvx512();
bool cpuSupportsAvx512Vnni();
bool cpuSupportsAvx512Bf16();
bool cpuSupportsAvxVnni();
}  // namespace KernelsDetail

}  // namespace ModelRuntime
