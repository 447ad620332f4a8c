// Matrix products over cuBLAS. The enumerations share cuBLAS's numbering, so
// values pass through unchanged.

#include <cublas_v2.h>

#include "Core/Device/Gemm.h"

namespace Pelorin::Core::Device::gemm {
namespace {

// A Handle is an opaque pointer, so reinterpret_cast turns it back into the cuBLAS handle that
// create stored in it.
cublasHandle_t native(Handle h) { return reinterpret_cast<cublasHandle_t>(h); }
cublasOperation_t native(Operation op) { return static_cast<cublasOperation_t>(op); }
Status wrap(cublasStatus_t s) { return static_cast<Status>(s); }

}  // namespace

const char* implementationName() { return "cublas"; }

// A null out-pointer is refused before cuBLAS is called, so no handle is created that could not be
// returned.
Status create(Handle* handle) {
  if (handle == nullptr) return Status::InvalidValue;
  cublasHandle_t h = nullptr;
  const cublasStatus_t s = cublasCreate_v2(&h);
  *handle = reinterpret_cast<Handle>(h);
  return wrap(s);
}

Status destroy(Handle handle) {
  // Destroying a null handle succeeds without calling cuBLAS, so callers may destroy
  // unconditionally, for example after a failed create.
  if (handle == nullptr) return Status::Success;
  return wrap(cublasDestroy_v2(native(handle)));
}

Status setStream(Handle handle, Stream stream) {
  return wrap(cublasSetStream_v2(native(handle), reinterpret_cast<cudaStream_t>(stream)));
}

Status setMathMode(Handle handle, MathMode mode) {
  return wrap(cublasSetMathMode(native(handle), static_cast<cublasMath_t>(mode)));
}

Status dgemm(Handle handle, Operation transA, Operation transB, int m, int n, int k,
             const double* alpha, const double* A, int lda, const double* B, int ldb,
             const double* beta, double* C, int ldc) {
  // Column-major as in cuBLAS: C = alpha op(A) op(B) + beta C. alpha and beta are read under the
  // handle's pointer mode, which nothing here changes.
  return wrap(cublasDgemm_v2(native(handle), native(transA), native(transB), m, n, k, alpha, A,
                             lda, B, ldb, beta, C, ldc));
}

Status gemmEx(Handle handle, Operation transA, Operation transB, int m, int n, int k,
              const void* alpha, const void* A, DataType typeA, int lda, const void* B,
              DataType typeB, int ldb, const void* beta, void* C, DataType typeC, int ldc,
              ComputeType compute, int algorithm) {
  // The algorithm number is cast straight to cublasGemmAlgo_t, so -1 reaches cuBLAS as its
  // default-algorithm value.
  return wrap(cublasGemmEx(native(handle), native(transA), native(transB), m, n, k, alpha, A,
                           static_cast<cudaDataType_t>(typeA), lda, B,
                           static_cast<cudaDataType_t>(typeB), ldb, beta, C,
                           static_cast<cudaDataType_t>(typeC), ldc,
                           static_cast<cublasComputeType_t>(compute),
                           static_cast<cublasGemmAlgo_t>(algorithm)));
}

namespace faults {

// Fault injection does nothing in this implementation: armed statuses never change what the calls
// above return.
void injectStatus(Call, int, Status) {}
void clearFaults() {}

}  // namespace faults
}  // namespace Pelorin::Core::Device::gemm
