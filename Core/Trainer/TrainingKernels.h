#pragma once

#include <cstdint>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Device.h"

// Host launch functions of the CUDA trainer's device kernels. Arrays are
// device pointers, row-major with one row per position, example-major; rows is
// always batch * sequence. Each function fixes its kernel's geometry (one
// thread per element in blocks of 256 unless stated) and launches on
// `stream`; a launch that cannot be configured is skipped and its error
// returned (and left as the thread's last error), nothing is thrown. A zero
// count launches nothing. Every kernel writes every element of its outputs.
namespace Pelorin::Core::Trainer::kernels {

using Device::Error;
using Device::Stream;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Block sizes: element- and row-wise work, and the per-position loss and
// per-(row, head) attention kernels.
inline constexpr unsigned kBlock = 256;
inline constexpr unsigned kLossBlock = 128;

// out row r = embedding row tokens[r] for positions inside their example's
// length (lengths[r / T]), 0 elsewhere. out is rows x d.
Error trainingEmbedding(Stream stream, const u32* tokens, const double* embedding, double* out,
                        const u64* lengths, u64 rows, u64 T, u64 d);
// RMS normalisation of each row times weight; one thread per row.
Error trainingRms(Stream stream, const double* x, const double* weight, double* out, u64 rows,
                  u64 d, double epsilon);
// Rotates x (count = rows * heads * dh) in place; one thread per pair, the
// position of a row is row mod T.
Error trainingRope(Stream stream, double* x, u64 count, u64 T, u64 heads, u64 dh, double base);
// Causal grouped-query attention, out rows x (Hq * dh); 0 past each length.
// One thread per (row, query head) writes the head's dh outputs, so each
// score and its exponential is worked out for the head, not per output;
// 128-thread blocks.
Error trainingAttention(Stream stream, const double* q, const double* k, const double* v,
                        double* out, const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh);
// out = a + b.
Error trainingAddOut(Stream stream, const double* a, const double* b, double* out, u64 n);
// SiLU(gate) * up for swiglu, exact GELU(up) otherwise (gate may be null).
Error trainingActivation(Stream stream, const double* gate, const double* up, double* out, u64 n,
                         bool swiglu);
// Per position inside its length: the loss of its target and softmax minus
// one-hot as its dLogits row; outside: loss 0 and a zero row. 128-thread blocks.
Error crossEntropy(Stream stream, const double* logits, const u32* targets, const u64* lengths,
                   double* dLogits, double* losses, u64 B, u64 T, u64 V);
// Zeroes loss and dLogits row where mask is 0. 128-thread blocks.
Error applyLossMask(Stream stream, double* dLogits, double* losses, const u32* mask, u64 rows,
                    u64 V);
// x = x * s.
Error scale(Stream stream, double* x, u64 n, double s);
// *out = losses[0] + ... + losses[n - 1] in index order; one thread.
Error sumLoss(Stream stream, const double* losses, u64 n, double* out);
// dst = dst + src (resident gradient accumulation).
Error accumulate(Stream stream, double* dst, const double* src, u64 n);
// dst = dst + src (sums of activation gradients).
Error trainingAdd(Stream stream, double* dst, const double* src, u64 n);
// Gradients of the activation with respect to gate and up (gate and dGate
// null for gelu).
Error activationBackward(Stream stream, const double* gate, const double* up, const double* dOut,
                         double* dGate, double* dUp, u64 n, bool swiglu);
// Per row: stats1 = 1 / rms, stats2 = sum(dOut * weight * x) * stats1^3 / d.
Error rmsBackwardStats(Stream stream, const double* x, const double* weight, const double* dOut,
                       double* stats1, double* stats2, u64 rows, u64 d, double epsilon);
// dX = weight * dOut * stats1 - x * stats2.
Error rmsInputGradient(Stream stream, const double* x, const double* weight, const double* dOut,
                       const double* stats1, const double* stats2, double* dX, u64 rows, u64 d);
// dWeight[j] = sum over rows of dOut * x * stats1; one thread per column.
Error rmsWeightGradient(Stream stream, const double* x, const double* dOut, const double* stats1,
                        double* dWeight, u64 rows, u64 d);
// One thread per (example, query head, query position): that row of the
// probabilities P and of the gradient dS of the scaled scores, both
// B x Hq x T x T; 0 outside the causal window and past the length.
Error attentionStatistics(Stream stream, const double* q, const double* k, const double* v,
                          const double* dOut, double* P, double* dS, const u64* lengths, u64 B,
                          u64 T, u64 Hq, u64 Hkv, u64 dh);
// dQ (rows x Hq * dh) from dS and the keys.
Error attentionMatrixQueryBackward(Stream stream, const double* k, const double* dS, double* dQ,
                                   const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh);
// dK and dV (rows x Hkv * dh), each summed over the query heads of its group.
Error attentionMatrixKeyValueBackward(Stream stream, const double* q, const double* dOut,
                                      const double* P, const double* dS, double* dK, double* dV,
                                      const u64* lengths, u64 B, u64 T, u64 Hq, u64 Hkv, u64 dh);
// dOut = the inverse rotation of dIn.
Error ropeBackward(Stream stream, const double* dIn, double* dOut, u64 count, u64 T, u64 heads,
                   u64 dh, double base);
// dEmbedding[v][j] = sum of dHidden[r][j] over rows with tokens[r] = v, in
// row order; 0 for absent tokens and nothing for ids past the vocabulary.
// Builds the index of each token's rows first, in firstRow (V entries) and
// nextRow (rows entries), which the caller provides and need not clear; then
// one thread per element of dEmbedding adds only its token's rows, so the work
// is O(rows * d + V * d). Three launches: the first that fails is skipped and
// returned, and the later ones are not made.
Error embeddingBackward(Stream stream, const u32* tokens, const double* dHidden, double* dEmbedding,
                        u64 rows, u64 V, u64 d, u64* firstRow, u64* nextRow);
// The loss of crossEntropy for positions inside their length whose mask is
// non-zero (any, when mask is null); 0 elsewhere. 128-thread blocks.
Error lossOnly(Stream stream, const double* logits, const u32* targets, const u64* lengths,
               const u32* mask, double* losses, u64 B, u64 T, u64 V);
// partials[b] = sum of (scale * x)^2 over block b's 256 elements, in index
// order (one thread of each block adds them).
Error squaredNormPartial(Stream stream, const double* x, u64 n, double scale, double* partials);
// *total = *total + partials[0] + ... + partials[count - 1] in order; one thread.
Error squaredNormFinish(Stream stream, const double* partials, u64 count, double* total);
// Sets *flag to 1 when the AdamW update with gradient gradScale * grad would
// make any weight or moment non-finite; never clears it, changes nothing else.
Error validateAdam(Stream stream, const double* weight, const double* grad, const double* m,
                   const double* v, u64 n, double gradScale, double lr, double beta1,
                   double beta2, double epsilon, double decay, double bc1, double bc2, int* flag);
// AdamW on an already scaled gradient.
Error adam(Stream stream, double* weight, const double* grad, double* m, double* v, u64 n,
           double lr, double beta1, double beta2, double epsilon, double decay, double bc1,
           double bc2);
// dst = src rounded once to bfloat16 (nearest, ties to even).
Error doubleToBfloat16(Stream stream, const double* src, Device::BFloat16* dst, u64 n);
// dst = src widened exactly.
Error floatToDouble(Stream stream, const float* src, double* dst, u64 n);

// The rounding of doubleToBfloat16, for the host side.
Device::BFloat16 roundToBFloat16(double value);

}  // namespace Pelorin::Core::Trainer::kernels
