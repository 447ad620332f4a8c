/*
 * Keeps every non-empty parameter tensor on the device along with its gradient, two AdamW moments
 * and a BF16 mirror, so a training run moves only batches and a few scalars across the bus.
 * accumulate runs forwardBackward, which adds each batch's weight gradients into the resident
 * gradient buffers. optimizerStep then averages and clips those sums, applies AdamW, refreshes the
 * mirrors and clears the gradients, and at least one accumulate must come before it. A
 * thread-local scope picks either FP64 GEMMs on the weights or BF16 GEMMs on the mirrors, and
 * evaluate runs the same forward pipeline without keeping activations. Each device operation
 * begins with beginDeviceOperation and ends with one finishOnStream wait, and the checkpoint
 * methods copy the resident state down to host tensors or rebuild it from them.
 */
#include "Core/Trainer/TransformerCudaTraining.h"

#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "Core/Device/Device.h"
#include "Core/Device/Gemm.h"
#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Trainer/Checkpoint.h"
#include "Core/Trainer/TrainingKernels.h"
#include "Core/Trainer/TransformerTrainer.h"

namespace Pelorin::Core::Trainer {
namespace {

namespace gemm = Device::gemm;
using Device::CopyKind;
using Device::Stream;
using Nivora::Tensor;
using Nivora::TransformerWeights;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using ResidentState = TransformerCudaTrainer::ResidentState;

// Per-thread GEMM mode read by residentGemm and linearBackward. ScopedBf16Gemm sets it for one
// pass and restores the earlier value, even when the pass throws, and passes on other threads keep
// their own mode.
thread_local Bf16GemmScope tBf16GemmScope;

// Positions of a layer's tensors among its nine canonical slots.
enum LayerSlot : std::size_t {
  kAttentionNorm = 0,
  kQuery,
  kKey,
  kValue,
  kAttentionOutput,
  kFfnNorm,
  kFfnGate,
  kFfnUp,
  kFfnDown,
  // This count is both the number of slots per layer and the stride between layers in the
  // canonical order.
  kLayerSlots
};

// The canonical order puts the token embedding at 0, then nine slots per layer, then the final
// norm and the output. For example, layer 2's key projection sits at 1 + 2*9 + 2 = 21.
std::size_t layerPosition(std::size_t layer, LayerSlot slot) {
  return 1 + layer * kLayerSlots + slot;
}
// With 2 layers, the final norm is at 19 and the output at 20; residentIndex has outputPosition +
// 1 entries so that both fit.
std::size_t finalNormPosition(std::size_t layers) { return 1 + layers * kLayerSlots; }
std::size_t outputPosition(std::size_t layers) { return 2 + layers * kLayerSlots; }

// A matrix extent for the GEMM interface; one that does not fit an int is
// passed as -1, which the product rejects.
int gemmDim(u64 value) { return value > static_cast<u64>(INT_MAX) ? -1 : static_cast<int>(value); }

// An empty shape gives 1, the product of no extents, which resolves as a single-element tensor.
std::uint64_t shapeProduct(const std::vector<u64>& shape) {
  u64 product = 1;
  for (u64 extent : shape) product *= extent;
  return product;
}

// This only enqueues the copy, so the host buffer must stay valid until the wait that ends the
// operation.
void copyUp(void* device, const void* host, u64 bytes, Stream stream, const char* step) {
  checkCuda(Device::copyAsync(device, host, bytes, CopyKind::HostToDevice, stream), step);
}

void copyDown(void* host, const void* device, u64 bytes, Stream stream, const char* step) {
  checkCuda(Device::copyAsync(host, device, bytes, CopyKind::DeviceToHost, stream), step);
}

// The wait that ends an operation. Kernel launches are not checked one by
// one; a launch that failed since the operation began surfaces here, under
// the wait's step text, so that a skipped kernel never passes as success.
void finishOnStream(Stream stream, const char* step) {
  checkCuda(Device::streamSynchronize(stream), step);
  // Reading the last error also clears it, so the next operation starts with no inherited error.
  checkCuda(Device::getLastError(), step);
}

// Forgets an error left by earlier, unrelated work, so that the wait ending
// this operation reports only its own launches.
void beginDeviceOperation() { (void)Device::getLastError(); }

// Computes Y [rows x n] = X [rows x k] * W^T, where the mirror holds W row-major as [n x k]. To
// the column-major library that buffer is W^T as [k x n], and transposing it gives the [n x rows]
// result whose memory is Y in row-major form.
void residentGemmBf16(TransformerCudaHandles& handles, const double* X,
                      const Device::BFloat16* mirror, double* Y, u64 rows, u64 k, u64 n) {
  // X is converted to BF16 in this scratch buffer, and the product lands in FP32 before being
  // widened to double.
  DeviceArray<Device::BFloat16> x(&handles, rows * k);
  DeviceArray<float> y(&handles, rows * n);
  (void)kernels::doubleToBfloat16(handles.stream, X, x.data(), rows * k);
  // Beta is 0, so Y is overwritten and not accumulated.
  const float one = 1.0f;
  const float zero = 0.0f;
  const gemm::Status status = gemm::gemmEx(
      handles.cublas, gemm::Operation::Transpose, gemm::Operation::NoTranspose, gemmDim(n),
      gemmDim(rows), gemmDim(k), &one, mirror, gemm::DataType::BFloat16, gemmDim(k), x.data(),
      gemm::DataType::BFloat16, gemmDim(k), &zero, y.data(), gemm::DataType::Float32, gemmDim(n),
      gemm::ComputeType::Float32FastBFloat16, gemm::kDefaultTensorOpAlgorithm);
  // Unlike checkCublas, this message carries no status number.
  if (status != gemm::Status::Success) {
    throw TransformerCudaError(TransformerCudaError::kCublasCall,
                               "resident BF16 forward GEMM failed");
  }
  (void)kernels::floatToDouble(handles.stream, y.data(), Y, rows * n);
}

// Fresh gradients of one operation with respect to its input and its weight.
struct GradientPair {
  DeviceArray<double> dInput;
  DeviceArray<double> dWeight;
};

// dInput [M x K] = dOut * W and dWeight [N x K] = dOut^T * X.
GradientPair linearBackward(TransformerCudaHandles& handles, const DeviceArray<double>& X,
                            const ResidentTensor& W, const DeviceArray<double>& dOut, u64 M, u64 K,
                            u64 N) {
  // Shapes are X [M x K], W [N x K] row-major and dOut [M x N]. The first GEMM gives W^T*dOut^T in
  // column-major form, which is dOut*W in row-major form; the second gives X^T*dOut, which is
  // dOut^T*X.
  GradientPair out{DeviceArray<double>(&handles, M * K), DeviceArray<double>(&handles, N * K)};
  const Stream stream = handles.stream;
  // The BF16 path uses the tensor's own persistent mirror and does not search the scope's table.
  // Both products take BF16 operands with FP32 accumulation and are then widened back to double.
  if (tBf16GemmScope.bf16) {
    DeviceArray<Device::BFloat16> x(&handles, M * K);
    DeviceArray<Device::BFloat16> g(&handles, M * N);
    DeviceArray<float> dInput(&handles, M * K);
    DeviceArray<float> dWeight(&handles, N * K);
    (void)kernels::doubleToBfloat16(stream, X.data(), x.data(), M * K);
    (void)kernels::doubleToBfloat16(stream, dOut.data(), g.data(), M * N);
    const float one = 1.0f;
    const float zero = 0.0f;
    if (gemm::gemmEx(handles.cublas, gemm::Operation::NoTranspose, gemm::Operation::NoTranspose,
                     gemmDim(K), gemmDim(M), gemmDim(N), &one, W.mirror.data(),
                     gemm::DataType::BFloat16, gemmDim(K), g.data(), gemm::DataType::BFloat16,
                     gemmDim(N), &zero, dInput.data(), gemm::DataType::Float32, gemmDim(K),
                     gemm::ComputeType::Float32FastBFloat16,
                     gemm::kDefaultTensorOpAlgorithm) != gemm::Status::Success) {
      throw TransformerCudaError(TransformerCudaError::kCublasCall,
                                 "resident BF16 dInput GEMM failed");
    }
    if (gemm::gemmEx(handles.cublas, gemm::Operation::NoTranspose, gemm::Operation::Transpose,
                     gemmDim(K), gemmDim(N), gemmDim(M), &one, x.data(), gemm::DataType::BFloat16,
                     gemmDim(K), g.data(), gemm::DataType::BFloat16, gemmDim(N), &zero,
                     dWeight.data(), gemm::DataType::Float32, gemmDim(K),
                     gemm::ComputeType::Float32FastBFloat16,
                     gemm::kDefaultTensorOpAlgorithm) != gemm::Status::Success) {
      throw TransformerCudaError(TransformerCudaError::kCublasCall,
                                 "resident BF16 dWeight GEMM failed");
    }
    (void)kernels::floatToDouble(stream, dInput.data(), out.dInput.data(), M * K);
    (void)kernels::floatToDouble(stream, dWeight.data(), out.dWeight.data(), N * K);
    return out;
  }
  // FP64 path: the same two products computed directly on the double weights.
  const double one = 1.0;
  const double zero = 0.0;
  if (gemm::dgemm(handles.cublas, gemm::Operation::NoTranspose, gemm::Operation::NoTranspose,
                  gemmDim(K), gemmDim(M), gemmDim(N), &one, W.weight.data(), gemmDim(K),
                  dOut.data(), gemmDim(N), &zero, out.dInput.data(),
                  gemmDim(K)) != gemm::Status::Success) {
    throw TransformerCudaError(TransformerCudaError::kCublasCall,
                               "resident dInput cublasDgemm failed");
  }
  if (gemm::dgemm(handles.cublas, gemm::Operation::NoTranspose, gemm::Operation::Transpose,
                  gemmDim(K), gemmDim(N), gemmDim(M), &one, X.data(), gemmDim(K), dOut.data(),
                  gemmDim(N), &zero, out.dWeight.data(), gemmDim(K)) != gemm::Status::Success) {
    throw TransformerCudaError(TransformerCudaError::kCublasCall,
                               "resident dWeight cublasDgemm failed");
  }
  return out;
}

// For a norm over d features, the input gradient is [rows x d] and the weight gradient has d
// values reduced over all rows. Two per-row statistics are computed once and shared by both
// gradient kernels.
GradientPair rmsNormBackward(TransformerCudaHandles& handles, const DeviceArray<double>& X,
                             const ResidentTensor& weight, const DeviceArray<double>& dOut,
                             u64 rows, u64 d, double epsilon) {
  GradientPair out{DeviceArray<double>(&handles, rows * d), DeviceArray<double>(&handles, d)};
  DeviceArray<double> stats1(&handles, rows);
  DeviceArray<double> stats2(&handles, rows);
  const Stream stream = handles.stream;
  (void)kernels::rmsBackwardStats(stream, X.data(), weight.weight.data(), dOut.data(),
                                  stats1.data(), stats2.data(), rows, d, epsilon);
  (void)kernels::rmsInputGradient(stream, X.data(), weight.weight.data(), dOut.data(),
                                  stats1.data(), stats2.data(), out.dInput.data(), rows, d);
  (void)kernels::rmsWeightGradient(stream, X.data(), dOut.data(), stats1.data(), out.dWeight.data(),
                                   rows, d);
  return out;
}

// Adds a fresh weight gradient into the resident sum, so gradients from successive accumulate
// calls add up until optimizerStep clears them. The size check runs before the element-wise kernel
// is queued.
void accumulateResidentGradient(ResidentState& state, std::size_t residentIndex,
                                const DeviceArray<double>& dWeight) {
  ResidentTensor& tensor = state.tensors[residentIndex];
  if (shapeProduct(tensor.shape) != dWeight.size()) {
    throw std::logic_error("resident gradient shape mismatch");
  }
  (void)kernels::accumulate(state.handles->stream, tensor.gradient.data(), dWeight.data(),
                            dWeight.size());
}

// The eleven arrays of one layer that the backward pass reads.
struct LayerActivations {
  DeviceArray<double> input;
  DeviceArray<double> attentionNormed;
  DeviceArray<double> query;
  DeviceArray<double> key;
  DeviceArray<double> value;
  DeviceArray<double> attention;
  DeviceArray<double> afterAttention;
  DeviceArray<double> ffnNormed;
  DeviceArray<double> gate;
  DeviceArray<double> up;
  DeviceArray<double> activation;
};

// R is the number of rows, B*T. qdim and kvdim are the head count times dh; for example, Hq 8, Hkv
// 2 and dh 64 give 512 and 128.
struct Dimensions {
  u64 B = 0, T = 0, R = 0, d = 0, F = 0, V = 0, Hq = 0, Hkv = 0, dh = 0, qdim = 0, kvdim = 0;
  std::size_t layers = 0;
  bool swiglu = false;
  double epsilon = 0.0;
  double ropeBase = 0.0;
};

// The resident indices a pass uses, each checked against the shape the model
// declares before anything is uploaded: weights that do not fit would make
// the kernels read outside them.
struct PassTensors {
  std::size_t tokenEmbedding = 0;
  // One entry per layer, indexed by LayerSlot; the gelu gate slot holds kNotResident.
  std::vector<std::array<std::size_t, kLayerSlots>> layers;
  std::size_t finalNorm = 0;
  std::size_t output = 0;
};

// Maps a canonical position to its resident tensor. It throws when the position lies past the
// table, holds no tensor, or holds a tensor whose element count differs. For example, with V 10
// and d 4 the token embedding must hold 40 values.
std::size_t residentAt(const ResidentState& state, std::size_t position, u64 expectedCount) {
  const std::size_t index = position < state.residentIndex.size() ? state.residentIndex[position]
                                                                  : ResidentState::kNotResident;
  if (index == ResidentState::kNotResident ||
      shapeProduct(state.tensors[index].shape) != expectedCount) {
    throw std::logic_error("resident gradient shape mismatch");
  }
  return index;
}

// With tied embeddings, the output resolves to the token embedding's index. That tensor therefore
// receives both the output-projection gradient and the embedding gradient in the backward pass.
PassTensors resolvePassTensors(const ResidentState& state, const Dimensions& dim, bool tied) {
  PassTensors p;
  p.tokenEmbedding = residentAt(state, 0, dim.V * dim.d);
  p.layers.resize(dim.layers);
  for (std::size_t l = 0; l < dim.layers; ++l) {
    auto& slots = p.layers[l];
    slots[kAttentionNorm] = residentAt(state, layerPosition(l, kAttentionNorm), dim.d);
    slots[kQuery] = residentAt(state, layerPosition(l, kQuery), dim.qdim * dim.d);
    slots[kKey] = residentAt(state, layerPosition(l, kKey), dim.kvdim * dim.d);
    slots[kValue] = residentAt(state, layerPosition(l, kValue), dim.kvdim * dim.d);
    slots[kAttentionOutput] =
        residentAt(state, layerPosition(l, kAttentionOutput), dim.d * dim.qdim);
    slots[kFfnNorm] = residentAt(state, layerPosition(l, kFfnNorm), dim.d);
    // Only swiglu reads the gate; a gelu layer may hold one or not.
    slots[kFfnGate] = dim.swiglu ? residentAt(state, layerPosition(l, kFfnGate), dim.F * dim.d)
                                 : ResidentState::kNotResident;
    slots[kFfnUp] = residentAt(state, layerPosition(l, kFfnUp), dim.F * dim.d);
    slots[kFfnDown] = residentAt(state, layerPosition(l, kFfnDown), dim.d * dim.F);
  }
  p.finalNorm = residentAt(state, finalNormPosition(dim.layers), dim.d);
  p.output = tied ? p.tokenEmbedding : residentAt(state, outputPosition(dim.layers), dim.V * dim.d);
  return p;
}

// Called only after the batch check, which has ruled out B*T overflowing.
Dimensions passDimensions(const Nivora::TransformerSpec& spec, u64 B, u64 T) {
  Dimensions dim;
  dim.B = B;
  dim.T = T;
  dim.R = B * T;
  dim.d = spec.modelDim;
  dim.F = spec.ffnDim;
  dim.V = spec.vocabulary;
  dim.Hq = spec.queryHeads;
  dim.Hkv = spec.kvHeads;
  dim.dh = spec.headDim;
  dim.qdim = dim.Hq * dim.dh;
  dim.kvdim = dim.Hkv * dim.dh;
  dim.layers = spec.layers;
  dim.swiglu = spec.feedForward == Nivora::FeedForwardKind::swiglu;
  dim.epsilon = spec.normalization.epsilon;
  dim.ropeBase = spec.position.ropeBase;
  return dim;
}

// Checks the batch in the pass's order and returns the number of active
// positions.
u64 checkResidentBatch(const Nivora::TokenBatch& batch, const std::vector<u32>& targets) {
  // Positions count as active when they lie inside their sequence's length and are not masked out.
  // For example, with B 2, T 4, lengths {3, 4} and the mask zero only at (1, 0), there are 3 + 3 =
  // 6 active positions. This count later divides the logit gradient.
  const u64 B = batch.batch;
  const u64 T = batch.width;
  if (B == 0 || T == 0 || T > UINT64_MAX / B || targets.size() != B * T ||
      batch.tokens.size() != B * T) {
    throw std::invalid_argument("resident training batch mismatch");
  }
  if (!batch.lengths.empty() && batch.lengths.size() != B) {
    throw std::invalid_argument("resident training lengths mismatch");
  }
  if (!batch.lossMask.empty() && batch.lossMask.size() != B * T) {
    throw std::invalid_argument("resident training loss mask mismatch");
  }
  u64 active = 0;
  for (u64 b = 0; b < B; ++b) {
    // Without lengths, every sequence counts as full width T.
    const u64 length = batch.lengths.empty() ? T : batch.lengths[b];
    if (length > T) throw std::invalid_argument("resident training length exceeds sequence");
    for (u64 t = 0; t < length; ++t) {
      if (batch.lossMask.empty() || batch.lossMask[b * T + t] != 0) ++active;
    }
  }
  if (active == 0) {
    throw std::invalid_argument("resident training batch contains no active loss targets");
  }
  return active;
}

// hidden is kept because it is the final norm's input, which that norm's backward pass needs.
struct ForwardResult {
  DeviceArray<double> hidden;  // entering the final norm
  DeviceArray<double> finalNormed;
  DeviceArray<double> logits;
  std::vector<LayerActivations> layers;  // kept only for a backward pass
};

// The forward pass up to the logits. With `retain`, every layer's arrays
// (the layer input included) are kept for the backward pass; otherwise each
// layer's are released when it ends.
ForwardResult forwardPipeline(TransformerCudaHandles& h, const ResidentState& state,
                              const Dimensions& dim, const PassTensors& w, const u32* tokens,
                              const u64* lengths, bool retain) {
  // Returns the device pointer of a resident tensor's double weights.
  auto weight = [&state](std::size_t index) { return state.tensors[index].weight.data(); };
  const Stream s = h.stream;
  const u64 R = dim.R;
  const u64 d = dim.d;
  const u64 F = dim.F;
  ForwardResult out;
  // The embedding kernel also receives the lengths, so it sees each sequence's extent.
  DeviceArray<double> hidden(&h, R * d);
  (void)kernels::trainingEmbedding(s, tokens, weight(w.tokenEmbedding), hidden.data(), lengths, R,
                                   dim.T, d);
  if (retain) out.layers.reserve(dim.layers);
  for (std::size_t l = 0; l < dim.layers; ++l) {
    const auto& t = w.layers[l];
    // Sizes follow the layer's shapes. input is empty unless retained, and gate is empty for gelu.
    LayerActivations a{DeviceArray<double>(&h, retain ? R * d : 0),
                       DeviceArray<double>(&h, R * d),
                       DeviceArray<double>(&h, R * dim.qdim),
                       DeviceArray<double>(&h, R * dim.kvdim),
                       DeviceArray<double>(&h, R * dim.kvdim),
                       DeviceArray<double>(&h, R * dim.qdim),
                       DeviceArray<double>(&h, R * d),
                       DeviceArray<double>(&h, R * d),
                       DeviceArray<double>(&h, dim.swiglu ? R * F : 0),
                       DeviceArray<double>(&h, R * F),
                       DeviceArray<double>(&h, R * F)};
    if (retain) {
      // The layer input has to be copied here because hidden is replaced at the end of the
      // iteration. The device-to-device copy is stream-ordered ahead of the kernels that follow.
      checkCuda(Device::copyAsync(a.input.data(), hidden.data(), hidden.bytes(),
                                  CopyKind::DeviceToDevice, s),
                "retain resident hidden");
    }
    (void)kernels::trainingRms(s, hidden.data(), weight(t[kAttentionNorm]),
                               a.attentionNormed.data(), R, d, dim.epsilon);
    // Query, key and value all project the same normed input; their weights are [qdim x d] and
    // [kvdim x d].
    residentGemm(h, a.attentionNormed.data(), weight(t[kQuery]), a.query.data(), R, d, dim.qdim);
    residentGemm(h, a.attentionNormed.data(), weight(t[kKey]), a.key.data(), R, d, dim.kvdim);
    residentGemm(h, a.attentionNormed.data(), weight(t[kValue]), a.value.data(), R, d, dim.kvdim);
    (void)kernels::trainingRope(s, a.query.data(), R * dim.qdim, dim.T, dim.Hq, dim.dh,
                                dim.ropeBase);
    (void)kernels::trainingRope(s, a.key.data(), R * dim.kvdim, dim.T, dim.Hkv, dim.dh,
                                dim.ropeBase);
    (void)kernels::trainingAttention(s, a.query.data(), a.key.data(), a.value.data(),
                                     a.attention.data(), lengths, dim.B, dim.T, dim.Hq, dim.Hkv,
                                     dim.dh);
    // A per-layer temporary, released when the iteration ends; afterAttention = hidden + attnOut
    // forms the first residual.
    DeviceArray<double> attnOut(&h, R * d);
    residentGemm(h, a.attention.data(), weight(t[kAttentionOutput]), attnOut.data(), R, dim.qdim,
                 d);
    (void)kernels::trainingAddOut(s, hidden.data(), attnOut.data(), a.afterAttention.data(), R * d);
    (void)kernels::trainingRms(s, a.afterAttention.data(), weight(t[kFfnNorm]), a.ffnNormed.data(),
                               R, d, dim.epsilon);
    residentGemm(h, a.ffnNormed.data(), weight(t[kFfnUp]), a.up.data(), R, d, F);
    // The gate projection runs only for swiglu; for gelu the activation kernel receives the empty
    // gate array, and the flag selects the form.
    if (dim.swiglu) {
      residentGemm(h, a.ffnNormed.data(), weight(t[kFfnGate]), a.gate.data(), R, d, F);
    }
    (void)kernels::trainingActivation(s, a.gate.data(), a.up.data(), a.activation.data(), R * F,
                                      dim.swiglu);
    DeviceArray<double> ffnOut(&h, R * d);
    residentGemm(h, a.activation.data(), weight(t[kFfnDown]), ffnOut.data(), R, F, d);
    DeviceArray<double> newHidden(&h, R * d);
    (void)kernels::trainingAddOut(s, a.afterAttention.data(), ffnOut.data(), newHidden.data(),
                                  R * d);
    // The move releases the previous hidden array. When retaining, the copy in a.input still holds
    // this layer's input.
    hidden = std::move(newHidden);
    // Without retain, `a` is destroyed at the end of the iteration, so only one layer's
    // activations are held at a time.
    if (retain) out.layers.push_back(std::move(a));
  }
  out.finalNormed = DeviceArray<double>(&h, R * d);
  (void)kernels::trainingRms(s, hidden.data(), weight(w.finalNorm), out.finalNormed.data(), R, d,
                             dim.epsilon);
  out.logits = DeviceArray<double>(&h, R * dim.V);
  // logits is [R x V]. With tied embeddings, w.output is the token-embedding tensor, so the
  // product is finalNormed times the embedding transposed.
  residentGemm(h, out.finalNormed.data(), weight(w.output), out.logits.data(), R, d, dim.V);
  out.hidden = std::move(hidden);
  return out;
}

// Unlike the training check, this one rejects any token or target at or beyond the vocabulary size
// and checks each length on its own. It also accepts a batch with no active position.
void checkEvaluationBatch(const Nivora::TokenBatch& batch, const std::vector<u32>& targets,
                          u64 vocabulary) {
  const u64 B = batch.batch;
  const u64 T = batch.width;
  if (B == 0 || T == 0 || T > UINT64_MAX / B || targets.size() != B * T ||
      batch.tokens.size() != B * T) {
    throw std::invalid_argument("resident evaluation batch mismatch");
  }
  if (!batch.lengths.empty() && batch.lengths.size() != B) {
    throw std::invalid_argument("resident evaluation lengths mismatch");
  }
  for (u64 length : batch.lengths) {
    if (length > T) throw std::invalid_argument("resident evaluation length exceeds sequence");
  }
  if (!batch.lossMask.empty() && batch.lossMask.size() != B * T) {
    throw std::invalid_argument("resident evaluation loss mask mismatch");
  }
  for (u32 id : batch.tokens) {
    if (id >= vocabulary) {
      throw std::invalid_argument("resident evaluation token exceeds vocabulary");
    }
  }
  for (u32 id : targets) {
    if (id >= vocabulary) {
      throw std::invalid_argument("resident evaluation target exceeds vocabulary");
    }
  }
}

}  // namespace

// ---- GEMM mode and helpers ----

ScopedBf16Gemm::ScopedBf16Gemm(bool bf16, const MirrorTable* mirrors) : saved_(tBf16GemmScope) {
  // Saves the current scope before replacing it; the destructor puts it back.
  tBf16GemmScope = Bf16GemmScope{bf16, mirrors};
}

ScopedBf16Gemm::~ScopedBf16Gemm() { tBf16GemmScope = saved_; }

const Bf16GemmScope& currentBf16GemmScope() { return tBf16GemmScope; }

void requireCompleteContext(const TransformerCudaHandles& handles) {
  if (handles.stream == nullptr || handles.allocator == nullptr) {
    throw TransformerCudaError(TransformerCudaError::kIncompleteContext,
                               "incomplete CUDA training context");
  }
}

// Same contract as residentGemmBf16: Y [rows x n] = X [rows x k] * W^T, with W stored row-major as
// [n x k].
void residentGemm(TransformerCudaHandles& handles, const double* X, const double* W, double* Y,
                  std::uint64_t rows, std::uint64_t k, std::uint64_t n) {
  const Bf16GemmScope& scope = tBf16GemmScope;
  if (scope.bf16) {
    const Device::BFloat16* mirror = nullptr;
    if (scope.mirrors != nullptr) {
      // The mirror is found by linear search on the double weight pointer, matched against the
      // pairs built in initializeResidentState. For a query GEMM, tensors[i].weight.data() finds
      // tensors[i].mirror.data().
      for (const auto& [weight, copy] : *scope.mirrors) {
        if (weight == W) {
          mirror = copy;
          break;
        }
      }
    }
    // Any W that is not a resident weight has no entry, so a BF16 pass cannot silently fall back
    // to FP64.
    if (mirror == nullptr) throw std::logic_error("missing persistent BF16 weight mirror");
    residentGemmBf16(handles, X, mirror, Y, rows, k, n);
    return;
  }
  const double one = 1.0;
  const double zero = 0.0;
  // The FP64 path uses the same transpose layout as the BF16 one, but on the double weights with
  // double accumulation.
  if (gemm::dgemm(handles.cublas, gemm::Operation::Transpose, gemm::Operation::NoTranspose,
                  gemmDim(n), gemmDim(rows), gemmDim(k), &one, W, gemmDim(k), X, gemmDim(k), &zero,
                  Y, gemmDim(n)) != gemm::Status::Success) {
    throw TransformerCudaError(TransformerCudaError::kCublasCall,
                               "resident training cublasDgemm failed");
  }
}

// ---- the trainer ----

TransformerCudaTrainer::TransformerCudaTrainer(Nivora::TransformerSpec spec,
                                               TransformerWeights weights,
                                               TransformerTrainingConfig config,
                                               TransformerCudaHandles* handles)
    : spec_(std::move(spec)),
      hostWeights_(std::move(weights)),
      config_(std::move(config)),
      handles_(handles) {
  // The CPU trainer's rules in the same order, under one message.
  try {
    // The validation rules come from config_.validate(); any invalid_argument it throws is
    // replaced by one CUDA-specific message.
    config_.validate();
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid CUDA trainer configuration");
  }
  if (handles_ == nullptr) {
    throw TransformerCudaError(TransformerCudaError::kIncompleteContext,
                               "incomplete CUDA training context");
  }
  requireCompleteContext(*handles_);
  // With no restored state, the moments and gradients start at zero.
  residentState_ =
      std::make_shared<ResidentState>(initializeResidentState(hostWeights_, *handles_, nullptr));
  // Scratch space with one entry per vocabulary token, handed to embeddingBackward on every pass.
  tokenFirstRow_ = DeviceArray<u64>(handles_, spec_.vocabulary);
  // Seeded from the config; checkpoints save this state and restore it, so the data order resumes
  // where it left off.
  rngState_ = initialDataOrderState(config_.seed);
}

TransformerCudaTrainer::ResidentState TransformerCudaTrainer::initializeResidentState(
    const TransformerWeights& weights, TransformerCudaHandles& handles,
    const TransformerTrainingState* restored) {
  // Builds everything before returning, and a throw destroys the partly built state; the caller's
  // fields therefore change only after this function succeeds.
  requireCompleteContext(handles);
  beginDeviceOperation();
  const Stream stream = handles.stream;
  ResidentState state;
  state.handles = &handles;
  const std::size_t layers = weights.layers.size();
  // Every canonical slot starts as kNotResident, so any slot that gets no tensor below stays
  // unmapped.
  state.residentIndex.assign(outputPosition(layers) + 1, ResidentState::kNotResident);

  const std::vector<ConstParameterEntry> entries = parameterTensors(weights);
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const Tensor& host = *entries[position].tensor;
    const u64 n = host.values.size();
    // Tensors without values are skipped and get no resident copy, and their canonical slot stays
    // unmapped.
    if (n == 0) continue;
    ResidentTensor tensor;
    tensor.shape = host.shape;
    tensor.weight = DeviceArray<double>(&handles, n);
    tensor.gradient = DeviceArray<double>(&handles, n);
    tensor.firstMoment = DeviceArray<double>(&handles, n);
    tensor.secondMoment = DeviceArray<double>(&handles, n);
    // The mirror starts as a BF16 copy of the uploaded weight; optimizerStep refreshes it after
    // each update.
    tensor.mirror = DeviceArray<Device::BFloat16>(&handles, n);
    tensor.decay = entries[position].decay ? 1 : 0;
    copyUp(tensor.weight.data(), host.values.data(), tensor.weight.bytes(), stream,
           "upload resident weight");
    (void)kernels::doubleToBfloat16(stream, tensor.weight.data(), tensor.mirror.data(), n);
    checkCuda(Device::fillAsync(tensor.gradient.data(), 0, tensor.gradient.bytes(), stream),
              "clear resident gradient");
    checkCuda(Device::fillAsync(tensor.firstMoment.data(), 0, tensor.firstMoment.bytes(), stream),
              "clear resident first moment");
    checkCuda(Device::fillAsync(tensor.secondMoment.data(), 0, tensor.secondMoment.bytes(), stream),
              "clear resident second moment");
    // parameterTensors lists the output embedding only when it has values, at
    // the last canonical position.
    const std::size_t canonical =
        position < outputPosition(layers) ? position : outputPosition(layers);
    // tensors follows the order of parameterTensors with empty tensors skipped. The download and
    // checkpoint loops depend on that order: they walk the same list, skip empties and advance
    // `next`.
    state.residentIndex[canonical] = state.tensors.size();
    state.tensors.push_back(std::move(tensor));
  }
  // The table is built after the loop, once the tensor list is final; each pair matches a weight
  // pointer to its mirror for residentGemm.
  for (const ResidentTensor& tensor : state.tensors) {
    state.mirrors.emplace_back(tensor.weight.data(), tensor.mirror.data());
  }

