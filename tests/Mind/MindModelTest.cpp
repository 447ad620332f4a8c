// The Mind set up from a lowered model: hand-built substrates, the fallback
// to the built-in network, and snapshots of a model-based mind.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/Mind.h"
#include "MindTestAccess.h"
#include "MindTestSupport.h"
#include "NeuralGraphTestAccess.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Mind {
namespace {

using Nivora::NeuronRange;
using Nivora::NivoraSubstrate;

// 24 neurons: sensors 0..7 in two regions (6 and 2), a hidden layer 8..11 and
// a top layer 12..23 of eight modules; twelve synapses feeding forward, every
// optional part configured.
NivoraSubstrate sampleSubstrate() {
  // The fallback test shows that a substrate with ok false is ignored even when every list is
  // filled, so this flag is what makes the set-up use these fields.
  NivoraSubstrate s;
  s.ok = true;
  s.networkName = "hlavni";
  s.neuronCount = 24;
  s.sensorCount = 8;
  // Eight modules: the tests expect eight workspace modules and one boredom and one hunger entry
  // per module.
  s.workspaceModuleCount = 8;
  for (int n = 0; n < 24; ++n) {
    // Neurons 0..7 are layer 0 (sensors), 8..11 are layer 1 and 12..23 are layer 2, the top layer.
    const int layer = n < 8 ? 0 : (n < 12 ? 1 : 2);
    s.layer.push_back(layer);
    // Top neurons get (n - 12) * 8 / 12 in integer division, which spreads twelve neurons over
    // modules 0..7: n = 12 and 13 give 0, 14 gives 1, 15 and 16 give 2, and so on up to n = 23,
    // which gives 88 / 12 = 7. Lower neurons get module 8, outside the range of workspace modules.
    s.module.push_back(layer == 2 ? (n - 12) * 8 / 12 : 8);
    s.leak.push_back(layer == 0 ? 0.0f : (layer == 1 ? 0.3f : 0.6f));
    // A single neuron differs from the default in each of gain, bias and fire mode, so a list that
    // is dropped or shifted while being copied shows up in the equality checks.
    s.gain.push_back(n == 8 ? 2.0f : 1.0f);
    s.bias.push_back(n == 9 ? 0.1f : 0.0f);
    s.activationMode.push_back(0);
    s.fireMode.push_back(n == 11 ? 1 : 0);
    s.fireThreshold.push_back(0.2f);
    s.fireInverseTemperature.push_back(3.0f);
    s.fireValue.push_back(1.0f);
    s.polarizationUnit.push_back(0);
    // Only the top layer has a nonzero alpha; the summary line and the enabled flag checked below
    // depend on this.
    s.polarizationAlpha.push_back(layer == 2 ? 0.5f : 0.0f);
  }
  s.seed = 77;
  s.polarizationUnitCount = 1;
  s.polarizationEta = {0.2f};
  s.polarizationMu = {0.1f};
  // Edges 0..7 feed the sensors pairwise into hidden neurons 8..11. Edges 8..11 feed the hidden
  // neurons into 12, 16, 20 and 23, which lie inside the three output blocks.
  s.edgeSource = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  s.edgeTarget = {8, 8, 9, 9, 10, 10, 11, 11, 12, 16, 20, 23};
  for (std::size_t e = 0; e < s.edgeSource.size(); ++e) {
    // Labels come out like "n0->n8#0"; the graph must keep them in edge order.
    s.edgeName.push_back("n" + std::to_string(s.edgeSource[e]) + "->n" +
                         std::to_string(s.edgeTarget[e]) + "#0");
    // The sensor edges (0..7) have weight 0.9 and no learning. The hidden edges (8..11) have
    // weight 0.8, rule 1 and rate 0.01.
    s.edgeWeight.push_back(e < 8 ? 0.9f : 0.8f);
    // Edge 8 is delayed by two ticks. The graph test expects a history depth of 3, one more than
    // this largest delay.
    s.edgeDelay.push_back(e == 8 ? 2 : 0);
    // Edge 9 (9 -> 16) gets gate 7, edge 10 gets modulator 0 and edge 11 gets learning modulator
    // 1. Every other edge has -1 in these lists.
    s.edgeGate.push_back(e == 9 ? 7 : -1);
    s.edgeModulator.push_back(e == 10 ? 0 : -1);
    s.edgeLearningRule.push_back(e < 8 ? 0 : 1);
    s.edgeLearningRate.push_back(e < 8 ? 0.0f : 0.01f);
    s.edgeLearningModulator.push_back(e == 11 ? 1 : -1);
    s.edgeAdapterScale.push_back(0.0f);
  }
  // Six sensors become a 3x2 grid and two become 2x1, as the region checks below expect.
  s.sensorRegions = {NeuronRange{0, 6}, NeuronRange{6, 2}};
  // The fields are name, type, first neuron, count, vocabulary and loss. The classification block
  // 12..15 becomes the one softmax group and the smooth_l1_iou block 16..19 the one box group. The
  // plain signal at 20..23 gets neither.
  s.outputs = {{"odpoved", "signal", 20, 4, {}, ""},
               {"trida", "classification", 12, 4, {"a", "b", "c", "d"}, "softmax_cross_entropy"},
               {"box", "signal", 16, 4, {}, "smooth_l1_iou"}};
  s.topLayerBegin = 12;
  s.topLayerCount = 12;
  s.growth.enabled = true;
  s.growth.pruneBelow = 0.02f;
  s.growth.activityThreshold = 0.4f;
  // The three values are read back as constant, coefficient and chemical.
  s.growth.growRate = {0.05, 0.5, 0};
  s.growth.maxSynapses = 40;
  s.workspaceConfigured = true;
  s.workspaceThreshold = 0.3f;
  s.workspaceGain = 0.5f;
  s.workspaceSuppress = 0.2f;
  // A false value is printed as "winner=min" in the workspace line.
  s.winnerIsMax = false;
  s.emergentSelector = false;
  s.focusConfigured = true;
  s.focusUntil = 0.005f;
  s.focusMaxSteps = 8;
  s.focusPreempt = 1.5f;
  s.focusReleaseAfter = 5;
  // The expected dopamine index is 0 and the acetylcholine index 2. Serotonin gets no index of its
  // own.
  s.chemistryNames = {"dopamine", "serotonin", "acetylcholine"};
  s.chemistryLevels = {0.5f, 0.2f, 0.1f};
  s.chemistryBaselines = {0.5f, 0.2f, 0.1f};
  s.chemistryRates = {0.1f, 0.0f, 0.0f};
  Nivora::SubstrateController router;
  router.type = "Router";
  router.name = "r1";
  // The group is not sorted; the graph stores it as the run begin 9, count 3, with k 1 from
  // selectTop.
  router.selectGroups = {{9, 11, 10}};
  router.selectTop = {1};
  Nivora::SubstrateController gate;
  gate.type = "Gate";
  gate.name = "g1";
  // The gate controller has no selectTop entry, so its group {13, 12} becomes begin 12, count 2,
  // with k equal to the group size, 2.
  gate.selectGroups = {{13, 12}};
  s.controllers = {router, gate};
  // The fields are unit, x neuron, y neuron and strength; they become the one control binding
  // checked in the polarization block.
  s.polarizationControls = {Nivora::PolarizationControl{0, 20, 21, 0.7f}};
  s.errors = {"kompetice: poznamka"};  // a note does not stop the set-up
  return s;
}

// Four neurons, two sensors, two top neurons, no optional list at all.
NivoraSubstrate minimalSubstrate() {
  // Only the required lists are set. The tests show the graph padding the rest: gain 1.0, learning
  // rule 0 and gate -1.
  NivoraSubstrate s;
  s.ok = true;
  s.networkName = "a";
  s.neuronCount = 4;
  s.sensorCount = 2;
  // M = 0 is still printed as 0, but the workspace is built with one module.
  s.workspaceModuleCount = 0;
  s.layer = {0, 0, 1, 1};
  s.module = {0, 0, 0, 0};
  s.leak = {0.0f, 0.0f, 0.5f, 0.5f};
  s.edgeSource = {0, 1};
  s.edgeTarget = {2, 3};
  s.edgeWeight = {0.5f, 0.5f};
  s.sensorRegions = {NeuronRange{0, 2}};
  s.topLayerBegin = 2;
  s.topLayerCount = 2;
  return s;
}

// Builds a Mind over `substrate`, returning it and what it printed.
std::unique_ptr<Mind> makeMind(NivoraSubstrate substrate, std::string* printed = nullptr,
                               const std::string& path = "modely/test.nivora",
                               const std::string& network = "pozadovana") {
  // The substrate is taken by value and moved into the constructor, so callers keep their own copy
  // to compare against. The requested network name only survives if the load falls back; a loaded
  // model reports its own name.
  return quietly([&] { return MindTestAccess::fromSubstrate(path, network, std::move(substrate)); },
                 printed);
}

TEST(MindModel, SetsUpEverythingFromTheSubstrateAndPrintsItsLines) {
  const NivoraSubstrate s = sampleSubstrate();
  std::string printed;
  auto mind = makeMind(s, &printed);
  // The lines come in a fixed order: training line, workspace, controller bindings, polarization,
  // focus, one line per output in substrate order, and then the summary. Most numbers have two
  // decimals, but until is printed as 0.005.
  EXPECT_EQ(printed,
            std::string(kTrainingLine) +
                "[Mind] workspace z Nivory: prah=0.30 gain=0.50 suppress=0.20 winner=min "
                "selector=argmax (0 hran kompetice)\n"
                "[Mind] controller -> polarizace: 1 vazeb\n"
                "[Mind] polarizace: 1 jednotek, alpha!=0 aktivni\n"
                "[Mind] focus z Nivory: max_steps=8 until=0.005 preempt=1.50 release_after=5\n"
                "[Mind] vystup z Nivory: 'odpoved' typ=signal oblast [20,24)\n"
                "[Mind] vystup z Nivory: 'trida' typ=classification oblast [12,16)\n"
                "[Mind] vystup z Nivory: 'box' typ=signal oblast [16,20)\n"
                "[Mind] z Nivora 'modely/test.nivora' (sit 'hlavni'): 24 neuronu, 8 senzoru v 2 "
                "oblastech, 8 workspace modulu (top 12), 12 synapsi, 3 neuromodulatoru\n");

  MindTestAccess access{*mind};
  EXPECT_TRUE(mind->modelLoaded());
  EXPECT_EQ(mind->modelPath(), "modely/test.nivora");
  // The name comes from the substrate ("hlavni"), not from the requested "pozadovana".
  EXPECT_EQ(mind->networkName(), "hlavni");
  EXPECT_FALSE(mind->trainingMode());

  // Streams under the model's seed.
  EXPECT_EQ(mind->random().masterSeed(), 77u);
  // Exactly six streams, each keyed by its name and index 0, are seeded from the model seed 77.
  EXPECT_EQ(mind->random().streams().size(), 6u);
  for (const char* name :
       {"init", "growth", "spontaneous", "stimulus", "synaptic_noise", "learning"}) {
    EXPECT_EQ(mind->random().streams().count(StreamKey{name, 0}), 1u) << name;
  }

  // The graph and every per-neuron and per-synapse list.
  NeuralGraphTestAccess g{access.graph()};
  EXPECT_EQ(mind->graph().neuronCount(), 24);
  EXPECT_EQ(mind->graph().inputNeuronCount(), 8);
  EXPECT_EQ(mind->graph().edgeCount(), 12);
  // The capacity is max(12 + 100000, 200000) = 200000.
  EXPECT_EQ(g.adapterScaleCapacity().size(), 200000u);
  EXPECT_EQ(g.seed(), 77u);
  EXPECT_EQ(g.layerList(), s.layer);
  EXPECT_EQ(g.moduleList(), s.module);
  // Two separate accessors must both hold the per-neuron module list.
  EXPECT_EQ(g.module(), s.module);
  EXPECT_EQ(g.leak(), s.leak);
  EXPECT_EQ(g.gain(), s.gain);
  EXPECT_EQ(g.bias(), s.bias);
  EXPECT_TRUE(g.fireEnabled());
  EXPECT_EQ(g.fireMode(), s.fireMode);
  EXPECT_EQ(g.fireThreshold(), s.fireThreshold);
  EXPECT_EQ(g.fireInvTemp(), s.fireInverseTemperature);
  EXPECT_EQ(g.srcList(), s.edgeSource);
  EXPECT_EQ(g.dstList(), s.edgeTarget);
  EXPECT_EQ(g.w(), s.edgeWeight);
  EXPECT_EQ(g.edgeLabels(), s.edgeName);
  EXPECT_EQ(g.delayList(), s.edgeDelay);
  // The largest edge delay is 2, plus one gives 3.
  EXPECT_EQ(g.histDepth(), 3);
  EXPECT_EQ(g.gateList(), s.edgeGate);
  EXPECT_EQ(g.wmodList(), s.edgeModulator);
  EXPECT_EQ(g.lruleList(), s.edgeLearningRule);
  EXPECT_EQ(g.lrateList(), s.edgeLearningRate);
  EXPECT_EQ(g.lmodList(), s.edgeLearningModulator);
  EXPECT_EQ(mind->graph().chemicalLevels(), s.chemistryLevels);
  EXPECT_EQ(g.chemBaseline(), s.chemistryBaselines);
  EXPECT_EQ(g.chemRate(), s.chemistryRates);

  // Select groups: {9, 11, 10} with top 1 and {13, 12} with its size.
  ASSERT_EQ(g.selectGroups().size(), 2u);
  EXPECT_EQ(g.selectGroups()[0].begin, 9);
  EXPECT_EQ(g.selectGroups()[0].count, 3);
  EXPECT_EQ(g.selectGroups()[0].k, 1);
  EXPECT_EQ(g.selectGroups()[1].begin, 12);
  EXPECT_EQ(g.selectGroups()[1].count, 2);
  // k falls back to the group size when the controller gives no top entry.
  EXPECT_EQ(g.selectGroups()[1].k, 2);

  // Polarization with its one control binding.
  EXPECT_TRUE(g.polEnabled());
  EXPECT_EQ(g.polUnits(), 1);
  EXPECT_EQ(g.polAlpha(), s.polarizationAlpha);
  EXPECT_EQ(g.polEta(), std::vector<float>{0.2f});
  EXPECT_EQ(g.polMu(), std::vector<float>{0.1f});
  EXPECT_EQ(g.polCtlUnit(), std::vector<std::int32_t>{0});
  EXPECT_EQ(g.polCtlX(), std::vector<std::int32_t>{20});
  EXPECT_EQ(g.polCtlY(), std::vector<std::int32_t>{21});
  EXPECT_EQ(g.polCtlStrength(), std::vector<float>{0.7f});

  // Workspace.
  EXPECT_EQ(mind->workspace().modules(), 8);
  EXPECT_FLOAT_EQ(mind->workspace().threshold(), 0.3f);
  EXPECT_FLOAT_EQ(mind->workspace().gain(), 0.5f);
  EXPECT_FLOAT_EQ(mind->workspace().suppress(), 0.2f);
  EXPECT_FALSE(mind->workspace().winnerIsMax());
  EXPECT_FALSE(mind->workspace().emergentSelector());
  // Each of the eight workspace modules starts with zero boredom and zero hunger.
  EXPECT_EQ(access.boredom(), std::vector<float>(8, 0.0f));
  EXPECT_EQ(access.hunger(), std::vector<float>(8, 0.0f));

  // Growth, focus and chemistry.
  EXPECT_TRUE(access.growthActive());
  EXPECT_TRUE(access.growth().enabled);
  // Exact float equality holds because the values are copied, not computed.
  EXPECT_EQ(access.growth().pruneBelow, 0.02f);
  EXPECT_EQ(access.growth().activityThreshold, 0.4f);
  EXPECT_EQ(access.growth().growRate.constant, 0.05);
  EXPECT_EQ(access.growth().growRate.coefficient, 0.5);
  EXPECT_EQ(access.growth().growRate.chemical, 0);
  EXPECT_EQ(access.growth().maxSynapses, 40);
  EXPECT_TRUE(access.focusConfigured());
  EXPECT_EQ(access.focusUntil(), 0.005f);
  EXPECT_EQ(access.focusMaxSteps(), 8);
  EXPECT_EQ(access.focusPreempt(), 1.5f);
  EXPECT_EQ(access.focusReleaseAfter(), 5);
  EXPECT_EQ(access.chemistryNames(), s.chemistryNames);
  EXPECT_EQ(access.dopamineIndex(), 0);
  EXPECT_EQ(access.acetylcholineIndex(), 2);

  // Top layer, clamp range, regions, outputs and readout groups.
  EXPECT_EQ(mind->topLayerBegin(), 12);
  EXPECT_EQ(mind->topLayerCount(), 12);
  // The top-module list is the substrate's module list from neuron 12 onward: eight modules over
  // twelve neurons.
  EXPECT_EQ(access.topModule(), std::vector<std::int32_t>(s.module.begin() + 12, s.module.end()));
  // The clamp range coincides with the top layer, 12..23.
  EXPECT_EQ(g.clampFirst(), 12);
  EXPECT_EQ(g.clampCount(), 12);
  ASSERT_EQ(mind->regions().size(), 2u);
  EXPECT_EQ(mind->regions()[0].begin, 0);
  EXPECT_EQ(mind->regions()[0].count, 6);
  EXPECT_EQ(mind->regions()[0].width, 3);
  EXPECT_EQ(mind->regions()[0].height, 2);
  EXPECT_EQ(mind->regions()[1].begin, 6);
  EXPECT_EQ(mind->regions()[1].count, 2);
  EXPECT_EQ(mind->regions()[1].width, 2);
  EXPECT_EQ(mind->regions()[1].height, 1);
  ASSERT_EQ(mind->outputs().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mind->outputs()[i].name, s.outputs[i].name);
    EXPECT_EQ(mind->outputs()[i].type, s.outputs[i].type);
    EXPECT_EQ(mind->outputs()[i].first, s.outputs[i].first);
    EXPECT_EQ(mind->outputs()[i].count, s.outputs[i].count);
    EXPECT_EQ(mind->outputs()[i].vocabulary, s.outputs[i].vocabulary);
    EXPECT_EQ(mind->outputs()[i].loss, s.outputs[i].loss);
  }
  // Only the classification output yields a softmax group and only the smooth_l1_iou output yields
  // a box group.
  ASSERT_EQ(g.softmaxGroups().size(), 1u);
  EXPECT_EQ(g.softmaxGroups()[0].begin, 12);
  EXPECT_EQ(g.softmaxGroups()[0].count, 4);
  ASSERT_EQ(g.boxGroups().size(), 1u);
  EXPECT_EQ(g.boxGroups()[0].begin, 16);
  EXPECT_EQ(g.boxGroups()[0].count, 4);

