// Matrix products of the host backend. Operands are packed into small panels
// so that the inner kernel streams through cache-resident, contiguous memory
// and works on vectors of doubles; every element still adds its products in
// order of the inner index, so the result equals the plain loop bit for bit.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Gemm.h"

namespace Pelorin::Core::Device::gemm {

struct HandleImpl {
  Stream stream = nullptr;
  MathMode mode = MathMode::Default;
};

// An AVX2 clone beside the baseline one, chosen when the program starts. Not
// under ThreadSanitizer: the clone's resolver runs while the program is
// loaded, before the sanitizer's runtime is up, and crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define PELORIN_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define PELORIN_AVX2_CLONE
#endif

namespace {

using Index = std::int64_t;
typedef double Quad __attribute__((vector_size(32)));

// Register tile (kMr x kNr) and cache blocks: an A block of kMb x kKb stays in
// L2, a B panel of kKb x kNr in L1.
constexpr Index kMr = 8;
constexpr Index kNr = 4;
constexpr Index kMb = 64;
constexpr Index kKb = 128;
static_assert(kMr == 8 && kNr == 4, "microKernel is written out for 8 x 4 tiles");
constexpr Index kNb = 256;

struct PendingFault {
  faults::Call call;
  int remaining;
  Status status;
};

std::mutex gFaultMutex;
std::vector<PendingFault> gFaults;

Status takeFault(faults::Call call) {
  std::lock_guard lock(gFaultMutex);
  Status fired = Status::Success;
  for (auto it = gFaults.begin(); it != gFaults.end();) {
    if (it->call == call && --it->remaining == 0) {
      if (fired == Status::Success) fired = it->status;
      it = gFaults.erase(it);
    } else {
      ++it;
    }
  }
  return fired;
}

bool validShape(Operation transA, Operation transB, int m, int n, int k, int lda, int ldb,
                int ldc) {
  const auto validOp = [](Operation op) {
    return op == Operation::NoTranspose || op == Operation::Transpose;
  };
  if (!validOp(transA) || !validOp(transB) || m < 0 || n < 0 || k < 0) return false;
  const int rowsA = transA == Operation::Transpose ? k : m;
  const int rowsB = transB == Operation::Transpose ? n : k;
  return lda >= std::max(1, rowsA) && ldb >= std::max(1, rowsB) && ldc >= std::max(1, m);
}

// Panels of kMr rows of op(A)[i0.., l0..], each kb x kMr with the kMr values
// of one l together; rows past mb are 0.
void packA(const double* A, Index lda, bool trans, Index i0, Index mb, Index l0, Index kb,
           double* out) {
  for (Index p = 0; p < mb; p += kMr) {
    for (Index l = 0; l < kb; ++l) {
      for (Index r = 0; r < kMr; ++r) {
        const Index i = i0 + p + r;
        const Index col = l0 + l;
        *out++ = p + r < mb ? (trans ? A[col + i * lda] : A[i + col * lda]) : 0.0;
      }
    }
  }
}

// Panels of kNr columns of op(B)[l0.., j0..], each kb x kNr; columns past nb
// are 0.
void packB(const double* B, Index ldb, bool trans, Index l0, Index kb, Index j0, Index nb,
           double* out) {
  for (Index q = 0; q < nb; q += kNr) {
    for (Index l = 0; l < kb; ++l) {
      for (Index c = 0; c < kNr; ++c) {
        const Index j = j0 + q + c;
        const Index row = l0 + l;
        *out++ = q + c < nb ? (trans ? B[j + row * ldb] : B[row + j * ldb]) : 0.0;
      }
    }
  }
}

// acc[mr x nr tile, leading dimension ld] += a-panel * b-panel over kb steps,
// one product and one sum at a time in order of l. Written on vectors of four
// doubles; the build targets baseline x86-64, which splits them into pairs,
// and a second clone uses AVX2 where the processor has it. Both round every
// product and sum alike (multiply and add stay separate), so the results do
// not depend on the clone.
PELORIN_AVX2_CLONE void microKernel(Index kb, const double* a, const double* b, double* acc,
                                    Index ld, Index mr, Index nr) {
  double tile[kNr][kMr] = {};
  for (Index c = 0; c < nr; ++c) {
    for (Index r = 0; r < mr; ++r) tile[c][r] = acc[r + c * ld];
  }
  // Named accumulators: an array indexed in a loop may be kept in memory.
  Quad s00, s01, s10, s11, s20, s21, s30, s31;
  std::memcpy(&s00, &tile[0][0], sizeof(Quad));
  std::memcpy(&s01, &tile[0][4], sizeof(Quad));
  std::memcpy(&s10, &tile[1][0], sizeof(Quad));
  std::memcpy(&s11, &tile[1][4], sizeof(Quad));
  std::memcpy(&s20, &tile[2][0], sizeof(Quad));
  std::memcpy(&s21, &tile[2][4], sizeof(Quad));
  std::memcpy(&s30, &tile[3][0], sizeof(Quad));
  std::memcpy(&s31, &tile[3][4], sizeof(Quad));
  for (Index l = 0; l < kb; ++l) {
    Quad a0;
    Quad a1;
    std::memcpy(&a0, a + l * kMr, sizeof(Quad));
    std::memcpy(&a1, a + l * kMr + 4, sizeof(Quad));
    const double* bl = b + l * kNr;
    const Quad b0 = {bl[0], bl[0], bl[0], bl[0]};
    const Quad b1 = {bl[1], bl[1], bl[1], bl[1]};
    const Quad b2 = {bl[2], bl[2], bl[2], bl[2]};
    const Quad b3 = {bl[3], bl[3], bl[3], bl[3]};
    s00 = s00 + a0 * b0;
    s01 = s01 + a1 * b0;
    s10 = s10 + a0 * b1;
    s11 = s11 + a1 * b1;
    s20 = s20 + a0 * b2;
    s21 = s21 + a1 * b2;
    s30 = s30 + a0 * b3;
    s31 = s31 + a1 * b3;
  }
  std::memcpy(&tile[0][0], &s00, sizeof(Quad));
  std::memcpy(&tile[0][4], &s01, sizeof(Quad));
  std::memcpy(&tile[1][0], &s10, sizeof(Quad));
  std::memcpy(&tile[1][4], &s11, sizeof(Quad));
  std::memcpy(&tile[2][0], &s20, sizeof(Quad));
  std::memcpy(&tile[2][4], &s21, sizeof(Quad));
  std::memcpy(&tile[3][0], &s30, sizeof(Quad));
  std::memcpy(&tile[3][4], &s31, sizeof(Quad));
  for (Index c = 0; c < nr; ++c) {
    for (Index r = 0; r < mr; ++r) acc[r + c * ld] = tile[c][r];
  }
}

// acc (m x n, leading dimension ld, zeroed by the caller) += op(A) op(B).
void blockedProduct(bool transA, bool transB, Index m, Index n, Index k, const double* A,
                    Index lda, const double* B, Index ldb, double* acc, Index ld) {
  thread_local std::vector<double> packedA;
  thread_local std::vector<double> packedB;
  packedA.resize(static_cast<std::size_t>(kMb * kKb));
  packedB.resize(static_cast<std::size_t>(kNb * kKb));
  for (Index j0 = 0; j0 < n; j0 += kNb) {
    const Index nb = std::min(kNb, n - j0);
    for (Index l0 = 0; l0 < k; l0 += kKb) {
      const Index kb = std::min(kKb, k - l0);
      packB(B, ldb, transB, l0, kb, j0, nb, packedB.data());
      for (Index i0 = 0; i0 < m; i0 += kMb) {
        const Index mb = std::min(kMb, m - i0);
        packA(A, lda, transA, i0, mb, l0, kb, packedA.data());
        for (Index q = 0; q < nb; q += kNr) {
          for (Index p = 0; p < mb; p += kMr) {
            microKernel(kb, packedA.data() + p * kb, packedB.data() + q * kb,
                        acc + (i0 + p) + (j0 + q) * ld, ld, std::min(kMr, mb - p),
                        std::min(kNr, nb - q));
          }
        }
      }
    }
  }
}

}  // namespace

const char* implementationName() { return "host"; }

Status create(Handle* handle) {
  if (handle == nullptr) return Status::InvalidValue;
  if (const Status f = takeFault(faults::Call::Create); f != Status::Success) return f;
  *handle = new HandleImpl;
  return Status::Success;
}

Status destroy(Handle handle) {
  delete handle;
  return Status::Success;
}

Status setStream(Handle handle, Stream stream) {
  if (handle == nullptr) return Status::NotInitialized;
  if (const Status f = takeFault(faults::Call::SetStream); f != Status::Success) return f;
  handle->stream = stream;
  return Status::Success;
}

Status setMathMode(Handle handle, MathMode mode) {
  if (handle == nullptr) return Status::NotInitialized;
  if (const Status f = takeFault(faults::Call::SetMathMode); f != Status::Success) return f;
  handle->mode = mode;
  return Status::Success;
}

Status dgemm(Handle handle, Operation transA, Operation transB, int m, int n, int k,
             const double* alpha, const double* A, int lda, const double* B, int ldb,
             const double* beta, double* C, int ldc) {
  if (handle == nullptr) return Status::NotInitialized;
  if (!validShape(transA, transB, m, n, k, lda, ldb, ldc)) return Status::InvalidValue;
  if (alpha == nullptr || beta == nullptr) return Status::InvalidValue;
  if (m == 0 || n == 0) return Status::Success;
  if (C == nullptr || (k > 0 && (A == nullptr || B == nullptr))) return Status::InvalidValue;
  if (const Status f = takeFault(faults::Call::Dgemm); f != Status::Success) return f;

  const double a = *alpha;
  const double b = *beta;
  const Index ld = ldc;
  std::vector<double> scratch;
  double* acc = C;
  Index accLd = ld;
  if (b != 0.0) {
    // C's old values are still needed: sum into a separate buffer.
    scratch.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0);
    acc = scratch.data();
    accLd = m;
  } else {
    for (Index j = 0; j < n; ++j) std::fill(C + j * ld, C + j * ld + m, 0.0);
  }
  blockedProduct(transA == Operation::Transpose, transB == Operation::Transpose, m, n, k, A,
                 lda, B, ldb, acc, accLd);
  if (b != 0.0) {
    for (Index j = 0; j < n; ++j) {
      for (Index i = 0; i < m; ++i) C[i + j * ld] = a * acc[i + j * accLd] + b * C[i + j * ld];
    }
  } else if (a != 1.0) {
    for (Index j = 0; j < n; ++j) {
      for (Index i = 0; i < m; ++i) C[i + j * ld] = a * C[i + j * ld];
    }
  }
  return Status::Success;
}

