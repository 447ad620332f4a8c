#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"
#include "Core/Trainer/TrainingState.h"
#include "Core/Trainer/TransformerTrainer.h"

// The seam between the trainer program and the trainer that does the work. The program's
// sources are shared by its builds; each build links exactly one backend source, which
// defines programTrainerBackend(): the CPU TransformerTrainer for trainer_cpu, the
// device-resident trainer for the CUDA build.
namespace Pelorin::Apps::Trainer {

// What the run asks of a trainer. Operations throw the trainer's own exceptions.
class IBackendTrainer {
 public:
  virtual ~IBackendTrainer() = default;

  // Adds one example's gradient to the open accumulation window; returns its summed loss.
  virtual double accumulate(const Core::Nivora::TokenBatch& batch,
                            const std::vector<std::uint32_t>& targets) = 0;
  // Closes the window with one AdamW step.
  virtual Core::Trainer::TrainingStepReport optimizerStep() = 0;
  // Summed loss of one window under the current weights; changes no training state.
  virtual double evaluateLoss(const Core::Nivora::TokenBatch& batch,
                              const std::vector<std::uint32_t>& targets) = 0;
  // Next draw of the data-order generator, in [0, n).
  virtual std::uint64_t uniformIndex(std::uint64_t n) = 0;
  // Optimizer steps taken, resumed steps included.
  virtual std::uint64_t step() const = 0;
  // Durable, atomic save; a failed save keeps the previous file.
  virtual void saveCheckpoint(const std::filesystem::path& path) const = 0;
  // Restores the whole training state; a failed load changes nothing.
  virtual void loadCheckpointFile(const std::filesystem::path& path) = 0;
  // A host copy of the current weights.
  virtual Core::Nivora::TransformerWeights trainedWeights() const = 0;
};

// The calls both trainers answer alike, forwarded to the trainer a backend holds. The
// backend passes its own trainer member, which must outlive this base.
template <class Trainer>
class ForwardingBackendTrainer : public IBackendTrainer {
 public:
  double accumulate(const Core::Nivora::TokenBatch& batch,
                    const std::vector<std::uint32_t>& targets) override {
    return forwarded_.accumulate(batch, targets);
  }
  Core::Trainer::TrainingStepReport optimizerStep() override { return forwarded_.optimizerStep(); }
  std::uint64_t uniformIndex(std::uint64_t n) override { return forwarded_.uniformIndex(n); }
  std::uint64_t step() const override { return forwarded_.step(); }
  void saveCheckpoint(const std::filesystem::path& path) const override {
    forwarded_.saveCheckpoint(path);
  }
  void loadCheckpointFile(const std::filesystem::path& path) override {
    forwarded_.loadCheckpointFile(path);
  }

 protected:
  explicit ForwardingBackendTrainer(Trainer& trainer) : forwarded_(trainer) {}

 private:
  Trainer& forwarded_;
};

// One row of the backend table.
struct TrainerBackend {
  // The summary's backend field: "cpu" or "cuda".
  std::string_view name;
  // Makes the trainer (acquiring whatever device it needs first); the constructor checks
  // the configuration and throws its messages. The returned trainer owns and releases
  // everything it acquired, the trainer before its device.
  std::unique_ptr<IBackendTrainer> (*createTrainer)(
      Core::Nivora::TransformerSpec spec, Core::Nivora::TransformerWeights weights,
      Core::Trainer::TransformerTrainingConfig config);
};

// The backend of the program being built; defined by the one backend source it links.
const TrainerBackend& programTrainerBackend();

}  // namespace Pelorin::Apps::Trainer