  // The staging array: one zero per sensor.
  EXPECT_EQ(access.pooled().size(), 8u);
  EXPECT_EQ(NeuralGraphTestAccess::read(access.pooled(), 8), std::vector<float>(8, 0.0f));
}

TEST(MindModel, AModelWithoutOptionalPartsKeepsTheDefaults) {
  std::string printed;
  // An empty network name is requested; the model's name "a" is used instead.
  auto mind = makeMind(minimalSubstrate(), &printed, "m.nivora", "");
  // No workspace, polarization, focus or output lines; M = 0 is printed as
  // given while the workspace still has one module.
  EXPECT_EQ(printed, std::string(kTrainingLine) +
                         "[Mind] z Nivora 'm.nivora' (sit 'a'): 4 neuronu, 2 senzoru v 1 "
                         "oblastech, 0 workspace modulu (top 2), 2 synapsi, 0 neuromodulatoru\n");
  MindTestAccess access{*mind};
  EXPECT_TRUE(mind->modelLoaded());
  // No seed is set, so the master seed is 0.
  EXPECT_EQ(mind->random().masterSeed(), 0u);
  // These are the defaults that stand when the substrate configures no workspace: one module,
  // threshold 0.25, gain 0.4, no suppression, max winner.
  EXPECT_EQ(mind->workspace().modules(), 1);
  EXPECT_FLOAT_EQ(mind->workspace().threshold(), 0.25f);
  EXPECT_FLOAT_EQ(mind->workspace().gain(), 0.4f);
  EXPECT_EQ(mind->workspace().suppress(), 0.0f);
  EXPECT_TRUE(mind->workspace().winnerIsMax());
  EXPECT_FALSE(mind->workspace().emergentSelector());
  EXPECT_EQ(access.boredom(), std::vector<float>(1, 0.0f));
  EXPECT_EQ(access.hunger(), std::vector<float>(1, 0.0f));
  EXPECT_FALSE(access.growthActive());
  EXPECT_FALSE(access.focusConfigured());
  // The default of 20 steps is kept even though focus is not configured.
  EXPECT_EQ(access.focusMaxSteps(), 20);
  EXPECT_EQ(access.acetylcholineIndex(), -1);
  EXPECT_EQ(access.dopamineIndex(), -1);
  NeuralGraphTestAccess g{access.graph()};
  EXPECT_FALSE(g.fireEnabled());
  EXPECT_FALSE(g.polEnabled());
  EXPECT_TRUE(g.selectGroups().empty());
  EXPECT_TRUE(g.softmaxGroups().empty());
  EXPECT_TRUE(g.boxGroups().empty());
  EXPECT_EQ(g.gain(), std::vector<float>(4, 1.0f));
  // Learning rules are reported as present with every rule padded to 0, which the comment marks as
  // no learning.
  EXPECT_TRUE(g.hasLearningRules());
  EXPECT_EQ(g.lruleList(), (std::vector<std::int32_t>{0, 0}));  // padded: no learning
  EXPECT_EQ(g.gateList(), (std::vector<std::int32_t>{-1, -1}));

  // It runs: a field on the sensors reaches the top layer.
  DeviceBuffer<float> field(2);
  // Two ones match region 0's 2x1 grid, which is why the call below passes width 2 and height 1.
  NeuralGraphTestAccess::write(field, std::vector<float>{1.0f, 1.0f});
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) {
    mind->inject(0, field.data(), 2, 1);
    mind->tick();
  }
  // Output from the ticks is captured and thrown away, only to keep the test log short.
  testing::internal::GetCapturedStdout();
  std::vector<float> top;
  // Reads the two top neurons starting at neuron 2. After five ticks through weight 0.5 and leak
  // 0.5 both must exceed 0.1.
  mind->readActivations(2, 2, top);
  EXPECT_GT(top[0], 0.1f);
  EXPECT_GT(top[1], 0.1f);
  EXPECT_EQ(mind->tickCount(), 5u);
}

