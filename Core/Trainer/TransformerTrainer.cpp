/*
 * Trains a transformer on the CPU, with the weights, both AdamW moments, the gradient accumulator,
 * the counters and the data-order generator all held in `state_`. `accumulate` records a float64
 * forward tape, takes the cross-entropy gradient of the mean over active targets, checks that it
 * is finite and adds it to the accumulator. `optimizerStep` needs at least one accumulated batch:
 * it averages the window, clips by global norm, applies AdamW to copies, installs them only when
 * every new value is finite, and then starts a fresh window. The checkpoint calls pass the spec
 * and config hashes along with `state_`.
 */
#include "Core/Trainer/TransformerTrainer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerBackward.h"
#include "Core/Nivora/Transformer/TransformerForward.h"
#include "Core/Nivora/Transformer/TransformerTape.h"
#include "Core/Trainer/Checkpoint.h"

namespace Pelorin::Core::Trainer {
namespace {

// Float64 with logits. The constructor's probe and `evaluateLoss` use it; the taped pass in
// `accumulate` does not.
Nivora::TransformerForwardOptions plainForwardOptions() {
  Nivora::TransformerForwardOptions options;
  options.precision = Nivora::kPrecisionFloat64;
  options.computeLogits = true;
  return options;
}

// Every pair is checked before anything is added, so a mismatch leaves the accumulator as it was.
void addGradients(Nivora::TransformerWeights& accumulator,
                  const Nivora::TransformerWeights& gradients) {
  // Index i pairs a running sum with its part; the count and shape checks below guard that pairing
  // before any value changes.
  const std::vector<ParameterEntry> sums = parameterTensors(accumulator);
  const std::vector<ConstParameterEntry> parts = parameterTensors(gradients);
  if (sums.size() != parts.size()) throw std::logic_error("gradient structure mismatch");
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (sums[i].tensor->shape != parts[i].tensor->shape ||
        sums[i].tensor->values.size() != parts[i].tensor->values.size()) {
      throw std::logic_error("gradient shape mismatch");
    }
  }
  for (std::size_t i = 0; i < sums.size(); ++i) {
    std::vector<double>& into = sums[i].tensor->values;
    const std::vector<double>& from = parts[i].tensor->values;
    for (std::size_t k = 0; k < into.size(); ++k) into[k] += from[k];
  }
}

}  // namespace

// Cuts each row at the first occurrence of the ignore token, so that token and all later ones drop
// out of the loss. For example, with width 4, tokens [5,7,0,3] and ignore id 0, the row's length
// becomes min(4,2) = 2. A row without the token keeps its length.
Nivora::TokenBatch applyIgnoreToken(const Nivora::TokenBatch& batch,
                                    const std::optional<std::uint32_t>& ignoreTokenId) {
  if (!ignoreTokenId) return batch;
  Nivora::TokenBatch cut = batch;
  // Empty lengths become `batch` entries equal to `width`; entries already present keep their
  // values.
  cut.lengths.resize(cut.batch, cut.width);
  for (std::uint64_t row = 0; row < cut.batch; ++row) {
    for (std::uint64_t p = 0; p < cut.width; ++p) {
      const std::uint64_t index = row * cut.width + p;
      // A short token vector is refused later by the forward pass; never read past it.
      if (index >= cut.tokens.size()) break;
      if (cut.tokens[index] == *ignoreTokenId) {
        // The min keeps a length that was already shorter than p.
        cut.lengths[row] = std::min(cut.lengths[row], p);
        break;
      }
    }
  }
  return cut;
}

// Counts the positions inside each row's length that have no mask or a nonzero mask. For example,
// width 3, lengths [2,3] and all-ones mask give 5. Throwing on 0 keeps the caller's 1/count
// finite.
std::uint64_t countActiveTargets(const Nivora::TokenBatch& batch) {
  if (!batch.lengths.empty() && batch.lengths.size() != batch.batch) {
    throw std::invalid_argument("training batch lengths mismatch");
  }
  if (!batch.lossMask.empty() && batch.lossMask.size() != batch.batch * batch.width) {
    throw std::invalid_argument("training batch loss mask mismatch");
  }
  std::uint64_t active = 0;
  for (std::uint64_t row = 0; row < batch.batch; ++row) {
    const std::uint64_t length = batch.lengths.empty() ? batch.width : batch.lengths[row];
    if (length > batch.width) throw std::invalid_argument("training batch length exceeds sequence");
    for (std::uint64_t p = 0; p < length; ++p) {
      if (batch.lossMask.empty() || batch.lossMask[row * batch.width + p] != 0) ++active;
    }
  }
  if (active == 0) throw std::invalid_argument("training batch contains no active loss targets");
  return active;
}

