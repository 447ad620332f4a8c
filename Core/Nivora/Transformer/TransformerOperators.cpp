/*
 * Numeric operators shared by the forward passes: value checking and float32 rounding, linear
 * projection, RMSNorm, rotary position embedding, causal grouped-query attention, and the SwiGLU
 * or GELU feed-forward block. Each operator checks its input shapes before writing. All of them
 * return a fresh tensor except applyRope, which rotates its two tensors in place. Sums run in
 * increasing index order and are checked only once they are complete, so a caller that repeats an
 * operation in the same order gets bit-identical results.
 */
#include "Core/Nivora/Transformer/TransformerOperators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Core/Nivora/Transformer/RopeTable.h"

namespace Pelorin::Core::Nivora {

namespace {

// Rotates each column pair (d, d + 1) of every head by the angle the table gives for position t
// and pair d / 2, reading both inputs before writing either. With c = 0 and s = 1, (x0, x1) = (1,
// 0) becomes (0, 1); inverse negates the sine, which rotates back.
void rotateHeads(Tensor& tensor, const RopeTable& table, std::uint64_t batch,
                 std::uint64_t sequence, std::uint64_t heads, std::uint64_t headDim,
                 std::uint8_t precision, bool inverse) {
  for (std::uint64_t b = 0; b < batch; ++b) {
    for (std::uint64_t t = 0; t < sequence; ++t) {
      // Rows are batch-major and the table is indexed by t within the row, so every batch row
      // starts from the same position.
      const std::uint64_t row = b * sequence + t;
      for (std::uint64_t h = 0; h < heads; ++h) {
        for (std::uint64_t d = 0; d < headDim; d += 2) {
          const double c = table.cosine(t, d / 2);
          double s = table.sine(t, d / 2);
          if (inverse) s = -s;
          const std::uint64_t column = h * headDim + d;
          const double x0 = tensor.value({row, column});
          const double x1 = tensor.value({row, column + 1});
          tensor.at({row, column}) = checkOperatorValue(x0 * c - x1 * s, precision);
          tensor.at({row, column + 1}) = checkOperatorValue(x1 * c + x0 * s, precision);
        }
      }
    }
  }
}

}  // namespace

double checkOperatorValue(double x, std::uint8_t precision, ValueCheckSite site) {
  // From 2^128 - 2^103 on, rounding to float gives infinity (and converting such a double
  // to float is undefined), so in float32 mode those values fail like an infinity.
  constexpr double kFloatOverflow = 0x1.ffffffp127;
  // Any precision other than kPrecisionFloat64 is treated as float32: the overflow limit applies
  // here and the value is rounded below. NaN and infinity fail in both modes, and site picks the
  // message.
  if (!std::isfinite(x) || (precision != kPrecisionFloat64 && std::fabs(x) >= kFloatOverflow)) {
    switch (site) {
      case ValueCheckSite::Forward: throw std::domain_error("transformer forward produced NaN/Inf");
      case ValueCheckSite::Cached: throw std::domain_error("cached transformer produced NaN/Inf");
      default: throw std::domain_error("transformer operator produced NaN/Inf");
    }
  }
  // In float32 mode, 1.0 / 3.0 comes back as 0.3333333432674408, the nearest float.
  if (precision == kPrecisionFloat64) return x;
  // Through memory: GCC 12 at -O2 has been seen to drop a float round trip once it is
  // inlined into vectorized code, which would silently leave f64 values here.
  volatile float rounded = static_cast<float>(x);
  return static_cast<double>(rounded);
}

Tensor linear(const Tensor& x, const Tensor& weight, std::uint64_t rows, std::uint64_t inDim,
              std::uint64_t outDim, std::uint8_t precision, ValueCheckSite site) {
  x.requireShape({rows, inDim}, "linear input");
  weight.requireShape({outDim, inDim}, "linear weight");
  Tensor out({rows, outDim}, 0.0, precision);
  // Each output is the dot product of input row i with weight row j, summed with k increasing and
  // checked once, so rounding touches only the final sum.
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < outDim; ++j) {
      double s = 0.0;
      for (std::uint64_t k = 0; k < inDim; ++k) s = s + x.value({i, k}) * weight.value({j, k});
      out.at({i, j}) = checkOperatorValue(s, precision, site);
    }
  }
  return out;
}