TEST(MindModel, SynapseCapacityLeavesRoomForGrowth) {
  // max(E + 100000, 200000).
  struct Row {
    int edges;
    std::size_t capacity;
  };
  // The rows give max(0 + 100000, 200000) = 200000, max(200000, 200000) = 200000 and max(250000,
  // 200000) = 250000.
  for (const Row row : {Row{0, 200000}, Row{100000, 200000}, Row{150000, 250000}}) {
    NivoraSubstrate s = minimalSubstrate();
    // Every edge is a duplicate 0 -> 2; the edge count must still equal the number given.
    s.edgeSource.assign(static_cast<std::size_t>(row.edges), 0);
    s.edgeTarget.assign(static_cast<std::size_t>(row.edges), 2);
    s.edgeWeight.assign(static_cast<std::size_t>(row.edges), 0.01f);
    auto mind = makeMind(s);
    MindTestAccess access{*mind};
    NeuralGraphTestAccess g{access.graph()};
    EXPECT_EQ(g.adapterScaleCapacity().size(), row.capacity) << row.edges;
    EXPECT_EQ(mind->graph().edgeCount(), row.edges);
  }
}

TEST(MindModel, InputRegionsGetTheMostNearlySquareGrid) {
  struct Row {
    std::int32_t count, width, height;
  };
  // Expected grids worked out by hand (largest divisor not above the root).
  const std::vector<Row> rows = {{384, 24, 16},
                                 {1000, 40, 25},
                                 {7, 7, 1},
                                 {1, 1, 1},
                                 {2, 2, 1},
                                 {12, 4, 3},
                                 {36, 6, 6},
                                 {97, 97, 1},
                                 {0, 0, 1},
                                 {-3, -3, 1},
                                 {100000, 400, 250},
                                 {2147395600, 46340, 46340},
                                 {2147483647, 2147483647, 1}};
  NivoraSubstrate s = minimalSubstrate();
  s.sensorRegions.clear();
  // Every region starts at 5 and only the count varies, so the grid depends on the count alone.
  for (const Row& r : rows) s.sensorRegions.push_back(NeuronRange{5, r.count});
  auto mind = makeMind(s);
  ASSERT_EQ(mind->regions().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(mind->regions()[i].begin, 5) << rows[i].count;
    EXPECT_EQ(mind->regions()[i].count, rows[i].count);
    EXPECT_EQ(mind->regions()[i].width, rows[i].width) << rows[i].count;
    EXPECT_EQ(mind->regions()[i].height, rows[i].height) << rows[i].count;
  }
}