  if (restored != nullptr) {
    // The restored sets have the weights' layout: their tensors with values
    // line up with the resident ones.
    auto withValues = [&state](const TransformerWeights& group, const char* mismatch) {
      std::vector<const Tensor*> tensors;
      for (const ConstParameterEntry& entry : parameterTensors(group)) {
        const Tensor* tensor = entry.tensor;
        if (tensor->values.empty()) continue;
        if (tensors.size() >= state.tensors.size() ||
            state.tensors[tensors.size()].weight.size() != tensor->values.size()) {
          throw std::logic_error(mismatch);
        }
        tensors.push_back(tensor);
      }
      return tensors;
    };
    const std::vector<const Tensor*> first =
        withValues(restored->firstMoments, "resident moment shape mismatch");
    const std::vector<const Tensor*> second =
        withValues(restored->secondMoments, "resident moment shape mismatch");
    const std::vector<const Tensor*> gradients =
        withValues(restored->gradientAccumulator, "resident gradient shape mismatch");
    // The moment sets must cover every resident tensor exactly; the gradient set is copied for as
    // many tensors as it holds.
    if (first.size() != state.tensors.size() || second.size() != state.tensors.size()) {
      throw std::logic_error("resident moment shape mismatch");
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
      ResidentTensor& tensor = state.tensors[i];
      // Copying weight.bytes() is correct here because withValues has already matched each host
      // tensor's element count to the resident weight.
      copyUp(tensor.firstMoment.data(), first[i]->values.data(), tensor.weight.bytes(), stream,
             "restore resident first moment");
      copyUp(tensor.secondMoment.data(), second[i]->values.data(), tensor.weight.bytes(), stream,
             "restore resident second moment");
    }
    for (std::size_t i = 0; i < gradients.size(); ++i) {
      copyUp(state.tensors[i].gradient.data(), gradients[i]->values.data(),
             state.tensors[i].gradient.bytes(), stream, "restore resident gradient");
    }
  }
  // One wait covers every upload, and the host tensors stay alive across it because they belong to
  // the caller.
  finishOnStream(stream, "initialize resident training state");
  return state;
}

