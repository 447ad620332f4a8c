#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Device/BFloat16.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"
#include "Core/Trainer/TrainingState.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaError.h"
#include "Core/Trainer/TransformerTrainer.h"

// The device-resident trainer: every parameter, its accumulated gradient and
// both AdamW moments live on the device as float64 for the whole run; a step
// sends only the batch up and brings only scalars back.
namespace Pelorin::Core::Trainer {

// An owning device array of T from the handles' allocator, released in
// stream order. Movable, not copyable; null when the count is 0.
template <typename T>
class DeviceArray {
 public:
  DeviceArray() = default;
  // Throws the allocator's TransformerCudaError when memory runs out, and
  // std::length_error when count * sizeof(T) does not fit in 64 bits.
  DeviceArray(TransformerCudaHandles* handles, std::uint64_t count)
      : handles_(handles), count_(count) {
    if (count == 0) return;
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) {
      throw std::length_error("device array too large");
    }
    pointer_ = static_cast<T*>(handles->allocator->allocate(count * sizeof(T), handles->stream));
  }
  ~DeviceArray() { release(); }
  DeviceArray(DeviceArray&& other) noexcept
      : handles_(other.handles_), count_(other.count_), pointer_(other.pointer_) {
    other.count_ = 0;
    other.pointer_ = nullptr;
  }
  DeviceArray& operator=(DeviceArray&& other) noexcept {
    if (this != &other) {
      release();
      handles_ = other.handles_;
      count_ = std::exchange(other.count_, 0);
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* data() const { return pointer_; }
  std::uint64_t size() const { return count_; }
  std::uint64_t bytes() const { return count_ * sizeof(T); }

  // Returns the memory now; the array is then empty.
  void release() {
    if (pointer_ != nullptr) handles_->allocator->deallocate(pointer_, bytes(), handles_->stream);
    pointer_ = nullptr;
    count_ = 0;
  }

 private:
  TransformerCudaHandles* handles_ = nullptr;
  std::uint64_t count_ = 0;
  T* pointer_ = nullptr;
};

// One parameter on the device.
struct ResidentTensor {
  std::vector<std::uint64_t> shape;
  DeviceArray<double> weight;
  DeviceArray<double> gradient;  // sum of the window's batch gradients
  DeviceArray<double> firstMoment;
  DeviceArray<double> secondMoment;
  // The weight rounded to bfloat16, kept current after every update; only the
  // BF16 products read it.
  DeviceArray<Device::BFloat16> mirror;
  std::uint8_t decay = 0;
};

// The weight -> mirror table of the BF16 products, one entry per resident
// tensor.
using MirrorTable = std::vector<std::pair<const double*, const Device::BFloat16*>>;

// The GEMM mode of the pass running on this thread: BF16 products read the
// weights' mirrors from `mirrors`.
struct Bf16GemmScope {
  bool bf16 = false;
  const MirrorTable* mirrors = nullptr;
};

// Sets this thread's scope and restores the previous one at its end.
class ScopedBf16Gemm {
 public:
  ScopedBf16Gemm(bool bf16, const MirrorTable* mirrors);
  ~ScopedBf16Gemm();
  ScopedBf16Gemm(const ScopedBf16Gemm&) = delete;
  ScopedBf16Gemm& operator=(const ScopedBf16Gemm&) = delete;

 private:
  Bf16GemmScope saved_;
};

// This thread's scope.
const Bf16GemmScope& currentBf16GemmScope();

// Y[rows x n] = X[rows x k] * W^T with W a row-major n x k resident weight. In
// BF16 mode W is looked up by its exact pointer in the scope's mirror table:
// std::logic_error "missing persistent BF16 weight mirror" when it is not
// there. A failed product throws TransformerCudaError code 1.
void residentGemm(TransformerCudaHandles& handles, const double* X, const double* W, double* Y,
                  std::uint64_t rows, std::uint64_t k, std::uint64_t n);

// Throws TransformerCudaError code 4 unless the handles have a stream and an
// allocator.
void requireCompleteContext(const TransformerCudaHandles& handles);

class TransformerCudaTrainer {
 public:
  // Everything the device holds for the run; replaced as a whole by a restore.
  struct ResidentState {
    static constexpr std::size_t kNotResident = std::numeric_limits<std::size_t>::max();

    TransformerCudaHandles* handles = nullptr;
    // One per canonical tensor that has values, in canonical order.
    std::vector<ResidentTensor> tensors;
    MirrorTable mirrors;
    // Canonical position (token_embedding, 9 per layer, final_norm,
    // output_embedding) -> index into tensors, or kNotResident.
    std::vector<std::size_t> residentIndex;

    ResidentState() = default;
    ResidentState(ResidentState&&) = default;
    ResidentState& operator=(ResidentState&&) = default;
  };

  // Checks the configuration (std::invalid_argument "invalid CUDA trainer
  // configuration") and the handles, then uploads the weights. The handles'
  // context must outlive the trainer. The weights must have the shapes the
  // spec prescribes; a tensor without values (a gelu layer's gate, a tied
  // model's output embedding) stays off the device.
  TransformerCudaTrainer(Nivora::TransformerSpec spec, Nivora::TransformerWeights weights,
                         TransformerTrainingConfig config, TransformerCudaHandles* handles);
  TransformerCudaTrainer(const TransformerCudaTrainer&) = delete;
  TransformerCudaTrainer& operator=(const TransformerCudaTrainer&) = delete;

  // Next draw of the data-order generator in [0, n): the CPU trainer's sequence.
  std::uint64_t uniformIndex(std::uint64_t n);

  // Adds the gradient of the batch's mean loss over its active positions to
  // the resident gradients and returns the summed loss. Throws
  // std::invalid_argument for a batch that does not fit, before anything goes
  // to the device; device failures throw TransformerCudaError and leave the
  // counters unchanged.
  double accumulate(const Nivora::TokenBatch& batch, const std::vector<std::uint32_t>& targets);

  // One AdamW step over the accumulated window, with global-norm clipping,
  // validated on the device before anything changes. Throws
  // std::logic_error without an accumulated batch and std::domain_error for a
  // non-finite norm or a non-finite would-be result; the trainer is then
  // unchanged. The report's state hash is 0.
  TrainingStepReport optimizerStep();

  // The summed loss of the batch under the resident weights; changes nothing.
  // Throws std::invalid_argument for a batch that does not fit or holds an id
  // outside the vocabulary, before anything goes to the device.
  double evaluate(const Nivora::TokenBatch& batch, const std::vector<std::uint32_t>& targets);

  // The host weights, downloaded first when a step has changed them.
  const Nivora::TransformerWeights& downloadWeights();

  // The resident gradients in the layout of the weights (zeros where a tensor
  // has no resident copy).
  Nivora::TransformerWeights downloadGradients() const;

  // The checkpoint image of the whole state, in the CPU trainer's format,
  // from host copies made for it; changes no training state.
  Bytes serializeCheckpoint() const;
  // Checks the image (std::invalid_argument with the CUDA texts), builds a
  // new resident state from it and only then replaces the trainer's state; a
  // failed restore leaves the trainer as it was.
  void restoreCheckpoint(std::span<const std::uint8_t> image);
  // Durable, atomic save; throws std::runtime_error and keeps any previous file.
  void saveCheckpoint(const std::filesystem::path& path) const;
  // Reads a regular file once and restores it as restoreCheckpoint does, in
  // memory bounded by the trainer's own checkpoint whatever the file's length;
  // std::runtime_error when it cannot be read or is not a regular file.
  void loadCheckpointFile(const std::filesystem::path& path);

  // Builds a resident state from host weights, with zero moments and
  // gradients or, given `restored`, its moments and accumulated gradients
  // (which have the weights' shapes; its other fields are not read).
  static ResidentState initializeResidentState(const Nivora::TransformerWeights& weights,
                                               TransformerCudaHandles& handles,
                                               const TransformerTrainingState* restored);

  const ResidentState& residentState() const { return *residentState_; }
  std::uint64_t step() const { return step_; }
  std::uint64_t sequenceCount() const { return sequenceCount_; }
  std::uint64_t rngState() const { return rngState_; }
  std::uint64_t accumulatedExamples() const { return accumulatedExamples_; }
  std::uint64_t windowStartSequenceCount() const { return windowStartSequenceCount_; }
  double accumulatedLoss() const { return accumulatedLoss_; }
  bool hostWeightsCurrent() const { return hostWeightsCurrent_ != 0; }

 private:
  // Host copies of the weights, both moments and the accumulated gradients.
  TransformerTrainingState downloadCheckpointState() const;
  // The host weights and zero moments and accumulator of their shapes, for a
  // checkpoint to be read into.
  TransformerTrainingState restoreTarget() const;
  // Builds the resident state of a restored `next`, then replaces the
  // trainer's state with it; a failure before the replacement changes nothing.
  void commitRestored(TransformerTrainingState next);

  double forwardBackward(const Nivora::TokenBatch& batch,
                         const std::vector<std::uint32_t>& targets);

  Nivora::TransformerSpec spec_;
  Nivora::TransformerWeights hostWeights_;
  TransformerTrainingConfig config_;
  std::shared_ptr<ResidentState> residentState_;
  TransformerCudaHandles* handles_;
  // The first row of each token id in the batch, rebuilt by every backward
  // pass (the embedding gradient's index); sized by the vocabulary, so it is
  // allocated once. The rows' links, sized by the batch, come with the pass.
  DeviceArray<std::uint64_t> tokenFirstRow_;
  std::uint64_t step_ = 0;
  std::uint64_t sequenceCount_ = 0;
  std::uint64_t rngState_ = 0;
  std::uint64_t accumulatedExamples_ = 0;
  std::uint64_t windowStartSequenceCount_ = 0;
  double accumulatedLoss_ = 0.0;
  std::uint8_t hostWeightsCurrent_ = 1;
};

}  // namespace Pelorin::Core::Trainer