TEST(MindModel, ChemistryIndicesMatchExactNamesAndTheLastDuplicateWins) {
  struct Row {
    std::vector<std::string> names;
    std::int32_t dopamine, acetylcholine;
  };
  // Names must match exactly: case and a trailing space both fail to match. When a name repeats,
  // the later index is kept, so dopamine at 1 and 2 gives 2, and acetylcholine at 1 and 3 gives 3.
  const std::vector<Row> rows = {
      {{"dopamine", "serotonin"}, 0, -1},
      {{"Dopamine", "acetylcholine "}, -1, -1},
      {{"acetylcholine", "dopamine", "dopamine"}, 2, 0},
      {{"x", "acetylcholine", "y", "acetylcholine"}, -1, 3},
  };
  for (const Row& row : rows) {
    NivoraSubstrate s = minimalSubstrate();
    s.chemistryNames = row.names;
    // Levels, baselines and rates are sized to the name list so the lists stay the same length.
    s.chemistryLevels.assign(row.names.size(), 0.5f);
    s.chemistryBaselines.assign(row.names.size(), 0.5f);
    s.chemistryRates.assign(row.names.size(), 0.0f);
    auto mind = makeMind(s);
    MindTestAccess access{*mind};
    EXPECT_EQ(access.dopamineIndex(), row.dopamine) << row.names[0];
    EXPECT_EQ(access.acetylcholineIndex(), row.acetylcholine) << row.names[0];
    EXPECT_EQ(access.chemistryNames(), row.names);
  }
}

