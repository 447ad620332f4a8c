/*
 * Builds small spiking runtimes for tests. It supplies fast neuron and hazard parameters, a ring
 * network, and a RuntimeOptions bundle that makeRuntime passes with them into a DpshRuntime.
 * fullOptions switches on plasticity, two phase oscillators, spike and sample recording, two input
 * channels and a prediction error channel, so one runtime exercises every optional component.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Dpsh/DpshRuntime.h"
#include "Core/Dpsh/WindowBackend.h"

// Small spiking runtimes for the runtime and adapter tests.
namespace dpsh_test {

using namespace Pelorin::Core::Dpsh;

// Fast neurons: about one spontaneous spike per 500 ticks at rest, windows of
// 1000 ticks (the smallest delay).
inline NeuronParameters fastNeuron() {
  NeuronParameters p;
  p.tauV = 1000;
  p.tauW = 10000;
  p.refractoryPeriod = 100;
  p.adaptationIncrement = 0.2;
  return p;
}

inline HazardParameters fastHazard() {
  HazardParameters h;
  h.baseRate = 2000000.0;
  h.slope = 1.0;
  h.maxRate = 100000000.0;
  return h;
}

// The default delay of 1000 is the smallest delay used here, and so sets the window length.
inline Synapse synapse(NodeId from, NodeId to, float weight, ModelTime delay = 1000,
                       bool inhibitory = false) {
  Synapse s;
  s.source = from;
  s.target = to;
  s.weight = weight;
  s.delay = delay;
  s.inhibitory = inhibitory;
  return s;
}

// For each i there is an excitatory i -> i+1 synapse (weight 0.4, delay 1000) and an inhibitory
// i+1 -> i synapse (weight 0.2, delay 1500). For n = 4 that is 8 synapses; for n = 1 both are
// self-loops.
inline Network ring(std::uint64_t n) {
  std::vector<Synapse> synapses;
  for (NodeId i = 0; i < n; ++i) {
    synapses.push_back(synapse(i, (i + 1) % n, 0.4f));
    synapses.push_back(synapse((i + 1) % n, i, 0.2f, 1500, true));
  }
  return Network(n, std::move(synapses));
}

// The optional components are absent unless set. The label and instance tag are passed straight to
// the runtime.
struct RuntimeOptions {
  std::uint64_t neurons = 4;
  std::uint64_t seed = 11;
  ModelTime horizon = 200000;
  PlasticityConfig plasticity;
  std::optional<PhaseConfig> phases;
  std::optional<RecorderConfig> recorder;
  std::vector<InputChannelSpec> channels;
  std::optional<PredictionConfig> prediction;
  std::string label = "unknown";
  std::uint64_t instanceTag = 0;
};

inline InputChannelSpec channelSpec(std::string name, std::vector<NodeId> targets) {
  InputChannelSpec c;
  c.name = std::move(name);
  c.targets = std::move(targets);
  c.gain = 1.0;
  return c;
}

// Every optional component, all of them active.
inline RuntimeOptions fullOptions() {
  RuntimeOptions o;
  o.plasticity.enabled = 1;
  o.plasticity.preTraceTau = 2000;
  o.plasticity.postTraceTau = 2000;
  o.plasticity.slowTraceTau = 5000;
  o.plasticity.excitatoryRule = PlasticityRule{kRulePair, 0.01, 0.012, 0.0, 1.0};
  o.plasticity.inhibitoryRule = PlasticityRule{kRuleCorrelation, 0.0, 0.0, 0.005, 1.0};
  o.plasticity.homeostasis = HomeostasisSettings{1, 0.35};
  PhaseConfig phases;
  phases.oscillators = {OscillatorSpec{7, 50000.0, 0.5, 0.3},
                        OscillatorSpec{9, 120000.0, 0.0, 0.2}};
  // Even neurons bind to oscillator 7 and odd neurons to oscillator 9. The binding list is sized
  // from o.neurons at this point, so changing neurons later puts it out of step with the ring.
  phases.bindings.resize(o.neurons);
  for (std::uint64_t i = 0; i < o.neurons; ++i) {
    phases.bindings[i] = {PhaseBindingSpec{i % 2 == 0 ? 7u : 9u, 0, 1.0, 0.25}};
  }
  o.phases = phases;
  RecorderConfig recorder;
  recorder.recordSpikes = 1;
  recorder.trackCauses = 1;
  recorder.sampleInterval = 2500;
  recorder.sampleKinds = {0, 1, 2, 3, 4, 5};
  o.recorder = recorder;
  o.channels = {channelSpec("top_down", {0, 1}), channelSpec("side", {3})};
  PredictionConfig prediction;
  prediction.errorChannels = {ErrorChannel{"err", {2}, 1.0, 0.5, 1.0}};
  o.prediction = prediction;
  return o;
}

// The network is always ring(o.neurons) with the fast parameters, so o.neurons sets both the
// ring's size and the size every per-neuron option must match.
inline std::unique_ptr<DpshRuntime> makeRuntime(const RuntimeOptions& o, IWindowBackend* backend) {
  return std::make_unique<DpshRuntime>(
      ring(o.neurons), fastNeuron(), fastHazard(), o.seed, o.horizon, backend, nullptr,
      o.plasticity, o.phases, o.recorder, o.channels, o.prediction, o.instanceTag, o.label);
}

}  // namespace dpsh_test
