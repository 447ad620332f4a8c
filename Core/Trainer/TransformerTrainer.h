#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerTape.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"
#include "Core/Trainer/TrainingState.h"

namespace Pelorin::Core::Trainer {

// What one optimizer step did.
struct TrainingStepReport {
  std::uint64_t step = 0;  // steps taken, this one included
  std::uint64_t windowStartSequenceCount = 0;
  std::uint64_t sequenceCount = 0;
  double lossSum = 0.0;       // summed loss of the window's examples
  double gradientNorm = 0.0;  // of the mean gradient, before clipping
  double clipScale = 1.0;
  double learningRate = 0.0;
  std::uint64_t stateHash = 0;
};

// The batch with each row cut at its first `ignoreTokenId` (lengths then list every row);
// the batch unchanged without an id.
Nivora::TokenBatch applyIgnoreToken(const Nivora::TokenBatch& batch,
                                    const std::optional<std::uint32_t>& ignoreTokenId);

// Number of positions that count in the loss. Throws std::invalid_argument for lengths or
// a loss mask that do not fit the batch, a length beyond the width, or no active target.
std::uint64_t countActiveTargets(const Nivora::TokenBatch& batch);

// Host (f64) trainer: accumulates per-example mean gradients from the scalar tape and
// applies clipped AdamW with decoupled weight decay and a warm-up/decay learning rate.
// Single-threaded; copying a trainer copies its whole state.
class TransformerTrainer {
 public:
  // Validates the configuration, runs one forward pass as a fit check of spec and weights
  // (its exceptions propagate), zeroes the moments and accumulator and seeds the
  // data-order generator.
  TransformerTrainer(Nivora::TransformerSpec spec, Nivora::TransformerWeights weights,
                     TransformerTrainingConfig config);

  // Adds the gradient of the example's mean loss to the accumulator and returns its summed
  // loss. Throws std::invalid_argument for a bad batch (or the forward pass's errors),
  // std::domain_error for a non-finite loss or gradient, std::logic_error when the
  // accumulator does not fit the gradients; the trainer is then unchanged.
  double accumulate(const Nivora::TokenBatch& batch, const std::vector<std::uint32_t>& targets);

  // Summed loss of the example under the current weights; changes nothing.
  double evaluateLoss(const Nivora::TokenBatch& batch,
                      const std::vector<std::uint32_t>& targets) const;

  // Applies the accumulated window and opens the next. Throws std::logic_error with
  // nothing accumulated, std::domain_error for non-finite gradients or results; the
  // trainer is then unchanged.
  TrainingStepReport optimizerStep();

  // The rate the next step will use.
  double learningRate() const;

  // Next draw of the data-order generator, in [0, n). Throws std::invalid_argument for n = 0.
  std::uint64_t uniformIndex(std::uint64_t n);

  // hash64 of the weights' tensor records (element count u64 + f64 values) in canonical order.
  std::uint64_t stateHash() const;

  // Checkpoint image of the whole state, bound to the model and configuration hashes.
  Bytes serializeCheckpoint() const;
  // Replaces the whole state from an image; throws std::invalid_argument and changes
  // nothing when any check fails.
  void restoreCheckpoint(std::span<const std::uint8_t> image);
  // Durable, atomic save; throws std::runtime_error and keeps any previous file.
  void saveCheckpoint(const std::filesystem::path& path) const;
  // Reads and restores a file; throws std::runtime_error when unreadable, else as restore.
  void loadCheckpointFile(const std::filesystem::path& path);

  const Nivora::TransformerWeights& weights() const { return state_.weights; }
  std::uint64_t step() const { return state_.step; }

 private:
  void resetAccumulation();

  Nivora::TransformerSpec spec_;
  TransformerTrainingConfig config_;
  TransformerTrainingState state_;
  // The node storage of each window's tape, kept for the next window; no part of the
  // state. Copies of a trainer share it.
  std::shared_ptr<Nivora::TapeStorage> tapeStorage_ = std::make_shared<Nivora::TapeStorage>();
};

}  // namespace Pelorin::Core::Trainer