TEST(MindModel, ControllerSelectGroupsAreSortedRuns) {
  NivoraSubstrate s = sampleSubstrate();
  Nivora::SubstrateController c;
  c.name = "c";
  // {5, 7, 6} sorts into a run; {3, 2} with top 1; the third group has no
  // top entry and selects all of itself.
  c.selectGroups = {{5, 7, 6}, {3, 2}, {20, 21, 22, 23}};
  c.selectTop = {2, 1};
  // This controller replaces both r1 and g1, so only its three groups reach the graph.
  s.controllers = {c};
  auto mind = makeMind(s);
  MindTestAccess access{*mind};
  NeuralGraphTestAccess g{access.graph()};
  struct Expected {
    std::int32_t begin, count, k;
  };
  const Expected expected[] = {{5, 3, 2}, {2, 2, 1}, {20, 4, 4}};
  ASSERT_EQ(g.selectGroups().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g.selectGroups()[i].begin, expected[i].begin) << i;
    EXPECT_EQ(g.selectGroups()[i].count, expected[i].count) << i;
    EXPECT_EQ(g.selectGroups()[i].k, expected[i].k) << i;
  }
}

// What a bad substrate must make the constructor throw: the exact standard
// class and message.
struct ThrowRow {
  const char* name;
  std::function<void(NivoraSubstrate&)> change;
  // typeid of the caught exception is compared with this type, so a subclass of the expected class
  // counts as a mismatch.
  const std::type_info& type;
  std::string message;
};

