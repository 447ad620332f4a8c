#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Trainer {

// Settings of one training run; a checkpoint resumes only a run with equal settings.
struct TransformerTrainingConfig {
  double learningRate = 0.001;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double epsilon = 1e-8;
  double weightDecay = 0.01;
  double maxGradientNorm = 1.0;
  std::uint64_t warmupSteps = 0;
  std::uint64_t decaySteps = 0;
  std::uint64_t seed = 1;
  std::string datasetHash;
  std::optional<std::uint32_t> ignoreTokenId;

  // Throws std::invalid_argument naming the first field out of range (non-finite values
  // always fail).
  void validate() const;
};

// The versioned text that identifies a configuration (doubles as %.17g); accepts any value.
std::string canonicalTrainingConfigText(const TransformerTrainingConfig& config);

// hash64 of canonicalTrainingConfigText(config).
std::uint64_t trainingConfigHash(const TransformerTrainingConfig& config);

// Everything a trainer carries from step to step besides its spec and configuration.
// The three extra tensor sets have the shapes of the weights.
struct TransformerTrainingState {
  Nivora::TransformerWeights weights;
  Nivora::TransformerWeights firstMoments;
  Nivora::TransformerWeights secondMoments;
  Nivora::TransformerWeights gradientAccumulator;
  std::uint64_t step = 0;                 // optimizer steps taken
  std::uint64_t sequenceCount = 0;        // batch rows accumulated since training began
  std::uint64_t rngState = 0;             // data-order generator
  std::uint64_t accumulatedExamples = 0;  // accumulate calls since the last step
  double accumulatedLoss = 0.0;           // summed loss since the last step
  std::uint64_t windowStartSequenceCount = 0;
};

// One trainable tensor in canonical order.
struct ParameterEntry {
  std::string_view name;  // short name, e.g. "query"
  Nivora::Tensor* tensor;
  bool decay;  // takes weight decay
};

struct ConstParameterEntry {
  std::string_view name;
  const Nivora::Tensor* tensor;
  bool decay;
};

// The canonical parameter order: token embedding; per layer the nine layer tensors (listed
// even when empty); final norm; the output embedding only when it has values.
std::vector<ParameterEntry> parameterTensors(Nivora::TransformerWeights& weights);
std::vector<ConstParameterEntry> parameterTensors(const Nivora::TransformerWeights& weights);

// The learning rate of the optimizer step that follows `stepsTaken` steps: linear warmup
// to the peak over warmupSteps, then linear decay to 0 over decaySteps (none when 0).
double scheduledLearningRate(const TransformerTrainingConfig& config, std::uint64_t stepsTaken);

// Same shapes, every value 0.0, full precision; a tensor without values stays as it is.
Nivora::TransformerWeights zeroWeightsLike(const Nivora::TransformerWeights& weights);

// The data-order generator's first state for a seed (never 0).
std::uint64_t initialDataOrderState(std::uint64_t seed);

// Advances the xorshift64* state and returns the next draw in [0, n). Throws
// std::invalid_argument for n = 0 and leaves the state unchanged then.
std::uint64_t drawUniformIndex(std::uint64_t& state, std::uint64_t n);

}  // namespace Pelorin::Core::Trainer
