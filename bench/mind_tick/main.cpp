// Tick throughput of the Mind's network on the host backend.
//
// Three networks: the built-in substrate of the Mind (1280 neurons, about 8000
// synapses) and the example model (or the model given as the first argument),
// both ticked through Mind::tick, and a larger random network (100k
// neurons, 10M synapses) driven through the same sequence of graph calls as a
// normal tick (four steps each followed by a competition, firing, one more
// competition, learning and synaptic scaling). A synaptic update is one
// synapse visited by one step's propagation, so a tick makes four per synapse.
// Everything is seeded, so every run measures the same work.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/Mind.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Mind;

namespace {

constexpr int kStepsPerTick = 4;

void report(const char* name, int ticks, double seconds, long long synapses) {
  const double perSecond = ticks / seconds;
  std::printf(
      "%-28s %8d ticks %9.3f s  %10.2f ticks/s  %12.3e synaptic updates/s  (%lld synapses)\n", name,
      ticks, seconds, perSecond, perSecond * kStepsPerTick * double(synapses), synapses);
}

void benchBuiltin() {
  std::printf("building the built-in Mind...\n");
  Pelorin::Core::Mind::Mind mind("", "");
  const int ticks = 300;
  const double start = Platform::monotonicSeconds();
  for (int i = 0; i < ticks; ++i) mind.tick();
  const double seconds = Platform::monotonicSeconds() - start;
  report("built-in (Mind::tick)", ticks, seconds, mind.graph().edgeCount());
}

// The model ticks with a constant field on every input region, so activity
// spreads as it would with sensors attached.
void benchModel(const std::string& path) {
  std::printf("building the Mind of %s...\n", path.c_str());
  Pelorin::Core::Mind::Mind mind(path, "");
  if (!mind.modelLoaded()) {
    std::printf("model not loaded, skipped\n");
    return;
  }
  constexpr std::int32_t kFieldWidth = 32;
  constexpr std::int32_t kFieldHeight = 24;
  const std::vector<float> host(kFieldWidth * kFieldHeight, 0.5f);
  DeviceBuffer<float> field(host.size());
  (void)Device::copyToDevice(field.data(), host.data(), host.size());
  const auto regions = static_cast<std::int32_t>(mind.regions().size());
  const int ticks = 300;
  const double start = Platform::monotonicSeconds();
  for (int i = 0; i < ticks; ++i) {
    for (std::int32_t r = 0; r < regions; ++r) {
      mind.inject(r, field.data(), kFieldWidth, kFieldHeight);
    }
    mind.tick();
  }
  const double seconds = Platform::monotonicSeconds() - start;
  report("model (Mind::tick)", ticks, seconds, mind.graph().edgeCount());
}

void benchLarge() {
  constexpr std::int32_t kNeurons = 100000;
  constexpr std::int32_t kInputs = 20000;
  constexpr std::int32_t kModules = 8;
  constexpr std::int32_t kTop = 512;
  constexpr std::int32_t kSynapses = 10000000;
  std::printf("building a random network of %d neurons and %d synapses...\n", kNeurons, kSynapses);

  NeuralGraph graph(kNeurons, kInputs, kModules, kSynapses, 7);
  GlobalWorkspace workspace(kModules, 0.25f, 0.4f);
  std::vector<std::int32_t> layer(kNeurons);
  std::vector<std::int32_t> module(kNeurons, -1);
  std::vector<float> leak(kNeurons);
  for (std::int32_t n = 0; n < kNeurons; ++n) {
    layer[n] = n < kInputs ? 0 : (n < kNeurons - kTop ? 1 : 2);
    leak[n] = 0.25f * float(layer[n]);
    if (n >= kNeurons - kTop) module[n] = (n - (kNeurons - kTop)) * kModules / kTop;
  }
  graph.configureModules(layer, module, leak);
  graph.setClampRange(kNeurons - kTop, kTop);

  Mt19937 rng(2024);
  std::vector<std::int32_t> src(kSynapses);
  std::vector<std::int32_t> dst(kSynapses);
  std::vector<float> w(kSynapses);
  for (std::int32_t i = 0; i < kSynapses; ++i) {
    src[i] = std::int32_t(rng.next() % kNeurons);
    dst[i] = kInputs + std::int32_t(rng.next() % (kNeurons - kInputs));
    w[i] = float(rng.next() >> 8) * 5.9604645e-8f * 0.4f - 0.2f;
  }
  graph.seedWeights(src, dst, w);

  WorkspaceResult last;
  auto compete = [&] {
    last =
        workspace.compete(graph.activationsDevice(), graph.modulesDevice(), kNeurons - kTop, kTop);
  };
  const int ticks = 3;
  const double start = Platform::monotonicSeconds();
  for (int t = 0; t < ticks; ++t) {
    for (int s = 0; s < kStepsPerTick; ++s) {
      graph.step(last.broadcastGain, true, false);
      compete();
    }
    graph.fire();
    compete();
    graph.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
    graph.scaleIncomingWeights(0.5f);
  }
  const double seconds = Platform::monotonicSeconds() - start;
  report("random 100k / 10M (graph)", ticks, seconds, graph.edgeCount());
}

}  // namespace

int main(int argc, char** argv) {
  // The repository's example, found from this source file (bench/mind_tick/).
  const std::string example =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "Nivora" /
       "examples" / "hierarchy" / "hierarchy.nivora")
          .string();
  benchBuiltin();
  benchModel(argc > 1 ? argv[1] : example);
  benchLarge();
  return 0;
}
