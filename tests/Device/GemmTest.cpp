/*
 * Checks the GEMM entry points `dgemm` and `gemmEx` against reference loops written in this file.
 * A fixture creates one handle per test and clears injected faults on both sides of it. The double
 * tests require bit-for-bit equality with a naive column-major loop. They cover every transpose
 * pair, padded leading dimensions, and the row-major products a trainer issues. The bfloat16 tests
 * allow a float-accumulation error bound. The last tests cover argument checks, beta zero never
 * reading C, and injected failures that must leave outputs and handles untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Gemm.h"

using namespace Pelorin::Core::Device;
using namespace Pelorin::Core::Device::gemm;

namespace {

// Short aliases for the two transpose options used in the case tables and calls.
constexpr Operation N = Operation::NoTranspose;
constexpr Operation T = Operation::Transpose;

// Distinct, exactly representable values that make any index mix-up show.
std::vector<double> pattern(std::size_t count, int seed) {
  std::vector<double> v(count);
  // Each seed starts the xorshift state at a different point, so A, B and C in one case never hold
  // the same sequence.
  std::uint32_t s = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
  for (double& x : v) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // `s % 2001` gives 0..2000, shifted to -1000..1000 and scaled by 1/64, then offset by 1/3. For
    // example, a remainder of 1064 yields 1.0 + 1/3.
    x = static_cast<double>(static_cast<int>(s % 2001) - 1000) / 64.0 + 1.0 / 3.0;
  }
  return v;
}

// The oracle: column-major op(A) op(B), one element at a time, products added
// in order of l, as BLAS defines it.
void naiveGemm(Operation ta, Operation tb, int m, int n, int k, double alpha,
               const std::vector<double>& A, int lda, const std::vector<double>& B, int ldb,
               double beta, std::vector<double>& C, int ldc) {
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int l = 0; l < k; ++l) {
        // With T the stored matrix is k x m, so op(A)(i,l) sits at row l, column i.
        const double a = ta == T ? A[l + i * lda] : A[i + l * lda];
        const double b = tb == T ? B[j + l * ldb] : B[l + j * ldb];
        // Products are added strictly in order of l, so an exact match requires the library to sum
        // in the same order with the same rounding.
        s = s + a * b;
      }
      // The beta == 0 branch never reads C, so NaN or garbage already in C cannot reach the
      // result.
      C[i + j * ldc] = beta == 0.0 ? alpha * s : alpha * s + beta * C[i + j * ldc];
    }
  }
}

class GemmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before `create` so an injection left over from another test cannot fail the handle
    // creation.
    faults::clearFaults();
    ASSERT_EQ(create(&handle_), Status::Success);
  }
  void TearDown() override {
    destroy(handle_);
    // Cleared after `destroy` so injections armed in a test never carry into the next one.
    faults::clearFaults();
  }
  Handle handle_ = nullptr;
};

// One case row: transpose pair, sizes, padding of each leading dimension, and the scalars.
struct Shape {
  const char* name;
  Operation ta, tb;
  int m, n, k;
  int padA, padB, padC;  // extra rows beyond the minimum leading dimension
  double alpha, beta;
};

// Every transpose pair, leading dimensions larger than needed, and sizes that
// cross the cache blocks and leave partial register tiles.
TEST_F(GemmTest, DgemmMatchesTheNaiveLoopBitForBit) {
  const Shape shapes[] = {
      {"NN small", N, N, 3, 5, 7, 0, 0, 0, 1.0, 0.0},
      {"NT small", N, T, 5, 3, 2, 1, 2, 3, 1.0, 0.0},
      {"TN small", T, N, 7, 2, 5, 0, 3, 1, 1.0, 0.0},
      {"TT small", T, T, 2, 7, 3, 2, 0, 0, 1.0, 0.0},
      {"NN blocks", N, N, 70, 261, 130, 3, 1, 2, 1.0, 0.0},
      {"TN blocks", T, N, 131, 67, 257, 0, 5, 0, 1.0, 0.0},
      {"NT blocks", N, T, 66, 259, 129, 1, 0, 4, 1.0, 0.0},
      {"TT blocks", T, T, 129, 5, 300, 2, 2, 2, 1.0, 0.0},
      {"alpha only", N, T, 9, 11, 13, 0, 0, 0, -0.75, 0.0},
      {"alpha beta", T, N, 9, 11, 13, 1, 1, 1, 0.5, -1.25},
      {"k zero", N, N, 4, 3, 0, 0, 0, 0, 1.0, 0.0},
      {"k zero beta", N, N, 4, 3, 0, 0, 0, 0, 1.0, 2.0},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    // Stored dimensions of A and B. For example, "TN small" (m=7, k=5) stores A as 5 x 7 with lda
    // 5.
    const int rowsA = s.ta == T ? s.k : s.m;
    const int colsA = s.ta == T ? s.m : s.k;
    const int rowsB = s.tb == T ? s.n : s.k;
    const int colsB = s.tb == T ? s.k : s.n;
    // The floor of 1 keeps each leading dimension valid when the stored row count is zero. In "k
    // zero" B has k=0 rows, so ldb is 1.
    const int lda = std::max(1, rowsA + s.padA);
    const int ldb = std::max(1, rowsB + s.padB);
    const int ldc = std::max(1, s.m + s.padC);
    // The floor of one column keeps the buffer non-empty when k is zero; "k zero" gives A four
    // elements.
    const std::vector<double> A = pattern(static_cast<std::size_t>(lda) * std::max(colsA, 1), 1);
    const std::vector<double> B = pattern(static_cast<std::size_t>(ldb) * std::max(colsB, 1), 2);
    // C starts from a pattern, not zeros, so beta terms and the untouched padding rows are both
    // checked.
    std::vector<double> expected = pattern(static_cast<std::size_t>(ldc) * s.n, 3);
    std::vector<double> actual = expected;
    naiveGemm(s.ta, s.tb, s.m, s.n, s.k, s.alpha, A, lda, B, ldb, s.beta, expected, ldc);
    ASSERT_EQ(dgemm(handle_, s.ta, s.tb, s.m, s.n, s.k, &s.alpha, A.data(), lda, B.data(), ldb,
                    &s.beta, actual.data(), ldc),
              Status::Success);
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i], expected[i]) << "element " << i;  // padding rows untouched too
    }
  }
}

TEST_F(GemmTest, BetaZeroNeverReadsC) {
  const std::vector<double> A = pattern(6, 1);  // 2 x 3
  const std::vector<double> B = pattern(6, 2);  // 3 x 2
  // NaN times zero is still NaN, so any read of C would leave a non-finite value.
  std::vector<double> C(4, std::numeric_limits<double>::quiet_NaN());
  const double one = 1.0;
  const double zero = 0.0;
  ASSERT_EQ(dgemm(handle_, N, N, 2, 2, 3, &one, A.data(), 2, B.data(), 3, &zero, C.data(), 2),
            Status::Success);
  for (double c : C) EXPECT_TRUE(std::isfinite(c));
}

// The products of the trainer, stated row-major as the trainer means them and
// computed here without any column-major reasoning: a wrong transpose or
// leading dimension in the calls below gives other numbers (all dimensions
// differ).
struct TrainerDims {
  // Each triple below uses three distinct sizes, so swapped dimensions change the shapes involved.
  int rows, k, n;  // X [rows x k], W [n x k], Y [rows x n]
};
constexpr TrainerDims kTrainerDims[] = {{6, 5, 7}, {3, 8, 2}, {67, 130, 33}};

// Row-major access: row r of a matrix with `cols` columns starts at r * cols.
double rowMajor(const std::vector<double>& m, int cols, int r, int c) { return m[r * cols + c]; }

TEST_F(GemmTest, ForwardProductIsXTimesWTransposed) {
  const double one = 1.0;
  const double zero = 0.0;
  for (const TrainerDims& d : kTrainerDims) {
    // Row-major Y [rows x n] is column-major n x rows with ld n. Row-major W [n x k] viewed
    // column-major is k x n, so transposing it gives the n x k left factor.
    const std::vector<double> X = pattern(static_cast<std::size_t>(d.rows) * d.k, 4);
    const std::vector<double> W = pattern(static_cast<std::size_t>(d.n) * d.k, 5);
    std::vector<double> Y(static_cast<std::size_t>(d.rows) * d.n);
    // m = n, n = rows, k = k; A = W (lda k) transposed, B = X (ldb k); C = Y (ldc n).
    ASSERT_EQ(dgemm(handle_, T, N, d.n, d.rows, d.k, &one, W.data(), d.k, X.data(), d.k, &zero,
                    Y.data(), d.n),
              Status::Success);
    for (int r = 0; r < d.rows; ++r) {
      for (int c = 0; c < d.n; ++c) {
        double s = 0.0;
        // The sum runs over l in the same order as the library, so the comparison can be exact.
        for (int l = 0; l < d.k; ++l) s = s + rowMajor(X, d.k, r, l) * rowMajor(W, d.k, c, l);
        ASSERT_EQ(Y[r * d.n + c], s) << d.rows << "x" << d.k << "x" << d.n;
      }
    }
  }
}

TEST_F(GemmTest, BackwardProductsAreDOutTimesWAndDOutTransposedTimesX) {
  const double one = 1.0;
  const double zero = 0.0;
  for (const TrainerDims& d : kTrainerDims) {
    const int M = d.rows;
    const int K = d.k;
    const int Nn = d.n;
    const std::vector<double> X = pattern(static_cast<std::size_t>(M) * K, 6);
    const std::vector<double> W = pattern(static_cast<std::size_t>(Nn) * K, 7);
    const std::vector<double> dOut = pattern(static_cast<std::size_t>(M) * Nn, 8);
    std::vector<double> dInput(static_cast<std::size_t>(M) * K);
    std::vector<double> dWeight(static_cast<std::size_t>(Nn) * K);
    // dInput [M x K] = dOut W row-major, which is column-major K x M = W (seen as K x Nn) times
    // dOut (seen as Nn x M).
    ASSERT_EQ(dgemm(handle_, N, N, K, M, Nn, &one, W.data(), K, dOut.data(), Nn, &zero,
                    dInput.data(), K),
              Status::Success);
    // dWeight [Nn x K] = dOut^T X row-major, which is column-major K x Nn = X (seen as K x M)
    // times the transpose of dOut (seen as Nn x M).
    ASSERT_EQ(dgemm(handle_, N, T, K, Nn, M, &one, X.data(), K, dOut.data(), Nn, &zero,
                    dWeight.data(), K),
              Status::Success);
    for (int r = 0; r < M; ++r) {
      for (int c = 0; c < K; ++c) {
        double s = 0.0;
        for (int l = 0; l < Nn; ++l) s = s + rowMajor(dOut, Nn, r, l) * rowMajor(W, K, l, c);
        ASSERT_EQ(dInput[r * K + c], s);
      }
    }
    for (int r = 0; r < Nn; ++r) {
      for (int c = 0; c < K; ++c) {
        double s = 0.0;
        // Reading dOut at (l, r) instead of (r, l) supplies the transpose row-major.
        for (int l = 0; l < M; ++l) s = s + rowMajor(dOut, Nn, l, r) * rowMajor(X, K, l, c);
        ASSERT_EQ(dWeight[r * K + c], s);
      }
    }
  }
}

std::vector<BFloat16> toBf16(const std::vector<double>& v) {
  std::vector<BFloat16> out;
  // Each value is narrowed to float before conversion to bfloat16.
  for (double x : v) out.push_back(toBFloat16(static_cast<float>(x)));
  return out;
}

// The three BF16 products against double sums of the same bfloat16 inputs.
// Each bf16 x bf16 product is exact in float; the float sum of k terms is
// within k * 2^-24 * sum|terms| of the exact one (plus one rounding of the
// total).
TEST_F(GemmTest, Bf16ProductsOfTheTrainerAgreeWithinFloatAccumulation) {
  const float one = 1.0f;
  const float zero = 0.0f;
  // Widens a stored bfloat16 back to double, so the reference sums use the same rounded inputs the
  // library saw.
  const auto bf = [](const std::vector<BFloat16>& v, int i) {
    return static_cast<double>(toFloat(v[i]));
  };
  for (const TrainerDims& d : kTrainerDims) {
    const int M = d.rows;
    const int K = d.k;
    const int Nn = d.n;
    const std::vector<BFloat16> X = toBf16(pattern(static_cast<std::size_t>(M) * K, 9));
    const std::vector<BFloat16> W = toBf16(pattern(static_cast<std::size_t>(Nn) * K, 10));
    const std::vector<BFloat16> dOut = toBf16(pattern(static_cast<std::size_t>(M) * Nn, 11));
    std::vector<float> Y(static_cast<std::size_t>(M) * Nn);
    std::vector<float> dInput(static_cast<std::size_t>(M) * K);
    std::vector<float> dWeight(static_cast<std::size_t>(Nn) * K);
    // Wraps `gemmEx` with bfloat16 A and B, float C, alpha 1 and beta 0, leaving only layouts and
    // sizes to vary.
    const auto ex = [&](Operation ta, Operation tb, int m, int n, int k, const void* A, int lda,
                        const void* B, int ldb, float* C, int ldc) {
      return gemmEx(handle_, ta, tb, m, n, k, &one, A, DataType::BFloat16, lda, B,
                    DataType::BFloat16, ldb, &zero, C, DataType::Float32, ldc,
                    ComputeType::Float32FastBFloat16, kDefaultTensorOpAlgorithm);
    };
    // The same three layouts as the double trainer tests: forward Y, then dInput, then dWeight.
    ASSERT_EQ(ex(T, N, Nn, M, K, W.data(), K, X.data(), K, Y.data(), Nn), Status::Success);
    ASSERT_EQ(ex(N, N, K, M, Nn, W.data(), K, dOut.data(), Nn, dInput.data(), K), Status::Success);
    ASSERT_EQ(ex(N, T, K, Nn, M, X.data(), K, dOut.data(), Nn, dWeight.data(), K),
              Status::Success);
    const auto check = [](double got, double exact, double magnitude, int terms) {
      // Allows one rounding per term plus one for the total, relative to the sum of magnitudes.
      // With 130 terms and magnitude 100 the bound is 131 * 100 * 2^-24, about 7.8e-4.
      const double bound = (terms + 1) * std::ldexp(1.0, -24) * magnitude;
      EXPECT_LE(std::fabs(got - exact), bound) << got << " vs " << exact;
    };
    for (int r = 0; r < M; ++r) {
      for (int c = 0; c < Nn; ++c) {
        double s = 0.0;
        double mag = 0.0;
        for (int l = 0; l < K; ++l) {
          s += bf(X, r * K + l) * bf(W, c * K + l);
          mag += std::fabs(bf(X, r * K + l) * bf(W, c * K + l));
        }
        check(Y[r * Nn + c], s, mag, K);
      }
      // dInput also has M rows, so it reuses the row loop of Y.
      for (int c = 0; c < K; ++c) {
        double s = 0.0;
        double mag = 0.0;
        for (int l = 0; l < Nn; ++l) {
          s += bf(dOut, r * Nn + l) * bf(W, l * K + c);
          mag += std::fabs(bf(dOut, r * Nn + l) * bf(W, l * K + c));
        }
        check(dInput[r * K + c], s, mag, Nn);
      }
    }
    // dWeight has Nn rows and sums over the M batch rows.
    for (int r = 0; r < Nn; ++r) {
      for (int c = 0; c < K; ++c) {
        double s = 0.0;
        double mag = 0.0;
        for (int l = 0; l < M; ++l) {
          s += bf(dOut, l * Nn + r) * bf(X, l * K + c);
          mag += std::fabs(bf(dOut, l * Nn + r) * bf(X, l * K + c));
        }
        check(dWeight[r * K + c], s, mag, M);
      }
    }
  }
}

TEST_F(GemmTest, RejectsBadArgumentsLikeCublas) {
  const std::vector<double> A(64, 1.0);
  std::vector<double> C(64, 0.0);
  const double one = 1.0;
  const double zero = 0.0;
  struct Case {
    const char* name;
    Handle h;
    Operation ta;
    int m, n, k, lda, ldb, ldc;
    Status expected;
  };
  // In "lda below k when transposed" A is stored k x m = 3 x 2, so lda 2 is too small. "empty
  // product" shows that m = 0 succeeds with lda and ldc of 1.
  const Case cases[] = {
      {"null handle", nullptr, N, 2, 2, 2, 2, 2, 2, Status::NotInitialized},
      {"negative m", handle_, N, -1, 2, 2, 2, 2, 2, Status::InvalidValue},
      {"negative k", handle_, N, 2, 2, -1, 2, 2, 2, Status::InvalidValue},
      {"lda below m", handle_, N, 3, 2, 2, 2, 2, 3, Status::InvalidValue},
      {"lda below k when transposed", handle_, T, 2, 2, 3, 2, 3, 2, Status::InvalidValue},
      {"ldb below k", handle_, N, 2, 2, 3, 2, 2, 2, Status::InvalidValue},
      {"ldc below m", handle_, N, 3, 2, 2, 3, 2, 2, Status::InvalidValue},
      {"empty product", handle_, N, 0, 2, 2, 1, 2, 1, Status::Success},
  };
  for (const Case& c : cases) {
    // B is always untransposed and shares A's buffer; only the dimensions and leading dimensions
    // vary.
    EXPECT_EQ(dgemm(c.h, c.ta, N, c.m, c.n, c.k, &one, A.data(), c.lda, A.data(), c.ldb, &zero,
                    C.data(), c.ldc),
              c.expected)
        << c.name;
  }
  const float onef = 1.0f;
  // Float64 data paired with Float32 compute is expected to return NotSupported.
  EXPECT_EQ(gemmEx(handle_, N, N, 2, 2, 2, &onef, A.data(), DataType::Float64, 2, A.data(),
                   DataType::Float64, 2, &onef, C.data(), DataType::Float64, 2,
                   ComputeType::Float32, kDefaultTensorOpAlgorithm),
            Status::NotSupported);
}

TEST_F(GemmTest, InjectedStatusFailsTheChosenCallAndChangesNothing) {
  const std::vector<double> A(4, 1.0);
  std::vector<double> C(4, 7.0);
  const double one = 1.0;
  const double zero = 0.0;
  // A count of 2 arms the second `dgemm` call; the first must still succeed.
  faults::injectStatus(faults::Call::Dgemm, 2, Status::ExecutionFailed);
  EXPECT_EQ(dgemm(handle_, N, N, 2, 2, 2, &one, A.data(), 2, A.data(), 2, &zero, C.data(), 2),
            Status::Success);
  // Restores C after the successful call so the failing call is checked against known contents.
  C.assign(4, 7.0);
  EXPECT_EQ(dgemm(handle_, N, N, 2, 2, 2, &one, A.data(), 2, A.data(), 2, &zero, C.data(), 2),
            Status::ExecutionFailed);
  // The failed call must leave C exactly as it was.
  EXPECT_EQ(C, std::vector<double>(4, 7.0));

  faults::injectStatus(faults::Call::Create, 1, Status::AllocFailed);
  Handle other = nullptr;
  EXPECT_EQ(create(&other), Status::AllocFailed);
  // A failed create must leave the output handle null.
  EXPECT_EQ(other, nullptr);
  faults::injectStatus(faults::Call::SetMathMode, 1, Status::NotSupported);
  EXPECT_EQ(setMathMode(handle_, MathMode::Pedantic), Status::NotSupported);
  // The injection fires only once, so the next identical call succeeds.
  EXPECT_EQ(setMathMode(handle_, MathMode::Pedantic), Status::Success);
}

}  // namespace
