// The fast host path (launches expanded inline, plain kernels where the host
// has proven their checks) against the generic one (every launch thread by
// thread through the launch modes' path, every list handed over, every index
// checked): after many ticks every array must be the same, bit for bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Device/HostLaunchModes.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/Mind.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Mind/NeuralGraph.h"
#include "MindTestAccess.h"
#include "MindTestSupport.h"
#include "NeuralGraphTestAccess.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Mind {
namespace {

// The generic path: per-thread launches in fixed order with float atomics
// applied in fixed order (the same sums as the default order), and a graph
// that passes every list and checks every index.
Device::HostLaunchModes genericModes() {
  Device::HostLaunchModes modes;
  modes.deferredAtomics = true;
  return modes;
}

// The fast path: the default launch, whatever the environment asks for.
Device::HostLaunchModes fastModes() { return Device::HostLaunchModes{}; }

// Every device array of a graph, as bytes, by name.
struct GraphArrays {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> arrays;

  template <typename T>
  void add(const std::string& name, const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    arrays.emplace_back(name, std::move(bytes));
  }
};

GraphArrays readAll(NeuralGraph& graph) {
  NeuralGraphTestAccess a{graph};
  GraphArrays r;
  r.add("act", a.act());
  r.add("gateAct", a.gateAct());
  r.add("acc", a.acc());
  r.add("adapterAcc", a.adapterAcc());
  r.add("adapt", a.adapt());
  r.add("bias", a.bias());
  r.add("excite", a.excite());
  r.add("indeg", a.indeg());
  r.add("adapterIndeg", a.adapterIndeg());
  r.add("fireRng", a.fireRng());
  r.add("fired", a.fired());
  r.add("fireProbability", a.fireProbability());
  r.add("polX", a.polX());
  r.add("polY", a.polY());
  r.add("polVX", a.polVX());
  r.add("polVY", a.polVY());
  r.add("src", a.src());
  r.add("dst", a.dst());
  r.add("w", a.w());
  r.add("history", a.history());
  r.add("chem", a.chem());
  r.add("srcList", a.srcList());
  r.add("dstList", a.dstList());
  return r;
}

void expectSameArrays(const GraphArrays& generic, const GraphArrays& fast, const char* network) {
  ASSERT_EQ(generic.arrays.size(), fast.arrays.size());
  for (std::size_t i = 0; i < generic.arrays.size(); ++i) {
    const auto& [name, bytes] = generic.arrays[i];
    EXPECT_EQ(bytes.size(), fast.arrays[i].second.size()) << network << ": " << name;
    EXPECT_TRUE(bytes == fast.arrays[i].second) << network << ": " << name << " differs";
  }
}

// Runs `ticks` ticks of a Mind on the generic and on the fast path and
// compares the graphs' arrays and the Minds' snapshot files.
void compareMinds(const std::string& model, int ticks, const char* network) {
  const ScratchFolder dir;
  std::unique_ptr<Mind> minds[2];
  for (int path = 0; path < 2; ++path) {
    const Device::ScopedHostLaunchModes modes(path == 0 ? genericModes() : fastModes());
    minds[path] = quietMind(model);
    ASSERT_TRUE(model.empty() || minds[path]->modelLoaded()) << network;
    MindTestAccess access{*minds[path]};
    NeuralGraphTestAccess{access.graph()}.setFastPaths(path == 1);
    // A constant field on every region drives the sensors.
    const std::vector<float> field(32 * 24, 0.5f);
    DeviceBuffer<float> dField(field.size());
    ASSERT_EQ(Device::copyToDevice(dField.data(), field.data(), field.size()),
              Device::Error::Success);
    quietly([&] {
      for (int t = 0; t < ticks; ++t) {
        for (std::int32_t r = 0; r < static_cast<std::int32_t>(minds[path]->regions().size());
             ++r) {
          minds[path]->inject(r, dField.data(), 32, 24);
        }
        minds[path]->tick();
      }
      return minds[path]->save(dir.file(std::to_string(path)));
    });
  }
  MindTestAccess generic{*minds[0]};
  MindTestAccess fast{*minds[1]};
  expectSameArrays(readAll(generic.graph()), readAll(fast.graph()), network);
  EXPECT_TRUE(readFile(dir.file("0")) == readFile(dir.file("1")))
      << network << ": snapshot files differ";
}

// A random network of 300 neurons and 4000 synapses with firing, optionally
// with delays up to 3 and modulated weights, and optionally with the rest the
// step knows: gates (some outside the network), adapter synapses, two select
// groups, learning rules, linear units and polarization; driven through the
// tick's sequence of graph calls.
struct RandomNetwork {
  static constexpr std::int32_t kNeurons = 300;
  static constexpr std::int32_t kInputs = 40;
  static constexpr std::int32_t kSynapses = 4000;
  static constexpr std::int32_t kModules = 4;
  static constexpr std::int32_t kTop = 40;