std::uint64_t TransformerCudaTrainer::uniformIndex(std::uint64_t n) {
  return drawUniformIndex(rngState_, n);
}

double TransformerCudaTrainer::accumulate(const Nivora::TokenBatch& batch,
                                          const std::vector<std::uint32_t>& targets) {
  // Ignored targets are resolved before the pass, so the batch check and the masks see the
  // adjusted batch.
  const Nivora::TokenBatch b = applyIgnoreToken(batch, config_.ignoreTokenId);
  // The window opens with its first batch; a failed batch leaves it closed.
  const u64 windowStart = accumulatedExamples_ == 0 ? sequenceCount_ : windowStartSequenceCount_;
  const double loss = forwardBackward(b, targets);
  // The counters change only after forwardBackward returns, so a batch that throws leaves them as
  // they were.
  windowStartSequenceCount_ = windowStart;
  accumulatedExamples_ += 1;
  accumulatedLoss_ += loss;
  sequenceCount_ += b.batch;
  // Returns the batch's summed loss; optimizerStep averages only the gradients.
  return loss;
}

const TransformerWeights& TransformerCudaTrainer::downloadWeights() {
  // hostWeightsCurrent_ is cleared by optimizerStep and set after a download or a restore.
  // Repeated calls between steps therefore copy nothing.
  if (residentState_ != nullptr && hostWeightsCurrent_ == 0) {
    const Stream stream = handles_->stream;
    beginDeviceOperation();
    std::size_t next = 0;
    for (const ParameterEntry& entry : parameterTensors(hostWeights_)) {
      std::vector<double>& values = entry.tensor->values;
      if (values.empty()) continue;
      // `next` walks the resident tensors in the same skip-empty order in which they were created.
      const ResidentTensor& tensor = residentState_->tensors[next++];
      copyDown(values.data(), tensor.weight.data(), values.size() * sizeof(double), stream,
               "download resident weights");
    }
    finishOnStream(stream, "synchronize resident weights");
    hostWeightsCurrent_ = 1;
  }
  return hostWeights_;
}

