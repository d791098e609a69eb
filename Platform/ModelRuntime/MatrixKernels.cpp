#include "Platform/ModelRuntime/MatrixKernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace ModelRuntime {

QString rawValue(KernelPath path)
{
    switch (path) {
    case KernelPath::reference:
        return QStringLiteral("reference");
    case KernelPath::portable:
        return QStringLiteral("portable");
    case KernelPath::avx2:
        return QStringLiteral("avx2");
    }
    return {};
}

KernelPath fastestKernelPath()
{
    static const KernelPath path = KernelsDetail::cpuSupportsAvx2() ? KernelPath::avx2 : KernelPath::portable;
    return path;
}

namespace Kernels {

namespace {

// Rows per parallel chunk of a product with one vector: enough work to outweigh the hand-off.
int rowGrain(const LinearWeight& weight)
{
    return std::max(4, int(65536 / std::max(1, weight.columns)) & ~3);
}

void referenceRows(const LinearWeight& weight, const float* x, int m, float* y, int begin, int end)
{
    std::vector<float> row(static_cast<std::size_t>(weight.columns));
    for (int r = begin; r < end; ++r) {
        weight.dequantizeRow(r, row.data());
        const float offset = weight.bias.empty() ? 0.0f : weight.bias[std::size_t(r)];
        for (int i = 0; i < m; ++i) {
            const float* input = x + std::size_t(i) * weight.columns;
            float sum = 0.0f;
            for (int c = 0; c < weight.columns; ++c)
                sum += row[std::size_t(c)] * input[c];
            y[std::size_t(i) * weight.rows + r] = sum + offset;
        }
    }
}

void portableQuantizedRows(const LinearWeight& weight, const float* x, const float* groupSums, int begin, int end, float* y)
{
    const int groups = weight.groupsPerRow();
    const std::size_t rowBytes = weight.packedRowBytes();
    for (int r = begin; r < end; ++r) {
        const std::byte* data = weight.packed + std::size_t(r) * rowBytes;
        float total = 0.0f;
        for (int g = 0; g < groups; ++g) {
            const std::size_t index = std::size_t(r) * groups + g;
            float dot = 0.0f;
            for (int w = 0; w < weight.groupSize / 8; ++w) {
                std::uint32_t word;
                std::memcpy(&word, data + (std::size_t(g) * weight.groupSize / 8 + w) * 4, 4);
                const float* xw = x + std::size_t(g) * weight.groupSize + w * 8;
                for (int j = 0; j < 8; ++j)
                    dot += float((word >> (4 * j)) & 0xfu) * xw[j];
            }
            total += loadFloat(weight.scales, weight.scaleType, index) * dot
                     + loadFloat(weight.biases, weight.scaleType, index) * groupSums[g];
        }
        y[r] = total + (weight.bias.empty() ? 0.0f : weight.bias[std::size_t(r)]);
    }
}

void portableDenseRows(const LinearWeight& weight, const float* x, int begin, int end, float* y)
{
    std::vector<float> row(static_cast<std::size_t>(weight.columns));
    for (int r = begin; r < end; ++r) {
        weight.dequantizeRow(r, row.data());
        float sum = 0.0f;
        for (int c = 0; c < weight.columns; ++c)
            sum += row[std::size_t(c)] * x[c];
        y[r] = sum + (weight.bias.empty() ? 0.0f : weight.bias[std::size_t(r)]);
    }
}

}  // namespace

void setBlasThreads(int threads)
{
    static std::atomic<int> current{0};
    if (current.exchange(threads) != threads)
        openblas_set_num_threads(threads);
}

void matVec(const LinearWeight& weight, const float* x, float* y, ThreadPool& pool, KernelPath path)
{
    if (path == KernelPath::reference) {
        referenceRows(weight, x, 1, y, 0, weight.rows);
        return;
    }
    const int grain = rowGrain(weight);
    if (!weight.quantized()) {
        pool.parallelFor(weight.rows, grain, [&](int begin, int end) { portableDenseRows(weight, x, begin, end, y); });
        return;
    }
    const int groups = weight.groupsPerRow();
    std::vector<float> groupSums(std::size_t(groups), 0.0f);
    for (int g = 0; g < groups; ++g) {
        float sum = 0.0f;
        for (int i = 0; i < weight.groupSize; ++i)
            sum += x[std::size_t(g) * weight.groupSize + i];
        groupSums[std::size_t(g)] = sum;
    }
    if (path == KernelPath::avx2 && weight.groupSize % 64 == 0) {
        // Pair nibble j of word k with x[k * 8 + j] inside every 64 inputs.
        std::vector<float> permuted(static_cast<std::size_t>(weight.columns));
        for (int chunk = 0; chunk < weight.columns; chunk += 64) {
            for (int k = 0; k < 8; ++k) {
                for (int j = 0; j < 8; ++j)
                    permuted[std::size_t(chunk + j * 8 + k)] = x[chunk + k * 8 + j];
            }
        }
        pool.parallelFor(weight.rows, grain, [&](int begin, int end) {
            KernelsDetail::quantizedRowsAvx2(weight, permuted.data(), groupSums.data(), begin, end, y);
        });
        return;
    }
    pool.parallelFor(weight.rows, grain,
                     [&](int begin, int end) { portableQuantizedRows(weight, x, groupSums.data(), begin, end, y); });
}

void matMul(const LinearWeight& weight, const float* x, int m, float* y, ThreadPool& pool, KernelPath path)
{
    if (m <= 0)
        return;
    if (path == KernelPath::reference) {
        pool.parallelFor(weight.rows, 16, [&](int begin, int end) { referenceRows(weight, x, m, y, begin, end); });
        return;
    }
    // A few vectors: reading the packed weights once per vector beats dequantising them.
    if (m < 4) {
        for (int i = 0; i < m; ++i)
            matVec(weight, x + std::size_t(i) * weight.columns, y + std::size_t(i) * weight.rows, pool, path);
        return;
    }
    setBlasThreads(pool.size());
    if (!weight.quantized() && weight.denseType == TensorDType::f32) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, weight.rows, weight.columns, 1.0f, x, weight.columns,
                    reinterpret_cast<const float*>(weight.dense), weight.columns, 0.0f, y, weight.rows);
    } else {
        // Tiles of at most 4M floats keep the dequantised copy small and in the last-level cache
        // for large m.
        const int tileRows = std::clamp(int((4 << 20) / std::max(1, weight.columns)), 16, weight.rows);
        std::vector<float> tile(std::size_t(tileRows) * weight.columns);
        for (int first = 0; first < weight.rows; first += tileRows) {
            const int count = std::min(tileRows, weight.rows - first);
            pool.parallelFor(count, 8, [&](int begin, int end) {
                for (int r = begin; r < end; ++r)
                    weight.dequantizeRow(first + r, tile.data() + std::size_t(r) * weight.columns);
            });
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, count, weight.columns, 1.0f, x, weight.columns,
                        tile.data(), weight.columns, 0.0f, y + first, weight.rows);
        }
    }
    if (!weight.bias.empty()) {
        pool.parallelFor(m, 16, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                float* out = y + std::size_t(i) * weight.rows;
                for (int r = 0; r < weight.rows; ++r)
                    out[r] += weight.bias[std::size_t(r)];
            }
        });
    }
}

void multiplyTransposed(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float alpha,
                        float beta, KernelPath path)
{
    if (path != KernelPath::reference) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int p = 0; p < k; ++p)
                sum += a[std::size_t(i) * lda + p] * b[std::size_t(j) * ldb + p];
            float& out = c[std::size_t(i) * ldc + j];
            out = alpha * sum + (beta == 0.0f ? 0.0f : beta * out);
        }
    }
}

void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float beta,
              KernelPath path)
{
    if (path != KernelPath::reference) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    for (int i = 0; i < m; ++i) {
        float* out = c + std::size_t(i) * ldc;
        if (beta == 0.0f)
            std::fill(out, out + n, 0.0f);
        else
            for (int j = 0; j < n; ++j)
                out[j] *= beta;
        for (int p = 0; p < k; ++p) {
            const float weight = a[std::size_t(i) * lda + p];
            const float* row = b + std::size_t(p) * ldb;
            for (int j = 0; j < n; ++j)
                out[j] += weight * row[j];
        }
    }
}

}  // namespace Kernels
}  // namespace ModelRuntime
