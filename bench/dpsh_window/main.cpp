// Synaptic events per second of the window engine on the CPU backend: a
// random network of 10^4 neurons and 10^6 synapses (80% excitatory, delays
// 1 to 5 ms, d_min 1 ms with a tick read as 1 ns) firing at about 10 Hz,
// run for one second of model time. The figure is the one event-driven
// simulators are usually compared by.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/Dpsh/WindowEngine.h"

using namespace Pelorin::Core::Dpsh;
using Clock = std::chrono::steady_clock;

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
  WindowEngine engine(Network(neurons, std::move(synapses), dMin),
                      std::vector<NeuronParameters>(neurons, p),
                      std::vector<HazardParameters>(neurons, h), 7, duration);
  CpuWindowBackend cpu;

  const auto start = Clock::now();
  engine.processWindows(cpu, duration);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const EngineCounters& c = engine.counters();
  const std::uint64_t spikes = engine.spikes().size();
  // Taken events are synaptic deliveries plus one candidate marker per
  // evaluated candidate window; count deliveries alone.
  std::uint64_t synaptic = 0;
  for (const SpikeRecord& s : engine.spikes()) {
    for (EdgeId e : engine.network().outgoing(s.neuron)) {
      if (s.time + engine.network().synapse(e).delay < duration) ++synaptic;
    }
  }
  const double modelSeconds = static_cast<double>(duration) / 1e9;
  std::printf("window engine (cpu), %llu neurons, %llu synapses, %.3f s of model time\n",
              static_cast<unsigned long long>(neurons),
              static_cast<unsigned long long>(neurons * perNeuron), modelSeconds);
  std::printf("spikes %llu (%.2f Hz per neuron), windows %llu, events taken %llu\n",
              static_cast<unsigned long long>(spikes),
              static_cast<double>(spikes) / static_cast<double>(neurons) / modelSeconds,
              static_cast<unsigned long long>(c.windows),
              static_cast<unsigned long long>(c.events));
  std::printf("synaptic events delivered %llu in %.3f s: %12.0f synaptic events/s\n",
              static_cast<unsigned long long>(synaptic), seconds, synaptic / seconds);
  return spikes > 0 ? 0 : 1;
}
