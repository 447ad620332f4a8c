// The backend of `trainer`: the device-resident TransformerCudaTrainer on a
// context over device 0. Linked against the host device backend (trainer_host)
// the same path runs without a GPU.

#include <utility>

#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "apps/trainer/TrainerBackend.h"

namespace Pelorin::Apps::Trainer {
namespace {

class CudaBackendTrainer final
    : public ForwardingBackendTrainer<Core::Trainer::TransformerCudaTrainer> {
 public:
  CudaBackendTrainer(Core::Nivora::TransformerSpec spec, Core::Nivora::TransformerWeights weights,
                     Core::Trainer::TransformerTrainingConfig config)
      : ForwardingBackendTrainer(trainer_),
        context_(0),
        trainer_(std::move(spec), std::move(weights), std::move(config), &context_.handles()) {}

  double evaluateLoss(const Core::Nivora::TokenBatch& batch,
                      const std::vector<std::uint32_t>& targets) override {
    return trainer_.evaluate(batch, targets);
  }
  // Downloading refreshes the trainer's host copy; no training state changes.
  Core::Nivora::TransformerWeights trainedWeights() const override {
    return trainer_.downloadWeights();
  }

 private:
  // Declared first, so that the trainer is destroyed before its context.
  Core::Trainer::TransformerCudaContext context_;
  mutable Core::Trainer::TransformerCudaTrainer trainer_;
};

std::unique_ptr<IBackendTrainer> createCudaTrainer(
    Core::Nivora::TransformerSpec spec, Core::Nivora::TransformerWeights weights,
    Core::Trainer::TransformerTrainingConfig config) {
  return std::make_unique<CudaBackendTrainer>(std::move(spec), std::move(weights),
                                              std::move(config));
}

}  // namespace

const TrainerBackend& programTrainerBackend() {
  static const TrainerBackend backend{"cuda", &createCudaTrainer};
  return backend;
}

}  // namespace Pelorin::Apps::Trainer