TransformerTrainer::TransformerTrainer(Nivora::TransformerSpec spec,
                                       Nivora::TransformerWeights weights,
                                       TransformerTrainingConfig config)
    : spec_(std::move(spec)), config_(std::move(config)) {
  state_.weights = std::move(weights);
  config_.validate();

  // Runs a one-token forward pass with token 0 and discards the result, so a forward failure on
  // these weights shows up at construction rather than at the first batch.
  Nivora::TokenBatch probe;
  probe.batch = 1;
  probe.width = 1;
  probe.tokens = {0};
  (void)Nivora::runTransformerForward(spec_, state_.weights, probe, plainForwardOptions());

  // Moments and accumulator get the weights' exact shapes, which `addGradients` and
  // `optimizerStep` check.
  state_.firstMoments = zeroWeightsLike(state_.weights);
  state_.secondMoments = zeroWeightsLike(state_.weights);
  state_.gradientAccumulator = zeroWeightsLike(state_.weights);

  // `uniformIndex` draws from this seeded state, so the data order follows from the seed.
  state_.rngState = initialDataOrderState(config_.seed);
}

double TransformerTrainer::accumulate(const Nivora::TokenBatch& batch,
                                      const std::vector<std::uint32_t>& targets) {
  const Nivora::TokenBatch b = applyIgnoreToken(batch, config_.ignoreTokenId);
  const Nivora::TransformerForwardTape tape =
      Nivora::TransformerForwardTape::record(spec_, state_.weights, b, tapeStorage_);
  Nivora::CrossEntropyResult loss = Nivora::crossEntropyLoss(tape.logits(), b, targets);
  if (!std::isfinite(loss.loss)) throw std::domain_error("non-finite training loss");

  // Only the logits gradient is scaled, so backward yields the mean-loss gradient. With 5 active
  // targets, r = 0.2. `loss.loss` stays as computed and is what gets accumulated and returned.
  const double r = 1.0 / static_cast<double>(countActiveTargets(b));
  for (double& g : loss.logitsGradient.values) g *= r;

  const Nivora::TransformerGradients gradients = tape.backward(loss.logitsGradient);
  // Checked before `addGradients`, so a non-finite gradient leaves the accumulator and every
  // counter unchanged.
  for (const ConstParameterEntry& entry : parameterTensors(gradients.weights)) {
    for (double g : entry.tensor->values) {
      if (!std::isfinite(g)) throw std::domain_error("non-finite training gradient");
    }
  }

  addGradients(state_.gradientAccumulator, gradients.weights);
  // The window's first batch records where the window began in the sequence count.
  if (state_.accumulatedExamples == 0) state_.windowStartSequenceCount = state_.sequenceCount;
  state_.accumulatedExamples += 1;
  state_.accumulatedLoss += loss.loss;
  // Advances by rows, while `accumulatedExamples` advances by one per batch.
  state_.sequenceCount += batch.batch;
  return loss.loss;
}

// No tape, no gradient and no state change; uses the same ignore-token cut as `accumulate`.
double TransformerTrainer::evaluateLoss(const Nivora::TokenBatch& batch,
                                        const std::vector<std::uint32_t>& targets) const {
  const Nivora::TokenBatch b = applyIgnoreToken(batch, config_.ignoreTokenId);
  const Nivora::Tensor logits =
      Nivora::runTransformerForward(spec_, state_.weights, b, plainForwardOptions());
  return Nivora::crossEntropyLoss(logits, b, targets).loss;
}