Tensor rmsNorm(const Tensor& x, const Tensor& weight, std::uint64_t rows, std::uint64_t dim,
               double epsilon, std::uint8_t precision) {
  // A positive epsilon keeps r above zero, so inv stays finite for an all-zero row, which
  // normalizes to zeros.
  if (!std::isfinite(epsilon) || epsilon <= 0.0) {
    throw std::invalid_argument("RMSNorm epsilon must be finite and positive");
  }
  x.requireShape({rows, dim}, "RMSNorm input");
  weight.requireShape({dim}, "RMSNorm weight");
  Tensor out({rows, dim}, 0.0, precision);
  for (std::uint64_t i = 0; i < rows; ++i) {
    double q = 0.0;
    for (std::uint64_t j = 0; j < dim; ++j) q = q + x.value({i, j}) * x.value({i, j});
    // For dim 2, x = (3, 4) and a tiny epsilon: q = 25 and r ≈ sqrt(12.5) ≈ 3.536, so the outputs
    // are about 0.849 and 1.131 times their weights. Only the outputs are checked, never q.
    const double r = std::sqrt(q / static_cast<double>(dim) + epsilon);
    const double inv = 1.0 / r;
    for (std::uint64_t j = 0; j < dim; ++j) {
      out.at({i, j}) = checkOperatorValue(weight.value({j}) * (x.value({i, j}) * inv), precision);
    }
  }
  return out;
}

void applyRope(Tensor& query, Tensor& key, std::uint64_t batch, std::uint64_t sequence,
               std::uint64_t queryHeads, std::uint64_t kvHeads, std::uint64_t headDim, double base,
               std::uint64_t positionOffset, std::uint8_t precision, bool inverse) {
  // The table is built from this sequence length, head size, base and offset. A table with fewer
  // positions than the sequence is rejected before any value is rotated.
  const RopeTable table(sequence, headDim, base, positionOffset);
  if (table.positions() < sequence) {
    throw std::invalid_argument("RoPE table is shorter than the sequence");
  }
  query.requireShape({batch * sequence, queryHeads * headDim}, "RoPE query");
  key.requireShape({batch * sequence, kvHeads * headDim}, "RoPE key");
  rotateHeads(query, table, batch, sequence, queryHeads, headDim, precision, inverse);
  rotateHeads(key, table, batch, sequence, kvHeads, headDim, precision, inverse);
}

