// NeuralGraph::step on the host backend: the host-side contract (accumulators,
// variants, history ring, gates, select groups, polarization) and the
// behaviour of the network's dynamics (bounded, propagates through layers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "Core/Device/FaultInjection.h"
#include "Core/Mind/NeuralGraph.h"
#include "tests/Mind/NeuralGraphTestAccess.h"

namespace Pelorin::Core::Mind {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

long long launchesOf(NeuralGraph& graph, float gain = 0.0f, bool drive = true) {
  Device::faults::resetCallCounts();
  graph.step(gain, drive, false);
  return Device::faults::callCounts().launches;
}

// Leak 1 freezes every activation (of a graph without input neurons), so a
// step's inputs can be set by hand and stay put while the step runs.
void freeze(NeuralGraph& graph) {
  const auto n = static_cast<std::size_t>(graph.neuronCount());
  graph.configureModules(std::vector<std::int32_t>(n, 0), std::vector<std::int32_t>(n, -1),
                         std::vector<float>(n, 1.0f));
}

class NeuralGraphStepTest : public ::testing::Test {
 protected:
  void TearDown() override { Device::faults::clearFaults(); }
};

// --- Host-side contract --------------------------------------------------------

TEST_F(NeuralGraphStepTest, WithoutSynapsesNothingPropagates) {
  NeuralGraph graph(6, 2, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  probe.setAct({1, 1, 1, 1, 1, 1});
  // The accumulators are cleared (not a launch) and the activation runs; no
  // propagation.
  EXPECT_EQ(launchesOf(graph), 1);
  EXPECT_EQ(probe.acc(), std::vector<float>(6, 0.0f));
  EXPECT_EQ(probe.adapterAcc(), std::vector<float>(6, 0.0f));

  graph.seedWeights({0}, {3}, {0.5f});
  EXPECT_EQ(launchesOf(graph), 2);
}

TEST_F(NeuralGraphStepTest, LaunchesOnePerSelectGroupAndThreeForPolarization) {
  NeuralGraph graph(8, 2, 1, 8, 1);
  graph.seedWeights({0}, {3}, {0.5f});
  graph.setSelectGroups({{1, 2, 2}, {1, 2, 4}});
  EXPECT_EQ(launchesOf(graph), 1 + 1 + 2);

  // Units configured but every coupling 0: no polarization work.
  graph.configurePolarization(std::vector<std::int32_t>(8, 0), 1, std::vector<float>(8, 0.0f), {},
                              {});
  EXPECT_EQ(launchesOf(graph), 4);

  graph.configurePolarization(std::vector<std::int32_t>(8, 0), 1, std::vector<float>(8, 0.5f), {},
                              {});
  EXPECT_EQ(launchesOf(graph), 4 + 2);
  graph.setPolarizationControl({0}, {0}, {1}, {0.5f});
  EXPECT_EQ(launchesOf(graph), 4 + 3);
}

TEST_F(NeuralGraphStepTest, AccumulatorsHoldThisStepsOrdinaryAndAdapterInput) {
  NeuralGraph graph(8, 1, 1, 16, 1);
  NeuralGraphTestAccess probe{graph};
  freeze(graph);
  // Neurons 0 and 1 form a select group.
  graph.setSelectGroups({{1, 2, 0}});
  probe.setAct({0.5f, -0.25f, 1.0f, 0.8f, 0.0f, 0.3f, -0.6f, 0.0f});
  probe.setGateAct({0.9f, 0.1f, 1.0f, 0.8f, 0.0f, 0.3f, -0.6f, 0.0f});

  struct Synapse {
    std::int32_t src, dst;
    float w;
    std::int32_t gate;
    float scale;
  };
  const std::vector<Synapse> synapses = {
      {2, 3, 0.5f, -1, 0.0f},    // acc[3] += 0.5 * 1.0
      {0, 3, 2.0f, -1, 0.0f},    // select member: 2 * (0.5 * 0.9) -> acc[3] += 0.9
      {1, 4, 2.0f, -1, 0.0f},    // select member: 2 * (-0.25 * 0.1) -> acc[4] += -0.05
      {2, 4, 0.5f, -1, 0.25f},   // adapter: 0.5 * 1.0 * 0.25 -> adapterAcc[4] += 0.125
      {5, 6, 1.0f, 3, 0.0f},     // gate 3 open at 0.8: acc[6] += 0.3 * 0.8 = 0.24
      {5, 6, 1.0f, 6, 0.0f},     // gate 6 negative: closed
      {5, 7, 1.0f, 2, 0.0f},     // gate 2 at 1.0: acc[7] += 0.3
      {5, 7, 1.0f, 99, 0.0f},    // gate out of range: ungated, acc[7] += 0.3
      {9, 7, 1.0f, -1, 0.0f},    // source out of range: nothing
      {5, 8, 1.0f, -1, 0.0f},    // target out of range: nothing
      {-3, -1, 1.0f, -1, 0.0f},  // both out of range: nothing
      {6, 5, 1.0f, -1, 0.5f},    // adapter: -0.6 * 0.5 -> adapterAcc[5] += -0.3
  };
  std::vector<std::int32_t> src, dst, gates;
  std::vector<float> w, scales;
  for (const Synapse& s : synapses) {
    src.push_back(s.src);
    dst.push_back(s.dst);
    w.push_back(s.w);
    gates.push_back(s.gate);
    scales.push_back(s.scale);
  }
  graph.seedWeights(src, dst, w);
  graph.setGates(gates);
  graph.setAdapterScales(scales);

  graph.step(0.0f, true, false);
  EXPECT_THAT(probe.acc(), Pointwise(FloatNear(1e-6f),
                                     std::vector<float>{0, 0, 0, 1.4f, -0.05f, 0, 0.24f, 0.6f}));
  EXPECT_THAT(probe.adapterAcc(),
              Pointwise(FloatNear(1e-6f), std::vector<float>{0, 0, 0, 0, 0.125f, -0.3f, 0, 0}));

  // The next step starts from zero again.
  probe.setAct(std::vector<float>(8, 0.0f));
  graph.step(0.0f, true, false);
  EXPECT_EQ(probe.acc(), std::vector<float>(8, 0.0f));
  EXPECT_EQ(probe.adapterAcc(), std::vector<float>(8, 0.0f));
}

TEST_F(NeuralGraphStepTest, ModulatedVariantFollowsThePresenceOfChemicals) {
  // Neuron 0 is an input neuron held at 0.5 by the drive.
  NeuralGraph graph(3, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  probe.setInput({0.5f});
  probe.setAct({0.5f, 0.0f, 0.0f});
  graph.seedWeights({0}, {1}, {1.0f});
  auto accAfterStep = [&] {
    graph.step(0.0f, true, false);
    return probe.acc()[1];
  };

  // No chemicals: the plain variant ignores even a valid modulator entry.
  graph.setModulation({0});
  EXPECT_FLOAT_EQ(accAfterStep(), 0.5f);

  graph.configureChemistry({0.5f}, {0.5f}, {0.0f});
  EXPECT_FLOAT_EQ(accAfterStep(), 0.25f);
  graph.setModulation({-1});
  EXPECT_FLOAT_EQ(accAfterStep(), 0.5f);
  graph.setModulation({7});  // a chemical that does not exist
  EXPECT_FLOAT_EQ(accAfterStep(), 0.5f);

  // Delays and chemicals together: a second synapse with a delay switches to
  // the delayed modulated variant; the undelayed synapse is still modulated.
  graph.seedWeights({0, 0}, {1, 2}, {1.0f, 1.0f});
  graph.setModulation({0, -1});
  graph.setDelays({0, 1});
  EXPECT_FLOAT_EQ(accAfterStep(), 0.25f);
  EXPECT_FLOAT_EQ(probe.acc()[2], 0.0f);  // one step back: the cleared history
  EXPECT_FLOAT_EQ(accAfterStep(), 0.25f);
  EXPECT_FLOAT_EQ(probe.acc()[2], 0.5f);
}

TEST_F(NeuralGraphStepTest, HistoryRingSlotsAndDelayedDelivery) {
  // Neuron 0 is driven with a new input each step; neuron 1 receives it with
  // delay 2, neuron 2 with delay 0, neuron 3 with a negative delay.
  NeuralGraph graph(4, 1, 1, 8, 1);
  NeuralGraphTestAccess probe{graph};
  graph.seedWeights({0, 0, 0, 0}, {1, 2, 3, 3}, {1.0f, 1.0f, 1.0f, 0.0f});
  graph.setDelays({2, 0, -4, 0});
  ASSERT_EQ(probe.histDepth(), 3);

  const std::vector<float> inputs = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  std::vector<float> began;  // activation of neuron 0 at the start of each step
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_EQ(probe.histCursor(), static_cast<std::int32_t>(t % 3)) << t;
    began.push_back(probe.act()[0]);
    probe.setInput({inputs[t]});
    graph.step(0.0f, true, false);

    // The snapshot of step t is in slot t mod 3.
    const std::vector<float> hist = probe.history();
    EXPECT_EQ(hist[(t % 3) * 4 + 0], began[t]) << t;
    const float twoBack = t >= 2 ? began[t - 2] : 0.0f;
    EXPECT_FLOAT_EQ(probe.acc()[1], twoBack) << t;
    EXPECT_FLOAT_EQ(probe.acc()[2], began[t]) << t;
    EXPECT_FLOAT_EQ(probe.acc()[3], began[t]) << t;
  }
  EXPECT_EQ(probe.histCursor(), static_cast<std::int32_t>(inputs.size() % 3));
  // Only the first step began at 0; from then on neuron 0 carried its input.
  EXPECT_FLOAT_EQ(began[3], 0.3f);

  graph.setDelays({0, 0, 0, 0});
  EXPECT_EQ(probe.histCursor(), 0);
  Device::faults::resetCallCounts();
  graph.step(0.0f, true, false);
  EXPECT_EQ(probe.histCursor(), 0);
  EXPECT_EQ(Device::faults::callCounts().copies, 1);  // only the gate refresh
}

TEST_F(NeuralGraphStepTest, GateActivationsFollowActivationsExceptInSelectGroups) {
  NeuralGraph graph(10, 0, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  freeze(graph);
  const std::vector<float> act = {0.9f, 0.1f, 0.2f, 0.8f, 0.5f, 0.8f, -0.3f, 0.4f, 0.3f, 0.6f};
  probe.setAct(act);
  // Group A: neurons 2..5 with k 2; group B: 7..9 with k 1; group C: 8..9 with
  // k 2 overlaps B and comes later, so it decides 8 and 9.
  graph.setSelectGroups({{2, 4, 2}, {1, 3, 7}, {2, 2, 8}});
  graph.step(0.0f, true, false);
  ASSERT_EQ(probe.act(), act);

  // Top two of {0.2, 0.8, 0.5, 0.8}: the two 0.8s (neurons 3 and 5), equal
  // weights. Group B: neuron 9 wins alone, then group C splits 8 and 9.
  const double eB = std::exp(4.0 * (0.3 - 0.6));
  std::vector<float> expected = act;
  expected[2] = 0.0f;
  expected[3] = 0.5f;
  expected[4] = 0.0f;
  expected[5] = 0.5f;
  expected[7] = 0.0f;
  expected[8] = static_cast<float>(eB / (1.0 + eB));
  expected[9] = static_cast<float>(1.0 / (1.0 + eB));
  EXPECT_THAT(probe.gateAct(), Pointwise(FloatNear(1e-6f), expected));

  // A tie at the cut-off goes to the lower neuron number; k = 1 is a hard
  // winner.
  graph.setSelectGroups({{1, 3, 0}});
  probe.setAct({0.7f, 0.7f, 0.1f, 0, 0, 0, 0, 0, 0, 0});
  graph.step(0.0f, true, false);
  const std::vector<float> gate = probe.gateAct();
  EXPECT_THAT(std::vector<float>(gate.begin(), gate.begin() + 3), ElementsAre(1.0f, 0.0f, 0.0f));
}

// The largest select group docs/network-dynamics.md states for a step's time
// budget (k x count = 49,152): the top k and their softmax weights, checked
// against a plain sort.
TEST_F(NeuralGraphStepTest, TheLargestBudgetedSelectGroupSelectsItsTopK) {
  constexpr std::int32_t kCount = 4096;
  constexpr std::int32_t kTop = 12;
  NeuralGraph graph(kCount, 0, 1, 1, 3);
  freeze(graph);
  graph.setSelectGroups({SelectGroup{kTop, kCount, 0}});
  NeuralGraphTestAccess probe{graph};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> act(kCount);
  for (float& a : act) a = uniform(rng);
  probe.setAct(act);
  graph.step(0.0f, false, false);
  ASSERT_EQ(probe.act(), act);  // frozen

  std::vector<std::int32_t> order(kCount);
  for (std::int32_t j = 0; j < kCount; ++j) order[static_cast<std::size_t>(j)] = j;
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return act[static_cast<std::size_t>(a)] > act[static_cast<std::size_t>(b)];
  });
  const float top = act[static_cast<std::size_t>(order[0])];
  std::vector<double> expected(kCount, 0.0);
  double sum = 0.0;
  for (std::int32_t r = 0; r < kTop; ++r) {
    const auto j = static_cast<std::size_t>(order[static_cast<std::size_t>(r)]);
    expected[j] = std::exp(4.0 * (static_cast<double>(act[j]) - top));
    sum += expected[j];
  }
  const std::vector<float> gate = probe.gateAct();
  for (std::size_t j = 0; j < gate.size(); ++j) {
    EXPECT_NEAR(gate[j], expected[j] / sum, 1.0e-6) << j;
  }
}

TEST_F(NeuralGraphStepTest, InputNeuronsTakeTheInputOnlyWhenDriven) {
  NeuralGraph graph(5, 3, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  graph.setBias({0.2f, 0.2f, 0.2f, 0.2f, 0.2f});
  probe.setInput({0.5f, -2.0f, kNaN});
  graph.step(0.0f, true, false);
  const std::vector<float> driven = probe.act();
  EXPECT_THAT(std::vector<float>(driven.begin(), driven.begin() + 3),
              ElementsAre(0.5f, -1.0f, 0.0f));
  EXPECT_FLOAT_EQ(driven[3], std::tanh(0.2f));

  // Free-running: the input neurons evolve like the others.
  probe.setAct(std::vector<float>(5, 0.0f));
  probe.setAdapt(std::vector<float>(5, 0.0f));
  graph.step(0.0f, false, false);
  EXPECT_THAT(probe.act(), Pointwise(FloatNear(1e-7f), std::vector<float>(5, std::tanh(0.2f))));
}

TEST_F(NeuralGraphStepTest, ClampedStepsHoldTheClampRange) {
  NeuralGraph graph(6, 1, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  graph.setBias(std::vector<float>(6, 0.0f));
  graph.setClampRange(2, 3);
  probe.setClampValues({0.7f, 3.0f, kNaN});
  graph.step(0.0f, true, true);
  EXPECT_THAT(probe.act(), ElementsAre(0.0f, 0.0f, 0.7f, 1.0f, 0.0f, 0.0f));
  // Unclamped, the range follows its own dynamics again: only the adaptation
  // built up in the clamped step (0.05 * 0.2 * 0.7) drives it.
  graph.step(0.0f, true, false);
  EXPECT_NEAR(probe.act()[2], std::tanh(-0.007), 1e-6);
}

TEST_F(NeuralGraphStepTest, FailedCopiesAndClearsAreReportedAndTheStepGoesOn) {
  struct Row {
    Device::faults::Op op;
    int nth;
    const char* message;
  };
  const std::vector<Row> rows = {
      {Device::faults::Op::Copy, 1, "[NeuralGraph] CUDA chyba (hist snapshot): invalid argument\n"},
      {Device::faults::Op::Copy, 2,
       "[NeuralGraph] CUDA chyba (refresh gate activations): invalid argument\n"},
      {Device::faults::Op::Fill, 1, "[NeuralGraph] CUDA chyba (memset acc): invalid argument\n"},
      {Device::faults::Op::Fill, 2,
       "[NeuralGraph] CUDA chyba (memset adapterAcc): invalid argument\n"},
      {Device::faults::Op::Fill, 3,
       "[NeuralGraph] CUDA chyba (memset polSumX): invalid argument\n"},
      {Device::faults::Op::Fill, 4,
       "[NeuralGraph] CUDA chyba (memset polSumY): invalid argument\n"},
      {Device::faults::Op::Fill, 5,
       "[NeuralGraph] CUDA chyba (memset polSumW): invalid argument\n"},
  };
  for (const Row& row : rows) {
    NeuralGraph graph(4, 1, 1, 4, 1);
    NeuralGraphTestAccess probe{graph};
    graph.seedWeights({0, 1}, {1, 2}, {0.5f, 0.5f});
    graph.setDelays({1, 0});
    graph.configurePolarization({0, 0, 0, 0}, 1, {0.5f, 0.5f, 0.5f, 0.5f}, {}, {});
    Device::faults::injectFault(row.op, row.nth, Device::Error::InvalidValue);
    ::testing::internal::CaptureStdout();
    graph.step(0.0f, true, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.message);
    EXPECT_EQ(probe.histCursor(), 1) << row.message;
    Device::faults::clearFaults();
  }
}

// --- Activation rule ---------------------------------------------------------

TEST_F(NeuralGraphStepTest, ActivationFollowsTheDocumentedRule) {
  struct Row {
    const char* name;
    int fanIn;  // parallel synapses from the driven neuron 0 to neuron 1
    float w, input, gain, bias, excite, leak, broadcast, prevAct, prevAdapt;
    std::int32_t mode;
    double expectedAct;
  };
  auto rate = [](double syn, double rest) { return std::tanh(syn + rest); };
  const std::vector<Row> rows = {
      {"plain", 1, 0.5f, 1.0f, 1, 0, 0, 0, 0, 0, 0, 0, rate(0.5, 0)},
      {"fan-in at the knee", 16, 0.02f, 1.0f, 1, 0, 0, 0, 0, 0, 0, 0, rate(0.32, 0)},
      {"fan-in above the knee", 32, 0.02f, 1.0f, 1, 0, 0, 0, 0, 0, 0, 0,
       rate(0.64 / std::sqrt(2.0), 0)},
      {"gain, bias, excitability", 1, 0.5f, 1.0f, 2, 0.1f, 0.2f, 0, 0, 0, 0, 0, rate(1.0, 0.3)},
      {"leak", 1, 0.5f, 1.0f, 1, 0, 0, 0.75f, 0, 0.4f, 0, 0, 0.75 * 0.4 + 0.25 * rate(0.5, 0)},
      {"leak above 1 freezes", 1, 0.5f, 1.0f, 1, 0, 0, 3.0f, 0, 0.4f, 0, 0, 0.4},
      {"broadcast sustains", 1, 0.5f, 1.0f, 1, 0, 0, 0, 0.5f, 0.6f, 0, 0, rate(0.5, 0.3)},
      {"negative broadcast is 0", 1, 0.5f, 1.0f, 1, 0, 0, 0, -0.5f, 0.6f, 0, 0, rate(0.5, 0)},
      {"adaptation", 1, 0.5f, 1.0f, 1, 0, 0, 0, 0, 0, 0.1f, 0, rate(0.5, -0.1)},
      {"linear mean times gain", 4, 0.1f, 1.0f, 4, 0.05f, 0, 0, 0, 0, 0.1f, 1, 0.45},
      {"linear clamps", 4, 1.0f, 1.0f, 4, 0, 0, 0, 0, 0, 0, 1, 1.0},
      {"huge drive is bounded", 1, 1e30f, 1.0f, 1, 0, 0, 0, 0, 0, 0, 0, 1.0},
      {"infinite weight gives 0", 1, kInf, 0.0f, 1, 0, 0, 0, 0, 0, 0, 0, 0.0},
  };
  for (const Row& row : rows) {
    NeuralGraph graph(2, 1, 1, 64, 1);
    NeuralGraphTestAccess probe{graph};
    graph.configureModules({0, 1}, {-1, -1}, {0.0f, row.leak});
    graph.setGain({1.0f, row.gain});
    graph.setBias({0.0f, row.bias});
    graph.setActivationModes({0, row.mode});
    graph.setExcitability({row.excite}, 1);
    graph.seedWeights(std::vector<std::int32_t>(row.fanIn, 0),
                      std::vector<std::int32_t>(row.fanIn, 1),
                      std::vector<float>(row.fanIn, row.w));
    probe.setInput({row.input});
    probe.setAct({row.input, row.prevAct});
    probe.setAdapt({0.0f, row.prevAdapt});
    graph.step(row.broadcast, true, false);
    const std::vector<float> act = probe.act();
    EXPECT_NEAR(act[1], row.expectedAct, 1e-6) << row.name;
    const double expectedAdapt =
        row.mode == 1 ? 0.0 : row.prevAdapt + 0.05 * (0.2 * act[1] - row.prevAdapt);
    EXPECT_NEAR(probe.adapt()[1], expectedAdapt, 1e-7) << row.name;
  }
}

// --- Polarization ------------------------------------------------------------

TEST_F(NeuralGraphStepTest, PolarizationUnitsFollowTheirNeuronsAndControllers) {
  NeuralGraph graph(6, 0, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  freeze(graph);
  const std::vector<float> act = {0.8f, -0.4f, 0.6f, 0.0f, 0.3f, -0.9f};
  probe.setAct(act);
  const std::vector<float> dx = probe.dirX();
  const std::vector<float> dy = probe.dirY();
  // Units: 0, 0, 1, 1, out of range (7), 1. mu 0.5 on unit 1.
  graph.configurePolarization({0, 0, 1, 1, 0, 1}, 2, {0.5f, 0.5f, 0, 0, 0, 0}, {0.15f, 0.3f},
                              {0.0f, 0.5f});
  probe.setPolUnit({0, 0, 1, 1, 7, 1});

  auto target = [&](std::vector<int> members) {
    double sx = 0, sy = 0, sw = 0;
    for (int i : members) {
      sx += act[i] * dx[i];
      sy += act[i] * dy[i];
      sw += std::fabs(act[i]);
    }
    return std::pair<double, double>(sx / (sw + 1e-4), sy / (sw + 1e-4));
  };
  const auto [t0x, t0y] = target({0, 1});
  const auto [t1x, t1y] = target({2, 3, 5});

  graph.step(0.0f, true, false);
  // From rest: v = eta * T, pol = v.
  EXPECT_THAT(probe.polX(),
              Pointwise(FloatNear(1e-6f), std::vector<float>{static_cast<float>(0.15 * t0x),
                                                             static_cast<float>(0.3 * t1x)}));
  EXPECT_THAT(probe.polY(),
              Pointwise(FloatNear(1e-6f), std::vector<float>{static_cast<float>(0.15 * t0y),
                                                             static_cast<float>(0.3 * t1y)}));

  // Second step on unit 1: v' = mu v + eta (T - pol), pol' = pol + v'.
  const double v1x = 0.3 * t1x;
  const double v2x = 0.5 * v1x + 0.3 * (t1x - v1x);
  graph.step(0.0f, true, false);
  EXPECT_NEAR(probe.polX()[1], v1x + v2x, 1e-6);
  EXPECT_NEAR(probe.polVX()[1], v2x, 1e-6);

  // Controllers: unit 0 is pulled toward (act 2, act 4) = (0.6, 0.3) by 0.5,
  // then toward (act 5, act 0) = (-0.9, 0.8), clipped to the unit disk, by 1.
  graph.setPolarizationControl({0, 0}, {2, 5}, {4, 0}, {0.5f, 1.0f});
  graph.step(0.0f, true, false);
  // The last binding has strength 1, so the order shows: it decides alone.
  const double len = std::sqrt(0.81 + 0.64);
  EXPECT_NEAR(probe.polX()[0], -0.9 / len, 1e-6);
  EXPECT_NEAR(probe.polY()[0], 0.8 / len, 1e-6);
}

TEST_F(NeuralGraphStepTest, PolarizationCouplesAlignedNeurons) {
  NeuralGraph graph(3, 1, 1, 4, 1);
  NeuralGraphTestAccess probe{graph};
  graph.setBias({0.0f, 0.1f, 0.1f});
  graph.configurePolarization({0, 0, 0}, 1, {0.0f, 0.5f, 0.0f}, {0.0f}, {});
  ASSERT_TRUE(probe.polEnabled());
  probe.setPolXY({0.6f}, {0.8f});
  const std::vector<float> dx = probe.dirX();
  const std::vector<float> dy = probe.dirY();
  graph.step(0.0f, true, false);
  EXPECT_NEAR(probe.act()[1], std::tanh(0.1 + 0.5 * (dx[1] * 0.6 + dy[1] * 0.8)), 1e-6);
  EXPECT_NEAR(probe.act()[2], std::tanh(0.1), 1e-6);

  // A unit the arrays do not have is never read.
  probe.setPolUnit({0, 5, -1});
  probe.setAct({0, 0, 0});
  probe.setAdapt({0, 0, 0});
  graph.step(0.0f, true, false);
  EXPECT_NEAR(probe.act()[1], std::tanh(0.1), 1e-6);
}

// --- Dynamics: bounded, stable, propagating ---------------------------------

TEST_F(NeuralGraphStepTest, StaysBoundedWithWildParametersAndBadIndices) {
  const int n = 120;
  const int s = 20;
  NeuralGraph graph(n, s, 4, 5000, 3);
  NeuralGraphTestAccess probe{graph};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-5.0f, 5.0f);
  // Indices reach far past the arrays (beyond any allocation padding).
  std::uniform_int_distribution<int> index(-100, n + 100);
  std::uniform_int_distribution<int> small(-2, 6);
  std::uniform_int_distribution<int> far(-50, 500);

  std::vector<float> leak(n), gain(n), bias(n), alpha(n);
  std::vector<std::int32_t> layer(n, 0), module(n, -1), mode(n), units(n);
  for (int i = 0; i < n; ++i) {
    leak[i] = i % 7 == 0 ? kNaN : wide(rng) * 0.2f;
    gain[i] = wide(rng);
    bias[i] = wide(rng) * 0.1f;
    mode[i] = small(rng);
    units[i] = far(rng);
    alpha[i] = i % 11 == 0 ? kNaN : wide(rng);
  }
  graph.configureModules(layer, module, leak);
  graph.setGain(gain);
  graph.setBias(bias);
  graph.setActivationModes(mode);
  std::vector<std::int32_t> src, dst, gates, wmod, delays;
  std::vector<float> w, scales;
  for (int k = 0; k < 4000; ++k) {
    src.push_back(index(rng));
    dst.push_back(index(rng));
    w.push_back(k % 97 == 0 ? kNaN : wide(rng));
    gates.push_back(k % 3 == 0 ? index(rng) : -1);
    wmod.push_back(far(rng));
    delays.push_back(small(rng));
    scales.push_back(k % 5 == 0 ? wide(rng) : 0.0f);
  }
  graph.seedWeights(src, dst, w);
  graph.configureChemistry({1.5f, -0.5f, kNaN}, {}, {});
  graph.setModulation(wmod);
  graph.setDelays(delays);
  graph.setGates(gates);
  graph.setAdapterScales(scales);
  graph.setSelectGroups({{3, 10, 30}, {1, 5, 100}});
  graph.configurePolarization(std::vector<std::int32_t>(n, 0), 3, alpha, {5.0f, -1.0f}, {2.0f});
  probe.setPolUnit(units);
  graph.setPolarizationControl({0, 1, 2, 0}, {1, 2, 3, 4}, {5, 6, 7, 8}, {3.0f, -1.0f, 0.5f, kNaN});
  graph.setClampRange(110, 10);

  for (int t = 0; t < 300; ++t) {
    std::vector<float> input(s);
    for (float& x : input) x = wide(rng) * 2.0f;
    input[t % s] = kNaN;
    probe.setInput(input);
    graph.step(t % 5 == 0 ? kNaN : std::fabs(wide(rng)), t % 4 != 0, t % 50 == 0);
    for (float a : probe.act()) ASSERT_TRUE(std::isfinite(a) && std::fabs(a) <= 1.0f) << t;
    for (float h : probe.adapt()) ASSERT_TRUE(std::isfinite(h) && std::fabs(h) <= 0.2f + 1e-6f);
    const std::vector<float> px = probe.polX();
    const std::vector<float> py = probe.polY();
    for (std::size_t u = 0; u < px.size(); ++u) {
      ASSERT_TRUE(std::isfinite(px[u]) && std::isfinite(py[u]));
      ASSERT_LE(std::hypot(px[u], py[u]), 1.0f + 1e-6f);
    }
    for (float g : probe.gateAct()) ASSERT_FALSE(std::isnan(g));
  }
}

// A four-layer network in the shape of the built-in one: sensors, two hidden
// layers and a top layer, full feed-forward projections of weight 0.1 and
// leaks 0, 0.25, 0.5, 0.75.
struct Layered {
  static constexpr int kSizes[4] = {64, 32, 16, 8};
  static constexpr float kLeaks[4] = {0.0f, 0.25f, 0.5f, 0.75f};
  NeuralGraph graph{120, 64, 8, 4096, 42};
  NeuralGraphTestAccess probe{graph};

  Layered() {
    std::vector<std::int32_t> layer, module;
    std::vector<float> leak;
    for (int l = 0; l < 4; ++l) {
      for (int j = 0; j < kSizes[l]; ++j) {
        layer.push_back(l);
        module.push_back(l == 3 ? j : 8);
        leak.push_back(kLeaks[l]);
      }
    }
    graph.configureModules(layer, module, leak);
    std::vector<std::int32_t> src, dst;
    int first = 0;
    for (int l = 0; l + 1 < 4; ++l) {
      const int next = first + kSizes[l];
      for (int a = 0; a < kSizes[l]; ++a) {
        for (int b = 0; b < kSizes[l + 1]; ++b) {
          src.push_back(first + a);
          dst.push_back(next + b);
        }
      }
      first = next;
    }
    graph.seedWeights(src, dst, std::vector<float>(src.size(), 0.1f));
  }

  float topMean() {
    const std::vector<float> act = probe.act();
    double sum = 0;
    for (int i = 112; i < 120; ++i) sum += act[i];
    return static_cast<float>(sum / 8);
  }
};

TEST_F(NeuralGraphStepTest, SensorActivityReachesTheTopLayerAndSettles) {
  Layered net;
  net.probe.setInput(std::vector<float>(64, 1.0f));
  std::vector<float> before;
  for (int t = 0; t < 200; ++t) {
    before = net.probe.act();
    net.graph.step(0.0f, true, false);
  }
  // The top layer is well above the workspace's ignition threshold.
  EXPECT_GT(net.topMean(), 0.5f);
  // And the network has settled for the steady input.
  const std::vector<float> after = net.probe.act();
  for (int i = 0; i < 120; ++i) EXPECT_NEAR(after[i], before[i], 1e-4f) << i;

  // Without input the top layer stays quiet, far below the threshold.
  Layered quiet;
  for (int t = 0; t < 200; ++t) quiet.graph.step(0.0f, true, false);
  EXPECT_LT(std::fabs(quiet.topMean()), 0.1f);
}

TEST_F(NeuralGraphStepTest, BroadcastGainSustainsActivityAfterTheInputEnds) {
  Layered net;
  net.probe.setInput(std::vector<float>(64, 1.0f));
  for (int t = 0; t < 30; ++t) net.graph.step(0.0f, true, false);
  net.probe.setInput(std::vector<float>(64, 0.0f));
  Layered sustained;
  sustained.probe.setInput(std::vector<float>(64, 1.0f));
  for (int t = 0; t < 30; ++t) sustained.graph.step(0.0f, true, false);
  sustained.probe.setInput(std::vector<float>(64, 0.0f));
  for (int t = 0; t < 6; ++t) {
    net.graph.step(0.0f, true, false);
    sustained.graph.step(0.4f * 0.9f, true, false);
  }
  EXPECT_GT(sustained.topMean(), net.topMean() + 0.05f);
  EXPECT_LE(sustained.topMean(), 1.0f);
}

}  // namespace
}  // namespace Pelorin::Core::Mind
