// Double-precision GEMM throughput of the device layer's product (the host
// implementation here) on the products the CUDA trainer makes, beside an
// estimate of this core's double-precision peak: independent multiply and add
// chains on vectors of four doubles, with AVX2 where the processor has it, as
// the product's inner kernel uses them (multiply and add stay separate). On a
// processor with separate multiply and add pipes this equals the fused
// multiply-add peak. --tiny runs each product once at a tiny size.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/Common/CpuDispatch.h"
#include "Core/Device/Gemm.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using Device::gemm::Operation;

namespace {

typedef double Quad __attribute__((vector_size(32)));

// FLOP/s of 6 independent multiply chains and 6 add chains.
PELORIN_AVX2_CLONE double peakEstimate(double seconds) {
  volatile double factor = 1.0;
  volatile double step = 1e-300;
  const Quad m = {factor, factor, factor, factor};
  const Quad a = {step, step, step, step};
  Quad p0 = m, p1 = m, p2 = m, p3 = m, p4 = m, p5 = m;
  Quad s0 = a, s1 = a, s2 = a, s3 = a, s4 = a, s5 = a;
  std::uint64_t iterations = 0;
  const double start = Platform::monotonicSeconds();
  double elapsed = 0.0;
  do {
    for (int i = 0; i < 4096; ++i) {
      p0 = p0 * m;
      s0 = s0 + a;
      p1 = p1 * m;
      s1 = s1 + a;
      p2 = p2 * m;
      s2 = s2 + a;
      p3 = p3 * m;
      s3 = s3 + a;
      p4 = p4 * m;
      s4 = s4 + a;
      p5 = p5 * m;
      s5 = s5 + a;
    }
    iterations += 4096;
    elapsed = Platform::monotonicSeconds() - start;
  } while (elapsed < seconds);
  const Quad sink = p0 + p1 + p2 + p3 + p4 + p5 + s0 + s1 + s2 + s3 + s4 + s5;
  volatile double keep = sink[0] + sink[1] + sink[2] + sink[3];
  (void)keep;
  return static_cast<double>(iterations) * 12.0 * 4.0 / elapsed;
}

struct Product {
  const char* name;
  Operation ta, tb;
  int m, n, k;
  int lda, ldb, ldc;
};

std::vector<double> filled(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 97) / 97.0 - 0.5;
  return v;
}

int run(bool tiny) {
  // rows = batch * sequence; d, F and V of a small model.
  const int rows = tiny ? 8 : 1024;
  const int d = tiny ? 8 : 256;
  const int F = tiny ? 16 : 1024;
  const int V = tiny ? 12 : 258;
  const Operation N = Operation::NoTranspose;
  const Operation T = Operation::Transpose;
  // Forward: Y[rows x n] = X W^T as (T, N, n, rows, k). Backward of W [n x k]:
  // dInput = (N, N, k, rows, n), dWeight = (N, T, k, n, rows).
  const Product products[] = {
      {"forward  q/o    rows x d <- d", T, N, d, rows, d, d, d, d},
      {"forward  ffn up rows x F <- d", T, N, F, rows, d, d, d, F},
      {"forward  logits rows x V <- d", T, N, V, rows, d, d, d, V},
      {"dInput   ffn down  (F <- d)", N, N, F, rows, d, F, d, F},
      {"dWeight  ffn down  (d x F)", N, T, F, d, rows, F, d, F},
      {"dWeight  logits    (V x d)", N, T, d, V, rows, d, V, d},
  };

  Device::gemm::Handle handle = nullptr;
  if (Device::gemm::create(&handle) != Device::gemm::Status::Success) {
    std::fprintf(stderr, "cannot create a GEMM handle\n");
    return 1;
  }
  const double peak = peakEstimate(tiny ? 0.01 : 0.5);
  std::printf("gemm implementation: %s\n", Device::gemm::implementationName());
  std::printf("f64 peak estimate of this core: %.2f GFLOP/s\n", peak / 1e9);
  const double one = 1.0;
  const double zero = 0.0;
  int status = 0;
  for (const Product& p : products) {
    const int colsA = p.ta == T ? p.m : p.k;
    const int colsB = p.tb == T ? p.k : p.n;
    const std::vector<double> A = filled(static_cast<std::size_t>(p.lda) * colsA);
    const std::vector<double> B = filled(static_cast<std::size_t>(p.ldb) * colsB);
    std::vector<double> C(static_cast<std::size_t>(p.ldc) * p.n);
    const double flops = 2.0 * p.m * p.n * p.k;
    int repeats = 0;
    const double start = Platform::monotonicSeconds();
    double elapsed = 0.0;
    do {
      if (Device::gemm::dgemm(handle, p.ta, p.tb, p.m, p.n, p.k, &one, A.data(), p.lda, B.data(),
                              p.ldb, &zero, C.data(), p.ldc) != Device::gemm::Status::Success) {
        std::fprintf(stderr, "%s: dgemm failed\n", p.name);
        status = 1;
        break;
      }
      ++repeats;
      elapsed = Platform::monotonicSeconds() - start;
    } while (!tiny && elapsed < 0.5);
    const double rate = flops * repeats / std::max(elapsed, 1e-9);
    std::printf("%-32s m=%-5d n=%-5d k=%-5d %8.2f GFLOP/s  %5.1f%% of peak\n", p.name, p.m, p.n,
                p.k, rate / 1e9, 100.0 * rate / peak);
  }
  Device::gemm::destroy(handle);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  return run(tiny);
}