TransformerWeights TransformerCudaTrainer::downloadGradients() const {
  // Returns the raw accumulated sums, not yet divided by the example count or clipped. After an
  // optimizerStep they are zero.
  TransformerWeights gradients = zeroWeightsLike(hostWeights_);
  const Stream stream = handles_->stream;
  beginDeviceOperation();
  std::size_t next = 0;
  for (const ParameterEntry& entry : parameterTensors(gradients)) {
    std::vector<double>& values = entry.tensor->values;
    if (values.empty()) continue;
    const ResidentTensor& tensor = residentState_->tensors[next++];
    copyDown(values.data(), tensor.gradient.data(), values.size() * sizeof(double), stream,
             "download resident gradients");
  }
  finishOnStream(stream, "synchronize resident gradients");
  return gradients;
}

double TransformerCudaTrainer::forwardBackward(const Nivora::TokenBatch& batch,
                                               const std::vector<std::uint32_t>& targets) {
  ResidentState& state = *residentState_;
  // BF16 GEMMs follow the activation precision, and the mirror table is supplied only in that
  // mode.
  const bool bf16 = spec_.precision.activations == Nivora::TransformerDtype::bf16;
  const ScopedBf16Gemm scope(bf16, bf16 ? &state.mirrors : nullptr);
  requireCompleteContext(*handles_);
  // The batch and the tensor shapes are validated before any device memory is allocated.
  const u64 active = checkResidentBatch(batch, targets);
  const Dimensions dim = passDimensions(spec_, batch.batch, batch.width);
  const PassTensors w = resolvePassTensors(state, dim, spec_.tiedEmbeddings);

  TransformerCudaHandles& h = *handles_;
  const Stream s = h.stream;
  const u64 R = dim.R;
  const u64 d = dim.d;
  const u64 F = dim.F;
  const u64 V = dim.V;
  beginDeviceOperation();

  // Host copies stay alive until the wait that ends the pass.
  const std::vector<u64> lengths =
      batch.lengths.empty() ? std::vector<u64>(dim.B, dim.T) : batch.lengths;
  // The mask is copied into u32 elements for the device.
  const std::vector<u32> mask(batch.lossMask.begin(), batch.lossMask.end());
  const bool masked = !mask.empty();
  DeviceArray<u32> tokens(&h, R);
  DeviceArray<u32> dTargets(&h, R);
  DeviceArray<u64> dLengths(&h, dim.B);
  // Zero elements when unmasked; that copy is then skipped.
  DeviceArray<u32> dMask(&h, masked ? R : 0);
  copyUp(tokens.data(), batch.tokens.data(), tokens.bytes(), s, "upload resident tokens");
  copyUp(dTargets.data(), targets.data(), dTargets.bytes(), s, "upload resident targets");
  copyUp(dLengths.data(), lengths.data(), dLengths.bytes(), s, "upload resident lengths");
  if (masked) copyUp(dMask.data(), mask.data(), dMask.bytes(), s, "upload resident loss mask");

  ForwardResult f =
      forwardPipeline(h, state, dim, w, tokens.data(), dLengths.data(), /*retain=*/true);
  DeviceArray<double>& hidden = f.hidden;
  DeviceArray<double>& finalNormed = f.finalNormed;
  DeviceArray<double>& logits = f.logits;
  std::vector<LayerActivations>& acts = f.layers;
  DeviceArray<double> dLogits(&h, R * V);
  DeviceArray<double> losses(&h, R);
  (void)kernels::crossEntropy(s, logits.data(), dTargets.data(), dLengths.data(), dLogits.data(),
                              losses.data(), dim.B, dim.T, V);
  if (masked) {
    (void)kernels::applyLossMask(s, dLogits.data(), losses.data(), dMask.data(), R, V);
  }
  (void)kernels::scale(s, dLogits.data(), R * V, 1.0 / static_cast<double>(active));

  // ---- backward ----
  {
    // The output projection uses M = R, K = d and N = V; when tied, w.output is the
    // token-embedding index.
    GradientPair out = linearBackward(h, finalNormed, state.tensors[w.output], dLogits, R, d, V);
    accumulateResidentGradient(state, w.output, out.dWeight);
    // The final norm's backward pass reads hidden, that norm's input.
    GradientPair fin =
        rmsNormBackward(h, hidden, state.tensors[w.finalNorm], out.dInput, R, d, dim.epsilon);
    accumulateResidentGradient(state, w.finalNorm, fin.dWeight);
    DeviceArray<double> dHidden = std::move(fin.dInput);
    // Walks the layers in reverse; the `l-- > 0` form handles 0 layers by running no iterations.
    for (std::size_t l = dim.layers; l-- > 0;) {
      const auto& t = w.layers[l];
      LayerActivations& a = acts[l];
      // The down projection maps activation [R x F] through its [d x F] weight; dHidden [R x d] is
      // the gradient of the layer's output.
      GradientPair down =
          linearBackward(h, a.activation, state.tensors[t[kFfnDown]], dHidden, R, F, d);
      accumulateResidentGradient(state, t[kFfnDown], down.dWeight);
      DeviceArray<double> dUp(&h, R * F);
      // Empty for gelu, mirroring the forward gate array.
      DeviceArray<double> dGate(&h, dim.swiglu ? R * F : 0);
      (void)kernels::activationBackward(s, a.gate.data(), a.up.data(), down.dInput.data(),
                                        dGate.data(), dUp.data(), R * F, dim.swiglu);
      GradientPair upG = linearBackward(h, a.ffnNormed, state.tensors[t[kFfnUp]], dUp, R, d, F);
      accumulateResidentGradient(state, t[kFfnUp], upG.dWeight);
      // The up-path input gradient; for swiglu the gate path's gradient is added into it, since
      // both read ffnNormed.
      DeviceArray<double> dFfn = std::move(upG.dInput);
      if (dim.swiglu) {
        GradientPair gateG =
            linearBackward(h, a.ffnNormed, state.tensors[t[kFfnGate]], dGate, R, d, F);
        accumulateResidentGradient(state, t[kFfnGate], gateG.dWeight);
        (void)kernels::trainingAdd(s, dFfn.data(), gateG.dInput.data(), R * d);
      }
      // Backward through the FFN norm uses its input, afterAttention.
      GradientPair fn =
          rmsNormBackward(h, a.afterAttention, state.tensors[t[kFfnNorm]], dFfn, R, d, dim.epsilon);
      accumulateResidentGradient(state, t[kFfnNorm], fn.dWeight);
      (void)kernels::trainingAdd(s, fn.dInput.data(), dHidden.data(), R * d);
      DeviceArray<double> dAfter = std::move(fn.dInput);
      // The attention output projection takes the concatenated heads [R x qdim] to d.
      GradientPair o = linearBackward(h, a.attention, state.tensors[t[kAttentionOutput]], dAfter, R,
                                      dim.qdim, d);
      accumulateResidentGradient(state, t[kAttentionOutput], o.dWeight);
      const DeviceArray<double>& dAtt = o.dInput;
      // One score per batch, query head and pair of positions; for example, B 2, Hq 8 and T 128
      // give 262144 doubles each for P and dS.
      const u64 scores = dim.B * dim.Hq * dim.T * dim.T;
      DeviceArray<double> dQ(&h, R * dim.qdim);
      DeviceArray<double> dK(&h, R * dim.kvdim);
      DeviceArray<double> dV(&h, R * dim.kvdim);
      DeviceArray<double> P(&h, scores);
      DeviceArray<double> dS(&h, scores);
      (void)kernels::attentionStatistics(s, a.query.data(), a.key.data(), a.value.data(),
                                         dAtt.data(), P.data(), dS.data(), dLengths.data(), dim.B,
                                         dim.T, dim.Hq, dim.Hkv, dim.dh);
      (void)kernels::attentionMatrixQueryBackward(s, a.key.data(), dS.data(), dQ.data(),
                                                  dLengths.data(), dim.B, dim.T, dim.Hq, dim.Hkv,
                                                  dim.dh);
      (void)kernels::attentionMatrixKeyValueBackward(
          s, a.query.data(), dAtt.data(), P.data(), dS.data(), dK.data(), dV.data(),
          dLengths.data(), dim.B, dim.T, dim.Hq, dim.Hkv, dim.dh);
      DeviceArray<double> dQpre(&h, R * dim.qdim);
      DeviceArray<double> dKpre(&h, R * dim.kvdim);
      (void)kernels::ropeBackward(s, dQ.data(), dQpre.data(), R * dim.qdim, dim.T, dim.Hq, dim.dh,
                                  dim.ropeBase);
      (void)kernels::ropeBackward(s, dK.data(), dKpre.data(), R * dim.kvdim, dim.T, dim.Hkv, dim.dh,
                                  dim.ropeBase);
      // All three projections read attentionNormed, so their input gradients are summed into
      // q.dInput below.
      GradientPair q =
          linearBackward(h, a.attentionNormed, state.tensors[t[kQuery]], dQpre, R, d, dim.qdim);
      GradientPair k =
          linearBackward(h, a.attentionNormed, state.tensors[t[kKey]], dKpre, R, d, dim.kvdim);
      GradientPair v =
          linearBackward(h, a.attentionNormed, state.tensors[t[kValue]], dV, R, d, dim.kvdim);
      accumulateResidentGradient(state, t[kQuery], q.dWeight);
      accumulateResidentGradient(state, t[kKey], k.dWeight);
      accumulateResidentGradient(state, t[kValue], v.dWeight);
      (void)kernels::trainingAdd(s, q.dInput.data(), k.dInput.data(), R * d);
      (void)kernels::trainingAdd(s, q.dInput.data(), v.dInput.data(), R * d);
      // Backward through the attention norm uses the kept layer input.
      GradientPair an = rmsNormBackward(h, a.input, state.tensors[t[kAttentionNorm]], q.dInput, R,
                                        d, dim.epsilon);
      accumulateResidentGradient(state, t[kAttentionNorm], an.dWeight);
      (void)kernels::trainingAdd(s, an.dInput.data(), dAfter.data(), R * d);
      // This becomes the output gradient of the earlier layer, or of the embedding after layer 0.
      dHidden = std::move(an.dInput);
    }
    DeviceArray<double> dEmbedding(&h, V * d);
    // Scratch space for embeddingBackward, sized by row; together with tokenFirstRow_ it serves
    // the kernel that gathers rows per token.
    DeviceArray<u64> nextRow(&h, R);
    (void)kernels::embeddingBackward(s, tokens.data(), dHidden.data(), dEmbedding.data(), R, V, d,
                                     tokenFirstRow_.data(), nextRow.data());
    // The gradient covers the full V x d table; with tied embeddings it adds onto the
    // output-projection gradient already accumulated.
    accumulateResidentGradient(state, w.tokenEmbedding, dEmbedding);
  }

  DeviceArray<double> total(&h, 1);
  (void)kernels::sumLoss(s, losses.data(), R, total.data());
  double loss = 0.0;
  // The only value copied down; the single wait that follows also surfaces any failed launch in
  // the pass.
  copyDown(&loss, total.data(), sizeof(double), s, "download resident loss");
  finishOnStream(s, "synchronize resident training loss");
  return loss;
}

