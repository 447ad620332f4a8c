// The backend of trainer_cpu: the f64 host TransformerTrainer.

#include <utility>

#include "Core/Trainer/TransformerTrainer.h"
#include "apps/trainer/TrainerBackend.h"

namespace Pelorin::Apps::Trainer {
namespace {

class CpuBackendTrainer final : public IBackendTrainer {
 public:
  CpuBackendTrainer(Core::Nivora::TransformerSpec spec, Core::Nivora::TransformerWeights weights,
                    Core::Trainer::TransformerTrainingConfig config)
      : trainer_(std::move(spec), std::move(weights), std::move(config)) {}

  double accumulate(const Core::Nivora::TokenBatch& batch,
                    const std::vector<std::uint32_t>& targets) override {
    return trainer_.accumulate(batch, targets);
  }
  Core::Trainer::TrainingStepReport optimizerStep() override { return trainer_.optimizerStep(); }
  double evaluateLoss(const Core::Nivora::TokenBatch& batch,
                      const std::vector<std::uint32_t>& targets) override {
    return trainer_.evaluateLoss(batch, targets);
  }
  std::uint64_t uniformIndex(std::uint64_t n) override { return trainer_.uniformIndex(n); }
  std::uint64_t step() const override { return trainer_.step(); }
  void saveCheckpoint(const std::filesystem::path& path) const override {
    trainer_.saveCheckpoint(path);
  }
  void loadCheckpointFile(const std::filesystem::path& path) override {
    trainer_.loadCheckpointFile(path);
  }
  Core::Nivora::TransformerWeights trainedWeights() const override { return trainer_.weights(); }

 private:
  Core::Trainer::TransformerTrainer trainer_;
};

std::unique_ptr<IBackendTrainer> createCpuTrainer(Core::Nivora::TransformerSpec spec,
                                                  Core::Nivora::TransformerWeights weights,
                                                  Core::Trainer::TransformerTrainingConfig config) {
  return std::make_unique<CpuBackendTrainer>(std::move(spec), std::move(weights),
                                             std::move(config));
}

}  // namespace

const TrainerBackend& programTrainerBackend() {
  static const TrainerBackend backend{"cpu", &createCpuTrainer};
  return backend;
}

}  // namespace Pelorin::Apps::Trainer
