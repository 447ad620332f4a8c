#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/ModelTime.h"

namespace Pelorin::Core::Dpsh {

// A local error signal bound to named neurons.
struct ErrorChannel {
  std::string name;
  // Non-empty; repeats allowed.
  std::vector<NodeId> targets;
  double precision = 0.0;
  double strength = 0.0;
  // The largest error magnitude; > 0.
  double clamp = 1.0;
};

// How an error channel's prediction is read out. Only kind 0 (explicit
// readout) is checked; nothing here evaluates it.
struct Predictor {
  std::uint8_t kind = 0;
  std::vector<NodeId> sourcePopulation;
  std::vector<double> readoutWeights;
  double bias = 0.0;
};

// One error sample; only `channel` and `value` have a meaning here, the other
// words are carried unchanged.
struct ErrorSample {
  std::uint64_t channel = 0;
  std::array<std::uint64_t, 3> carriedBefore{};
  double value = 0.0;
  std::uint64_t carriedAfter = 0;
};
inline constexpr std::size_t kErrorSampleRecordBytes = 6 * 8;
static_assert(kErrorSampleRecordBytes == 48);
void writeRecord(Bytes& out, const ErrorSample& sample);
// False, with `sample` and the reader unchanged, when fewer than 48 bytes remain.
bool readRecord(ByteReader& in, ErrorSample& sample);

struct PredictionConfig {
  std::vector<ErrorChannel> errorChannels;
  // Empty, or exactly one entry per error channel.
  std::vector<std::optional<Predictor>> predictors;
};

// The error channels and predictors of a runtime. A global error signal is
// refused by construction: every channel names its neurons. Failures throw
// InvalidPrediction.
class PredictionSide {
 public:
  std::uint64_t addErrorChannel(ErrorChannel channel);
  // Throws "unknown error channel" for an index past the list.
  const ErrorChannel& errorChannel(std::uint64_t index) const;
  void setPredictor(std::uint64_t index, Predictor predictor);
  const std::optional<Predictor>& predictor(std::uint64_t index) const;
  // The most recent sample of that channel, if any.
  std::optional<ErrorSample> latestSample(std::uint64_t index) const;

  // Sum over the channels targeting the neuron of latest value * strength.
  double errorDrive(NodeId neuron) const;
  // Sum over the channels targeting the neuron of |strength| * clamp.
  double errorBound(NodeId neuron) const;

  std::uint64_t channelCount() const { return errorChannels_.size(); }
  const std::vector<ErrorSample>& errorSamples() const { return errorSamples_; }
  double parameterA() const { return parameterA_; }
  double parameterB() const { return parameterB_; }

  // Puts back what a checkpoint holds: each channel's precision, the samples
  // and the two parameters.
  void restorePrecision(std::uint64_t index, double precision);
  // The samples and the two parameters.
  void restore(std::vector<ErrorSample> samples, double parameterA, double parameterB);

 private:
  std::vector<ErrorChannel> errorChannels_;
  std::vector<std::optional<Predictor>> predictors_;
  std::vector<ErrorSample> errorSamples_;
  double parameterA_ = 0.5;
  double parameterB_ = 1.0;
};

}  // namespace Pelorin::Core::Dpsh