  NeuralGraph graph{kNeurons, kInputs, kModules, kSynapses + 500, 99};
  GlobalWorkspace workspace{kModules, 0.25f, 0.4f};
  DeviceBuffer<float> input{static_cast<std::uint64_t>(kInputs)};

  RandomNetwork(bool delays, bool everything) {
    Mt19937 rng(17);
    auto uniform = [&] { return static_cast<float>(rng.next() >> 8) * 5.9604645e-8f; };
    std::vector<std::int32_t> layer(kNeurons), module(kNeurons, -1);
    std::vector<float> leak(kNeurons);
    for (std::int32_t n = 0; n < kNeurons; ++n) {
      layer[n] = n < kInputs ? 0 : (n < kNeurons - kTop ? 1 : 2);
      leak[n] = 0.3f * static_cast<float>(layer[n]);
      if (n >= kNeurons - kTop) module[n] = (n - (kNeurons - kTop)) * kModules / kTop;
    }
    graph.configureModules(layer, module, leak);
    std::vector<std::int32_t> src(kSynapses), dst(kSynapses);
    std::vector<float> w(kSynapses);
    for (std::int32_t i = 0; i < kSynapses; ++i) {
      src[i] = static_cast<std::int32_t>(rng.next() % kNeurons);
      dst[i] = kInputs + static_cast<std::int32_t>(rng.next() % (kNeurons - kInputs));
      w[i] = uniform() * 0.6f - 0.3f;
    }
    graph.seedWeights(src, dst, w);
    std::vector<float> in(kInputs);
    for (float& x : in) x = uniform() * 2.0f - 1.0f;
    EXPECT_EQ(Device::copyToDevice(input.data(), in.data(), in.size()), Device::Error::Success);
    graph.copyInput(input.data());

    std::vector<std::int32_t> fireMode(kNeurons, 0);
    for (std::int32_t n = kInputs; n < kNeurons; n += 7) fireMode[n] = 1;
    graph.configureFire(fireMode, std::vector<float>(kNeurons, 0.2f),
                        std::vector<float>(kNeurons, 4.0f), std::vector<float>(kNeurons, 0.9f), 5);

    std::vector<std::int32_t> gates(kSynapses), mods(kSynapses), delayList(kSynapses);
    std::vector<std::int32_t> rules(kSynapses), lmods(kSynapses);
    std::vector<float> scales(kSynapses, 0.0f), rates(kSynapses);
    for (std::int32_t i = 0; i < kSynapses; ++i) {
      const std::uint32_t r = rng.next();
      gates[i] = r % 5 == 0 ? static_cast<std::int32_t>(rng.next() % (kNeurons + 20)) : -1;
      mods[i] = static_cast<std::int32_t>(r % 3) - 1;
      delayList[i] = static_cast<std::int32_t>((r >> 4) % 4);
      if ((r >> 8) % 6 == 0) scales[i] = 0.25f;
      rules[i] = static_cast<std::int32_t>((r >> 12) % 4);
      rates[i] = 0.01f + 0.02f * uniform();
      lmods[i] = static_cast<std::int32_t>((r >> 16) % 3) - 1;
    }
    if (delays) {
      graph.configureChemistry({0.8f, 1.2f}, {1.0f, 1.0f}, {0.1f, 0.05f});
      graph.setModulation(mods);
      graph.setDelays(delayList);
    }
    if (!everything) return;
    graph.setGates(gates);
    graph.setAdapterScales(scales);
    graph.setSelectGroups({SelectGroup{2, 10, 100}, SelectGroup{1, 6, kNeurons - kTop}});
    graph.setLearningRules(rules, rates, lmods);
    std::vector<std::int32_t> units(kNeurons);
    std::vector<float> alpha(kNeurons);
    for (std::int32_t n = 0; n < kNeurons; ++n) {
      units[n] = n % 3;
      alpha[n] = n % 2 == 0 ? 0.3f : 0.0f;
    }
    graph.configurePolarization(units, 3, alpha, {0.15f, 0.2f, 0.1f}, {0.1f, 0.0f, 0.3f});
    std::vector<std::int32_t> modes(kNeurons, 0);
    std::vector<float> gains(kNeurons, 1.0f);
    for (std::int32_t n = kInputs; n < kNeurons; n += 11) {
      modes[n] = NeuralGraph::kLinearActivationMode;
      gains[n] = 4.0f;
    }
    graph.setActivationModes(modes);
    graph.setGain(gains);
  }

