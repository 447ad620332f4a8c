// Throughput of the Mind's network step on the host backend, beside a floor.
//
// Networks: the Mind's built-in substrate, the hierarchy example (or the
// model given as the first argument), and random networks of 1,280/8,000,
// 10,000/1,000,000 and 100,000/10,000,000 neurons/synapses. For each:
//
//   step     synaptic updates per second of NeuralGraph::step alone (one
//            synapse visited by one step's propagation is one update);
//   floor    the same count for plain loops written below: the step's
//            arithmetic for ordinary, ungated, undelayed synapses into rate
//            neurons (see Floor), on the same synapse list, sizes, biases,
//            leaks and input;
//   ratio    step / floor;
//   tick     the whole tick's cost in nanoseconds per synapse (Mind::tick,
//            or for the random networks the same sequence of graph calls).
//
// The floor has no gates, delays, chemicals or polarization: for a network
// that uses them (the hierarchy example) the step does more per synapse than
// the floor, so its ratio is a lower bound. Everything is seeded, so every
// run measures the same work. --tiny runs each network once at a tiny size.

#include <math.h>

#include <algorithm>
#include <utility>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/Mind.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Mind;


namespace {

constexpr int kStepsPerTick = 4;

bool gTiny = false;
// Result lines, printed as one table at the end (the Mind prints while it is
// built).
std::vector<std::string> gRows;

// Repeats `run` until at least `seconds` have passed (once when tiny);
// returns seconds per call.
template <typename F>
double timePerCall(F&& run, double seconds) {
  run();  // warm-up
  long long calls = 0;
  const double start = Platform::monotonicSeconds();
  double elapsed = 0.0;
  do {
    run();
    ++calls;
    elapsed = Platform::monotonicSeconds() - start;
  } while (!gTiny && elapsed < seconds);
  return elapsed / static_cast<double>(calls);
}

inline bool isFinite(float x) { return x == x && x - x == 0.0f; }
inline float finiteOr0(float x) { return isFinite(x) ? x : 0.0f; }
inline float clampTo(float x, float lo, float hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// The step's arithmetic for ordinary synapses into rate neurons, as plain
// loops over host arrays: clear the two accumulators, scatter, activate
// (in-degree normalisation, gain, bias, excitability, broadcast, adaptation,
// tanh, leak, the sanitising of non-finite values, driven input neurons) and
// refresh the gate activations.
class Floor {
 public:
  Floor(const MindViewSnapshot& view, std::vector<float> input)
      : n_(view.neurons),
        inputs_(view.inputNeurons),
        src_(view.src),
        dst_(view.dst),
        w_(view.w),
        bias_(view.bias),
        leak_(view.leak),
        act_(view.act),
        input_(std::move(input)),
        size_(static_cast<std::size_t>(n_)),
        acc_(size_),
        adapterAcc_(size_),
        gain_(size_, 1.0f),
        excite_(size_, 0.0f),
        adapt_(size_, 0.0f),
        indeg_(size_, 0.0f),
        adapterIndeg_(size_, 0.0f),
        gateAct_(size_) {
    input_.resize(static_cast<std::size_t>(inputs_), 0.0f);
    for (std::int32_t t : dst_) indeg_[static_cast<std::size_t>(t)] += 1.0f;
  }

  void step(float broadcastGain) {
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    std::fill(adapterAcc_.begin(), adapterAcc_.end(), 0.0f);
    const std::size_t e = src_.size();
    const std::int32_t* src = src_.data();
    const std::int32_t* dst = dst_.data();
    const float* w = w_.data();
    const float* act = act_.data();
    float* acc = acc_.data();
    for (std::size_t i = 0; i < e; ++i) acc[dst[i]] += w[i] * act[src[i]];
    const float broadcast =
        (isFinite(broadcastGain) && broadcastGain > 0.0f) ? broadcastGain : 0.0f;
    for (std::size_t i = 0; i < size_; ++i) {
      const float prev = finiteOr0(act_[i]);
      const float adaptation = finiteOr0(adapt_[i]);
      float next = 0.0f;
      if (i < input_.size()) {
        next = clampTo(finiteOr0(input_[i]), -1.0f, 1.0f);
      } else {
        const float fanIn = indeg_[i] + adapterIndeg_[i];
        const float norm = fanIn > 16.0f ? 1.0f / sqrtf(fanIn / 16.0f) : 1.0f;
        const float synaptic = (acc_[i] + adapterAcc_[i]) * norm;
        float u = gain_[i] * synaptic + bias_[i] + excite_[i] + broadcast * prev;
        u -= adaptation;
        const float target = finiteOr0(tanhf(u));
        const float lambda = clampTo(finiteOr0(leak_[i]), 0.0f, 1.0f);
        next = lambda * prev + (1.0f - lambda) * target;
      }
      act_[i] = next;
      adapt_[i] = adaptation + 0.05f * (0.2f * next - adaptation);
    }
    std::copy(act_.begin(), act_.end(), gateAct_.begin());
  }

  std::size_t synapses() const { return src_.size(); }

 private:
  std::int32_t n_;
  std::int32_t inputs_;
  std::vector<std::int32_t> src_, dst_;
  std::vector<float> w_, bias_, leak_, act_, input_;
  std::size_t size_;
  std::vector<float> acc_, adapterAcc_, gain_, excite_, adapt_, indeg_, adapterIndeg_, gateAct_;
};

void printHeader() {
  std::printf("%-26s %9s %10s %12s %12s %7s %12s\n", "network", "neurons", "synapses",
              "step upd/s", "floor upd/s", "ratio", "tick ns/syn");
}

// Measures one network: `graph` is stepped on its own, `tick` runs a whole
// tick; `input` is what the input neurons are driven with.
template <typename Tick>
void measure(const char* name, NeuralGraph& graph, std::vector<float> input, Tick&& tick) {
  MindViewSnapshot view;
  graph.copyForView(view);
  const auto synapses = static_cast<double>(graph.edgeCount());
  const double budget = synapses > 1.0e6 ? 2.0 : 0.5;
  const double stepSeconds = timePerCall([&] { graph.step(0.0f, true, false); }, budget);
  Floor floor(view, std::move(input));
  const double floorSeconds = timePerCall([&] { floor.step(0.0f); }, budget);
  const double tickSeconds = timePerCall(tick, budget);
  const double stepRate = synapses / stepSeconds;
  const double floorRate = static_cast<double>(floor.synapses()) / floorSeconds;
  char row[160];
  std::snprintf(row, sizeof row, "%-26s %9d %10d %12.3e %12.3e %7.2f %12.2f", name,
                graph.neuronCount(), graph.edgeCount(), stepRate, floorRate, stepRate / floorRate,
                tickSeconds * 1.0e9 / synapses);
  gRows.emplace_back(row);
}

// The Mind's graph, stepped directly: the bench owns the Mind and only
// measures, so changing its state is harmless.
NeuralGraph& graphOf(Pelorin::Core::Mind::Mind& mind) {
  return const_cast<NeuralGraph&>(mind.graph());
}

void benchMind(const char* name, const std::string& path) {
  auto mind = std::make_unique<Pelorin::Core::Mind::Mind>(path, "");
  if (!path.empty() && !mind->modelLoaded()) {
    gRows.push_back(std::string(name) + ": model " + path + " not loaded, skipped");
    return;
  }
  // A constant field on every input region, so activity spreads as it would
  // with sensors attached.
  constexpr std::int32_t kFieldWidth = 32;
  constexpr std::int32_t kFieldHeight = 24;
  const std::vector<float> host(kFieldWidth * kFieldHeight, 0.5f);
  DeviceBuffer<float> field(host.size());
  (void)Device::copyToDevice(field.data(), host.data(), host.size());
  const auto regions = static_cast<std::int32_t>(mind->regions().size());
  auto tick = [&] {
    for (std::int32_t r = 0; r < regions; ++r) {
      mind->inject(r, field.data(), kFieldWidth, kFieldHeight);
    }
    mind->tick();
  };
  for (int i = 0; i < 20; ++i) tick();
  measure(name, graphOf(*mind), {}, tick);
}

void benchRandom(std::int32_t neurons, std::int32_t synapses) {
  const std::int32_t inputs = neurons / 5;
  constexpr std::int32_t kModules = 8;
  const std::int32_t top = std::min<std::int32_t>(512, neurons / 10);
  NeuralGraph graph(neurons, inputs, kModules, synapses, 7);
  GlobalWorkspace workspace(kModules, 0.25f, 0.4f);
  std::vector<std::int32_t> layer(neurons);
  std::vector<std::int32_t> module(neurons, -1);
  std::vector<float> leak(neurons);
  for (std::int32_t n = 0; n < neurons; ++n) {
    layer[n] = n < inputs ? 0 : (n < neurons - top ? 1 : 2);
    leak[n] = 0.25f * float(layer[n]);
    if (n >= neurons - top) module[n] = (n - (neurons - top)) * kModules / top;
  }
  graph.configureModules(layer, module, leak);

  Mt19937 rng(2024);
  std::vector<std::int32_t> src(synapses);
  std::vector<std::int32_t> dst(synapses);
  std::vector<float> w(synapses);
  for (std::int32_t i = 0; i < synapses; ++i) {
    src[i] = std::int32_t(rng.next() % neurons);
    dst[i] = inputs + std::int32_t(rng.next() % (neurons - inputs));
    w[i] = float(rng.next() >> 8) * 5.9604645e-8f * 0.4f - 0.2f;
  }
  graph.seedWeights(src, dst, w);
  std::vector<float> input(inputs);
  for (float& x : input) x = float(rng.next() >> 8) * 5.9604645e-8f * 2.0f - 1.0f;
  DeviceBuffer<float> pooled(input.size());
  (void)Device::copyToDevice(pooled.data(), input.data(), input.size());
  graph.copyInput(pooled.data());

  WorkspaceResult last;
  auto compete = [&] {
    last = workspace.compete(graph.activationsDevice(), graph.modulesDevice(), neurons - top, top);
  };
  auto tick = [&] {
    for (int s = 0; s < kStepsPerTick; ++s) {
      graph.step(last.broadcastGain, true, false);
      compete();
    }
    graph.fire();
    compete();
    graph.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
    graph.scaleIncomingWeights(0.5f);
  };
  tick();
  char name[64];
  std::snprintf(name, sizeof name, "random %d/%d", neurons, synapses);
  measure(name, graph, input, tick);
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = PELORIN_SOURCE_DIR "/Nivora/examples/hierarchy/hierarchy.nivora";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) {
      gTiny = true;
    } else {
      model = argv[i];
    }
  }
  // The Mind prints its set-up; the table follows.
  std::printf("device backend: %s\n", Device::backendName());
  benchMind("built-in (Mind)", "");
  benchMind("hierarchy example (Mind)", model);
  if (gTiny) {
    benchRandom(200, 1000);
  } else {
    benchRandom(1280, 8000);
    benchRandom(10000, 1000000);
    benchRandom(100000, 10000000);
  }
  printHeader();
  for (const std::string& row : gRows) std::printf("%s\n", row.c_str());
  return 0;
}