TrainingStepReport TransformerCudaTrainer::optimizerStep() {
  if (accumulatedExamples_ == 0) {
    throw std::logic_error("CUDA optimizer step requires accumulated gradients");
  }
  // The learning rate is scheduled on the step count before the increment, while the bias
  // correction uses t.
  const u64 t = step_ + 1;
  const double lr = scheduledLearningRate(config_, step_);
  // Averages the summed gradients over batches; for example, 4 accumulate calls give 0.25.
  const double scale = 1.0 / static_cast<double>(accumulatedExamples_);

  // ---- the device step ----
  TransformerCudaHandles& h = *handles_;
  requireCompleteContext(h);
  const Stream s = h.stream;
  ResidentState& state = *residentState_;
  beginDeviceOperation();
  // partials is sized for the largest tensor, and tensors reuse it one after another in stream
  // order.
  u64 maxBlocks = 0;
  for (const ResidentTensor& tensor : state.tensors) {
    maxBlocks = std::max(maxBlocks, (tensor.weight.size() + kernels::kBlock - 1) / kernels::kBlock);
  }
  DeviceArray<double> accumulator(&h, 1);
  checkCuda(Device::fillAsync(accumulator.data(), 0, accumulator.bytes(), s),
            "clear resident norm");
  DeviceArray<double> partials(&h, maxBlocks);
  for (const ResidentTensor& tensor : state.tensors) {
    const u64 n = tensor.weight.size();
    (void)kernels::squaredNormPartial(s, tensor.gradient.data(), n, scale, partials.data());
    (void)kernels::squaredNormFinish(
        s, partials.data(), (n + kernels::kBlock - 1) / kernels::kBlock, accumulator.data());
  }
  double squaredNorm = 0.0;
  copyDown(&squaredNorm, accumulator.data(), sizeof(double), s, "download resident norm");
  finishOnStream(s, "synchronize resident norm");
  // Thrown before any weight, moment or gradient has been changed.
  if (!std::isfinite(squaredNorm)) throw std::domain_error("non-finite CUDA gradient norm");
  const double norm = std::sqrt(squaredNorm);
  // For example, a max norm of 1.0 and a norm of 4 give a clip of 0.25; a norm at or below the max
  // leaves it at 1.
  const double clip = norm > config_.maxGradientNorm ? config_.maxGradientNorm / norm : 1.0;
  // Example: beta1 0.9 at t 1 gives bc1 = 0.1.
  const double bc1 = 1.0 - std::pow(config_.beta1, static_cast<double>(t));
  const double bc2 = 1.0 - std::pow(config_.beta2, static_cast<double>(t));

  // A first pass runs validateAdam on every tensor with this flag; the update loop below runs only
  // if no tensor raised it.
  DeviceArray<std::int32_t> flag(&h, 1);
  checkCuda(Device::fillAsync(flag.data(), 0, flag.bytes(), s), "clear CUDA AdamW validation");
  const double gradScale = clip * scale;
  for (const ResidentTensor& tensor : state.tensors) {
    const double decayRate = tensor.decay != 0 ? config_.weightDecay : 0.0;
    (void)kernels::validateAdam(s, tensor.weight.data(), tensor.gradient.data(),
                                tensor.firstMoment.data(), tensor.secondMoment.data(),
                                tensor.weight.size(), gradScale, lr, config_.beta1, config_.beta2,
                                config_.epsilon, decayRate, bc1, bc2, flag.data());
  }
  std::int32_t invalid = 0;
  copyDown(&invalid, flag.data(), sizeof(invalid), s, "download CUDA AdamW validation");
  finishOnStream(s, "synchronize CUDA AdamW validation");
  if (invalid != 0) throw std::domain_error("CUDA optimizer would produce non-finite state");

  for (std::size_t i = 0; i < state.tensors.size(); ++i) {
    ResidentTensor& tensor = state.tensors[i];
    const u64 n = tensor.weight.size();
    const double decayRate = tensor.decay != 0 ? config_.weightDecay : 0.0;
    // Skipped when no scaling is needed, as with one accumulated example and no clipping.
    if (!(gradScale == 1.0)) {
      (void)kernels::scale(s, tensor.gradient.data(), n, gradScale);
      checkCuda(Device::getLastError(), ("scale resident gradient " + std::to_string(i)).c_str());
    }
    (void)kernels::adam(s, tensor.weight.data(), tensor.gradient.data(), tensor.firstMoment.data(),
                        tensor.secondMoment.data(), n, lr, config_.beta1, config_.beta2,
                        config_.epsilon, decayRate, bc1, bc2);
    checkCuda(Device::getLastError(), ("update resident parameter " + std::to_string(i)).c_str());
    // Refreshes the BF16 mirror so the next BF16 pass multiplies by the updated weights.
    if (tensor.mirror.data() != nullptr) {
      (void)kernels::doubleToBfloat16(s, tensor.weight.data(), tensor.mirror.data(), n);
    }
    // Clears the sums for the next accumulation window.
    checkCuda(Device::fillAsync(tensor.gradient.data(), 0, tensor.gradient.bytes(), s),
              "clear accumulated device gradient");
  }
  // No wait follows: the update stays queued, and later operations on the stream run after it and
  // check it in their own wait.
  checkCuda(Device::getLastError(), "resident AdamW update");

  step_ = t;
  TrainingStepReport report;
  report.step = step_;
  report.windowStartSequenceCount = windowStartSequenceCount_;
  report.sequenceCount = sequenceCount_;
  report.lossSum = accumulatedLoss_;
  report.gradientNorm = norm;
  report.clipScale = clip;
  report.learningRate = lr;
  // A fixed 0; this trainer computes no state hash.
  report.stateHash = 0;
  // Marks the host weights stale so downloadWeights and checkpoints copy them down again.
  hostWeightsCurrent_ = 0;
  accumulatedExamples_ = 0;
  accumulatedLoss_ = 0.0;
  windowStartSequenceCount_ = sequenceCount_;
  return report;
}

