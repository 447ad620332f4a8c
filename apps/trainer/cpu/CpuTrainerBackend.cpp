// The backend of trainer_cpu: the f64 host TransformerTrainer.

#include <utility>

#include "Core/Trainer/TransformerTrainer.h"
#include "apps/trainer/TrainerBackend.h"

namespace Pelorin::Apps::Trainer {
namespace {

// Forwards the shared calls through the base and overrides the two whose trainer method names
// differ.
class CpuBackendTrainer final : public ForwardingBackendTrainer<Core::Trainer::TransformerTrainer> {
 public:
  // The base stores a reference to trainer_ before trainer_ is constructed; it does not use the
  // reference until a call arrives after construction.
  CpuBackendTrainer(Core::Nivora::TransformerSpec spec, Core::Nivora::TransformerWeights weights,
                    Core::Trainer::TransformerTrainingConfig config)
      : ForwardingBackendTrainer(trainer_),
        trainer_(std::move(spec), std::move(weights), std::move(config)) {}

  double evaluateLoss(const Core::Nivora::TokenBatch& batch,
                      const std::vector<std::uint32_t>& targets) override {
    return trainer_.evaluateLoss(batch, targets);
  }
  // Returned by value, so the caller owns a TransformerWeights value apart from the trainer.
  Core::Nivora::TransformerWeights trainedWeights() const override { return trainer_.weights(); }

 private:
  Core::Trainer::TransformerTrainer trainer_;
};

// Stored in the backend table below; the trainer's constructor does the configuration checks.
std::unique_ptr<IBackendTrainer> createCpuTrainer(Core::Nivora::TransformerSpec spec,
                                                  Core::Nivora::TransformerWeights weights,
                                                  Core::Trainer::TransformerTrainingConfig config) {
  return std::make_unique<CpuBackendTrainer>(std::move(spec), std::move(weights),
                                             std::move(config));
}

}  // namespace

const TrainerBackend& programTrainerBackend() {
  // A function-local static, built on the first call and shared by later ones.
  static const TrainerBackend backend{"cpu", &createCpuTrainer};
  return backend;
}

}  // namespace Pelorin::Apps::Trainer
