// Construction and configuration of the NeuralGraph on the host backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Device/FaultInjection.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Mind/RandomContext.h"
#include "tests/Mind/NeuralGraphTestAccess.h"

namespace Pelorin::Core::Mind {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Range = Nivora::NeuronRange;

// NaN rows check that a non-zero test counts NaN as non-zero.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns everything fn prints to stdout, so error and warning lines can be compared exactly.
template <typename Fn>
std::string captureStdout(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// Runs fn and expects it to throw E with exactly `message`.
template <typename E, typename Fn>
void expectThrowWithMessage(Fn&& fn, const std::string& message) {
  // A normal return is a failure; an exception of any type other than E propagates and fails the
  // test.
  try {
    fn();
    ADD_FAILURE() << "expected an exception: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

class NeuralGraphConfigTest : public ::testing::Test {
 protected:
  // Faults are cleared after each test so that a fault a test left unconsumed cannot fire in the
  // next one.
  void TearDown() override { Device::faults::clearFaults(); }
};

// --- Construction ----------------------------------------------------------

TEST_F(NeuralGraphConfigTest, ConstructionDrawsBiasAndDirectionsFromTheInitStream) {
  // The reference draws from a std::mt19937 seeded with the "init" sub-seed: first 40 biases, then
  // 40 angles. The graph must use the stream in that same order.
  const std::uint64_t seed = 12345;
  NeuralGraph graph(40, 10, 4, 100, seed);
  NeuralGraphTestAccess probe{graph};

  // Independent formulation: the standard engine, 24-bit uniforms, f32 maths.
  std::mt19937 init(RandomContext::deriveSeed32(seed, "init", 0));
  std::vector<float> bias(40);
  std::vector<float> dirX(40);
  std::vector<float> dirY(40);
  // Shifting right by 8 keeps the top 24 bits, so u lies in [0, 1) in steps of 2⁻²⁴. The bias u ×
  // 0.1 − 0.05 then lies in [−0.05, 0.05).
  for (float& b : bias) b = static_cast<float>(init() >> 8) * (1.0f / 16777216.0f) * 0.1f - 0.05f;
  for (int i = 0; i < 40; ++i) {
    const float u = static_cast<float>(init() >> 8) * (1.0f / 16777216.0f);
    // The angle maps u into [−π, π) using float constants, and cos and sin give a unit direction.
    const float angle = u * 6.2831855f - 3.1415927f;
    dirX[i] = std::cos(angle);
    dirY[i] = std::sin(angle);
  }
  EXPECT_THAT(probe.bias(), ElementsAreArray(bias));
  EXPECT_THAT(probe.dirX(), ElementsAreArray(dirX));
  EXPECT_THAT(probe.dirY(), ElementsAreArray(dirY));
  for (float b : bias) {
    EXPECT_GE(b, -0.05f);
    EXPECT_LT(b, 0.05f);
  }

  // Growth has its own sub-seed; matching a fresh engine's first five draws shows that
  // construction takes nothing from it.
  std::mt19937 growth(RandomContext::deriveSeed32(seed, "growth", 0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe.growthRng().next(), growth());
}

// Every per-neuron array starts at 0 except gain, which starts at 1. The adapter-scale capacity
// follows the synapse capacity of 32, not N = 16.
TEST_F(NeuralGraphConfigTest, ConstructionClearsEveryStateArray) {
  NeuralGraph graph(16, 4, 2, 32, 7);
  NeuralGraphTestAccess probe{graph};
  const std::vector<float> zeros(16, 0.0f);
  EXPECT_EQ(graph.neuronCount(), 16);
  EXPECT_EQ(graph.inputNeuronCount(), 4);
  EXPECT_EQ(graph.edgeCount(), 0);
  EXPECT_EQ(probe.act(), zeros);
  EXPECT_EQ(probe.gateAct(), zeros);
  EXPECT_EQ(probe.acc(), zeros);
  EXPECT_EQ(probe.adapterAcc(), zeros);
  EXPECT_EQ(probe.adapt(), zeros);
  EXPECT_EQ(probe.excite(), zeros);
  EXPECT_EQ(probe.leak(), zeros);
  EXPECT_EQ(probe.indeg(), zeros);
  EXPECT_EQ(probe.adapterIndeg(), zeros);
  EXPECT_EQ(probe.fireProbability(), zeros);
  EXPECT_EQ(probe.polAlpha(), zeros);
  EXPECT_EQ(probe.gain(), std::vector<float>(16, 1.0f));
  EXPECT_EQ(probe.input(), std::vector<float>(4, 0.0f));
  EXPECT_EQ(probe.selectMask(), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(probe.fired(), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(probe.fireRng(), std::vector<std::uint32_t>(16, 0));
  EXPECT_EQ(probe.module(), std::vector<std::int32_t>(16, 0));
  EXPECT_EQ(probe.activationMode(), std::vector<std::int32_t>(16, 0));
  EXPECT_EQ(probe.fireMode(), std::vector<std::int32_t>(16, 0));
  EXPECT_EQ(probe.polUnit(), std::vector<std::int32_t>(16, 0));
  EXPECT_EQ(probe.history(), zeros);
  EXPECT_EQ(probe.adapterScaleCapacity(), std::vector<float>(32, 0.0f));
  EXPECT_EQ(probe.moduleList(), std::vector<std::int32_t>(16, 0));
  EXPECT_EQ(probe.layerList(), std::vector<std::int32_t>(16, 0));
  // Without delays the history has depth 1 and cursor 0.
  EXPECT_FALSE(probe.hasDelays());
  EXPECT_EQ(probe.histDepth(), 1);
  EXPECT_EQ(probe.histCursor(), 0);
}

TEST_F(NeuralGraphConfigTest, FailedAllocationIsReportedAndTheGraphStaysUsable) {
  // The first allocation of the constructor is dAct_.
  Device::faults::injectFault(Device::faults::Op::Allocate, 1, Device::Error::MemoryAllocation);
  std::string out;
  std::unique_ptr<NeuralGraph> graph;
  // Construction survives the failed allocation: the allocator reports out of memory, then the
  // memset of the missing act array reports invalid argument.
  out = captureStdout([&] { graph = std::make_unique<NeuralGraph>(8, 2, 1, 16, 1); });
  EXPECT_THAT(out, HasSubstr("[DeviceBuffer] CUDA chyba (cudaMalloc): out of memory\n"));
  EXPECT_THAT(out, HasSubstr("[NeuralGraph] CUDA chyba (memset act): invalid argument\n"));
  EXPECT_EQ(graph->activationsDevice(), nullptr);
  // Nothing may run on the missing array.
  graph->step(0.0f, true, false);
  GraphStats stats;
  captureStdout([&] { graph->activationMean(stats); });
  // activationMean still sets the neuron count on the graph whose allocation failed.
  EXPECT_EQ(stats.neurons, 8);
}

TEST_F(NeuralGraphConfigTest, FailedUploadIsReportedUnderItsStepName) {
  NeuralGraph graph(4, 1, 1, 8, 1);
  // The first copy inside configureModules fails. The error is named "cfg module", and the later
  // uploads still run.
  Device::faults::injectFault(Device::faults::Op::Copy, 1, Device::Error::InvalidValue);
  const std::string out = captureStdout([&] {
    graph.configureModules({0, 1, 1, 2}, {-1, 0, 0, 1}, {0.0f, 0.5f, 0.5f, 0.75f});
  });
  EXPECT_EQ(out, "[NeuralGraph] CUDA chyba (cfg module): invalid argument\n");
  // The operation went on: the leak upload still happened.
  NeuralGraphTestAccess probe{graph};
  EXPECT_THAT(probe.leak(), ElementsAre(0.0f, 0.5f, 0.5f, 0.75f));
}

// --- Simple per-neuron setters ---------------------------------------------

TEST_F(NeuralGraphConfigTest, ActivationMeanIsTheMeanAbsoluteActivation) {
  NeuralGraph graph(6, 2, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  // All activations at −0.5 give a mean |a| of 0.5. added and pruned pass through untouched, while
  // neurons and synapses are set.
  probe.setAct(std::vector<float>(6, -0.5f));
  GraphStats stats;
  stats.added = 3;
  stats.pruned = 4;
  graph.activationMean(stats);
  EXPECT_FLOAT_EQ(stats.meanActivity, 0.5f);
  EXPECT_EQ(stats.neurons, 6);
  EXPECT_EQ(stats.synapses, 0);
  EXPECT_EQ(stats.added, 3);
  EXPECT_EQ(stats.pruned, 4);

  // |1| + |−1| + 0 + 0.25 + 0.25 + 0.5 = 3, divided by 6 neurons gives 0.5.
  probe.setAct({1.0f, -1.0f, 0.0f, 0.25f, -0.25f, 0.5f});
  graph.activationMean(stats);
  EXPECT_FLOAT_EQ(stats.meanActivity, 3.0f / 6.0f);
}

TEST_F(NeuralGraphConfigTest, SetExcitabilityWritesOnlyAValidRange) {
  struct Row {
    const char* name;
    std::vector<float> values;
    std::int32_t first;
    std::vector<float> expected;
  };
  // A write happens only when first ≥ 0 and first + size ≤ N. Otherwise nothing is written, not
  // even the part that fits: two values at 4 would end at 6 > 5.
  const std::vector<Row> rows = {
      {"empty", {}, 0, {0, 0, 0, 0, 0}},
      {"negative first", {1.0f}, -1, {0, 0, 0, 0, 0}},
      {"one past the end", {1.0f, 2.0f}, 4, {0, 0, 0, 0, 0}},
      {"last two", {1.0f, 2.0f}, 3, {0, 0, 0, 1, 2}},
      {"all", {1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5}},
  };
  for (const Row& row : rows) {
    NeuralGraph graph(5, 1, 1, 4, 1);
    NeuralGraphTestAccess probe{graph};
    graph.setExcitability(row.values, row.first);
    EXPECT_EQ(probe.excite(), row.expected) << row.name;
  }
}

TEST_F(NeuralGraphConfigTest, CopyInputTakesTheSensoryValuesFromTheDevice) {
  NeuralGraph graph(6, 3, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  DeviceBuffer<float> pooled(3);
  NeuralGraphTestAccess::write(pooled, {0.1f, 0.2f, 0.3f});
  // copyInput reads inputNeuronCount values (3) from the device pointer.
  graph.copyInput(pooled.data());
  EXPECT_THAT(probe.input(), ElementsAre(0.1f, 0.2f, 0.3f));
}

TEST_F(NeuralGraphConfigTest, ConfigureModulesKeepsTheListsAndUploadsModuleAndLeak) {
  NeuralGraph graph(4, 1, 2, 4, 1);
  NeuralGraphTestAccess probe{graph};
  // The second list, the per-neuron modules, goes both to the host list and to the device array.
  graph.configureModules({0, 1, 2, 2}, {2, 2, 0, 1}, {0.0f, 0.25f, 0.75f, 0.75f});
  EXPECT_THAT(probe.layerList(), ElementsAre(0, 1, 2, 2));
  EXPECT_THAT(probe.moduleList(), ElementsAre(2, 2, 0, 1));
  EXPECT_THAT(probe.module(), ElementsAre(2, 2, 0, 1));
  EXPECT_THAT(probe.leak(), ElementsAre(0.0f, 0.25f, 0.75f, 0.75f));

  // Short lists are padded (layer 0, no module, leak 0), never read past.
  graph.configureModules({1}, {0}, {0.5f});
  EXPECT_THAT(probe.layerList(), ElementsAre(1, 0, 0, 0));
  EXPECT_THAT(probe.module(), ElementsAre(0, -1, -1, -1));
  EXPECT_THAT(probe.leak(), ElementsAre(0.5f, 0.0f, 0.0f, 0.0f));
}

TEST_F(NeuralGraphConfigTest, GainBiasAndModesUploadOnlyAListOfNEntries) {
  // A list of any length other than N is ignored without a message: two gains, four biases and one
  // mode change nothing and print nothing.
  NeuralGraph graph(3, 1, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  const std::vector<float> initialBias = probe.bias();

  const std::string out = captureStdout([&] {
    graph.setGain({2.0f, 2.0f});
    graph.setBias({1.0f, 1.0f, 1.0f, 1.0f});
    graph.setActivationModes({1});
  });
  EXPECT_EQ(out, "");
  EXPECT_THAT(probe.gain(), ElementsAre(1.0f, 1.0f, 1.0f));
  EXPECT_EQ(probe.bias(), initialBias);
  EXPECT_THAT(probe.activationMode(), ElementsAre(0, 0, 0));

  graph.setGain({2.0f, 3.0f, 4.0f});
  graph.setBias({0.1f, 0.2f, 0.3f});
  graph.setActivationModes({0, 1, 0});
  EXPECT_THAT(probe.gain(), ElementsAre(2.0f, 3.0f, 4.0f));
  EXPECT_THAT(probe.bias(), ElementsAre(0.1f, 0.2f, 0.3f));
  EXPECT_THAT(probe.activationMode(), ElementsAre(0, 1, 0));
}

// --- Firing configuration --------------------------------------------------

TEST_F(NeuralGraphConfigTest, ConfigureFireRejectsAnyShortListAndChangesNothing) {
  const std::vector<std::int32_t> modes = {1, 0, 1};
  const std::vector<float> full = {0.5f, 0.5f, 0.5f};
  const std::vector<float> shorter = {0.5f, 0.5f};
  // Each pass shortens one of the four lists. configureFire throws before touching any state, so
  // firing stays off, the seed stays 99 and the streams stay 0.
  for (int shortOne = 0; shortOne < 4; ++shortOne) {
    NeuralGraph graph(3, 1, 1, 4, 99);
    NeuralGraphTestAccess probe{graph};
    const std::vector<std::int32_t> m = shortOne == 0 ? std::vector<std::int32_t>{1, 0} : modes;
    expectThrowWithMessage<std::runtime_error>(
        [&] {
          graph.configureFire(m, shortOne == 1 ? shorter : full, shortOne == 2 ? shorter : full,
                              shortOne == 3 ? shorter : full, 5);
        },
        "configureFire: velikost poli neodpovida poctu neuronu");
    EXPECT_FALSE(probe.fireEnabled()) << shortOne;
    EXPECT_EQ(probe.seed(), 99u) << shortOne;
    EXPECT_THAT(probe.fireMode(), ElementsAre(0, 0, 0)) << shortOne;
    EXPECT_THAT(probe.fireRng(), ElementsAre(0u, 0u, 0u)) << shortOne;
  }
}

TEST_F(NeuralGraphConfigTest, ConfigureFireInstallsArraysStreamsAndClearsState) {
  NeuralGraph graph(3, 1, 1, 4, 99);
  NeuralGraphTestAccess probe{graph};
  probe.setFireProbability({0.5f, 0.5f, 0.5f});
  probe.setFired({1, 1, 1});
  // A successful call turns firing on because a mode is non-zero. It stores the seed, gives neuron
  // i the "spontaneous" sub-seed i, and clears fire probabilities and fired flags.
  graph.configureFire({0, 1, 0}, {0.1f, 0.2f, 0.3f}, {1.0f, 2.0f, 3.0f}, {0.7f, 0.8f, 0.9f}, 77);
  EXPECT_TRUE(probe.fireEnabled());
  EXPECT_EQ(probe.seed(), 77u);
  EXPECT_THAT(probe.fireMode(), ElementsAre(0, 1, 0));
  EXPECT_THAT(probe.fireThreshold(), ElementsAre(0.1f, 0.2f, 0.3f));
  EXPECT_THAT(probe.fireInvTemp(), ElementsAre(1.0f, 2.0f, 3.0f));
  EXPECT_THAT(probe.fireValue(), ElementsAre(0.7f, 0.8f, 0.9f));
  EXPECT_THAT(probe.fireRng(), ElementsAre(RandomContext::deriveSeed32(77, "spontaneous", 0),
                                           RandomContext::deriveSeed32(77, "spontaneous", 1),
                                           RandomContext::deriveSeed32(77, "spontaneous", 2)));
  EXPECT_THAT(probe.fireProbability(), ElementsAre(0.0f, 0.0f, 0.0f));
  EXPECT_THAT(probe.fired(), ElementsAre(0, 0, 0));

  // All modes 0: everything is uploaded, firing stays off.
  graph.configureFire({0, 0, 0}, {0.4f, 0.4f, 0.4f}, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, 78);
  // The seed and the arrays still update; only the enable flag follows the modes.
  EXPECT_FALSE(probe.fireEnabled());
  EXPECT_EQ(probe.seed(), 78u);
  EXPECT_THAT(probe.fireMode(), ElementsAre(0, 0, 0));
  EXPECT_THAT(probe.fireThreshold(), ElementsAre(0.4f, 0.4f, 0.4f));
}

TEST_F(NeuralGraphConfigTest, InitFireStreamsWarnsOnlyWhenNeuronsShareAState) {
  // With seed 9, the seed of neuron 18081 repeats that of neuron 10042 and no
  // earlier pair collides (found by a separate script over deriveSeed32).
  NeuralGraph clean(18081, 1, 1, 0, 9);
  std::vector<std::uint32_t> states;
  // 18081 neurons stop just before the colliding one, so no warning is printed.
  EXPECT_EQ(captureStdout([&] { states = clean.initFireStreams(9); }), "");
  ASSERT_EQ(states.size(), 18081u);
  EXPECT_EQ(states[10042], RandomContext::deriveSeed32(9, "spontaneous", 10042));

  // One more neuron brings in the repeated seed. The warning counts 1 neuron, and the returned
  // states keep the duplicate.
  NeuralGraph shared(18082, 1, 1, 0, 9);
  EXPECT_EQ(captureStdout([&] { states = shared.initFireStreams(9); }),
            "[NeuralGraph] VAROVANI: 1 neuronu deli stream 'spontaneous' (32bitovy dFireRng_, "
            "seed 9); nezavislost neni zarucena\n");
  EXPECT_EQ(states[18081], states[10042]);
}

// --- Synapses ----------------------------------------------------------------

TEST_F(NeuralGraphConfigTest, SeedWeightsTakesTheShortestListAndTheCapacity) {
  // The edge count is the length of the shortest list: src 10, dst 8, w 9 gives 8. Gates default
  // to −1 and adapter scales to 0.
  NeuralGraph graph(10, 2, 1, 20, 1);
  NeuralGraphTestAccess probe{graph};
  std::vector<std::int32_t> src = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::int32_t> dst = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> w = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  graph.seedWeights(src, dst, w);
  EXPECT_EQ(graph.edgeCount(), 8);
  EXPECT_THAT(probe.srcList(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(probe.dst(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_THAT(probe.w(), ElementsAre(0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f));
  EXPECT_THAT(probe.gate(), ElementsAre(-1, -1, -1, -1, -1, -1, -1, -1));
  EXPECT_EQ(probe.adapterScaleList(), std::vector<float>(8, 0.0f));

  // Capacity 3 cuts the list to the first three synapses.
  NeuralGraph small(10, 2, 1, 3, 1);
  NeuralGraphTestAccess smallProbe{small};
  small.seedWeights(src, src, w);
  EXPECT_EQ(small.edgeCount(), 3);
  EXPECT_THAT(smallProbe.w(), ElementsAre(0.1f, 0.2f, 0.3f));
}

TEST_F(NeuralGraphConfigTest, InDegreesSplitByAdapterScaleAndSkipBadTargets) {
  NeuralGraph graph(4, 1, 1, 16, 1);
  NeuralGraphTestAccess probe{graph};
  // Targets: 1, 1, 2, N (out), -1 (out), 3, 3.
  graph.seedWeights({0, 0, 1, 2, 2, 0, 1}, {1, 1, 2, 4, -1, 3, 3},
                    {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f});
  // In-degree counts synapses per valid target, skipping 4 (= N) and −1. Targets 1, 1, 2, 3, 3
  // give [0, 2, 1, 2].
  EXPECT_THAT(probe.indeg(), ElementsAre(0.0f, 2.0f, 1.0f, 2.0f));
  EXPECT_THAT(probe.adapterIndeg(), ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));

  // Synapse 5 becomes an adapter synapse (0.5), synapse 6 too (NaN is not 0).
  graph.setAdapterScales({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, kNaN});
  // Synapses with a non-zero scale count toward adapterIndeg instead. Both synapses into neuron 3
  // move there, giving indeg 0 and adapterIndeg 2.
  EXPECT_THAT(probe.indeg(), ElementsAre(0.0f, 2.0f, 1.0f, 0.0f));
  EXPECT_THAT(probe.adapterIndeg(), ElementsAre(0.0f, 0.0f, 0.0f, 2.0f));
  EXPECT_FLOAT_EQ(probe.adapterScale()[5], 0.5f);

  // A 0 for it moves it back; the short list is padded with 0.
  graph.setAdapterScales({0.0f});
  EXPECT_THAT(probe.indeg(), ElementsAre(0.0f, 2.0f, 1.0f, 2.0f));
  EXPECT_THAT(probe.adapterIndeg(), ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(probe.adapterScale(), std::vector<float>(7, 0.0f));
}

// Each per-synapse list is cut to the 3 synapses or padded: modulation and gates with −1, labels
// with empty strings, rules and rates with 0, and rule modulators with −1.
TEST_F(NeuralGraphConfigTest, PerSynapseSettersCutAndPadToTheSynapseCount) {
  NeuralGraph graph(4, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  graph.seedWeights({0, 1, 2}, {1, 2, 3}, {0.1f, 0.2f, 0.3f});

  graph.setModulation({});
  EXPECT_THAT(probe.wmodList(), ElementsAre(-1, -1, -1));
  EXPECT_THAT(probe.wmod(), ElementsAre(-1, -1, -1));
  graph.setModulation({0, 1, 0, 1, 1});
  EXPECT_THAT(probe.wmod(), ElementsAre(0, 1, 0));

  graph.setGates({3});
  EXPECT_THAT(probe.gateList(), ElementsAre(3, -1, -1));
  EXPECT_THAT(probe.gate(), ElementsAre(3, -1, -1));

  graph.setEdgeLabels({"a->b#1", "b->c#2", "c->d#3", "extra"});
  EXPECT_THAT(probe.edgeLabels(), ElementsAre("a->b#1", "b->c#2", "c->d#3"));
  graph.setEdgeLabels({"x"});
  EXPECT_THAT(probe.edgeLabels(), ElementsAre("x", "", ""));

  graph.setLearningRules({1, 2}, {0.5f}, {});
  EXPECT_TRUE(probe.hasLearningRules());
  EXPECT_THAT(probe.lrule(), ElementsAre(1, 2, 0));
  EXPECT_THAT(probe.lrate(), ElementsAre(0.5f, 0.0f, 0.0f));
  EXPECT_THAT(probe.lmod(), ElementsAre(-1, -1, -1));
}

// An all-empty call still switches learning rules on, even with no synapses.
TEST_F(NeuralGraphConfigTest, LearningRulesWithoutSynapsesStillSwitchTheRulesOn) {
  NeuralGraph graph(4, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  graph.setLearningRules({}, {}, {});
  EXPECT_TRUE(probe.hasLearningRules());
  EXPECT_TRUE(probe.lruleList().empty());
  EXPECT_TRUE(probe.lrateList().empty());
  EXPECT_TRUE(probe.lmodList().empty());
}

TEST_F(NeuralGraphConfigTest, SetDelaysSizesTheHistoryByTheLargestDelay) {
  NeuralGraph graph(5, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  graph.seedWeights({0, 1, 2, 3}, {1, 2, 3, 4}, {0.1f, 0.1f, 0.1f, 0.1f});

  // All-zero delays leave delays off, with a history depth of 1.
  graph.setDelays({0, 0});
  EXPECT_FALSE(probe.hasDelays());
  EXPECT_EQ(probe.histDepth(), 1);
  EXPECT_THAT(probe.delay(), ElementsAre(0, 0, 0, 0));

  // Negative delays also count as no delay.
  graph.setDelays({-5, -1});
  EXPECT_FALSE(probe.hasDelays());
  EXPECT_EQ(probe.histDepth(), 1);

  // The largest of the four kept delays is 3, giving depth 3 + 1 = 4; the −7 stays in the list as
  // given.
  graph.setDelays({1, 3, -7, 2, 9});  // the 9 is beyond E and is cut
  EXPECT_TRUE(probe.hasDelays());
  EXPECT_EQ(probe.histDepth(), 4);
  EXPECT_EQ(probe.histCursor(), 0);
  EXPECT_THAT(probe.delayList(), ElementsAre(1, 3, -7, 2));
  // The history holds at least depth × N = 20 values, all cleared.
  ASSERT_GE(probe.historyElements(), 4u * 5u);
  EXPECT_EQ(probe.history(), std::vector<float>(probe.historyElements(), 0.0f));
}

TEST_F(NeuralGraphConfigTest, ConfigureChemistryPadsBaselinesAndRates) {
  NeuralGraph graph(4, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  // The level list sets the chemical count (3). Baselines are padded with 0, rates are cut to 3,
  // and the levels also go to the device array.
  graph.configureChemistry({0.5f, 1.0f, 1.5f}, {0.5f}, {0.1f, 0.2f, 0.3f, 0.4f});
  EXPECT_EQ(probe.chemCount(), 3);
  EXPECT_THAT(graph.chemicalLevels(), ElementsAre(0.5f, 1.0f, 1.5f));
  EXPECT_THAT(probe.chemBaseline(), ElementsAre(0.5f, 0.0f, 0.0f));
  EXPECT_THAT(probe.chemRate(), ElementsAre(0.1f, 0.2f, 0.3f));
  EXPECT_THAT(probe.chem(), ElementsAre(0.5f, 1.0f, 1.5f));

  // An empty level list gives count 0 and drops the baselines, however many were passed.
  graph.configureChemistry({}, {1.0f}, {});
  EXPECT_EQ(probe.chemCount(), 0);
  EXPECT_TRUE(probe.chemBaseline().empty());
}

TEST_F(NeuralGraphConfigTest, UploadTopologyCarriesActiveListsOnly) {
  NeuralGraph graph(4, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  graph.seedWeights({0, 1}, {1, 2}, {0.1f, 0.2f});
  graph.configureChemistry({1.0f}, {1.0f}, {0.0f});
  graph.setModulation({0, 0});
  graph.setDelays({2, 0});
  graph.setLearningRules({1, 3}, {0.1f, 0.2f}, {0, -1});
  // A change of the synapse set re-uploads every active list.
  graph.seedWeights({2, 3}, {3, 0}, {0.3f, 0.4f});
  EXPECT_THAT(probe.src(), ElementsAre(2, 3));
  EXPECT_THAT(probe.wmod(), ElementsAre(0, 0));
  EXPECT_THAT(probe.delay(), ElementsAre(2, 0));
  EXPECT_THAT(probe.lrule(), ElementsAre(1, 3));
  EXPECT_THAT(probe.w(), ElementsAre(0.3f, 0.4f));
  EXPECT_THAT(probe.indeg(), ElementsAre(1.0f, 0.0f, 0.0f, 1.0f));
}

// --- Groups ------------------------------------------------------------------

TEST_F(NeuralGraphConfigTest, SelectGroupValidation) {
  // A valid group needs count ≥ 2, 1 ≤ k ≤ count, begin ≥ 0 and begin + count ≤ N. The INT32_MAX
  // count must be rejected even though begin + count exceeds int32.
  const std::int32_t n = 10;
  struct Row {
    const char* name;
    SelectGroup group;  // {k, count, begin}
    bool valid;
  };
  const std::vector<Row> rows = {
      {"k 1 count 2 at N-2", {1, 2, n - 2}, true},
      {"k equal to count", {3, 3, 0}, true},
      {"count 1", {1, 1, 0}, false},
      {"k 0", {0, 2, 0}, false},
      {"k count + 1", {3, 2, 0}, false},
      {"begin -1", {1, 2, -1}, false},
      {"one past N", {1, 2, n - 1}, false},
      {"huge count", {1, std::numeric_limits<std::int32_t>::max(), 5}, false},
  };
  for (const Row& row : rows) {
    NeuralGraph graph(n, 1, 1, 4, 1);
    NeuralGraphTestAccess probe{graph};
    if (row.valid) {
      graph.setSelectGroups({row.group});
      ASSERT_EQ(probe.selectGroups().size(), 1u) << row.name;
    } else {
      expectThrowWithMessage<std::invalid_argument>([&] { graph.setSelectGroups({row.group}); },
                                                    "NeuralGraph: neplatny rozsah select skupiny");
      EXPECT_TRUE(probe.selectGroups().empty()) << row.name;
    }
  }
}

TEST_F(NeuralGraphConfigTest, SelectGroupsUploadTheirMaskAndCopyTheActivations) {
  NeuralGraph graph(8, 1, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  const std::vector<float> act = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  probe.setAct(act);
  // The mask marks the union of the groups: 1..3 and 2..4 give 1..4. Gate activations are copied
  // from act.
  graph.setSelectGroups({{1, 3, 1}, {2, 3, 2}});  // overlapping groups are fine
  EXPECT_THAT(probe.selectMask(), ElementsAre(0, 1, 1, 1, 1, 0, 0, 0));
  EXPECT_EQ(probe.gateAct(), act);

  // An invalid group after a valid one: the valid one stays, nothing uploads.
  EXPECT_THROW(graph.setSelectGroups({{1, 2, 6}, {1, 2, 7}}), std::invalid_argument);
  // Groups are checked one by one: {1, 2, 6} is kept before {1, 2, 7} (ending at 9 > 8) throws.
  // The mask keeps the earlier upload.
  ASSERT_EQ(probe.selectGroups().size(), 1u);
  EXPECT_EQ(probe.selectGroups()[0].begin, 6);
  EXPECT_THAT(probe.selectMask(), ElementsAre(0, 1, 1, 1, 1, 0, 0, 0));

  // An empty list clears both the groups and the mask.
  graph.setSelectGroups({});
  EXPECT_TRUE(probe.selectGroups().empty());
  EXPECT_EQ(probe.selectMask(), std::vector<std::uint8_t>(8, 0));
}

TEST_F(NeuralGraphConfigTest, ClampRangeAndReadoutGroups) {
  NeuralGraph graph(20, 2, 2, 4, 1);
  NeuralGraphTestAccess probe{graph};
  graph.setClampRange(10, 8);  // neurons 10..17
  EXPECT_EQ(probe.clampFirst(), 10);
  EXPECT_EQ(probe.clampCount(), 8);
  // The clamp values start as count zeros.
  EXPECT_EQ(probe.clampValues(), std::vector<float>(8, 0.0f));

  graph.setSoftmaxReadoutGroups({{10, 2}, {12, 6}});
  ASSERT_EQ(probe.softmaxGroups().size(), 2u);
  EXPECT_EQ(probe.softmaxGroups()[1].count, 6);

  const char* kBadSoftmax = "NeuralGraph: neplatna softmax readout skupina";
  const char* kOverlap = "NeuralGraph: prekryv softmax readout skupin";
  const char* kBadBox = "NeuralGraph: box regression vyzaduje xyxy rozsah 4 neuronu v clampu";
  struct Row {
    const char* name;
    std::vector<Range> groups;
    const char* message;
  };
  // Softmax groups must lie inside the clamp range 10..17, have count ≥ 2 and not overlap; {16, 3}
  // would end at 19, past 18.
  const std::vector<Row> softmaxRows = {
      {"one past the clamp range", {{16, 3}}, kBadSoftmax},
      {"before the clamp range", {{9, 3}}, kBadSoftmax},
      {"count 1", {{10, 1}}, kBadSoftmax},
      {"sharing one neuron", {{10, 3}, {12, 2}}, kOverlap},
  };
  for (const Row& row : softmaxRows) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { graph.setSoftmaxReadoutGroups(row.groups); }, row.message);
  }
  // The group before the overlapping one was kept.
  ASSERT_EQ(probe.softmaxGroups().size(), 1u);
  EXPECT_EQ(probe.softmaxGroups()[0].begin, 10);

  // A box group needs exactly 4 neurons inside the clamp range.
  graph.setBoxRegressionGroups({{10, 4}, {14, 4}});
  EXPECT_EQ(probe.boxGroups().size(), 2u);
  const std::vector<Row> boxRows = {
      {"count 3", {{10, 3}}, kBadBox},
      {"count 5", {{10, 5}}, kBadBox},
      {"past the clamp range", {{15, 4}}, kBadBox},
      {"before the clamp range", {{9, 4}}, kBadBox},
  };
  for (const Row& row : boxRows) {
    expectThrowWithMessage<std::invalid_argument>([&] { graph.setBoxRegressionGroups(row.groups); },
                                                  row.message);
  }
}

// --- Polarization ------------------------------------------------------------

TEST_F(NeuralGraphConfigTest, ConfigurePolarizationNeedsNUnitsAndCouplings) {
  NeuralGraph graph(4, 1, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  // Either list with 3 entries instead of N = 4 is ignored, and polarization stays off.
  graph.configurePolarization({0, 0, 0}, 2, {1, 1, 1, 1}, {}, {});
  graph.configurePolarization({0, 0, 0, 0}, 2, {1, 1, 1}, {}, {});
  EXPECT_EQ(probe.polUnits(), 0);
  EXPECT_FALSE(probe.polEnabled());
  EXPECT_THAT(probe.polAlpha(), ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
}

TEST_F(NeuralGraphConfigTest, ConfigurePolarizationUnitsAndDefaults) {
  struct Row {
    const char* name;
    std::int32_t unitCount;
    std::vector<float> alpha;
    std::vector<float> eta;
    std::vector<float> mu;
    std::int32_t units;
    std::vector<float> expectedEta;
    std::vector<float> expectedMu;
    bool enabled;
  };
  // Eta is padded with 0.15 and mu with 0, and longer eta lists are cut to the unit count. The
  // rows with a non-zero coupling (NaN and −1 included) end up enabled; the all-zero row with unit
  // count 0 reports one unit and stays off.
  const std::vector<Row> rows = {
      {"no units", 0, {0, 0, 0, 0}, {}, {}, 1, {0.15f}, {0.0f}, false},
      {"one unit", 1, {0, 0.5f, 0, 0}, {0.3f}, {0.2f}, 1, {0.3f}, {0.2f}, true},
      {"few etas",
       3,
       {0, 0, 0, -1},
       {0.1f},
       {0.4f, 0.5f},
       3,
       {0.1f, 0.15f, 0.15f},
       {0.4f, 0.5f, 0.0f},
       true},
      {"NaN coupling", 2, {0, kNaN, 0, 0}, {0.1f, 0.2f, 0.3f}, {}, 2, {0.1f, 0.2f}, {0, 0}, true},
  };
  for (const Row& row : rows) {
    NeuralGraph graph(4, 1, 1, 4, 1);
    NeuralGraphTestAccess probe{graph};
    graph.configurePolarization({0, 1, 0, 1}, row.unitCount, row.alpha, row.eta, row.mu);
    EXPECT_EQ(probe.polUnits(), row.units) << row.name;
    EXPECT_EQ(probe.polEnabled(), row.enabled) << row.name;
    EXPECT_EQ(probe.polEta(), row.expectedEta) << row.name;
    EXPECT_EQ(probe.polMu(), row.expectedMu) << row.name;
    EXPECT_EQ(probe.polX(), std::vector<float>(probe.p(), 0.0f)) << row.name;
    EXPECT_EQ(probe.polVY(), std::vector<float>(probe.p(), 0.0f)) << row.name;
    EXPECT_THAT(probe.polUnit(), ElementsAre(0, 1, 0, 1)) << row.name;
  }
}

TEST_F(NeuralGraphConfigTest, PolarizationControlAcceptsOnlyValidBindings) {
  NeuralGraph graph(4, 1, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  // Before any polarization no unit is valid.
  graph.setPolarizationControl({0}, {1}, {2}, {0.5f});
  EXPECT_EQ(probe.polCtlCount(), 0);

  graph.configurePolarization({0, 0, 1, 1}, 2, {1, 1, 1, 1}, {}, {});
  struct Row {
    const char* name;
    std::vector<std::int32_t> units, xs, ys;
    std::vector<float> strengths;
  };
  // A rejected call prints nothing and stores nothing. The list sizes must match, units must lie
  // in 0..P−1 (P = 2), and neurons in 0..N−1 (N = 4).
  const std::vector<Row> rejected = {
      {"sizes differ", {0, 1}, {1}, {2, 3}, {0.5f, 0.5f}},
      {"unit P", {2}, {1}, {2}, {0.5f}},
      {"unit -1", {-1}, {1}, {2}, {0.5f}},
      {"x neuron N", {0}, {4}, {2}, {0.5f}},
      {"y neuron -1", {0}, {1}, {-1}, {0.5f}},
  };
  for (const Row& row : rejected) {
    const std::string out = captureStdout(
        [&] { graph.setPolarizationControl(row.units, row.xs, row.ys, row.strengths); });
    EXPECT_EQ(out, "") << row.name;
    EXPECT_EQ(probe.polCtlCount(), 0) << row.name;
  }
  // A valid call stores the bindings in the order given.
  graph.setPolarizationControl({1, 0}, {0, 3}, {1, 2}, {0.25f, 1.0f});
  EXPECT_EQ(probe.polCtlCount(), 2);
  EXPECT_THAT(probe.polCtlUnit(), ElementsAre(1, 0));
  EXPECT_THAT(probe.polCtlX(), ElementsAre(0, 3));
  EXPECT_THAT(probe.polCtlY(), ElementsAre(1, 2));
  EXPECT_THAT(probe.polCtlStrength(), ElementsAre(0.25f, 1.0f));
}

}  // namespace
}  // namespace Pelorin::Core::Mind
