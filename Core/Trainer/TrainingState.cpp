/*
 * Holds the settings and step bookkeeping of a training run. It checks a configuration and turns
 * it into a canonical text whose hash identifies the run. It also provides the warmup-then-decay
 * learning-rate schedule, zero-filled full-precision copies shaped like the weights, and a seeded
 * xorshift64* generator for data order. Both parameterTensors overloads build their lists from the
 * same template, so the mutable and const views give the same tensors in the same order.
 */
#include "Core/Trainer/TrainingState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Trainer {
namespace {

// %.17g keeps enough significant digits for a double to read back exactly, so two configurations
// with different values never share a text.
std::string realText(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// The reserve counts nine tensors per layer plus token embedding, final norm and the optional
// output embedding. Matrices are marked for weight decay; the three norm weights are not.
template <typename Entry, typename Weights>
std::vector<Entry> listParameters(Weights& weights) {
  std::vector<Entry> entries;
  entries.reserve(2 + 9 * weights.layers.size() + 1);
  entries.push_back({"token_embedding", &weights.tokenEmbedding, true});
  for (auto& layer : weights.layers) {
    entries.push_back({"attention_norm", &layer.attentionNorm, false});
    entries.push_back({"query", &layer.query, true});
    entries.push_back({"key", &layer.key, true});
    entries.push_back({"value", &layer.value, true});
    entries.push_back({"attention_output", &layer.attentionOutput, true});
    entries.push_back({"ffn_norm", &layer.ffnNorm, false});
    entries.push_back({"ffn_gate", &layer.ffnGate, true});
    entries.push_back({"ffn_up", &layer.ffnUp, true});
    entries.push_back({"ffn_down", &layer.ffnDown, true});
  }
  entries.push_back({"final_norm", &weights.finalNorm, false});
  if (!weights.outputEmbedding.values.empty()) {
    entries.push_back({"output_embedding", &weights.outputEmbedding, true});
  }
  return entries;
}

}  // namespace

// Checks run in field order and the first failure throws, so a configuration with several bad
// fields reports only the earliest.
void TransformerTrainingConfig::validate() const {
  // Comparisons are written so that NaN fails them.
  if (!(std::isfinite(learningRate) && learningRate > 0.0)) {
    throw std::invalid_argument("learning_rate must be positive");
  }
  for (double beta : {beta1, beta2}) {
    if (!(std::isfinite(beta) && beta >= 0.0 && beta < 1.0)) {
      throw std::invalid_argument("Adam beta must be in [0,1)");
    }
  }
  if (!(std::isfinite(epsilon) && epsilon > 0.0)) {
    throw std::invalid_argument("Adam epsilon must be positive");
  }
  if (!(std::isfinite(weightDecay) && weightDecay >= 0.0)) {
    throw std::invalid_argument("weight_decay must be non-negative");
  }
  if (!(std::isfinite(maxGradientNorm) && maxGradientNorm > 0.0)) {
    throw std::invalid_argument("max_gradient_norm must be positive");
  }
  if (datasetHash.empty()) throw std::invalid_argument("dataset_hash must not be empty");
}

// Any change to the prefix, field order or formatting changes trainingConfigHash for every
// configuration.
std::string canonicalTrainingConfigText(const TransformerTrainingConfig& config) {
  std::string text = "nivora-transformer-training-v2;lr=" + realText(config.learningRate);
  text += ";beta1=" + realText(config.beta1);
  text += ";beta2=" + realText(config.beta2);
  text += ";epsilon=" + realText(config.epsilon);
  text += ";weight_decay=" + realText(config.weightDecay);
  text += ";max_gradient_norm=" + realText(config.maxGradientNorm);
  text += ";warmup_steps=" + std::to_string(config.warmupSteps);
  text += ";decay_steps=" + std::to_string(config.decaySteps);
  text += ";seed=" + std::to_string(config.seed);
  // Length-prefixed so that no dataset text can imitate the fields after it.
  text += ";dataset_hash=" + std::to_string(config.datasetHash.size()) + ":" + config.datasetHash;
  text += ";ignore=";
  // An unset ignoreTokenId writes "none", which no decimal id can equal.
  text += config.ignoreTokenId ? std::to_string(*config.ignoreTokenId) : std::string("none");
  return text;
}

std::uint64_t trainingConfigHash(const TransformerTrainingConfig& config) {
  return hash64(std::string_view(canonicalTrainingConfigText(config)));
}

// Example with warmup 4, decay 10 and peak 0.001: stepsTaken 0 gives t 1 and 0.00025; stepsTaken 3
// gives the peak; stepsTaken 4 gives t 5, sinceWarmup 1 and 0.0009; from stepsTaken 13 on, the
// clamp gives 0.
double scheduledLearningRate(const TransformerTrainingConfig& config, std::uint64_t stepsTaken) {
  const std::uint64_t t = stepsTaken + 1;
  const std::uint64_t warmup = config.warmupSteps;
  const std::uint64_t decay = config.decaySteps;
  const double peak = config.learningRate;
  if (warmup > 0 && t <= warmup) {
    return peak * static_cast<double>(t) / static_cast<double>(warmup);
  }
  if (decay == 0) return peak;
  const std::uint64_t sinceWarmup = t < warmup ? 0 : t - warmup;
  return peak * std::max(0.0, 1.0 - static_cast<double>(sinceWarmup) / static_cast<double>(decay));
}

Nivora::TransformerWeights zeroWeightsLike(const Nivora::TransformerWeights& weights) {
  Nivora::TransformerWeights zeros = weights;
  // The copy keeps every shape. Only tensors with values are zeroed and switched to float64, so an
  // empty tensor keeps its precision.
  for (const ParameterEntry& entry : parameterTensors(zeros)) {
    if (entry.tensor->values.empty()) continue;
    std::fill(entry.tensor->values.begin(), entry.tensor->values.end(), 0.0);
    entry.tensor->precision = Nivora::kPrecisionFloat64;
  }
  return zeros;
}

std::uint64_t initialDataOrderState(std::uint64_t seed) {
  const std::uint64_t state = hash64("transformer.training.data_order") ^ seed;
  // An xorshift state of 0 maps to 0 forever, so a seed that cancels the hash gets a fixed
  // non-zero state instead.
  return state != 0 ? state : 0x9e3779b97f4a7c15ULL;
}

std::uint64_t drawUniformIndex(std::uint64_t& state, std::uint64_t n) {
  // Throwing before the state is read leaves the generator where it was.
  if (n == 0) throw std::invalid_argument("dataset size must be positive");
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return (x * 0x2545F4914F6CDD1DULL) % n;
}

std::vector<ParameterEntry> parameterTensors(Nivora::TransformerWeights& weights) {
  return listParameters<ParameterEntry>(weights);
}

std::vector<ConstParameterEntry> parameterTensors(const Nivora::TransformerWeights& weights) {
  return listParameters<ConstParameterEntry>(weights);
}

}  // namespace Pelorin::Core::Trainer