Status gemmEx(Handle handle, Operation transA, Operation transB, int m, int n, int k,
              const void* alpha, const void* A, DataType typeA, int lda, const void* B,
              DataType typeB, int ldb, const void* beta, void* C, DataType typeC, int ldc,
              ComputeType compute, int algorithm) {
  if (handle == nullptr) return Status::NotInitialized;
  if (!validShape(transA, transB, m, n, k, lda, ldb, ldc)) return Status::InvalidValue;
  if (typeA != DataType::BFloat16 || typeB != DataType::BFloat16 || typeC != DataType::Float32 ||
      (compute != ComputeType::Float32 && compute != ComputeType::Float32FastBFloat16)) {
    return Status::NotSupported;
  }
  if (algorithm != -1 && algorithm != kDefaultTensorOpAlgorithm) return Status::InvalidValue;
  if (alpha == nullptr || beta == nullptr) return Status::InvalidValue;
  if (m == 0 || n == 0) return Status::Success;
  if (C == nullptr || (k > 0 && (A == nullptr || B == nullptr))) return Status::InvalidValue;
  if (const Status f = takeFault(faults::Call::GemmEx); f != Status::Success) return f;

  const auto* a16 = static_cast<const BFloat16*>(A);
  const auto* b16 = static_cast<const BFloat16*>(B);
  auto* c = static_cast<float*>(C);
  const float a = *static_cast<const float*>(alpha);
  const float b = *static_cast<const float*>(beta);
  const Index M = m;
  const Index N = n;
  const Index K = k;
  // op(A) widened to float, column-major with leading dimension m, so that
  // the inner loop runs over contiguous rows.
  std::vector<float> wideA(static_cast<std::size_t>(M * K));
  for (Index l = 0; l < K; ++l) {
    for (Index i = 0; i < M; ++i) {
      const BFloat16 v = transA == Operation::Transpose ? a16[l + i * lda] : a16[i + l * lda];
      wideA[static_cast<std::size_t>(i + l * M)] = toFloat(v);
    }
  }
  std::vector<float> acc(static_cast<std::size_t>(M));
  for (Index j = 0; j < N; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (Index l = 0; l < K; ++l) {
      const float bv =
          toFloat(transB == Operation::Transpose ? b16[j + l * ldb] : b16[l + j * ldb]);
      const float* col = wideA.data() + l * M;
      for (Index i = 0; i < M; ++i) acc[i] = acc[i] + col[i] * bv;
    }
    float* out = c + j * ldc;
    for (Index i = 0; i < M; ++i) out[i] = b != 0.0f ? a * acc[i] + b * out[i] : a * acc[i];
  }
  return Status::Success;
}

namespace faults {

void injectStatus(Call call, int nth, Status status) {
  std::lock_guard lock(gFaultMutex);
  gFaults.push_back(PendingFault{call, nth < 1 ? 1 : nth, status});
}

void clearFaults() {
  std::lock_guard lock(gFaultMutex);
  gFaults.clear();
}

}  // namespace faults
}  // namespace Pelorin::Core::Device::gemm
