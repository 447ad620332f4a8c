// The CUDA trainer's device kernels, written once for both backends. The
// arithmetic mirrors the CPU operators and the training tape expression for
// expression, so the host backend reproduces them exactly where the CPU code
// computes the same quantity.

#include <math.h>

#include <cstring>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Kernel.h"
#include "Core/Trainer/TrainingKernels.h"

namespace Pelorin::Core::Trainer::kernels {
namespace {

PELORIN_HD u64 globalIndex() {
  return static_cast<u64>(PELORIN_BLOCK_IDX.x) * PELORIN_BLOCK_DIM.x + PELORIN_THREAD_IDX.x;
}

// False for infinities and NaN.
PELORIN_HD bool finite(double x) { return x - x == 0.0; }

PELORIN_HD double quietNaN() {
  const std::uint64_t bits = 0x7FF8000000000000ull;
  double x = 0.0;
  std::memcpy(&x, &bits, sizeof(x));
  return x;
}

// Rounds to float with round-to-odd (truncate, then set the last bit when
// inexact), so that the following rounding to bfloat16 is the single correct
// rounding of the double.
PELORIN_HD Device::BFloat16 bfloat16FromDouble(double value) {
  float f = static_cast<float>(value);
  const double back = static_cast<double>(f);
  if (back != value && finite(back) && value == value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    if ((back > value) == (value > 0.0)) bits -= 1;  // rounded away from zero: step back
    bits |= 1u;
    std::memcpy(&f, &bits, sizeof(f));
  } else if (!finite(back) && finite(value)) {
    // Past FLT_MAX: the largest float with the sticky bit, which rounds to
    // infinity or to the largest bfloat16 as the value itself would.
    const std::uint32_t bits = value > 0.0 ? 0x7F7FFFFFu : 0xFF7FFFFFu;
    std::memcpy(&f, &bits, sizeof(f));
  }
  return Device::toBFloat16(f);
}

// The angle of pair i of a head of width dh at position t, as the CPU RoPE
// table computes it.
PELORIN_HD void ropeAngle(u64 t, u64 i, u64 dh, double base, double* c, double* s) {
  const double exponent = static_cast<double>(2 * i) / static_cast<double>(dh);
  const double angle = static_cast<double>(t) / pow(base, exponent);
  *c = cos(angle);
  *s = sin(angle);
}

// Softmax cross-entropy of one position: writes the gradient row when
// dLogits is non-null and returns the loss. A target past the vocabulary
// gives NaN instead of reading outside the row.
PELORIN_HD double positionLoss(const double* l, u32 target, u64 V, double* dLogits) {
  double maximum = l[0];
  for (u64 k = 1; k < V; ++k) {
    if (l[k] > maximum) maximum = l[k];
  }
  double sum = 0.0;
  for (u64 k = 0; k < V; ++k) sum = sum + exp(l[k] - maximum);
  if (dLogits != nullptr) {
    for (u64 k = 0; k < V; ++k) {
      double g = exp(l[k] - maximum) / sum;
      if (k == target) g = g - 1.0;
      dLogits[k] = g;
    }
  }
  if (target >= V) return quietNaN();
  return (log(sum) + maximum) - l[target];
}

// The scaled score of query row qRow against key row kRow (head offsets
// included), summed over the head in order.
PELORIN_HD double attentionScore(const double* qRow, const double* kRow, u64 dh, double scale) {
  double dot = 0.0;
  for (u64 e = 0; e < dh; ++e) dot = dot + kRow[e] * qRow[e];
  return dot * scale;
}

// The inverse root mean square of one row of d values.
PELORIN_HD double rmsInverse(const double* row, u64 d, double epsilon) {
  double q = 0.0;
  for (u64 j = 0; j < d; ++j) q = q + row[j] * row[j];
  return 1.0 / sqrt(q / static_cast<double>(d) + epsilon);
}

// Pair p of a RoPE tensor of heads of width dh over T positions: the index of
// its first element and the cosine and sine of its angle.
PELORIN_HD u64 ropePair(u64 p, u64 T, u64 heads, u64 dh, double base, double* c, double* s) {
  const u64 e = 2 * p;
  const u64 width = heads * dh;
  const u64 t = (e / width) % T;
  const u64 i = (e % width % dh) / 2;
  ropeAngle(t, i, dh, base, c, s);
  return e;
}

// Where element idx of a [B, T, Hq * dh] query tensor stands: its row, head,
// element within the head, sequence and position.
struct QueryElement {
  u64 row;
  u64 n;
  u64 e;
  u64 b;
  u64 t;
};

PELORIN_HD QueryElement queryElement(u64 idx, u64 T, u64 qWidth, u64 dh) {
  const u64 row = idx / qWidth;
  return QueryElement{row, idx % qWidth / dh, idx % dh, row / T, row % T};
}

PELORIN_KERNEL trainingEmbeddingKernel(const u32* tokens, const double* embedding, double* out,
                                       const u64* lengths, u64 rows, u64 T, u64 d) {
  const u64 idx = globalIndex();
  if (idx >= rows * d) return;
  const u64 r = idx / d;
  const u64 j = idx % d;
  const u64 b = r / T;
  const u64 t = r % T;
  out[idx] = t < lengths[b] ? embedding[static_cast<u64>(tokens[r]) * d + j] : 0.0;
}

PELORIN_KERNEL trainingRmsKernel(const double* x, const double* weight, double* out, u64 rows,
                                 u64 d, double epsilon) {
  const u64 r = globalIndex();
  if (r >= rows) return;
  const double* row = x + r * d;
  const double inv = rmsInverse(row, d, epsilon);
  for (u64 j = 0; j < d; ++j) out[r * d + j] = weight[j] * (row[j] * inv);
}

PELORIN_KERNEL trainingRopeKernel(double* x, u64 count, u64 T, u64 heads, u64 dh, double base) {
  const u64 p = globalIndex();
  if (p >= count / 2) return;
  double c = 0.0;
  double s = 0.0;
  const u64 e = ropePair(p, T, heads, dh, base, &c, &s);
  const double x0 = x[e];
  const double x1 = x[e + 1];
  x[e] = x0 * c - x1 * s;
  x[e + 1] = x1 * c + x0 * s;
}

// One thread per (row, query head): the head's scores, their maximum and the
// normaliser are worked out once for all dh outputs, which the thread writes
// itself. Each output still takes the maximum, the sum of exponentials and
// then its weighted sum in key order, as a thread per output element would.
PELORIN_KERNEL trainingAttentionKernel(const double* q, const double* k, const double* v,
                                       double* out, const u64* lengths, u64 B, u64 T, u64 Hq,
                                       u64 Hkv, u64 dh) {
  const u64 idx = globalIndex();  // row * Hq + n
  if (idx >= B * T * Hq) return;
  const u64 n = idx % Hq;
  const u64 b = idx / Hq / T;
  const u64 t = idx / Hq % T;
  double* o = out + idx * dh;
  for (u64 e = 0; e < dh; ++e) o[e] = 0.0;
  if (t >= lengths[b]) return;
  const u64 kvWidth = Hkv * dh;
  const u64 u = n / (Hq / Hkv);
  const double scale = 1.0 / sqrt(static_cast<double>(dh));
  const double* qRow = q + idx * dh;
  const double* keys = k + b * T * kvWidth + u * dh;
  double m = attentionScore(qRow, keys, dh, scale);
  for (u64 i = 1; i <= t; ++i) {
    const double sc = attentionScore(qRow, keys + i * kvWidth, dh, scale);
    m = sc < m ? m : sc;
  }
  double denominator = 0.0;
  for (u64 i = 0; i <= t; ++i) {
    denominator = denominator + exp(attentionScore(qRow, keys + i * kvWidth, dh, scale) - m);
  }
  const double* values = v + b * T * kvWidth + u * dh;
  for (u64 i = 0; i <= t; ++i) {
    const double p = exp(attentionScore(qRow, keys + i * kvWidth, dh, scale) - m) / denominator;
    const double* value = values + i * kvWidth;
    for (u64 e = 0; e < dh; ++e) o[e] = value[e] * p + o[e];
  }
}

PELORIN_KERNEL trainingAddOutKernel(const double* a, const double* b, double* out, u64 n) {
  const u64 i = globalIndex();
  if (i < n) out[i] = a[i] + b[i];
}

PELORIN_KERNEL trainingActivationKernel(const double* gate, const double* up, double* out, u64 n,
                                        bool swiglu) {
  const u64 i = globalIndex();
  if (i >= n) return;
  if (swiglu) {
    const double g = gate[i];
    out[i] = (g / (exp(-g) + 1.0)) * up[i];
  } else {
    const double u = up[i];
    out[i] = (erf(u * 0.7071067811865476) + 1.0) * (u * 0.5);
  }
}

PELORIN_KERNEL crossEntropyKernel(const double* logits, const u32* targets, const u64* lengths,
                                  double* dLogits, double* losses, u64 B, u64 T, u64 V) {
  const u64 p = globalIndex();
  if (p >= B * T) return;
  double* row = dLogits + p * V;
  if (p % T >= lengths[p / T]) {
    losses[p] = 0.0;
    for (u64 k = 0; k < V; ++k) row[k] = 0.0;
    return;
  }
  losses[p] = positionLoss(logits + p * V, targets[p], V, row);
}

PELORIN_KERNEL applyLossMaskKernel(double* dLogits, double* losses, const u32* mask, u64 rows,
                                   u64 V) {
  const u64 r = globalIndex();
  if (r >= rows || mask[r] != 0) return;
  losses[r] = 0.0;
  for (u64 k = 0; k < V; ++k) dLogits[r * V + k] = 0.0;
}

PELORIN_KERNEL scaleKernel(double* x, u64 n, double s) {
  const u64 i = globalIndex();
  if (i < n) x[i] = x[i] * s;
}

PELORIN_KERNEL sumLossKernel(const double* losses, u64 n, double* out) {
  if (globalIndex() != 0) return;
  double s = 0.0;
  for (u64 i = 0; i < n; ++i) s = s + losses[i];
  *out = s;
}

PELORIN_KERNEL accumulateKernel(double* dst, const double* src, u64 n) {
  const u64 i = globalIndex();
  if (i < n) dst[i] = dst[i] + src[i];
}

PELORIN_KERNEL trainingAddKernel(double* dst, const double* src, u64 n) {
  const u64 i = globalIndex();
  if (i < n) dst[i] = dst[i] + src[i];
}

// The chain rule of the tape's recording of each activation, step by step.
PELORIN_KERNEL activationBackwardKernel(const double* gate, const double* up, const double* dOut,
                                        double* dGate, double* dUp, u64 n, bool swiglu) {
  const u64 i = globalIndex();
  if (i >= n) return;
  const double go = dOut[i];
  const double u = up[i];
  if (swiglu) {
    // silu = g * (1 / (1 + exp(0 - g))); out = silu * u.
    const double g = gate[i];
    const double ex = exp(0.0 - g);
    const double r = 1.0 / (1.0 + ex);
    const double silu = g * r;
    const double dSilu = go * u;
    dUp[i] = go * silu;
    const double dDen = dSilu * (((-g) * r) * r);
    const double dNeg = dDen * ex;
    dGate[i] = dNeg * -1.0 + dSilu * r;
  } else {
    // out = (0.5 * u) * (1 + erf(u * c)).
    constexpr double c = 0.7071067811865476;
    const double x = u * c;
    const double s = 1.0 + erf(x);
    const double half = 0.5 * u;
    const double dHalf = go * s;
    const double dErf = go * half;
    const double dX = dErf * (exp((-x) * x) * 1.1283791670955126);
    dUp[i] = dX * c + dHalf * 0.5;
  }
}

PELORIN_KERNEL rmsBackwardStatsKernel(const double* x, const double* weight, const double* dOut,
                                      double* stats1, double* stats2, u64 rows, u64 d,
                                      double epsilon) {
  const u64 r = globalIndex();
  if (r >= rows) return;
  const double* row = x + r * d;
  const double* g = dOut + r * d;
  const double inv = rmsInverse(row, d, epsilon);
  double dot = 0.0;
  for (u64 j = 0; j < d; ++j) dot = dot + g[j] * weight[j] * row[j];
  stats1[r] = inv;
  stats2[r] = dot * (inv * inv * inv) / static_cast<double>(d);
}

PELORIN_KERNEL rmsInputGradientKernel(const double* x, const double* weight, const double* dOut,
                                      const double* stats1, const double* stats2, double* dX,
                                      u64 rows, u64 d) {
  const u64 idx = globalIndex();
  if (idx >= rows * d) return;
  const u64 r = idx / d;
  const u64 j = idx % d;
  dX[idx] = (dOut[idx] * weight[j]) * stats1[r] - x[idx] * stats2[r];
}

PELORIN_KERNEL rmsWeightGradientKernel(const double* x, const double* dOut, const double* stats1,
                                       double* dWeight, u64 rows, u64 d) {
  const u64 j = globalIndex();
  if (j >= d) return;
  double s = 0.0;
  for (u64 r = 0; r < rows; ++r) s = s + dOut[r * d + j] * (x[r * d + j] * stats1[r]);
  dWeight[j] = s;
}

PELORIN_KERNEL attentionStatisticsKernel(const double* q, const double* k, const double* v,
                                         const double* dOut, double* P, double* dS,
                                         const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv,
                                         u64 dh) {
  const u64 idx = globalIndex();  // (b * Hq + n) * T + t
  if (idx >= B * Hq * T) return;
  const u64 t = idx % T;
  const u64 n = idx / T % Hq;
  const u64 b = idx / T / Hq;
  double* pRow = P + idx * T;
  double* sRow = dS + idx * T;
  const u64 length = lengths[b];
  const u64 last = t < length ? t + 1 : 0;  // keys 0 .. t for an active query
  for (u64 i = last; i < T; ++i) {
    pRow[i] = 0.0;
    sRow[i] = 0.0;
  }
  if (last == 0) return;
  const u64 qWidth = Hq * dh;
  const u64 kvWidth = Hkv * dh;
  const u64 u = n / (Hq / Hkv);
  const double scale = 1.0 / sqrt(static_cast<double>(dh));
  const u64 row = b * T + t;
  const double* qRow = q + row * qWidth + n * dh;
  const double* gRow = dOut + row * qWidth + n * dh;
  const double* keys = k + b * T * kvWidth + u * dh;
  const double* values = v + b * T * kvWidth + u * dh;
  double m = 0.0;
  for (u64 i = 0; i < last; ++i) {
    pRow[i] = attentionScore(qRow, keys + i * kvWidth, dh, scale);
    m = i == 0 || m < pRow[i] ? pRow[i] : m;
  }
  double denominator = 0.0;
  for (u64 i = 0; i < last; ++i) {
    pRow[i] = exp(pRow[i] - m);
    denominator = denominator + pRow[i];
  }
  double weighted = 0.0;  // sum of p_i * dP_i
  for (u64 i = 0; i < last; ++i) {
    pRow[i] = pRow[i] / denominator;
    double dP = 0.0;
    for (u64 e = 0; e < dh; ++e) dP = dP + gRow[e] * values[i * kvWidth + e];
    sRow[i] = dP;
    weighted = weighted + pRow[i] * dP;
  }
  for (u64 i = 0; i < last; ++i) sRow[i] = pRow[i] * (sRow[i] - weighted);
}

PELORIN_KERNEL attentionMatrixQueryBackwardKernel(const double* k, const double* dS, double* dQ,
                                                  const u64* lengths, u64 B, u64 T, u64 Hq,
                                                  u64 Hkv, u64 dh) {
  const u64 idx = globalIndex();
  const u64 qWidth = Hq * dh;
  if (idx >= B * T * qWidth) return;
  const auto [row, n, e, b, t] = queryElement(idx, T, qWidth, dh);
  if (t >= lengths[b]) {
    dQ[idx] = 0.0;
    return;
  }
  const u64 kvWidth = Hkv * dh;
  const u64 u = n / (Hq / Hkv);
  const double scale = 1.0 / sqrt(static_cast<double>(dh));
  const double* sRow = dS + ((b * Hq + n) * T + t) * T;
  const double* keys = k + b * T * kvWidth + u * dh + e;
  double s = 0.0;
  for (u64 i = 0; i <= t; ++i) s = s + sRow[i] * keys[i * kvWidth];
  dQ[idx] = s * scale;
}

PELORIN_KERNEL attentionMatrixKeyValueBackwardKernel(const double* q, const double* dOut,
                                                     const double* P, const double* dS,
                                                     double* dK, double* dV, const u64* lengths,
                                                     u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh) {
  const u64 idx = globalIndex();
  const u64 kvWidth = Hkv * dh;
  if (idx >= B * T * kvWidth) return;
  const u64 row = idx / kvWidth;
  const u64 u = idx % kvWidth / dh;
  const u64 e = idx % dh;
  const u64 b = row / T;
  const u64 i = row % T;
  const u64 length = lengths[b];
  double sk = 0.0;
  double sv = 0.0;
  if (i < length) {
    const u64 qWidth = Hq * dh;
    const u64 group = Hq / Hkv;
    for (u64 n = u * group; n < (u + 1) * group; ++n) {
      for (u64 t = i; t < length; ++t) {
        const u64 s = ((b * Hq + n) * T + t) * T + i;
        const u64 at = (b * T + t) * qWidth + n * dh + e;
        sk = sk + dS[s] * q[at];
        sv = sv + P[s] * dOut[at];
      }
    }
    sk = sk * (1.0 / sqrt(static_cast<double>(dh)));
  }
  dK[idx] = sk;
  dV[idx] = sv;
}

PELORIN_KERNEL ropeBackwardKernel(const double* dIn, double* dOut, u64 count, u64 T, u64 heads,
                                  u64 dh, double base) {
  const u64 p = globalIndex();
  if (p >= count / 2) return;
  double c = 0.0;
  double s = 0.0;
  const u64 e = ropePair(p, T, heads, dh, base, &c, &s);
  const double g0 = dIn[e];
  const double g1 = dIn[e + 1];
  dOut[e] = g0 * c + g1 * s;
  dOut[e + 1] = g1 * c - g0 * s;
}

// The rows of each token in row order, as linked lists: firstRow[v] is the
// first row holding token v and nextRow[r] the next row after r with the same
// token; a value of at least rows ends a list.
PELORIN_KERNEL clearTokenRowsKernel(u64* firstRow, u64 rows, u64 V) {
  const u64 v = globalIndex();
  if (v < V) firstRow[v] = rows;
}

// One thread links the rows from the last to the first, so that every list
// comes out in row order: O(rows), and no atomics, whose order would change
// from launch to launch. Ids past the vocabulary join no list.
PELORIN_KERNEL linkTokenRowsKernel(const u32* tokens, u64 rows, u64 V, u64* firstRow,
                                   u64* nextRow) {
  if (globalIndex() != 0) return;
  for (u64 r = rows; r-- > 0;) {
    const u64 t = tokens[r];
    if (t >= V) {
      nextRow[r] = rows;
      continue;
    }
    nextRow[r] = firstRow[t];
    firstRow[t] = r;
  }
}

// One thread per element: the token's rows only, added in row order from 0.
// A walk stays below rows and only ascends, so whatever the index holds it
// reads inside dHidden and ends.
PELORIN_KERNEL embeddingBackwardKernel(const u64* firstRow, const u64* nextRow,
                                       const double* dHidden, double* dEmbedding, u64 rows, u64 V,
                                       u64 d) {
  const u64 idx = globalIndex();
  if (idx >= V * d) return;
  // Every thread divides once: in 32 bits where the array allows, which is
  // cheaper than in 64 on either backend.
  const u64 v = V * d <= 0xFFFFFFFFull ? static_cast<u32>(idx) / static_cast<u32>(d) : idx / d;
  const u64 j = idx - v * d;
  double sum = 0.0;
  for (u64 r = firstRow[v]; r < rows;) {
    sum = sum + dHidden[r * d + j];
    const u64 next = nextRow[r];
    r = next > r ? next : rows;
  }
  dEmbedding[idx] = sum;
}

PELORIN_KERNEL lossOnlyKernel(const double* logits, const u32* targets, const u64* lengths,
                              const u32* mask, double* losses, u64 B, u64 T, u64 V) {
  const u64 p = globalIndex();
  if (p >= B * T) return;
  const bool active = p % T < lengths[p / T] && (mask == nullptr || mask[p] != 0);
  losses[p] = active ? positionLoss(logits + p * V, targets[p], V, nullptr) : 0.0;
}

PELORIN_KERNEL squaredNormPartialKernel(const double* x, u64 n, double scale, double* partials) {
  if (PELORIN_THREAD_IDX.x != 0) return;
  const u64 block = PELORIN_BLOCK_IDX.x;
  const u64 begin = block * PELORIN_BLOCK_DIM.x;
  const u64 end = begin + PELORIN_BLOCK_DIM.x < n ? begin + PELORIN_BLOCK_DIM.x : n;
  double s = 0.0;
  for (u64 i = begin; i < end; ++i) {
    const double g = x[i] * scale;
    s = s + g * g;
  }
  partials[block] = s;
}

PELORIN_KERNEL squaredNormFinishKernel(const double* partials, u64 count, double* total) {
  if (globalIndex() != 0) return;
  double s = *total;
  for (u64 i = 0; i < count; ++i) s = s + partials[i];
  *total = s;
}

// One AdamW element, in the CPU trainer's order of operations.
struct AdamResult {
  double weight;
  double m;
  double v;
};

PELORIN_HD AdamResult adamUpdate(double w, double g, double m, double v, double lr, double beta1,
                                 double beta2, double epsilon, double decay, double bc1,
                                 double bc2) {
  const double mNew = beta1 * m + (1.0 - beta1) * g;
  const double vNew = beta2 * v + (1.0 - beta2) * g * g;
  const double update = (mNew / bc1) / (sqrt(vNew / bc2) + epsilon) + decay * w;
  return AdamResult{w - lr * update, mNew, vNew};
}

PELORIN_KERNEL validateAdamKernel(const double* weight, const double* grad, const double* m,
                                  const double* v, u64 n, double gradScale, double lr,
                                  double beta1, double beta2, double epsilon, double decay,
                                  double bc1, double bc2, int* flag) {
  const u64 i = globalIndex();
  if (i >= n) return;
  const AdamResult r = adamUpdate(weight[i], grad[i] * gradScale, m[i], v[i], lr, beta1, beta2,
                                  epsilon, decay, bc1, bc2);
  // Many threads may fail at once: each raises the flag with an atomic add,
  // never a plain store (the flag only has to end non-zero).
  if (!finite(r.weight) || !finite(r.m) || !finite(r.v)) Device::deviceAtomicAdd(flag, 1);
}

PELORIN_KERNEL adamKernel(double* weight, const double* grad, double* m, double* v, u64 n,
                          double lr, double beta1, double beta2, double epsilon, double decay,
                          double bc1, double bc2) {
  const u64 i = globalIndex();
  if (i >= n) return;
  const AdamResult r =
      adamUpdate(weight[i], grad[i], m[i], v[i], lr, beta1, beta2, epsilon, decay, bc1, bc2);
  weight[i] = r.weight;
  m[i] = r.m;
  v[i] = r.v;
}

PELORIN_KERNEL doubleToBfloat16Kernel(const double* src, Device::BFloat16* dst, u64 n) {
  const u64 i = globalIndex();
  if (i < n) dst[i] = bfloat16FromDouble(src[i]);
}

PELORIN_KERNEL floatToDoubleKernel(const float* src, double* dst, u64 n) {
  const u64 i = globalIndex();
  if (i < n) dst[i] = static_cast<double>(src[i]);
}

// ceil(threads / block) blocks; a grid too large for a launch is made empty,
// so that the launch fails as an invalid configuration.
Device::LaunchConfig geometry(u64 threads, unsigned block, Stream stream) {
  const u64 blocks = (threads + block - 1) / block;
  Device::LaunchConfig config;
  config.grid.x = blocks > 0x7FFFFFFFull ? 0u : static_cast<unsigned>(blocks);
  config.block.x = block;
  config.stream = stream;
  return config;
}

Device::LaunchConfig single(Stream stream) {
  Device::LaunchConfig config;
  config.stream = stream;
  return config;
}

}  // namespace

Error trainingEmbedding(Stream stream, const u32* tokens, const double* embedding, double* out,
                        const u64* lengths, u64 rows, u64 T, u64 d) {
  if (rows * d == 0) return Error::Success;
  return Device::launch(trainingEmbeddingKernel, geometry(rows * d, kBlock, stream), tokens,
                        embedding, out, lengths, rows, T, d);
}

Error trainingRms(Stream stream, const double* x, const double* weight, double* out, u64 rows,
                  u64 d, double epsilon) {
  if (rows == 0) return Error::Success;
  return Device::launch(trainingRmsKernel, geometry(rows, kBlock, stream), x, weight, out, rows,
                        d, epsilon);
}

Error trainingRope(Stream stream, double* x, u64 count, u64 T, u64 heads, u64 dh, double base) {
  if (count / 2 == 0) return Error::Success;
  return Device::launch(trainingRopeKernel, geometry(count / 2, kBlock, stream), x, count, T,
                        heads, dh, base);
}

Error trainingAttention(Stream stream, const double* q, const double* k, const double* v,
                        double* out, const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh) {
  const u64 threads = B * T * Hq;
  if (threads * dh == 0) return Error::Success;
  return Device::launch(trainingAttentionKernel, geometry(threads, kLossBlock, stream), q, k, v,
                        out, lengths, B, T, Hq, Hkv, dh);
}

Error trainingAddOut(Stream stream, const double* a, const double* b, double* out, u64 n) {
  if (n == 0) return Error::Success;
  return Device::launch(trainingAddOutKernel, geometry(n, kBlock, stream), a, b, out, n);
}

Error trainingActivation(Stream stream, const double* gate, const double* up, double* out, u64 n,
                         bool swiglu) {
  if (n == 0) return Error::Success;
  return Device::launch(trainingActivationKernel, geometry(n, kBlock, stream), gate, up, out, n,
                        swiglu);
}

Error crossEntropy(Stream stream, const double* logits, const u32* targets, const u64* lengths,
                   double* dLogits, double* losses, u64 B, u64 T, u64 V) {
  if (B * T == 0) return Error::Success;
  return Device::launch(crossEntropyKernel, geometry(B * T, kLossBlock, stream), logits, targets,
                        lengths, dLogits, losses, B, T, V);
}

Error applyLossMask(Stream stream, double* dLogits, double* losses, const u32* mask, u64 rows,
                    u64 V) {
  if (rows == 0) return Error::Success;
  return Device::launch(applyLossMaskKernel, geometry(rows, kLossBlock, stream), dLogits, losses,
                        mask, rows, V);
}

Error scale(Stream stream, double* x, u64 n, double s) {
  if (n == 0) return Error::Success;
  return Device::launch(scaleKernel, geometry(n, kBlock, stream), x, n, s);
}

Error sumLoss(Stream stream, const double* losses, u64 n, double* out) {
  return Device::launch(sumLossKernel, single(stream), losses, n, out);
}

Error accumulate(Stream stream, double* dst, const double* src, u64 n) {
  if (n == 0) return Error::Success;
  return Device::launch(accumulateKernel, geometry(n, kBlock, stream), dst, src, n);
}

Error trainingAdd(Stream stream, double* dst, const double* src, u64 n) {
  if (n == 0) return Error::Success;
  return Device::launch(trainingAddKernel, geometry(n, kBlock, stream), dst, src, n);
}

Error activationBackward(Stream stream, const double* gate, const double* up, const double* dOut,
                         double* dGate, double* dUp, u64 n, bool swiglu) {
  if (n == 0) return Error::Success;
  return Device::launch(activationBackwardKernel, geometry(n, kBlock, stream), gate, up, dOut,
                        dGate, dUp, n, swiglu);
}

Error rmsBackwardStats(Stream stream, const double* x, const double* weight, const double* dOut,
                       double* stats1, double* stats2, u64 rows, u64 d, double epsilon) {
  if (rows == 0) return Error::Success;
  return Device::launch(rmsBackwardStatsKernel, geometry(rows, kBlock, stream), x, weight, dOut,
                        stats1, stats2, rows, d, epsilon);
}

Error rmsInputGradient(Stream stream, const double* x, const double* weight, const double* dOut,
                       const double* stats1, const double* stats2, double* dX, u64 rows, u64 d) {
  if (rows * d == 0) return Error::Success;
  return Device::launch(rmsInputGradientKernel, geometry(rows * d, kBlock, stream), x, weight,
                        dOut, stats1, stats2, dX, rows, d);
}

Error rmsWeightGradient(Stream stream, const double* x, const double* dOut, const double* stats1,
                        double* dWeight, u64 rows, u64 d) {
  if (d == 0) return Error::Success;
  return Device::launch(rmsWeightGradientKernel, geometry(d, kBlock, stream), x, dOut, stats1,
                        dWeight, rows, d);
}

Error attentionStatistics(Stream stream, const double* q, const double* k, const double* v,
                          const double* dOut, double* P, double* dS, const u64* lengths, u64 B,
                          u64 T, u64 Hq, u64 Hkv, u64 dh) {
  const u64 threads = B * Hq * T;
  if (threads == 0) return Error::Success;
  return Device::launch(attentionStatisticsKernel, geometry(threads, kLossBlock, stream), q, k, v,
                        dOut, P, dS, lengths, B, T, Hq, Hkv, dh);
}

Error attentionMatrixQueryBackward(Stream stream, const double* k, const double* dS, double* dQ,
                                   const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh) {
  const u64 threads = B * T * Hq * dh;
  if (threads == 0) return Error::Success;
  return Device::launch(attentionMatrixQueryBackwardKernel, geometry(threads, kBlock, stream), k,
                        dS, dQ, lengths, B, T, Hq, Hkv, dh);
}

Error attentionMatrixKeyValueBackward(Stream stream, const double* q, const double* dOut,
                                      const double* P, const double* dS, double* dK, double* dV,
                                      const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh) {
  const u64 threads = B * T * Hkv * dh;
  if (threads == 0) return Error::Success;
  return Device::launch(attentionMatrixKeyValueBackwardKernel, geometry(threads, kBlock, stream),
                        q, dOut, P, dS, dK, dV, lengths, B, T, Hq, Hkv, dh);
}

Error ropeBackward(Stream stream, const double* dIn, double* dOut, u64 count, u64 T, u64 heads,
                   u64 dh, double base) {
  if (count / 2 == 0) return Error::Success;
  return Device::launch(ropeBackwardKernel, geometry(count / 2, kBlock, stream), dIn, dOut, count,
                        T, heads, dh, base);
}

Error embeddingBackward(Stream stream, const u32* tokens, const double* dHidden,
                        double* dEmbedding, u64 rows, u64 V, u64 d, u64* firstRow,
                        u64* nextRow) {
  if (V * d == 0) return Error::Success;
  // Threads that do this little are expanded into the host pool's runs too
  // (the template form of launch), not called one by one.
  Error e = Device::launch<clearTokenRowsKernel>(geometry(V, kBlock, stream), firstRow, rows, V);
  if (e != Error::Success) return e;
  e = Device::launch(linkTokenRowsKernel, single(stream), tokens, rows, V, firstRow, nextRow);
  if (e != Error::Success) return e;
  return Device::launch<embeddingBackwardKernel>(geometry(V * d, kBlock, stream), firstRow,
                                                 nextRow, dHidden, dEmbedding, rows, V, d);
}

Error lossOnly(Stream stream, const double* logits, const u32* targets, const u64* lengths,
               const u32* mask, double* losses, u64 B, u64 T, u64 V) {
  if (B * T == 0) return Error::Success;
  return Device::launch(lossOnlyKernel, geometry(B * T, kLossBlock, stream), logits, targets,
                        lengths, mask, losses, B, T, V);
}

Error squaredNormPartial(Stream stream, const double* x, u64 n, double scale, double* partials) {
  if (n == 0) return Error::Success;
  return Device::launch(squaredNormPartialKernel, geometry(n, kBlock, stream), x, n, scale,
                        partials);
}

Error squaredNormFinish(Stream stream, const double* partials, u64 count, double* total) {
  return Device::launch(squaredNormFinishKernel, single(stream), partials, count, total);
}

Error validateAdam(Stream stream, const double* weight, const double* grad, const double* m,
                   const double* v, u64 n, double gradScale, double lr, double beta1,
                   double beta2, double epsilon, double decay, double bc1, double bc2, int* flag) {
  if (n == 0) return Error::Success;
  return Device::launch(validateAdamKernel, geometry(n, kBlock, stream), weight, grad, m, v, n,
                        gradScale, lr, beta1, beta2, epsilon, decay, bc1, bc2, flag);
}

Error adam(Stream stream, double* weight, const double* grad, double* m, double* v, u64 n,
           double lr, double beta1, double beta2, double epsilon, double decay, double bc1,
           double bc2) {
  if (n == 0) return Error::Success;
  return Device::launch(adamKernel, geometry(n, kBlock, stream), weight, grad, m, v, n, lr, beta1,
                        beta2, epsilon, decay, bc1, bc2);
}

Error doubleToBfloat16(Stream stream, const double* src, Device::BFloat16* dst, u64 n) {
  if (n == 0) return Error::Success;
  return Device::launch(doubleToBfloat16Kernel, geometry(n, kBlock, stream), src, dst, n);
}

Error floatToDouble(Stream stream, const float* src, double* dst, u64 n) {
  if (n == 0) return Error::Success;
  return Device::launch(floatToDoubleKernel, geometry(n, kBlock, stream), src, dst, n);
}

Device::BFloat16 roundToBFloat16(double value) { return bfloat16FromDouble(value); }

}  // namespace Pelorin::Core::Trainer::kernels