double TransformerCudaTrainer::evaluate(const Nivora::TokenBatch& batch,
                                        const std::vector<std::uint32_t>& targets) {
  // Evaluation accumulates nothing and leaves the training counters untouched.
  const Nivora::TokenBatch b = applyIgnoreToken(batch, config_.ignoreTokenId);
  ResidentState& state = *residentState_;
  const bool bf16 = spec_.precision.activations == Nivora::TransformerDtype::bf16;
  const ScopedBf16Gemm scope(bf16, bf16 ? &state.mirrors : nullptr);
  requireCompleteContext(*handles_);
  checkEvaluationBatch(b, targets, spec_.vocabulary);
  const Dimensions dim = passDimensions(spec_, b.batch, b.width);
  const PassTensors w = resolvePassTensors(state, dim, spec_.tiedEmbeddings);

  TransformerCudaHandles& h = *handles_;
  const Stream s = h.stream;
  const u64 R = dim.R;
  beginDeviceOperation();
  const std::vector<u64> lengths = b.lengths.empty() ? std::vector<u64>(dim.B, dim.T) : b.lengths;
  const std::vector<u32> mask(b.lossMask.begin(), b.lossMask.end());
  const bool masked = !mask.empty();
  DeviceArray<u32> tokens(&h, R);
  DeviceArray<u32> dTargets(&h, R);
  DeviceArray<u64> dLengths(&h, dim.B);
  DeviceArray<u32> dMask(&h, masked ? R : 0);
  copyUp(tokens.data(), b.tokens.data(), tokens.bytes(), s, "upload resident evaluation tokens");
  copyUp(dTargets.data(), targets.data(), dTargets.bytes(), s,
         "upload resident evaluation targets");
  copyUp(dLengths.data(), lengths.data(), dLengths.bytes(), s,
         "upload resident evaluation lengths");
  if (masked) {
    copyUp(dMask.data(), mask.data(), dMask.bytes(), s, "upload resident evaluation loss mask");
  }
  ForwardResult f =
      forwardPipeline(h, state, dim, w, tokens.data(), dLengths.data(), /*retain=*/false);
  DeviceArray<double> losses(&h, R);
  (void)kernels::lossOnly(s, f.logits.data(), dTargets.data(), dLengths.data(),
                          masked ? dMask.data() : nullptr, losses.data(), dim.B, dim.T, dim.V);
  DeviceArray<double> total(&h, 1);
  (void)kernels::sumLoss(s, losses.data(), R, total.data());
  double loss = 0.0;
  copyDown(&loss, total.data(), sizeof(double), s, "download resident evaluation loss");
  finishOnStream(s, "synchronize resident evaluation loss");
  // The summed loss over the batch, not divided by any count.
  return loss;
}

