// Synaptic events per second of the window engine on the CPU backend: a
// random network of 10^4 neurons and 10^6 synapses (80% excitatory, delays
// 1 to 5 ms, d_min 1 ms with a tick read as 1 ns) firing at about 10 Hz,
// run for one second of model time. The figure is the one event-driven
// simulators are usually compared by. The same network then runs inside
// the complete spiking runtime (plasticity with learning control and
// homeostasis, an oscillator bound to every neuron, the causal recorder, an
// input channel and the prediction side) for the figure with every window
// hook at work, over 0.2 s of model time: learning control keeps a history
// record of every weight change by default (about 10^7 per model second here).
// The last figure is the ratio of the two rates: what the window hooks cost.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/Dpsh/DpshRuntime.h"
#include "Core/Dpsh/WindowEngine.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core::Dpsh;
using Pelorin::Core::Platform::monotonicSeconds;

namespace {

struct Figures {
  std::uint64_t spikes = 0;
  std::uint64_t windows = 0;
  std::uint64_t events = 0;
  std::uint64_t synaptic = 0;
  double seconds = 0.0;
};

// Taken events are synaptic deliveries plus one candidate marker per
// evaluated candidate window; count deliveries alone.
Figures figuresOf(const std::vector<SpikeRecord>& spikes, const WindowEngine& engine,
                  ModelTime duration, double seconds) {
  Figures f;
  f.spikes = spikes.size();
  f.windows = engine.counters().windows;
  f.events = engine.counters().events;
  f.seconds = seconds;
  for (const SpikeRecord& s : spikes) {
    for (EdgeId e : engine.network().outgoing(s.neuron)) {
      if (s.time + engine.network().synapse(e).delay < duration) ++f.synaptic;
    }
  }
  return f;
}

void print(const char* what, const Figures& f, std::uint64_t neurons, double modelSeconds) {
  std::printf("%s: spikes %llu (%.2f Hz per neuron), windows %llu, events taken %llu\n", what,
              static_cast<unsigned long long>(f.spikes),
              static_cast<double>(f.spikes) / static_cast<double>(neurons) / modelSeconds,
              static_cast<unsigned long long>(f.windows),
              static_cast<unsigned long long>(f.events));
  std::printf("%s: synaptic events delivered %llu in %.3f s: %12.0f synaptic events/s\n", what,
              static_cast<unsigned long long>(f.synaptic), f.seconds, f.synaptic / f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const std::uint64_t neurons = tiny ? 100 : 10000;
  const std::uint64_t perNeuron = 100;
  const ModelTime dMin = 1000000;
  const ModelTime duration = tiny ? 50 * dMin : 1000 * dMin;

  std::vector<Synapse> synapses;
  synapses.reserve(neurons * perNeuron);
  std::uint64_t x = 0x2545f4914f6cdd1dULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (std::uint64_t n = 0; n < neurons; ++n) {
    for (std::uint64_t k = 0; k < perNeuron; ++k) {
      Synapse s;
      s.source = n;
      s.target = next() % neurons;
      s.inhibitory = next() % 5 == 0;
      s.weight = s.inhibitory ? 0.04f : 0.01f;
      s.delay = dMin + static_cast<ModelTime>(next() % (4 * dMin));
      synapses.push_back(s);
    }
  }
  NeuronParameters p;
  p.adaptationIncrement = 0.05;
  HazardParameters h;
  h.baseRate = 10.0;
  const Network network(neurons, std::move(synapses), dMin);
  CpuWindowBackend cpu;
  Figures bare;
  {  // the bare engine is gone before the runtime starts
    WindowEngine engine(network, std::vector<NeuronParameters>(neurons, p),
                        std::vector<HazardParameters>(neurons, h), 7, duration);
    const double start = monotonicSeconds();
    engine.processWindows(cpu, duration);
    const double seconds = monotonicSeconds() - start;
    bare = figuresOf(engine.spikes(), engine, duration, seconds);
  }

  PlasticityConfig plasticity;
  plasticity.enabled = 1;
  plasticity.preTraceTau = 20 * dMin;
  plasticity.postTraceTau = 20 * dMin;
  plasticity.slowTraceTau = 100 * dMin;
  plasticity.traceEpsilon = 1e-6;
  plasticity.excitatoryRule = PlasticityRule{kRulePair, 0.0005, 0.0006, 0.0, 1.0};
  plasticity.inhibitoryRule = PlasticityRule{kRulePair, 0.0002, 0.0002, 0.0, 1.0};
  plasticity.homeostasis = HomeostasisSettings{1, 0.05};
  PhaseConfig phases;
  phases.oscillators = {OscillatorSpec{1, 8.0, 0.0, 0.1}, OscillatorSpec{2, 40.0, 1.0, 0.05}};
  phases.bindings.resize(neurons);
  for (std::uint64_t n = 0; n < neurons; ++n) {
    phases.bindings[n] = {PhaseBindingSpec{n % 2 == 0 ? 1u : 2u, 0, 1.0, 0.0}};
  }
  RecorderConfig recorder;
  recorder.recordSpikes = 1;
  recorder.sampleInterval = 10 * dMin;
  recorder.sampleKinds = {0, 2, 6};
  InputChannelSpec input;
  input.name = "drive";
  input.targets = {0, 1, 2, 3};
  PredictionConfig prediction;
  prediction.errorChannels = {ErrorChannel{"error", {4, 5, 6, 7}, 1.0, 0.1, 1.0}};
  const ModelTime fullDuration = tiny ? duration : 200 * dMin;
  DpshRuntime runtime(network, p, h, 7, fullDuration, &cpu, nullptr, plasticity, phases, recorder,
                      {input}, prediction, 0, "unknown");
  for (ModelTime t = 0; t < fullDuration; t += 50 * dMin) runtime.injectInput("drive", t, 0.2);

  const double start = monotonicSeconds();
  runtime.runUntil(fullDuration);
  const double seconds = monotonicSeconds() - start;
  const Figures full = figuresOf(runtime.spikes(), runtime.engine(), fullDuration, seconds);

  const double modelSeconds = static_cast<double>(duration) / 1e9;
  const double fullSeconds = static_cast<double>(fullDuration) / 1e9;
  std::printf("%llu neurons, %llu synapses, cpu backend\n",
              static_cast<unsigned long long>(neurons),
              static_cast<unsigned long long>(neurons * perNeuron));
  std::printf("window engine over %.3f s of model time, full runtime over %.3f s\n", modelSeconds,
              fullSeconds);
  print("window engine", bare, neurons, modelSeconds);
  print("full runtime ", full, neurons, fullSeconds);
  std::printf("full runtime / window engine: %.2fx synaptic events per second\n",
              (full.synaptic / full.seconds) / (bare.synaptic / bare.seconds));
  std::printf("full runtime: %llu weight changes recorded, %llu recorder samples\n",
              static_cast<unsigned long long>(runtime.learningControl()->history().size()),
              static_cast<unsigned long long>(runtime.recorder()->samples().size()));
  return bare.spikes > 0 && full.spikes > 0 ? 0 : 1;
}