TEST(MindModel, InvalidGroupsAndRangesAbortTheConstruction) {
  const auto& runtime = typeid(std::runtime_error);
  const auto& invalid = typeid(std::invalid_argument);
  // Builds a change that gives controller 0 (r1) one group and its top list. The Mind-level
  // messages end with that controller's name.
  const auto selectGroup = [](std::vector<std::int32_t> group, std::vector<std::int32_t> top) {
    return [group, top](NivoraSubstrate& s) {
      s.controllers[0].selectGroups = {group};
      s.controllers[0].selectTop = top;
    };
  };
  const std::string tooSmall = "controller select skupina musi mit alespon 2 neurony: ";
  const std::string notRun = "controller select skupina neni souvisla: ";
  const std::string badSelect = "NeuralGraph: neplatny rozsah select skupiny";
  const std::string badSoftmax = "NeuralGraph: neplatna softmax readout skupina";
  const std::string badBox = "NeuralGraph: box regression vyzaduje xyxy rozsah 4 neuronu v clampu";
  const std::vector<ThrowRow> rows = {
      {"one neuron", selectGroup({5}, {}), runtime, tooSmall + "r1"},
      {"empty group", selectGroup({}, {}), runtime, tooSmall + "r1"},
      {"gap", selectGroup({5, 7}, {}), runtime, notRun + "r1"},
      {"repeated neuron", selectGroup({5, 5}, {}), runtime, notRun + "r1"},
      {"gap far apart", selectGroup({-2147483647 - 1, 2147483647}, {}), runtime, notRun + "r1"},
      {"second controller",
       [](NivoraSubstrate& s) {
         // The first group is valid and r1 is left unchanged, so the error comes from the second
         // controller and names g1.
         s.controllers[1].selectGroups = {{12, 13}, {14}};
       },
       runtime, tooSmall + "g1"},
      {"top 0", selectGroup({9, 10, 11}, {0}), invalid, badSelect},
      {"top above the size", selectGroup({9, 10, 11}, {4}), invalid, badSelect},
      {"past the last neuron", selectGroup({22, 23, 24}, {}), invalid, badSelect},
      {"negative neurons", selectGroup({-1, 0}, {}), invalid, badSelect},
      {"classification outside the top layer", [](NivoraSubstrate& s) { s.outputs[1].first = 8; },
       invalid, badSoftmax},
      {"classification of one neuron", [](NivoraSubstrate& s) { s.outputs[1].count = 1; }, invalid,
       badSoftmax},
      {"classification past the top layer",
       [](NivoraSubstrate& s) {
         s.outputs[1].first = 22;
         s.outputs[1].count = 4;
       },
       invalid, badSoftmax},
      {"overlapping classifications",
       [](NivoraSubstrate& s) {
         // 14..15 overlaps the existing classification 12..15.
         s.outputs.push_back({"druha", "classification", 14, 2, {}, "softmax_cross_entropy"});
       },
       invalid, "NeuralGraph: prekryv softmax readout skupin"},
      {"box of three neurons", [](NivoraSubstrate& s) { s.outputs[2].count = 3; }, invalid, badBox},
      {"box outside the top layer", [](NivoraSubstrate& s) { s.outputs[2].first = 4; }, invalid,
       badBox},
      {"box past the top layer", [](NivoraSubstrate& s) { s.outputs[2].first = 21; }, invalid,
       badBox},
      {"fire list too short", [](NivoraSubstrate& s) { s.fireThreshold.pop_back(); }, runtime,
       "configureFire: velikost poli neodpovida poctu neuronu"},
  };
  for (const ThrowRow& row : rows) {
    NivoraSubstrate s = sampleSubstrate();
    row.change(s);
    std::unique_ptr<Mind> mind;
    try {
      mind = makeMind(s);
      // Reached only if construction returned normally.
      ADD_FAILURE() << row.name << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), row.type) << row.name << ": " << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), row.message) << row.name;
    }
    // The constructor threw before the assignment, so the pointer stays empty.
    EXPECT_EQ(mind, nullptr) << row.name;
  }
}

