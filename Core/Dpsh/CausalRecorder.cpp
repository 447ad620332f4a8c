/*
 * Records what a DPSH run produces as events are committed: spike records, samples of the network
 * state at observation events, and the cause of each event keyed by its id. While cause tracking
 * is on, every present cause must already be a key in the map, so a cause has to be recorded
 * before any event that cites it. recordSpike keeps sorted spike times per neuron, and observe
 * counts and clears them for the spike-count sample. restore puts back the records, samples and
 * causes from a checkpoint.
 */
#include "Core/Dpsh/CausalRecorder.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Dpsh/Errors.h"
#include "Core/Dpsh/Oscillators.h"

namespace Pelorin::Core::Dpsh {

CausalRecorder::CausalRecorder(RecorderConfig config) : config_(std::move(config)) {
  if (config_.sampleInterval < 0) {
    throw std::invalid_argument("recorder sample interval must not be negative");
  }
}

bool CausalRecorder::kindEnabled(std::uint8_t kind) const {
  // A linear search of the configured kinds; listing a kind twice changes nothing.
  return std::find(config_.sampleKinds.begin(), config_.sampleKinds.end(), kind) !=
         config_.sampleKinds.end();
}

void CausalRecorder::checkCause(const CauseRef& cause) const {
  // An absent cause (present == 0) is always accepted; a present one must name a key already in
  // the map.
  if (cause.present != 0 && !causes_.contains(cause.id)) {
    throw BrokenCausalTrace("recorder cause was never recorded");
  }
}

void CausalRecorder::recordCause(std::uint64_t key, const CauseRef& cause) {
  // With tracking off nothing is checked or stored, so the map keeps whatever restore left in it.
  if (config_.trackCauses == 0) return;
  checkCause(cause);
  causes_[key] = cause;
}

void CausalRecorder::recordSpike(std::uint64_t neuron, ModelTime time, const CauseRef& cause,
                                 std::uint32_t value, const OscillatorBank* bank) {
  if (config_.trackCauses != 0) checkCause(cause);
  if (kindEnabled(kSampleSpikeCounts)) {
    // The list grows to cover the neuron id, and upper_bound keeps each list sorted, with equal
    // times in arrival order.
    if (spikeTimes_.size() <= neuron) spikeTimes_.resize(static_cast<std::size_t>(neuron) + 1);
    std::vector<ModelTime>& list = spikeTimes_[neuron];
    list.insert(std::upper_bound(list.begin(), list.end(), time), time);
  }
  if (config_.recordSpikes == 0) return;
  RecordedSpike spike;
  spike.neuron = neuron;
  spike.value = value;
  spike.time = time;
  if (bank != nullptr) spike.phases = bank->phasesFor(neuron, time);
  spike.cause = cause;
  spikeRecords_.push_back(std::move(spike));
}

void CausalRecorder::observe(const Event& event, const ObservationContext& context,
                             const CauseRef& cause) {
  // Every observed event's cause is recorded, not only those of observation points, so later
  // causes can refer to it.
  recordCause(event.id, cause);
  if (event.kind != kEventObservation) return;
  RecorderSample sample;
  sample.time = event.time;
  if (kindEnabled(kSampleVoltage)) {
    sample.voltages.reserve(context.states.size());
    for (const NeuronState& s : context.states) sample.voltages.push_back(s.v);
  }
  if (kindEnabled(kSamplePhases) && context.bank != nullptr) {
    // Phases are taken in the order allPhases gives, with their ids dropped; with no bank the list
    // stays empty.
    for (const auto& [id, phase] : context.bank->allPhases(event.time)) {
      sample.phases.push_back(phase);
    }
  }
  if (kindEnabled(kSampleEnabledSynapses)) sample.enabledSynapses = context.enabledSynapses;
  if (kindEnabled(kSampleAdaptation)) {
    sample.adaptations.assign(context.adaptations.begin(), context.adaptations.end());
  }
  if (kindEnabled(kSampleRefractoryLeft)) {
    sample.refractoryLeft.assign(context.refractoryLeft.begin(), context.refractoryLeft.end());
  }
  if (kindEnabled(kSampleTrace)) {
    sample.traceValues.assign(context.traceValues.begin(), context.traceValues.end());
  }
  if (kindEnabled(kSampleSpikeCounts)) {
    // Growing the lists to neuronCount gives a count of 0 to neurons that never spiked.
    if (spikeTimes_.size() < context.neuronCount) {
      spikeTimes_.resize(static_cast<std::size_t>(context.neuronCount));
    }
    sample.spikeCounts.reserve(spikeTimes_.size());
    for (std::vector<ModelTime>& list : spikeTimes_) {
      // Counts the spikes at or before the sample time and erases them, so each sample counts only
      // the spikes since the previous one: times {3, 7, 12} with a sample at 10 give 2 and leave
      // {12}.
      const auto end = std::upper_bound(list.begin(), list.end(), event.time);
      sample.spikeCounts.push_back(static_cast<double>(end - list.begin()));
      list.erase(list.begin(), end);
    }
  }
  samples_.push_back(std::move(sample));
}

void CausalRecorder::restore(std::vector<RecordedSpike> spikeRecords,
                             std::vector<RecorderSample> samples,
                             std::unordered_map<std::uint64_t, CauseRef> causes) {
  spikeRecords_ = std::move(spikeRecords);
  samples_ = std::move(samples);
  causes_ = std::move(causes);
}

}  // namespace Pelorin::Core::Dpsh