  void tick(int t) {
    WorkspaceResult last;
    for (int s = 0; s < 4; ++s) {
      graph.step(last.broadcastGain, true, false);
      last = workspace.compete(graph.activationsDevice(), graph.modulesDevice(), kNeurons - kTop,
                               kTop);
    }
    graph.fire();
    graph.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
    graph.learn(0.02f, 0.0005f, 1.0f, t % 2 == 0 ? 1.0f : -1.0f, true);
    graph.scaleIncomingWeights(0.5f);
    graph.pulseChemical(0, 0.05f);
    graph.stepChemistry();
    if (t % 15 == 14) {
      GrowthParams params;
      params.maxAttempts = 300;
      GraphStats stats;
      graph.grow(params, stats);
    }
  }
};

}  // namespace

TEST(FastPath, BuiltinNetworkIsBitIdentical) { compareMinds("", 60, "built-in"); }

TEST(FastPath, HierarchyExampleIsBitIdentical) {
  compareMinds(std::string(PELORIN_SOURCE_DIR) + "/Nivora/examples/hierarchy/hierarchy.nivora",
               60, "hierarchy");
}

TEST(FastPath, RandomNetworksAreBitIdentical) {
  struct Row {
    const char* name;
    bool delays;
    bool everything;
    bool plain;  // the fast path uses the plain kernels
  };
  const Row rows[] = {{"plain", false, false, true},
                      {"delays and chemicals", true, false, true},
                      {"gates, select groups, adapters", false, true, false},
                      {"gates, select groups, adapters, delays", true, true, false}};
  for (const Row& row : rows) {
    std::unique_ptr<RandomNetwork> nets[2];
    for (int path = 0; path < 2; ++path) {
      const Device::ScopedHostLaunchModes modes(path == 0 ? genericModes() : fastModes());
      nets[path] = quietly([&] { return std::make_unique<RandomNetwork>(row.delays, row.everything); });
      NeuralGraphTestAccess{nets[path]->graph}.setFastPaths(path == 1);
      quietly([&] {
        for (int t = 0; t < 45; ++t) nets[path]->tick(t);
        return 0;
      });
    }
    EXPECT_EQ(NeuralGraphTestAccess{nets[1]->graph}.plainSynapses(), row.plain) << row.name;
    expectSameArrays(readAll(nets[0]->graph), readAll(nets[1]->graph), row.name);
  }
}

}  // namespace Pelorin::Core::Mind
