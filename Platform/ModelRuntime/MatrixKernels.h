#pragma once

#include "Platform/ModelRuntime/LinearWeight.h"
#include "Platform/ModelRuntime/ThreadPool.h"

#include <QString>

namespace ModelRuntime {

// Which implementation the products run on. `reference` dequantises each weight row and sums
// in plain loops (the float32 path the fast ones are checked against).
enum class KernelPath { reference, portable, avx2 };

QString rawValue(KernelPath path);
// The fastest path this processor supports (checked at run time).
KernelPath fastestKernelPath();

namespace Kernels {

// y[rows] = W x + bias, with x of W.columns values.
void matVec(const LinearWeight& weight, const float* x, float* y, ThreadPool& pool, KernelPath path);

// Y[m x rows] = X[m x columns] W^T + bias (row-major). Large products dequantise tiles of W
// and multiply them with OpenBLAS.
void matMul(const LinearWeight& weight, const float* x, int m, float* y, ThreadPool& pool, KernelPath path);

// C[m x n] = alpha * A[m x k] B^T[k x n] (+ beta * C), strides in floats, via OpenBLAS except on
// the reference path.
void multiplyTransposed(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                        float alpha, float beta, KernelPath path);
// C[m x n] = A[m x k] B[k x n] (+ beta * C).
void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float beta,
              KernelPath path);

// Sets OpenBLAS's thread count (kept to the runtime's pool size).
void setBlasThreads(int threads);

}  // namespace Kernels

namespace KernelsDetail {
// Rows [begin, end) of a 4-bit quantised product. `permuted` holds x reordered within each
// group of 64 so that element j of packed word k pairs with permuted[j * 8 + k];
// `groupSums` holds the sum of x over each group.
void quantizedRowsAvx2(const LinearWeight& weight, const float* permuted, const float* groupSums, int begin, int end,
                       float* y);
bool cpuSupportsAvx2();
}  // namespace KernelsDetail

}  // namespace ModelRuntime