TEST(MindModel, AFailedLoadPrintsItsLinesAndFallsBackToTheBuiltinNetwork) {
  struct Row {
    const char* name;
    NivoraSubstrate substrate;
    std::string expected;
  };
  NivoraSubstrate missing;
  missing.errors = {"nelze otevrit x/y.nivora"};
  // With ok false, everything filled in from the sample is ignored and the built-in network is
  // used.
  NivoraSubstrate analysis = sampleSubstrate();  // filled fields are ignored
  analysis.ok = false;
  analysis.errors = {"sit 'b' nenalezena, pouzita 'a'", "semantika: module 'M': chyba",
                     "semantika: radek 3: dalsi"};
  NivoraSubstrate empty = sampleSubstrate();
  // ok stays true but zero neurons also falls back, and prints no unavailable block at all.
  empty.neuronCount = 0;
  const std::vector<Row> rows = {
      {"missing file", missing,
       "[Mind] Nivora substrat nedostupny (x/y.nivora):\n        nelze otevrit x/y.nivora\n"},
      {"analysis errors", analysis,
       "[Mind] Nivora substrat nedostupny (x/y.nivora):\n"
       "        sit 'b' nenalezena, pouzita 'a'\n"
       "        semantika: module 'M': chyba\n"
       "        semantika: radek 3: dalsi\n"},
      {"no lines", NivoraSubstrate{}, "[Mind] Nivora substrat nedostupny (x/y.nivora):\n"},
      {"zero neurons", empty, ""},
  };
  for (const Row& row : rows) {
    std::string printed;
    auto mind = makeMind(row.substrate, &printed, "x/y.nivora", "b");
    // Every case is framed by the training line and the built-in line.
    EXPECT_EQ(printed, kTrainingLine + row.expected + kBuiltinLine) << row.name;
    EXPECT_FALSE(mind->modelLoaded()) << row.name;
    EXPECT_EQ(mind->networkName(), "b") << row.name;
    // The built-in network has 1280 neurons, seed 0 and no outputs, and it keeps the requested
    // network name "b".
    EXPECT_EQ(mind->graph().neuronCount(), 1280) << row.name;
    EXPECT_EQ(mind->random().masterSeed(), 0u) << row.name;
    EXPECT_TRUE(mind->outputs().empty()) << row.name;
  }
}

