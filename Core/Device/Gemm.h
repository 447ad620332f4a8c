#pragma once

#include <cstdint>

#include "Core/Device/Device.h"

// Matrix products on device memory, in the column-major convention of BLAS:
// an m x k operand with leading dimension ld stores element (i, l) at
// [i + l * ld]; a transposed operand is stored k x m and read as its
// transpose. Two implementations: the host one (cache-blocked, on the calling
// thread) and the cuBLAS one. Calls return a Status with cuBLAS's numbering.
//
// The host implementation sums every element's products in order of the inner
// index, so its double products equal a plain triple loop bit for bit; its
// BF16 product accumulates in float in the same order.
namespace Pelorin::Core::Device::gemm {

enum class Status : int {
  Success = 0,
  NotInitialized = 1,
  AllocFailed = 3,
  InvalidValue = 7,
  ArchMismatch = 8,
  MappingError = 11,
  ExecutionFailed = 13,
  InternalError = 14,
  NotSupported = 15,
};

enum class Operation : int { NoTranspose = 0, Transpose = 1 };

// Math modes of cublasSetMathMode; Pedantic keeps every product in the
// requested precision.
enum class MathMode : int { Default = 0, TensorOp = 1, Pedantic = 2 };

// Element types of gemmEx operands (cudaDataType numbering).
enum class DataType : int { Float32 = 0, Float64 = 1, BFloat16 = 14 };

// Compute types of gemmEx (cublasComputeType_t numbering).
enum class ComputeType : int { Float32 = 68, Float32FastBFloat16 = 75 };

inline constexpr int kDefaultTensorOpAlgorithm = 99;

struct HandleImpl;
using Handle = HandleImpl*;

// "host" or "cublas".
const char* implementationName();

Status create(Handle* handle);
// Null is a no-op.
Status destroy(Handle handle);
// Later products are ordered on `stream`.
Status setStream(Handle handle, Stream stream);
Status setMathMode(Handle handle, MathMode mode);

// C = alpha * op(A) * op(B) + beta * C with op(A) m x k, op(B) k x n and C
// m x n. With beta 0, C is only written (whatever it held is not read).
Status dgemm(Handle handle, Operation transA, Operation transB, int m, int n, int k,
             const double* alpha, const double* A, int lda, const double* B, int ldb,
             const double* beta, double* C, int ldc);

// The mixed-precision form. Supported here: A and B BFloat16, C Float32,
// alpha and beta float, compute Float32 or Float32FastBFloat16.
Status gemmEx(Handle handle, Operation transA, Operation transB, int m, int n, int k,
              const void* alpha, const void* A, DataType typeA, int lda, const void* B,
              DataType typeB, int ldb, const void* beta, void* C, DataType typeC, int ldc,
              ComputeType compute, int algorithm);

// Test hooks (host implementation; the cuBLAS one ignores them): the nth call
// of `call` from now on (1 = the next one) fails with `status` and changes
// nothing. Created handles are not leaked by a failing create.
namespace faults {

enum class Call { Create, SetStream, SetMathMode, Dgemm, GemmEx };

void injectStatus(Call call, int nth, Status status);
void clearFaults();

}  // namespace faults
}  // namespace Pelorin::Core::Device::gemm
