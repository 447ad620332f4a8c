#pragma once

// Networks run for many ticks whose every device array (and, for a Mind, the
// snapshot file) must come out the same, bit for bit, however the host backend
// runs the launches: the fast and the generic path, one thread or a pool.
// The caller sets the launch modes or the pool around a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/Mind.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Mind/NeuralGraph.h"
#include "MindTestAccess.h"
#include "MindTestSupport.h"
#include "NeuralGraphTestAccess.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Mind {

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

inline GraphArrays readAll(NeuralGraph& graph) {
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

inline void expectSameArrays(const GraphArrays& expected, const GraphArrays& actual,
                             const std::string& network) {
  ASSERT_EQ(expected.arrays.size(), actual.arrays.size());
  for (std::size_t i = 0; i < expected.arrays.size(); ++i) {
    const auto& [name, bytes] = expected.arrays[i];
    EXPECT_EQ(bytes.size(), actual.arrays[i].second.size()) << network << ": " << name;
    EXPECT_TRUE(bytes == actual.arrays[i].second) << network << ": " << name << " differs";
  }
}

// One hash over every array (names and bytes) and the snapshot bytes.
inline std::uint64_t digestOf(const GraphArrays& graph, const Bytes& snapshot = {}) {
  std::uint64_t h = kHash64Basis;
  for (const auto& [name, bytes] : graph.arrays) {
    h = hash64Update(h, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    h = hash64Update(h, bytes.data(), bytes.size());
  }
  return hash64Update(h, snapshot.data(), snapshot.size());
}

// What a run leaves: the graph's arrays and, for a Mind, its snapshot file.
struct MindRun {
  GraphArrays arrays;
  Bytes snapshot;
};

// Builds a Mind on `model` (the built-in network when empty), hands its graph
// to `configure`, runs `ticks` ticks with a constant field on every region
// and saves it.
inline MindRun runMind(const std::string& model, int ticks,
                       const std::function<void(NeuralGraph&)>& configure = {}) {
  const ScratchFolder dir;
  std::unique_ptr<Mind> mind = quietMind(model);
  EXPECT_TRUE(model.empty() || mind->modelLoaded()) << model;
  MindTestAccess access{*mind};
  if (configure) configure(access.graph());
  const std::vector<float> field(32 * 24, 0.5f);
  DeviceBuffer<float> dField(field.size());
  EXPECT_EQ(Device::copyToDevice(dField.data(), field.data(), field.size()),
            Device::Error::Success);
  const std::string path = dir.file("mind");
  quietly([&] {
    for (int t = 0; t < ticks; ++t) {
      for (std::int32_t r = 0; r < static_cast<std::int32_t>(mind->regions().size()); ++r) {
        mind->inject(r, dField.data(), 32, 24);
      }
      mind->tick();
    }
    return mind->save(path);
  });
  return MindRun{readAll(access.graph()), readFile(path)};
}

inline std::string hierarchyModel() {
  return std::string(PELORIN_SOURCE_DIR) + "/Nivora/examples/hierarchy/hierarchy.nivora";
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

// The random networks' variants.
struct RandomNetworkRow {
  const char* name;
  bool delays;
  bool everything;
  bool plain;  // the fast path uses the plain scatter kernels
};
inline constexpr RandomNetworkRow kRandomNetworks[] = {
    {"plain", false, false, true},
    {"delays and chemicals", true, false, true},
    {"gates, select groups, adapters", false, true, false},
    {"gates, select groups, adapters, delays", true, true, false}};

// Builds the row's network, hands its graph to `configure` and runs `ticks`
// ticks.
inline std::unique_ptr<RandomNetwork> runRandomNetwork(
    const RandomNetworkRow& row, int ticks,
    const std::function<void(NeuralGraph&)>& configure = {}) {
  auto net = quietly([&] { return std::make_unique<RandomNetwork>(row.delays, row.everything); });
  if (configure) configure(net->graph);
  quietly([&] {
    for (int t = 0; t < ticks; ++t) net->tick(t);
    return 0;
  });
  return net;
}

}  // namespace Pelorin::Core::Mind