class ModelSnapshot : public testing::Test {
 protected:
  // Holds the files the snapshot tests write.
  ScratchFolder scratch_;
};

// Ticks with a fixed field on both regions.
void driveTicks(Mind& mind, int count) {
  DeviceBuffer<float> field(6);
  // The same six values, a 3x2 field, are handed to both regions on every tick.
  NeuralGraphTestAccess::write(field, std::vector<float>{0.9f, -0.4f, 0.7f, 0.2f, 1.0f, 0.5f});
  testing::internal::CaptureStdout();
  for (int i = 0; i < count; ++i) {
    mind.inject(0, field.data(), 3, 2);
    mind.inject(1, field.data(), 3, 2);
    mind.tick();
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(ModelSnapshot, SaveLoadSaveIsByteExactAndTheMindGoesOn) {
  // Without gates and select groups the restored state is complete (gate
  // activations are recomputed on load, not stored), so both minds go on
  // identically.
  NivoraSubstrate s = sampleSubstrate();
  // Removing every gate and both controllers takes away the state the existing comment says is not
  // stored.
  s.edgeGate.assign(s.edgeGate.size(), -1);
  s.controllers.clear();
  auto a = makeMind(s);
  driveTicks(*a, 20);
  MindTestAccess accessA{*a};
  // Nonzero values set after the ticks show that boredom and hunger are saved and restored, not
  // reset.
  accessA.boredom()[3] = 1.5f;
  accessA.hunger()[6] = 0.25f;
  ASSERT_TRUE(quietly([&] { return a->save(scratch_.file("a.bin")); }));

  auto b = makeMind(s);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(b->load(scratch_.file("a.bin")));
  // The edge count comes from a because growth during the 20 ticks may have changed it. The line
  // also names the file and format v4.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[NeuralGraph] nacteno: 24 neuronu, " + std::to_string(a->graph().edgeCount()) +
                " synapsi z " + scratch_.file("a.bin") + " (v4)\n");
  MindTestAccess accessB{*b};
  EXPECT_EQ(b->tickCount(), 20u);
  EXPECT_EQ(accessB.boredom(), accessA.boredom());
  EXPECT_EQ(accessB.hunger(), accessA.hunger());
  // The random streams must serialize identically, so that the two minds draw the same numbers
  // from here on.
  EXPECT_EQ(b->random().serialize(), a->random().serialize());
  EXPECT_EQ(b->graph().chemicalLevels(), a->graph().chemicalLevels());
  ASSERT_TRUE(quietly([&] { return b->save(scratch_.file("b.bin")); }));
  // Saving the loaded mind reproduces the file byte for byte.
  EXPECT_EQ(readFile(scratch_.file("b.bin")), readFile(scratch_.file("a.bin")));

  // Through the growth of tick 30.
  driveTicks(*a, 12);
  driveTicks(*b, 12);
  ASSERT_TRUE(quietly([&] { return a->save(scratch_.file("a2.bin")); }));
  ASSERT_TRUE(quietly([&] { return b->save(scratch_.file("b2.bin")); }));
  EXPECT_EQ(readFile(scratch_.file("b2.bin")), readFile(scratch_.file("a2.bin")));
}

TEST_F(ModelSnapshot, EveryConfiguredPartRoundTripsAndOtherShapesAreRejected) {
  // The full sample, gates and controllers included, only has to reproduce its file on save, load
  // and save; no ticking comparison follows.
  auto a = makeMind(sampleSubstrate());
  driveTicks(*a, 17);
  ASSERT_TRUE(quietly([&] { return a->save(scratch_.file("a.bin")); }));
  auto b = makeMind(sampleSubstrate());
  ASSERT_TRUE(quietly([&] { return b->load(scratch_.file("a.bin")); }));
  ASSERT_TRUE(quietly([&] { return b->save(scratch_.file("b.bin")); }));
  EXPECT_EQ(readFile(scratch_.file("b.bin")), readFile(scratch_.file("a.bin")));

  // A built-in mind and a model mind of another size refuse the file and
  // stay as they were.
  testing::internal::CaptureStdout();
  // Empty path and name give the built-in network; its start-up output is captured.
  Mind builtin("", "");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(quietly([&] { return builtin.load(scratch_.file("a.bin")); }));
  // A refused load leaves the built-in graph at 7989 edges and at tick 0.
  EXPECT_EQ(builtin.graph().edgeCount(), 7989);
  EXPECT_EQ(builtin.tickCount(), 0u);
  auto small = makeMind(minimalSubstrate());
  // A four-neuron model refuses a 24-neuron file and keeps its tick count at 0.
  EXPECT_FALSE(quietly([&] { return small->load(scratch_.file("a.bin")); }));
  EXPECT_EQ(small->tickCount(), 0u);
}

}  // namespace
}  // namespace Pelorin::Core::Mind