AttentionResult groupedQueryAttention(const Tensor& query, const Tensor& key, const Tensor& value,
                                      std::uint64_t batch, std::uint64_t sequence,
                                      std::uint64_t queryHeads, std::uint64_t kvHeads,
                                      std::uint64_t headDim,
                                      const std::vector<std::uint64_t>& lengths,
                                      std::uint8_t precision) {
  // Each group of queryHeads / kvHeads query heads shares one key/value head. With 8 query heads
  // and 2 KV heads the group size is 4: heads 0 to 3 read KV head 0, and heads 4 to 7 read KV head
  // 1.
  if (queryHeads == 0 || kvHeads == 0 || queryHeads % kvHeads != 0) {
    throw std::invalid_argument("GQA query heads must be divisible by KV heads");
  }
  if (!lengths.empty() && lengths.size() != batch) {
    throw std::invalid_argument("attention lengths do not match batch");
  }
  const std::uint64_t rows = batch * sequence;
  query.requireShape({rows, queryHeads * headDim}, "attention query");
  key.requireShape({rows, kvHeads * headDim}, "attention key");
  value.requireShape({rows, kvHeads * headDim}, "attention value");

  AttentionResult result{Tensor({batch, queryHeads, sequence, sequence}, 0.0, precision),
                         Tensor({batch, queryHeads, sequence, sequence}, 0.0, precision),
                         Tensor({rows, queryHeads * headDim}, 0.0, precision)};
  Tensor& scores = result.scores;
  Tensor& probabilities = result.probabilities;
  Tensor& output = result.output;
  const double scale = 1.0 / std::sqrt(static_cast<double>(headDim));
  const std::uint64_t group = queryHeads / kvHeads;

  for (std::uint64_t b = 0; b < batch; ++b) {
    // A length above sequence throws only when its batch row is reached, after the earlier rows
    // have been filled.
    const std::uint64_t length = lengths.empty() ? sequence : lengths[b];
    if (length > sequence) throw std::invalid_argument("attention length exceeds sequence");
    for (std::uint64_t n = 0; n < queryHeads; ++n) {
      const std::uint64_t u = n / group;
      for (std::uint64_t t = 0; t < length; ++t) {
        const std::uint64_t queryRow = b * sequence + t;
        double m = -std::numeric_limits<double>::infinity();
        // Causal: query t sees keys 0 .. t only. Entries with i > t, and every row t >= length,
        // stay zero in scores, probabilities and output.
        for (std::uint64_t i = 0; i <= t; ++i) {
          double dot = 0.0;
          for (std::uint64_t e = 0; e < headDim; ++e) {
            dot = dot + key.value({b * sequence + i, u * headDim + e}) *
                            query.value({queryRow, n * headDim + e});
          }
          const double sc = checkOperatorValue(dot * scale, precision);
          scores.at({b, n, t, i}) = sc;
          m = std::max(sc, m);
        }
        // Subtracting the maximum score m keeps every exp at most 1. The denominator is at least
        // 1, because the maximum itself contributes exp(0).
        double denominator = 0.0;
        for (std::uint64_t j = 0; j <= t; ++j) {
          denominator = denominator + std::exp(scores.value({b, n, t, j}) - m);
        }
        for (std::uint64_t k = 0; k <= t; ++k) {
          // Each probability is checked and rounded before it weights the values. The weighted
          // values accumulate with k increasing, and output entries are checked only after the
          // last key is added.
          const double p =
              checkOperatorValue(std::exp(scores.value({b, n, t, k}) - m) / denominator, precision);
          probabilities.at({b, n, t, k}) = p;
          for (std::uint64_t e = 0; e < headDim; ++e) {
            double& out = output.at({queryRow, n * headDim + e});
            out = value.value({b * sequence + k, u * headDim + e}) * p + out;
          }
        }
        for (std::uint64_t e = 0; e < headDim; ++e) {
          double& out = output.at({queryRow, n * headDim + e});
          out = checkOperatorValue(out, precision);
        }
      }
    }
  }
  return result;
}

Tensor feedForward(const Tensor& x, const Tensor& gate, const Tensor& up, const Tensor& down,
                   std::uint64_t rows, std::uint64_t modelDim, std::uint64_t ffnDim,
                   FeedForwardKind kind, std::uint8_t precision) {
  // The up projection is computed for both kinds; only SwiGLU reads the gate weight.
  const Tensor u = linear(x, up, rows, modelDim, ffnDim, precision);
  Tensor hidden({rows, ffnDim}, 0.0, precision);
  if (kind == FeedForwardKind::swiglu) {
    const Tensor g = linear(x, gate, rows, modelDim, ffnDim, precision);
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < ffnDim; ++j) {
        const double gv = g.value({i, j});
        // g / (exp(-g) + 1) is g times the logistic sigmoid of g. For g = 0 it gives 0, so a zero
        // row stays zero.
        hidden.at({i, j}) =
            checkOperatorValue((gv / (std::exp(-gv) + 1.0)) * u.value({i, j}), precision);
      }
    }
  } else if (kind == FeedForwardKind::gelu) {
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < ffnDim; ++j) {
        const double uv = u.value({i, j});
        // The exact erf form of GELU: 0.7071067811865476 is 1 / sqrt(2), which gives 0.5 * u * (1
        // + erf(u / sqrt(2))).
        hidden.at({i, j}) =
            checkOperatorValue((std::erf(uv * 0.7071067811865476) + 1.0) * (uv * 0.5), precision);
      }
    }
  } else {
    throw std::invalid_argument("unknown feed-forward operator");
  }
  return linear(hidden, down, rows, ffnDim, modelDim, precision);
}

}  // namespace Pelorin::Core::Nivora
