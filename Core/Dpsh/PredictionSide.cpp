/*
 * Checks and stores local error channels, each paired by index with an optional predictor slot,
 * writes error samples as fixed 48-byte records, and answers per-neuron questions by scanning the
 * channel list. addErrorChannel appends a channel and an empty predictor together, so the two
 * lists always have the same length and one index addresses both. errorDrive combines each
 * targeting channel's newest sample with its strength, and errorBound gives the matching worst
 * case from strength and clamp. restore and restorePrecision put checkpoint values back without
 * the checks addErrorChannel applies.
 */
#include "Core/Dpsh/PredictionSide.h"

#include <algorithm>
#include <cmath>

namespace Pelorin::Core::Dpsh {

namespace {

// Linear search that stops at the first match, so a neuron listed twice in one channel still
// counts that channel once.
bool targets(const ErrorChannel& channel, NodeId neuron) {
  return std::find(channel.targets.begin(), channel.targets.end(), neuron) != channel.targets.end();
}

}  // namespace

void writeRecord(Bytes& out, const ErrorSample& sample) {
  appendU64(out, sample.channel);
  // The three carried words go between channel and value in array order: 8 + 24 + 8 + 8 = 48
  // bytes, as readRecord expects.
  for (std::uint64_t word : sample.carriedBefore) appendU64(out, word);
  appendF64(out, sample.value);
  appendU64(out, sample.carriedAfter);
}

bool readRecord(ByteReader& in, ErrorSample& sample) {
  // One length check up front lets the reads below run unchecked; decoding into a local and
  // assigning at the end leaves `sample` untouched on failure.
  if (in.remaining() < kErrorSampleRecordBytes) return false;
  ErrorSample s;
  in.readU64(s.channel);
  for (std::uint64_t& word : s.carriedBefore) in.readU64(word);
  in.readF64(s.value);
  in.readU64(s.carriedAfter);
  sample = s;
  return true;
}

std::uint64_t PredictionSide::addErrorChannel(ErrorChannel channel) {
  if (channel.name.empty()) throw InvalidPrediction("error channel needs a name");
  // Both names are refused, so no channel can stand for an error that is not tied to named
  // neurons.
  if (channel.name == "global" || channel.name == "global_error") {
    throw InvalidPrediction("a global error scalar is forbidden; declare local channels instead");
  }
  if (channel.targets.empty()) throw InvalidPrediction("error channel acts on no local circuit");
  if (!std::isfinite(channel.precision) || channel.precision < 0) {
    throw InvalidPrediction("precision must be finite and >= 0");
  }
  if (!std::isfinite(channel.strength)) throw InvalidPrediction("error strength must be finite");
  if (!std::isfinite(channel.clamp) || channel.clamp <= 0) {
    throw InvalidPrediction("error clamp must be finite and > 0");
  }
  // Duplicates are found by a linear scan that compares names only.
  for (const ErrorChannel& existing : errorChannels_) {
    if (existing.name == channel.name) {
      throw InvalidPrediction("duplicate error channel '" + channel.name + "'");
    }
  }
  errorChannels_.push_back(std::move(channel));
  // Keeps predictors_ the same length as errorChannels_, which predictor() relies on for its
  // bounds check.
  predictors_.emplace_back();
  return errorChannels_.size() - 1;
}

const ErrorChannel& PredictionSide::errorChannel(std::uint64_t index) const {
  if (index >= errorChannels_.size()) throw InvalidPrediction("unknown error channel");
  return errorChannels_[index];
}

const std::optional<Predictor>& PredictionSide::predictor(std::uint64_t index) const {
  if (index >= predictors_.size()) throw InvalidPrediction("unknown error channel");
  return predictors_[index];
}

void PredictionSide::setPredictor(std::uint64_t index, Predictor p) {
  if (index >= errorChannels_.size()) throw InvalidPrediction("unknown error channel");
  // Only kind 0 is checked; a predictor of any other kind is stored exactly as given.
  if (p.kind == 0) {
    if (p.readoutWeights.size() != p.sourcePopulation.size()) {
      throw InvalidPrediction("predictor readout shape mismatch");
    }
    if (p.sourcePopulation.empty()) {
      throw InvalidPrediction("an explicit predictor needs a source population");
    }
    for (double w : p.readoutWeights) {
      if (!std::isfinite(w)) throw InvalidPrediction("predictor weights must be finite");
    }
    if (!std::isfinite(p.bias)) throw InvalidPrediction("predictor bias must be finite");
  }
  predictors_[index] = std::move(p);
}

std::optional<ErrorSample> PredictionSide::latestSample(std::uint64_t index) const {
  if (index >= errorChannels_.size()) throw InvalidPrediction("unknown error channel");
  // Scanning from the back returns the last appended sample for the channel, and costs one pass
  // over all samples per call.
  for (auto it = errorSamples_.rbegin(); it != errorSamples_.rend(); ++it) {
    if (it->channel == index) return *it;
  }
  return std::nullopt;
}

double PredictionSide::errorDrive(NodeId neuron) const {
  double sum = 0.0;
  for (std::size_t c = 0; c < errorChannels_.size(); ++c) {
    if (!targets(errorChannels_[c], neuron)) continue;
    // Example: channels with strengths 2 and -1 target the neuron, with newest values 0.3 and 0.4,
    // giving 0.6 - 0.4 = 0.2; a channel that has no sample yet adds nothing.
    if (const auto sample = latestSample(c)) sum += sample->value * errorChannels_[c].strength;
  }
  return sum;
}

double PredictionSide::errorBound(NodeId neuron) const {
  double sum = 0.0;
  for (const ErrorChannel& channel : errorChannels_) {
    // Ignores samples entirely: strengths 2 and -1 with clamps 1 and 0.5 give 2 + 0.5 = 2.5, a
    // bound on |errorDrive| as long as every sample stays within its channel's clamp.
    if (targets(channel, neuron)) sum += std::fabs(channel.strength) * channel.clamp;
  }
  return sum;
}

void PredictionSide::restorePrecision(std::uint64_t index, double precision) {
  if (index >= errorChannels_.size()) throw InvalidPrediction("unknown error channel");
  errorChannels_[index].precision = precision;
}

void PredictionSide::restore(std::vector<ErrorSample> samples, double parameterA,
                             double parameterB) {
  // Replaces the whole list; sample channel numbers are not compared with the channel count, and
  // latestSample simply never matches one past the list.
  errorSamples_ = std::move(samples);
  parameterA_ = parameterA;
  parameterB_ = parameterB;
}

}  // namespace Pelorin::Core::Dpsh
