/*
 * Tests the transformer numeric building blocks: Tensor shape and checked access,
 * checkOperatorValue rounding and finiteness checks, linear, rmsNorm, the RoPE table and rotation,
 * grouped-query attention and the feed-forward block. Each operator is checked against hand-worked
 * values and against a second formulation written here on flat row-major arrays. Exact equality is
 * used where that formulation repeats the operator's order of arithmetic, and a tolerance where it
 * uses a textbook form. A precision argument of 1 gives float64 results and 0 gives float32, as
 * the precision checks show. Error cases pin both the exact message, through expectMessage, and
 * the exception type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Nivora/Transformer/RopeTable.h"
#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerOperators.h"
#include "tests/Support/ExpectThrow.h"

namespace Pelorin::Core::Nivora {
namespace {

using test_support::expectMessage;

using Flat = std::vector<double>;

// Through memory, so that the optimizer cannot drop the float round trip.
double roundToFloat(double x) {
  // Storing into a volatile float forces the value through a real float, so the result is the
  // nearest float32 value widened back to double.
  volatile float f = static_cast<float>(x);
  return f;
}

// Deterministic, irregular values in roughly [-1, 1].
Flat pattern(std::size_t count, double seed) {
  Flat out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = std::sin(seed + 1.7 * static_cast<double>(i));
  return out;
}

// The tensor is built zero-filled at the requested precision, then its values are replaced
// wholesale by the given ones.
Tensor tensorOf(std::vector<std::uint64_t> shape, const Flat& values,
                std::uint8_t precision = kPrecisionFloat64) {
  Tensor t(std::move(shape), 0.0, precision);
  t.values = values;
  return t;
}

// True when every value survives a float round trip unchanged, that is, each value is exactly
// representable in float32.
bool allFloat32(const Tensor& t) {
  for (double v : t.values) {
    if (roundToFloat(v) != v) return false;
  }
  return true;
}

// Second formulation on flat row-major arrays: y[i][j] = sum_k x[i][k] * w[j][k].
Flat referenceLinear(const Flat& x, const Flat& w, std::size_t rows, std::size_t in,
                     std::size_t out) {
  // The k sum runs from 0.0 in ascending order. Tests compare linear's output with EXPECT_EQ, so
  // this must be the same accumulation order as the operator's.
  Flat y(rows * out, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < out; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < in; ++k) s += x[i * in + k] * w[j * in + k];
      y[i * out + j] = s;
    }
  }
  return y;
}

TEST(TensorTest, ShapeCountAndCheckedAccess) {
  // An empty shape is a scalar, and the product of no extents is 1; {2, 3, 4} gives 2·3·4 = 24.
  EXPECT_EQ(Tensor::elementCount(std::vector<std::uint64_t>{}), 1u);
  EXPECT_EQ(Tensor::elementCount(std::vector<std::uint64_t>{2, 3, 4}), 24u);
  EXPECT_EQ(Tensor({}, 2.5).values, Flat{2.5});

  Tensor defaulted;
  EXPECT_TRUE(defaulted.shape.empty());
  EXPECT_TRUE(defaulted.values.empty());
  EXPECT_EQ(defaulted.precision, kPrecisionFloat64);

  Tensor t({2, 3}, 0.0, kPrecisionFloat32);
  EXPECT_EQ(t.precision, kPrecisionFloat32);
  // Row-major offsets: {1, 2} is 1·3 + 2 = 5 and {0, 1} is 1, matching the expected vector.
  t.at({1, 2}) = 7.0;
  t.at({0, 1}) = 3.0;
  EXPECT_EQ(t.values, (Flat{0, 3, 0, 0, 0, 7}));
  EXPECT_EQ(t.value({1, 2}), 7.0);

  Tensor row({1, 4}, 0.0);
  // Each index is checked against its own extent: row 1 is past extent 1, column 4 is past extent
  // 4, and a wrong number of indices is a rank error, not a bounds error.
  expectMessage([&] { row.value({1, 0}); }, "tensor index out of bounds");
  expectMessage([&] { row.value({0, 4}); }, "tensor index out of bounds");
  expectMessage([&] { row.value({0}); }, "tensor rank mismatch");
  expectMessage([&] { row.at({0, 0, 0}); }, "tensor rank mismatch");
  EXPECT_THROW(row.value({1, 0}), std::out_of_range);
  // Public fields may disagree with the shape; access stays inside the values.
  expectMessage([&] { defaulted.value({}); }, "tensor index out of bounds");
  row.values.resize(2);
  // {0, 3} is inside the shape {1, 4}, but its offset 3 is past the two values left after the
  // resize.
  expectMessage([&] { row.at({0, 3}); }, "tensor index out of bounds");
}

TEST(TensorTest, ShapeErrors) {
  // A zero extent anywhere in the shape is rejected, not only in the first position.
  expectMessage([] { Tensor({3, 0, 2}, 0.0); }, "tensor extent must be positive");
  EXPECT_THROW(Tensor({0}, 0.0), std::invalid_argument);
  // The product 2^32 · 2^32 = 2^64 does not fit in size_t, so elementCount throws overflow_error
  // instead of wrapping to 0.
  const std::vector<std::uint64_t> huge = {1ull << 32, 1ull << 32};
  expectMessage([&] { Tensor::elementCount(huge); }, "tensor shape overflows size_t");
  EXPECT_THROW(Tensor::elementCount(huge), std::overflow_error);

  const Tensor t({2, 3}, 0.0);
  // requireShape compares the whole shape, rank included, and builds its message from the given
  // name plus "has an invalid shape".
  EXPECT_NO_THROW(t.requireShape({2, 3}, "x"));
  expectMessage(
      [&] {
        t.requireShape({3, 2}, "linear weight");
      },
      "linear weight has an invalid shape");
  expectMessage([&] { t.requireShape({2, 3, 1}, "thing"); }, "thing has an invalid shape");
  EXPECT_THROW(t.requireShape({2}, "x"), std::invalid_argument);
}

TEST(ValueCheckTest, RoundsAndRejectsNonFinite) {
  // Float64 returns the value unchanged, while float32 returns it rounded to the nearest float.
  EXPECT_EQ(checkOperatorValue(0.1, kPrecisionFloat64), 0.1);
  EXPECT_EQ(checkOperatorValue(0.1, kPrecisionFloat32), static_cast<double>(0.1f));
  EXPECT_NE(checkOperatorValue(0.1, kPrecisionFloat32), 0.1);
  const double inf = std::numeric_limits<double>::infinity();
  expectMessage([&] { checkOperatorValue(inf, 1); }, "transformer operator produced NaN/Inf");
  expectMessage([&] { checkOperatorValue(std::nan(""), 0); },
                "transformer operator produced NaN/Inf");
  // The default site reports "operator"; passing ValueCheckSite::Forward changes only the wording.
  expectMessage([&] { checkOperatorValue(-inf, 1, ValueCheckSite::Forward); },
                "transformer forward produced NaN/Inf");
  EXPECT_THROW(checkOperatorValue(inf, 1), std::domain_error);
  // A finite double that float32 cannot hold would come back infinite.
  EXPECT_EQ(checkOperatorValue(1e300, kPrecisionFloat64), 1e300);
  expectMessage([&] { checkOperatorValue(-1e300, kPrecisionFloat32); },
                "transformer operator produced NaN/Inf");
  const double floatMax = std::numeric_limits<float>::max();
  EXPECT_EQ(checkOperatorValue(floatMax, kPrecisionFloat32), floatMax);
  // Half a float ulp above FLT_MAX ties to even, which is 2^128: infinity.
  const double halfway = 0x1.ffffffp127;
  // One double step below the midpoint rounds down to FLT_MAX, while the midpoint itself rounds up
  // to infinity and throws. Together they pin the exact overflow boundary.
  EXPECT_EQ(checkOperatorValue(std::nextafter(halfway, 0.0), kPrecisionFloat32), floatMax);
  EXPECT_THROW(checkOperatorValue(halfway, kPrecisionFloat32), std::domain_error);
}

TEST(LinearTest, MatchesHandValuesAndSecondFormulation) {
  // weight rows are outputs: [1 0], [0.5 -1], [2 2].
  const Tensor x = tensorOf({2, 2}, {1, 2, 3, 4});
  const Tensor w = tensorOf({3, 2}, {1, 0, 0.5, -1, 2, 2});
  // The arguments are input, weight, rows, input width, output width and precision. Row [1, 2]
  // gives 1, 0.5 − 2 = −1.5 and 2 + 4 = 6; row [3, 4] gives 3, 1.5 − 4 = −2.5 and 14.
  const Tensor y = linear(x, w, 2, 2, 3, kPrecisionFloat64);
  EXPECT_EQ(y.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(y.values, (Flat{1, -1.5, 6, 3, -2.5, 14}));

  const Flat xs = pattern(3 * 7, 0.3);
  const Flat ws = pattern(5 * 7, 1.1);
  const Tensor big = linear(tensorOf({3, 7}, xs), tensorOf({5, 7}, ws), 3, 7, 5, 1);
  EXPECT_EQ(big.values, referenceLinear(xs, ws, 3, 7, 5));
  EXPECT_EQ(big.precision, kPrecisionFloat64);

  // With precision 0, each exact double sum is rounded once at the end, so every output equals the
  // rounded reference, not a float-accumulated sum.
  const Tensor rounded = linear(tensorOf({3, 7}, xs), tensorOf({5, 7}, ws), 3, 7, 5, 0);
  EXPECT_EQ(rounded.precision, kPrecisionFloat32);
  const Flat exact = referenceLinear(xs, ws, 3, 7, 5);
  for (std::size_t i = 0; i < exact.size(); ++i) {
    EXPECT_EQ(rounded.values[i], roundToFloat(exact[i]));
  }
}

TEST(RmsNormTest, MatchesHandValuesAndSecondFormulation) {
  // Row [1, 7]: mean square 25 (epsilon too small to matter), rms 5.
  const Tensor x = tensorOf({2, 2}, {1, 7, 0, 0});
  const Tensor w = tensorOf({2}, {2, -3});
  // The arguments are input, weight, rows, dim, epsilon and precision. The two exact checks that
  // follow pin the order: x times the inverse rms first, then the weight.
  const Tensor y = rmsNorm(x, w, 2, 2, 1e-20, kPrecisionFloat64);
  EXPECT_DOUBLE_EQ(y.values[0], 0.4);
  EXPECT_DOUBLE_EQ(y.values[1], -4.2);
  EXPECT_EQ(y.values[0], 2.0 * (1.0 * (1.0 / 5.0)));
  EXPECT_EQ(y.values[1], -3.0 * (7.0 * (1.0 / 5.0)));
  // An all-zero row stays zero (sqrt(epsilon) in the denominator).
  EXPECT_EQ(y.values[2], 0.0);
  EXPECT_EQ(y.values[3], 0.0);

  const std::size_t rows = 3, dim = 5;
  const Flat xs = pattern(rows * dim, 0.7);
  const Flat ws = pattern(dim, 2.9);
  const double eps = 1e-5;
  // The reference computes the inverse as 1 / sqrt(mean square + eps) and applies it in the same
  // order as the operator, which is why EXPECT_EQ can hold.
  const Tensor out = rmsNorm(tensorOf({rows, dim}, xs), tensorOf({dim}, ws), rows, dim, eps, 1);
  for (std::size_t i = 0; i < rows; ++i) {
    double q = 0.0;
    for (std::size_t j = 0; j < dim; ++j) q += xs[i * dim + j] * xs[i * dim + j];
    const double inv = 1.0 / std::sqrt(q / dim + eps);
    for (std::size_t j = 0; j < dim; ++j) {
      EXPECT_EQ(out.values[i * dim + j], ws[j] * (xs[i * dim + j] * inv)) << i << "," << j;
      // Loosely: the plain textbook form.
      EXPECT_NEAR(out.values[i * dim + j], xs[i * dim + j] * ws[j] / std::sqrt(q / dim + eps),
                  1e-12);
    }
  }
  const Tensor rounded = rmsNorm(tensorOf({rows, dim}, xs), tensorOf({dim}, ws), rows, dim, eps, 0);
  EXPECT_TRUE(allFloat32(rounded));
  EXPECT_EQ(rounded.precision, kPrecisionFloat32);
}

TEST(RopeTest, TableAnglesAndOffset) {
  // The arguments are positions, dimension, base and offset: row p uses angle (p + 5) times the
  // pair frequency. So cosine(0, 0) is cos 5, sine(2, 0) is sin 7, sine(1, 1) is sin(6/100) and
  // cosine(2, 1) is cos(7/100).
  const RopeTable table(3, 4, 10000.0, 5);
  EXPECT_EQ(table.positions(), 3u);
  EXPECT_EQ(table.dimension(), 4u);
  // Pair 0 has frequency 1, pair 1 has 1 / 10000^(2/4) = 1/100.
  EXPECT_EQ(table.cosine(0, 0), std::cos(5.0));
  EXPECT_EQ(table.sine(2, 0), std::sin(7.0));
  EXPECT_DOUBLE_EQ(table.sine(1, 1), std::sin(0.06));
  EXPECT_DOUBLE_EQ(table.cosine(2, 1), std::cos(0.07));
  // Position 3 is past the three positions, and pair 2 is past the dimension / 2 = 2 pairs.
  expectMessage([&] { table.cosine(3, 0); }, "RoPE table index out of bounds");
  expectMessage([&] { table.sine(0, 2); }, "RoPE table index out of bounds");
  EXPECT_THROW(table.sine(0, 2), std::out_of_range);
}

TEST(RopeTest, RotatesAdjacentPairsOfEveryHead) {
  // batch 1, sequence 2, two query heads and one key head of width 4.
  Tensor q({2, 8}, 0.0);
  Tensor k({2, 4}, 0.0);
  for (std::uint64_t t = 0; t < 2; ++t) {
    q.at({t, 0}) = 1.0;  // head 0, pair 0
    q.at({t, 6}) = 2.0;  // head 1, pair 1 (first element)
    q.at({t, 7}) = 3.0;  // head 1, pair 1 (second element)
    k.at({t, 1}) = 1.0;  // pair 0, second element
  }
  const Tensor q0 = q;
  // The arguments are query, key, batch, seq, heads, kvHeads, headDim, base, offset, precision and
  // inverse. Both tensors are rotated in place.
  applyRope(q, k, 1, 2, 2, 1, 4, 10000.0, 0, kPrecisionFloat64, false);
  // Position 0 is not rotated.
  for (std::uint64_t c = 0; c < 8; ++c) EXPECT_EQ(q.value({0, c}), q0.value({0, c}));
  EXPECT_EQ(k.value({0, 1}), 1.0);
  EXPECT_EQ(k.value({0, 0}), 0.0);
  // Position 1: pair 0 by 1 radian, pair 1 by 0.01 radian; (x0, x1) -> (x0 c - x1 s, x1 c + x0 s).
  const double c1 = std::cos(1.0), s1 = std::sin(1.0);
  const double c2 = std::cos(0.01), s2 = std::sin(0.01);
  // Query pair 0 starts at (1, 0), so it becomes (cos 1, sin 1). Key pair 0 starts at (0, 1), so
  // it becomes (−sin 1, cos 1).
  EXPECT_EQ(q.value({1, 0}), c1);
  EXPECT_EQ(q.value({1, 1}), s1);
  EXPECT_EQ(q.value({1, 2}), 0.0);
  EXPECT_EQ(q.value({1, 3}), 0.0);
  EXPECT_EQ(q.value({1, 4}), 0.0);
  EXPECT_EQ(q.value({1, 5}), 0.0);
  EXPECT_NEAR(q.value({1, 6}), 2.0 * c2 - 3.0 * s2, 1e-15);
  EXPECT_NEAR(q.value({1, 7}), 3.0 * c2 + 2.0 * s2, 1e-15);
  EXPECT_EQ(k.value({1, 0}), -s1);
  EXPECT_EQ(k.value({1, 1}), c1);

  // Inverse undoes the rotation up to rounding, also with an offset.
  const Flat qs = pattern(2 * 3 * 8, 0.2);
  const Flat ks = pattern(2 * 3 * 4, 1.3);
  Tensor qa = tensorOf({6, 8}, qs), ka = tensorOf({6, 4}, ks);
  // With offset 9 and sequence 3, each batch row uses positions 9 to 11, so no row is left
  // unrotated.
  applyRope(qa, ka, 2, 3, 2, 1, 4, 500.0, 9, kPrecisionFloat64, false);
  EXPECT_NE(qa.values, qs);
  // inverse = true rotates by the negative angle, bringing the values back to the pattern within
  // 1e-14.
  applyRope(qa, ka, 2, 3, 2, 1, 4, 500.0, 9, kPrecisionFloat64, true);
  for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_NEAR(qa.values[i], qs[i], 1e-14);
  for (std::size_t i = 0; i < ks.size(); ++i) EXPECT_NEAR(ka.values[i], ks[i], 1e-14);

  Tensor qr = tensorOf({6, 8}, qs), kr = tensorOf({6, 4}, ks);
  applyRope(qr, kr, 2, 3, 2, 1, 4, 500.0, 9, kPrecisionFloat32, false);
  EXPECT_TRUE(allFloat32(qr));
  EXPECT_TRUE(allFloat32(kr));
}

TEST(RopeTest, SecondFormulationWithComplexNumbers) {
  const std::uint64_t batch = 2, seq = 3, heads = 3, kvHeads = 1, dim = 6, offset = 4;
  const double base = 10000.0;
  const Flat qs = pattern(batch * seq * heads * dim, 0.9);
  const Flat ks = pattern(batch * seq * kvHeads * dim, 0.1);
  Tensor q = tensorOf({batch * seq, heads * dim}, qs);
  Tensor k = tensorOf({batch * seq, kvHeads * dim}, ks);
  applyRope(q, k, batch, seq, heads, kvHeads, dim, base, offset, kPrecisionFloat64, false);
  for (std::uint64_t row = 0; row < batch * seq; ++row) {
    // Positions restart for each batch: row 4 is batch 1, step 1, so its position is 4 + 1 = 5.
    const double position = static_cast<double>(offset + row % seq);
    for (std::uint64_t h = 0; h < heads; ++h) {
      for (std::uint64_t i = 0; i < dim / 2; ++i) {
        // Pair i turns by position · base^(−2i/dim); multiplying the pair, read as a complex
        // number, by e^{iθ} is the same rotation.
        const double theta = position * std::pow(base, -2.0 * i / dim);
        const std::size_t at = row * heads * dim + h * dim + 2 * i;
        const std::complex<double> z(qs[at], qs[at + 1]);
        const std::complex<double> r = z * std::polar(1.0, theta);
        EXPECT_NEAR(q.values[at], r.real(), 1e-13);
        EXPECT_NEAR(q.values[at + 1], r.imag(), 1e-13);
      }
    }
  }
}

TEST(RopeTest, Errors) {
  Tensor q({2, 4}, 0.0), k({2, 4}, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[] { RopeTable(0, 4, 10.0, 0); }, "RoPE table dimensions must be positive and even"},
      {[] { RopeTable(2, 0, 10.0, 0); }, "RoPE table dimensions must be positive and even"},
      {[] { RopeTable(2, 3, 10.0, 0); }, "RoPE table dimensions must be positive and even"},
      {[] { RopeTable(2, 4, 0.0, 0); }, "RoPE base must be finite and positive"},
      {[&] { RopeTable(2, 4, inf, 0); }, "RoPE base must be finite and positive"},
      {[] { RopeTable(2, 4, std::nan(""), 0); }, "RoPE base must be finite and positive"},
      {[&] { applyRope(q, k, 1, 0, 1, 1, 4, 10.0, 0, 1, false); },
       "RoPE table dimensions must be positive and even"},
      {[&] { applyRope(q, k, 1, 2, 1, 1, 3, 10.0, 0, 1, false); },
       "RoPE table dimensions must be positive and even"},
      {[&] { applyRope(q, k, 1, 2, 1, 1, 4, -1.0, 0, 1, false); },
       "RoPE base must be finite and positive"},
      {[&] { applyRope(q, k, 1, 2, 2, 1, 4, 10.0, 0, 1, false); },
       "RoPE query has an invalid shape"},
      {[&] { applyRope(q, k, 1, 2, 1, 2, 4, 10.0, 0, 1, false); }, "RoPE key has an invalid shape"},
  };
  for (const Case& c : cases) expectMessage(c.call, c.message);
  // A table this large fails with std::length_error rather than allocating.
  EXPECT_THROW(RopeTable(1ull << 40, 1ull << 30, 10.0, 0), std::length_error);

  // The key rotation fails after the query was rotated; the caller discards both.
  const double big = std::numeric_limits<double>::max();
  Tensor qOk = tensorOf({2, 2}, {1, 1, 1, 1});
  Tensor kBad = tensorOf({2, 2}, {1, 1, big, big});
  expectMessage([&] { applyRope(qOk, kBad, 1, 2, 1, 1, 2, 10.0, 0, 1, false); },
                "transformer operator produced NaN/Inf");
  EXPECT_NE(qOk.values, (Flat{1, 1, 1, 1}));
}

struct AttentionShape {
  std::uint64_t batch, seq, heads, kvHeads, dim;
};

// Second formulation on flat arrays, written per (row, head, query) with the same sums.
AttentionResult referenceAttention(const Flat& q, const Flat& k, const Flat& v,
                                   const AttentionShape& s,
                                   const std::vector<std::uint64_t>& lengths) {
  // Scores and probabilities are [batch, heads, seq, seq] and output is [batch·seq, heads·dim].
  // Every entry above the causal diagonal, or in a row past its length, stays 0.
  AttentionResult r{Tensor({s.batch, s.heads, s.seq, s.seq}, 0.0),
                    Tensor({s.batch, s.heads, s.seq, s.seq}, 0.0),
                    Tensor({s.batch * s.seq, s.heads * s.dim}, 0.0)};
  const std::size_t qWidth = s.heads * s.dim, kvWidth = s.kvHeads * s.dim;
  const double scale = 1.0 / std::sqrt(static_cast<double>(s.dim));
  for (std::size_t b = 0; b < s.batch; ++b) {
    // Empty lengths means every batch row uses the full sequence.
    const std::size_t len = lengths.empty() ? s.seq : lengths[b];
    for (std::size_t n = 0; n < s.heads; ++n) {
      // Query heads map to kv heads in contiguous groups: with 4 heads and 2 kv heads, heads 0 and
      // 1 read kv head 0, and heads 2 and 3 read kv head 1.
      const std::size_t kvHead = n * s.kvHeads / s.heads;
      for (std::size_t t = 0; t < len; ++t) {
        const std::size_t base = ((b * s.heads + n) * s.seq + t) * s.seq;
        double* score = &r.scores.values[base];
        double* prob = &r.probabilities.values[base];
        double* out = &r.output.values[(b * s.seq + t) * qWidth + n * s.dim];
        // Subtracting the row maximum before exp keeps large scores from overflowing. Only i ≤ t
        // is visited, which makes the attention causal.
        double m = -INFINITY;
        for (std::size_t i = 0; i <= t; ++i) {
          double dot = 0.0;
          for (std::size_t e = 0; e < s.dim; ++e) {
            dot += k[(b * s.seq + i) * kvWidth + kvHead * s.dim + e] *
                   q[(b * s.seq + t) * qWidth + n * s.dim + e];
          }
          score[i] = dot * scale;
          if (score[i] > m) m = score[i];
        }
        double sum = 0.0;
        for (std::size_t i = 0; i <= t; ++i) sum += std::exp(score[i] - m);
        for (std::size_t i = 0; i <= t; ++i) {
          prob[i] = std::exp(score[i] - m) / sum;
          for (std::size_t e = 0; e < s.dim; ++e) {
            // Output is accumulated over i in ascending order, value times probability. The test
            // compares with EXPECT_EQ, so this order must match the operator's.
            out[e] += v[(b * s.seq + i) * kvWidth + kvHead * s.dim + e] * prob[i];
          }
        }
      }
    }
  }
  return r;
}

TEST(AttentionTest, MatchesSecondFormulationWithShortRows) {
  const AttentionShape s{2, 4, 4, 2, 2};
  const std::vector<std::uint64_t> lengths = {4, 2};
  const Flat qs = pattern(8 * 8, 0.4), ks = pattern(8 * 4, 2.2), vs = pattern(8 * 4, 3.1);
  const Tensor q = tensorOf({8, 8}, qs), k = tensorOf({8, 4}, ks), v = tensorOf({8, 4}, vs);
  // The arguments are q, k, v, batch, seq, heads, kvHeads, headDim, lengths and precision. Lengths
  // {4, 2} leave batch 1's positions 2 and 3 as padding.
  const AttentionResult got = groupedQueryAttention(q, k, v, 2, 4, 4, 2, 2, lengths, 1);
  const AttentionResult want = referenceAttention(qs, ks, vs, s, lengths);
  EXPECT_EQ(got.scores.shape, (std::vector<std::uint64_t>{2, 4, 4, 4}));
  EXPECT_EQ(got.probabilities.shape, (std::vector<std::uint64_t>{2, 4, 4, 4}));
  EXPECT_EQ(got.output.shape, (std::vector<std::uint64_t>{8, 8}));
  EXPECT_EQ(got.scores.values, want.scores.values);
  EXPECT_EQ(got.probabilities.values, want.probabilities.values);
  EXPECT_EQ(got.output.values, want.output.values);

  for (std::uint64_t b = 0; b < 2; ++b) {
    for (std::uint64_t n = 0; n < 4; ++n) {
      for (std::uint64_t t = 0; t < 4; ++t) {
        double sum = 0.0;
        for (std::uint64_t i = 0; i < 4; ++i) {
          const double p = got.probabilities.value({b, n, t, i});
          sum += p;
          if (i > t || t >= lengths[b]) {
            EXPECT_EQ(p, 0.0);
            EXPECT_EQ(got.scores.value({b, n, t, i}), 0.0);
          }
        }
        // A padding row has all-zero probabilities, so it sums to 0, not 1.
        EXPECT_NEAR(sum, t < lengths[b] ? 1.0 : 0.0, 1e-15);
        // Textbook softmax of q.k / sqrt(d) without the max shift.
        if (t < lengths[b]) {
          // heads / kvHeads is 2, so query head n reads kv head n / 2.
          const std::uint64_t u = n / 2;
          std::vector<double> e(t + 1);
          double total = 0.0;
          for (std::uint64_t i = 0; i <= t; ++i) {
            double dot = 0.0;
            for (std::uint64_t d = 0; d < 2; ++d) {
              dot += qs[(b * 4 + t) * 8 + n * 2 + d] * ks[(b * 4 + i) * 4 + u * 2 + d];
            }
            e[i] = std::exp(dot / std::sqrt(2.0));
            total += e[i];
          }
          for (std::uint64_t i = 0; i <= t; ++i) {
            EXPECT_NEAR(got.probabilities.value({b, n, t, i}), e[i] / total, 1e-14);
          }
        }
      }
    }
  }
  // Padding positions of the short row stay 0 in the output.
  for (std::uint64_t row : {6u, 7u}) {
    for (std::uint64_t c = 0; c < 8; ++c) EXPECT_EQ(got.output.value({row, c}), 0.0);
  }
}

TEST(AttentionTest, FirstPositionAndHeadGrouping) {
  // Query heads 0, 1 read kv head 0; heads 2, 3 read kv head 1.
  const Flat qs = pattern(2 * 8, 0.5), ks = pattern(2 * 4, 1.5);
  // Row-major v: position 0 holds kv head 0 as [10, 11] and kv head 1 as [20, 21]; position 1
  // holds [30, 31] and [40, 41].
  const Flat vs = {10, 11, 20, 21, 30, 31, 40, 41};
  const AttentionResult r = groupedQueryAttention(tensorOf({2, 8}, qs), tensorOf({2, 4}, ks),
                                                  tensorOf({2, 4}, vs), 1, 2, 4, 2, 2, {}, 1);
  for (std::uint64_t n = 0; n < 4; ++n) {
    // The first position can attend only to itself, so its probability is exactly 1 and its output
    // is exactly that kv head's value row.
    EXPECT_EQ(r.probabilities.value({0, n, 0, 0}), 1.0);
    const double expected0 = n < 2 ? 10 : 20;
    EXPECT_EQ(r.output.value({0, n * 2}), expected0);
    EXPECT_EQ(r.output.value({0, n * 2 + 1}), expected0 + 1);
    // Position 1 mixes rows 0 and 1 of the same kv head only.
    const double p0 = r.probabilities.value({0, n, 1, 0});
    const double p1 = r.probabilities.value({0, n, 1, 1});
    const double v0 = n < 2 ? 10 : 20, v1 = n < 2 ? 30 : 40;
    EXPECT_NEAR(r.output.value({1, n * 2}), v0 * p0 + v1 * p1, 1e-12);
  }

  const AttentionResult f = groupedQueryAttention(tensorOf({2, 8}, qs), tensorOf({2, 4}, ks),
                                                  tensorOf({2, 4}, pattern(8, 0.8)), 1, 2, 4, 2, 2,
                                                  {}, kPrecisionFloat32);
  EXPECT_TRUE(allFloat32(f.scores));
  EXPECT_TRUE(allFloat32(f.probabilities));
  EXPECT_TRUE(allFloat32(f.output));
  EXPECT_EQ(f.output.precision, kPrecisionFloat32);
}

TEST(AttentionTest, Errors) {
  const Tensor q({4, 4}, 0.0), kv({4, 2}, 0.0);
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { groupedQueryAttention(q, kv, kv, 2, 2, 0, 1, 2, {}, 1); },
       "GQA query heads must be divisible by KV heads"},
      {[&] { groupedQueryAttention(q, kv, kv, 2, 2, 2, 0, 2, {}, 1); },
       "GQA query heads must be divisible by KV heads"},
      {[&] { groupedQueryAttention(q, kv, kv, 2, 2, 3, 2, 2, {}, 1); },
       "GQA query heads must be divisible by KV heads"},
      {[&] { groupedQueryAttention(q, kv, kv, 2, 2, 2, 1, 2, {1}, 1); },
       "attention lengths do not match batch"},
      {[&] { groupedQueryAttention(kv, kv, kv, 2, 2, 2, 1, 2, {}, 1); },
       "attention query has an invalid shape"},
      {[&] { groupedQueryAttention(q, q, kv, 2, 2, 2, 1, 2, {}, 1); },
       "attention key has an invalid shape"},
      {[&] { groupedQueryAttention(q, kv, q, 2, 2, 2, 1, 2, {}, 1); },
       "attention value has an invalid shape"},
      {[&] {
         // Length 3 exceeds the sequence of 2.
         groupedQueryAttention(q, kv, kv, 2, 2, 2, 1, 2, {2, 3}, 1);
       },
       "attention length exceeds sequence"},
  };
  for (const Case& c : cases) expectMessage(c.call, c.message);

  const double big = std::numeric_limits<double>::max();
  // The dot product max · max overflows to infinity, which the value check reports.
  const Tensor hot = tensorOf({1, 2}, {big, big});
  expectMessage([&] { groupedQueryAttention(hot, hot, hot, 1, 1, 1, 1, 2, {}, 1); },
                "transformer operator produced NaN/Inf");
}

TEST(FeedForwardTest, HandValues) {
  const Tensor x = tensorOf({1, 1}, {1});
  // gelu applies to the up value 2, which is then scaled by down 3, giving 3 · 2 · 0.5 · (1 + erf
  // √2); swiglu gives silu(gate) · up · down.
  const Tensor gate = tensorOf({1, 1}, {0}), up = tensorOf({1, 1}, {2}),
               down = tensorOf({1, 1}, {3});
  // gelu(2) = 2 * 0.5 * (1 + erf(sqrt 2)), erf(sqrt 2) = 0.9544997361036416.
  EXPECT_NEAR(feedForward(x, gate, up, down, 1, 1, 1, FeedForwardKind::gelu, 1).values[0],
              3.0 * (1.0 + 0.9544997361036416), 1e-14);
  // silu(0) = 0.
  EXPECT_EQ(feedForward(x, gate, up, down, 1, 1, 1, FeedForwardKind::swiglu, 1).values[0], 0.0);
  // silu(1) = 1 / (1 + e^-1) = 0.7310585786300049; times up 2, times down 3.
  const Tensor gateOne = tensorOf({1, 1}, {1});
  EXPECT_NEAR(feedForward(x, gateOne, up, down, 1, 1, 1, FeedForwardKind::swiglu, 1).values[0],
              6.0 * 0.7310585786300049, 1e-14);
}

TEST(FeedForwardTest, BothKindsMatchSecondFormulation) {
  const std::size_t rows = 3, dim = 4, ffn = 5;
  const Flat xs = pattern(rows * dim, 0.1), gs = pattern(ffn * dim, 1.2);
  const Flat us = pattern(ffn * dim, 2.3), ds = pattern(dim * ffn, 3.4);
  const Tensor x = tensorOf({rows, dim}, xs), gate = tensorOf({ffn, dim}, gs);
  const Tensor up = tensorOf({ffn, dim}, us), down = tensorOf({dim, ffn}, ds);
  const Flat g = referenceLinear(xs, gs, rows, dim, ffn);
  const Flat u = referenceLinear(xs, us, rows, dim, ffn);
  Flat swiglu(rows * ffn), gelu(rows * ffn), swigluLoose(rows * ffn), geluLoose(rows * ffn);
  for (std::size_t i = 0; i < rows * ffn; ++i) {
    // These two lines repeat the operator's exact arithmetic: swiglu as g / (e^−g + 1) times u,
    // and gelu with a multiplication by 1/√2. That lets EXPECT_EQ compare them with no tolerance.
    swiglu[i] = (g[i] / (std::exp(-g[i]) + 1.0)) * u[i];
    gelu[i] = (std::erf(u[i] * 0.7071067811865476) + 1.0) * (u[i] * 0.5);
    // The loose forms reorder the arithmetic and are compared only within 1e-14.
    swigluLoose[i] = g[i] * (1.0 / (1.0 + std::exp(-g[i]))) * u[i];
    geluLoose[i] = 0.5 * u[i] * (1.0 + std::erf(u[i] / std::sqrt(2.0)));
  }
  const Tensor s = feedForward(x, gate, up, down, rows, dim, ffn, FeedForwardKind::swiglu, 1);
  const Tensor e = feedForward(x, gate, up, down, rows, dim, ffn, FeedForwardKind::gelu, 1);
  EXPECT_EQ(s.shape, (std::vector<std::uint64_t>{rows, dim}));
  EXPECT_EQ(s.values, referenceLinear(swiglu, ds, rows, ffn, dim));
  EXPECT_EQ(e.values, referenceLinear(gelu, ds, rows, ffn, dim));
  const Flat sLoose = referenceLinear(swigluLoose, ds, rows, ffn, dim);
  const Flat eLoose = referenceLinear(geluLoose, ds, rows, ffn, dim);
  for (std::size_t i = 0; i < rows * dim; ++i) {
    EXPECT_NEAR(s.values[i], sLoose[i], 1e-14);
    EXPECT_NEAR(e.values[i], eLoose[i], 1e-14);
  }

  // gelu never reads the gate, whatever its shape or content.
  const Tensor junkGate = tensorOf({1}, {std::nan("")});
  EXPECT_EQ(feedForward(x, junkGate, up, down, rows, dim, ffn, FeedForwardKind::gelu, 1).values,
            e.values);

  const Tensor r = feedForward(x, gate, up, down, rows, dim, ffn, FeedForwardKind::swiglu, 0);
  EXPECT_TRUE(allFloat32(r));
  EXPECT_EQ(r.precision, kPrecisionFloat32);
}

TEST(FeedForwardTest, Errors) {
  const Tensor x({2, 2}, 1.0), w({3, 2}, 1.0), down({2, 3}, 1.0);
  // A kind value the operator does not recognize, used to reach the unknown-kind error.
  const auto kind = static_cast<FeedForwardKind>(2);
  expectMessage([&] { feedForward(x, w, w, down, 2, 2, 3, kind, 1); },
                "unknown feed-forward operator");
  EXPECT_THROW(feedForward(x, w, w, down, 2, 2, 3, kind, 1), std::invalid_argument);
  // The up projection runs before the kind is looked at.
  expectMessage([&] { feedForward(x, w, down, down, 2, 2, 3, kind, 1); },
                "linear weight has an invalid shape");
  expectMessage([&] { feedForward(w, w, w, down, 2, 2, 3, FeedForwardKind::gelu, 1); },
                "linear input has an invalid shape");
  // Under swiglu the gate is projected too, so a wrongly shaped gate is caught by linear.
  expectMessage([&] { feedForward(x, down, w, down, 2, 2, 3, FeedForwardKind::swiglu, 1); },
                "linear weight has an invalid shape");
}

TEST(OperatorErrorsTest, LinearAndRmsNorm) {
  // x is 2 × 3 and w is 4 × 3. Passing w as the input, x as the weight, or x as the norm weight
  // breaks exactly one shape; the epsilon cases cover zero, negative, infinite and NaN.
  const Tensor x({2, 3}, 1.0), w({4, 3}, 1.0), norm({3}, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { linear(w, w, 2, 3, 4, 1); }, "linear input has an invalid shape"},
      {[&] { linear(x, x, 2, 3, 4, 1); }, "linear weight has an invalid shape"},
      {[&] { rmsNorm(x, norm, 2, 3, 0.0, 1); }, "RMSNorm epsilon must be finite and positive"},
      {[&] { rmsNorm(x, norm, 2, 3, -1e-5, 1); }, "RMSNorm epsilon must be finite and positive"},
      {[&] { rmsNorm(x, norm, 2, 3, inf, 1); }, "RMSNorm epsilon must be finite and positive"},
      {[&] { rmsNorm(x, norm, 2, 3, std::nan(""), 1); },
       "RMSNorm epsilon must be finite and positive"},
      {[&] { rmsNorm(w, norm, 2, 3, 1e-5, 1); }, "RMSNorm input has an invalid shape"},
      {[&] { rmsNorm(x, x, 2, 3, 1e-5, 1); }, "RMSNorm weight has an invalid shape"},
      {[&] {
         // Infinity times 1 in the first column makes every output infinite. The default site
         // reports "operator", and the next case's Forward site changes only the wording.
         linear(x, tensorOf({1, 3}, {inf, 0, 0}), 2, 3, 1, 1);
       },
       "transformer operator produced NaN/Inf"},
      {[&] {
         linear(x, tensorOf({1, 3}, {inf, 0, 0}), 2, 3, 1, 1, ValueCheckSite::Forward);
       },
       "transformer forward produced NaN/Inf"},
      {[&] {
         // The infinite norm weight multiplies a finite normalized value, so the result is
         // infinite and fails the value check.
         rmsNorm(x, tensorOf({3}, {1, inf, 1}), 2, 3, 1e-5, 1);
       },
       "transformer operator produced NaN/Inf"},
  };
  for (const Case& c : cases) expectMessage(c.call, c.message);
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