TransformerTrainingState TransformerCudaTrainer::downloadCheckpointState() const {
  TransformerTrainingState out;
  // Copied from the host, then overwritten below from the device if it is stale.
  out.weights = hostWeights_;
  out.firstMoments = zeroWeightsLike(hostWeights_);
  out.secondMoments = zeroWeightsLike(hostWeights_);
  out.gradientAccumulator = zeroWeightsLike(hostWeights_);
  out.step = step_;
  out.sequenceCount = sequenceCount_;
  out.rngState = rngState_;
  out.accumulatedExamples = accumulatedExamples_;
  out.accumulatedLoss = accumulatedLoss_;
  out.windowStartSequenceCount = windowStartSequenceCount_;

  requireCompleteContext(*handles_);
  const Stream s = handles_->stream;
  beginDeviceOperation();
  const std::vector<ParameterEntry> weights = parameterTensors(out.weights);
  const std::vector<ParameterEntry> gradients = parameterTensors(out.gradientAccumulator);
  const std::vector<ParameterEntry> first = parameterTensors(out.firstMoments);
  const std::vector<ParameterEntry> second = parameterTensors(out.secondMoments);
  // The four lists come from the same layout and are indexed by i together, while `next` advances
  // only over non-empty tensors.
  std::size_t next = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // The weight's byte count is used for all four copies, which relies on zeroWeightsLike giving
    // each tensor the same element count.
    const u64 bytes = weights[i].tensor->values.size() * sizeof(double);
    if (bytes == 0) continue;
    const ResidentTensor& tensor = residentState_->tensors[next++];
    // Only the copy in `out` is refreshed; hostWeights_ and its flag are left as they were.
    if (hostWeightsCurrent_ == 0) {
      copyDown(weights[i].tensor->values.data(), tensor.weight.data(), bytes, s,
               "checkpoint resident weight");
    }
    copyDown(gradients[i].tensor->values.data(), tensor.gradient.data(), bytes, s,
             "checkpoint resident gradient");
    copyDown(first[i].tensor->values.data(), tensor.firstMoment.data(), bytes, s,
             "checkpoint resident first moment");
    copyDown(second[i].tensor->values.data(), tensor.secondMoment.data(), bytes, s,
             "checkpoint resident second moment");
  }
  finishOnStream(s, "synchronize resident checkpoint");
  return out;
}