TrainingStepReport TransformerTrainer::optimizerStep() {
  const std::uint64_t accumulated = state_.accumulatedExamples;
  if (accumulated == 0) {
    throw std::logic_error("optimizer step requires accumulated gradients");
  }
  // Each accumulator entry is a sum over the window's batches; multiplying by this turns it into
  // the window mean for both the norm and the update.
  const double inverseCount = 1.0 / static_cast<double>(accumulated);

  double squareSum = 0.0;
  for (const ConstParameterEntry& entry :
       parameterTensors(std::as_const(state_.gradientAccumulator))) {
    for (double a : entry.tensor->values) {
      const double mean = a * inverseCount;
      if (!std::isfinite(mean)) throw std::domain_error("non-finite accumulated gradient");
      squareSum += mean * mean;
    }
  }
  if (!std::isfinite(squareSum)) throw std::domain_error("non-finite global gradient norm");
  const double gradientNorm = std::sqrt(squareSum);
  // With norm 4 and max 1 the scale is 0.25; a norm at or below the max keeps 1.
  const double clipScale =
      gradientNorm > config_.maxGradientNorm ? config_.maxGradientNorm / gradientNorm : 1.0;

  // Read before `step` advances, so the schedule sees the count of steps already taken.
  const double lr = learningRate();
  // t is 1-based, and c1 and c2 are the bias corrections. With beta1 0.9 at t = 1, c1 = 0.1 and
  // mNew = 0.1g, so mNew/c1 = g.
  const std::uint64_t t = state_.step + 1;
  const double c1 = 1.0 - std::pow(config_.beta1, static_cast<double>(t));
  const double c2 = 1.0 - std::pow(config_.beta2, static_cast<double>(t));

  // Updates go to copies, so a throw partway through leaves `state_` as it was.
  Nivora::TransformerWeights weights = state_.weights;
  Nivora::TransformerWeights first = state_.firstMoments;
  Nivora::TransformerWeights second = state_.secondMoments;
  const std::vector<ParameterEntry> w = parameterTensors(weights);
  const std::vector<ParameterEntry> m = parameterTensors(first);
  const std::vector<ParameterEntry> v = parameterTensors(second);
  const std::vector<ConstParameterEntry> a =
      parameterTensors(std::as_const(state_.gradientAccumulator));
  if (m.size() != w.size() || v.size() != w.size() || a.size() != w.size()) {
    throw std::logic_error("gradient structure mismatch");
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::vector<double>& wv = w[i].tensor->values;
    std::vector<double>& mv = m[i].tensor->values;
    std::vector<double>& vv = v[i].tensor->values;
    const std::vector<double>& av = a[i].tensor->values;
    if (mv.size() != wv.size() || vv.size() != wv.size() || av.size() != wv.size()) {
      throw std::logic_error("gradient shape mismatch");
    }
    const bool decay = w[i].decay;
    for (std::size_t k = 0; k < wv.size(); ++k) {
      const double g = av[k] * inverseCount * clipScale;
      const double mNew = config_.beta1 * mv[k] + (1.0 - config_.beta1) * g;
      const double vNew = config_.beta2 * vv[k] + (1.0 - config_.beta2) * g * g;
      // Weight decay is added to the Adam term only for tensors flagged `decay`, and is scaled by
      // lr with it.
      const double update = (mNew / c1) / (std::sqrt(vNew / c2) + config_.epsilon) +
                            (decay ? config_.weightDecay * wv[k] : 0.0);
      const double wNew = wv[k] - lr * update;
      if (!std::isfinite(wNew) || !std::isfinite(mNew) || !std::isfinite(vNew)) {
        throw std::domain_error("optimizer produced non-finite state");
      }
      wv[k] = wNew;
      mv[k] = mNew;
      vv[k] = vNew;
    }
  }

  // Reached only when every element passed the finiteness check.
  state_.weights = std::move(weights);
  state_.firstMoments = std::move(first);
  state_.secondMoments = std::move(second);
  state_.step = t;

  TrainingStepReport report;
  report.step = t;
  report.windowStartSequenceCount = state_.windowStartSequenceCount;
  report.sequenceCount = state_.sequenceCount;
  // Read before `resetAccumulation` zeroes it.
  report.lossSum = state_.accumulatedLoss;
  report.gradientNorm = gradientNorm;
  report.clipScale = clipScale;
  report.learningRate = lr;
  // Hashes the newly installed weights.
  report.stateHash = stateHash();
  resetAccumulation();
  return report;
}

double TransformerTrainer::learningRate() const {
  return scheduledLearningRate(config_, state_.step);
}

std::uint64_t TransformerTrainer::uniformIndex(std::uint64_t n) {
  return drawUniformIndex(state_.rngState, n);
}

// Hashes only the weights: each tensor's value count, then its values, in `parameterTensors`
// order. Moments and counters do not enter.
std::uint64_t TransformerTrainer::stateHash() const {
  Bytes records;
  for (const ConstParameterEntry& entry : parameterTensors(state_.weights)) {
    appendU64(records, entry.tensor->values.size());
    for (double value : entry.tensor->values) appendF64(records, value);
  }
  return hash64(std::span<const std::uint8_t>(records));
}

Bytes TransformerTrainer::serializeCheckpoint() const {
  // The spec and config hashes go into the image alongside the state.
  return Trainer::serializeCheckpoint(state_, Nivora::transformerSpecHash(spec_),
                                      trainingConfigHash(config_));
}

void TransformerTrainer::restoreCheckpoint(std::span<const std::uint8_t> image) {
  // The image is checked against this trainer's spec and config hashes and read into `state_`.
  Trainer::restoreCheckpoint(image, Nivora::transformerSpecHash(spec_), trainingConfigHash(config_),
                             state_);
}

void TransformerTrainer::saveCheckpoint(const std::filesystem::path& path) const {
  Trainer::saveCheckpoint(path, state_, Nivora::transformerSpecHash(spec_),
                          trainingConfigHash(config_));
}

void TransformerTrainer::loadCheckpointFile(const std::filesystem::path& path) {
  Trainer::loadCheckpointFile(path, Nivora::transformerSpecHash(spec_), trainingConfigHash(config_),
                              state_);
}

void TransformerTrainer::resetAccumulation() {
  // The new accumulator takes the current weights' shapes, and the next window starts at the
  // current sequence count.
  state_.gradientAccumulator = zeroWeightsLike(state_.weights);
  state_.accumulatedExamples = 0;
  state_.accumulatedLoss = 0.0;
  state_.windowStartSequenceCount = state_.sequenceCount;
}

}  // namespace Pelorin::Core::Trainer
