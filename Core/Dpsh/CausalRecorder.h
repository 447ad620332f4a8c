#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Dpsh/Event.h"
#include "Core/Dpsh/ModelTime.h"
#include "Core/Dpsh/NeuronKernel.h"

namespace Pelorin::Core::Dpsh {

class OscillatorBank;

// What a sample holds, one value per neuron unless noted.
inline constexpr std::uint8_t kSampleVoltage = 0;
inline constexpr std::uint8_t kSamplePhases = 1;           // every oscillator's phase
inline constexpr std::uint8_t kSampleEnabledSynapses = 2;  // one value
inline constexpr std::uint8_t kSampleAdaptation = 3;
inline constexpr std::uint8_t kSampleRefractoryLeft = 4;
inline constexpr std::uint8_t kSampleTrace = 5;
inline constexpr std::uint8_t kSampleSpikeCounts = 6;

struct RecorderConfig {
  std::uint8_t recordSpikes = 0;
  std::uint8_t trackCauses = 0;
  // Ticks between observation points; 0: no sampling.
  ModelTime sampleInterval = 0;
  std::vector<std::uint8_t> sampleKinds;
  // Carried; nothing reads it.
  std::uint8_t reservedByte = 0;
};

struct CauseRef {
  std::uint64_t id = 0;
  std::uint8_t present = 0;
};

using PhaseList = std::vector<std::pair<std::uint32_t, double>>;

struct RecordedSpike {
  std::uint64_t neuron = 0;
  std::uint32_t value = 0;
  ModelTime time = 0;
  PhaseList phases;
  CauseRef cause;
};

// A kind that is not enabled leaves its member empty (or 0).
struct RecorderSample {
  ModelTime time = 0;
  std::vector<double> voltages;
  std::vector<double> adaptations;
  std::vector<double> refractoryLeft;
  std::vector<double> traceValues;
  std::vector<double> spikeCounts;
  std::vector<double> phases;
  std::uint64_t enabledSynapses = 0;
};

struct ObservationContext {
  std::span<const NeuronState> states;
  const OscillatorBank* bank = nullptr;
  std::uint64_t enabledSynapses = 0;
  std::span<const double> adaptations;
  std::span<const double> refractoryLeft;
  std::span<const double> traceValues;
  std::uint64_t neuronCount = 0;
};

// Spike records, periodic samples of the network state and a map of cause
// references. A cause that was never recorded fails at once.
class CausalRecorder {
 public:
  // std::invalid_argument for a negative sample interval.
  explicit CausalRecorder(RecorderConfig config);

  // Throws BrokenCausalTrace for a present cause never recorded.
  void recordCause(std::uint64_t key, const CauseRef& cause);
  // Called for every committed spike in order; the bank may be null.
  void recordSpike(std::uint64_t neuron, ModelTime time, const CauseRef& cause, std::uint32_t value,
                   const OscillatorBank* bank);
  // Records the cause under the event's id; an observation point (kind 5)
  // also appends a sample.
  void observe(const Event& event, const ObservationContext& context, const CauseRef& cause);
  bool kindEnabled(std::uint8_t kind) const;

  const RecorderConfig& config() const { return config_; }
  const std::vector<RecordedSpike>& spikeRecords() const { return spikeRecords_; }
  const std::vector<RecorderSample>& samples() const { return samples_; }
  const std::unordered_map<std::uint64_t, CauseRef>& causes() const { return causes_; }
  // Puts back what a checkpoint holds (the spike-time lists are not in it).
  void restore(std::vector<RecordedSpike> spikeRecords, std::vector<RecorderSample> samples,
               std::unordered_map<std::uint64_t, CauseRef> causes);

 private:
  void checkCause(const CauseRef& cause) const;

  RecorderConfig config_;
  std::vector<RecordedSpike> spikeRecords_;
  std::vector<RecorderSample> samples_;
  std::vector<std::vector<ModelTime>> spikeTimes_;
  std::unordered_map<std::uint64_t, CauseRef> causes_;
};

}  // namespace Pelorin::Core::Dpsh