Bytes TransformerCudaTrainer::serializeCheckpoint() const {
  // The spec and config hashes go into the image, and restores pass the same two hashes.
  return Trainer::serializeCheckpoint(downloadCheckpointState(), Nivora::transformerSpecHash(spec_),
                                      trainingConfigHash(config_));
}

TransformerTrainingState TransformerCudaTrainer::restoreTarget() const {
  // Shapes come from the host weights; every value is read from the checkpoint.
  TransformerTrainingState next;
  next.weights = hostWeights_;
  next.firstMoments = zeroWeightsLike(hostWeights_);
  next.secondMoments = zeroWeightsLike(hostWeights_);
  next.gradientAccumulator = zeroWeightsLike(hostWeights_);
  return next;
}

void TransformerCudaTrainer::commitRestored(TransformerTrainingState next) {
  // Built and uploaded before any field changes, so a failed restore leaves the trainer as it was.
  // Replacing the pointer then releases the old resident state.
  auto resident =
      std::make_shared<ResidentState>(initializeResidentState(next.weights, *handles_, &next));

  hostWeights_ = std::move(next.weights);
  step_ = next.step;
  sequenceCount_ = next.sequenceCount;
  rngState_ = next.rngState;
  accumulatedExamples_ = next.accumulatedExamples;
  accumulatedLoss_ = next.accumulatedLoss;
  windowStartSequenceCount_ = next.windowStartSequenceCount;
  residentState_ = std::move(resident);
  // The host weights now equal the freshly uploaded resident ones.
  hostWeightsCurrent_ = 1;
}

void TransformerCudaTrainer::restoreCheckpoint(std::span<const std::uint8_t> image) {
  TransformerTrainingState next = restoreTarget();
  // Fills `next` from the image; a rejected image throws here, before commitRestored.
  Trainer::restoreCheckpoint(image, Nivora::transformerSpecHash(spec_), trainingConfigHash(config_),
                             next, cudaCheckpointMessages());
  commitRestored(std::move(next));
}

void TransformerCudaTrainer::saveCheckpoint(const std::filesystem::path& path) const {
  saveCheckpointImage(path, serializeCheckpoint(), cudaCheckpointMessages());
}

void TransformerCudaTrainer::loadCheckpointFile(const std::filesystem::path& path) {
  TransformerTrainingState next = restoreTarget();
  // Same path as restoreCheckpoint, with the image read from the file.
  Trainer::loadCheckpointFile(path, Nivora::transformerSpecHash(spec_), trainingConfigHash(config_),
                              next, cudaCheckpointMessages());
  commitRestored(std::move(next));
}

}  // namespace Pelorin::Core::Trainer
