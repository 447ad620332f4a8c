// Growth and pruning, the view copy and the snapshot restore step of the
// NeuralGraph on the host backend. The growth draws are replayed here with
// the standard library's MT19937 and a separate formulation of the unbiased
// index draw.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Mind/RandomContext.h"
#include "NeuralGraphTestAccess.h"

namespace Pelorin::Core::Mind {
namespace {

namespace faults = Device::faults;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Index in 0 .. m-1: high half of x * m, redrawing while the low half falls
// below (2^32 - m) mod m.
std::uint32_t drawIndex(std::mt19937& rng, std::uint32_t m) {
  // The redraw bound is (2^32 - m) mod m, computed in 64 bits so that 2^32 does not overflow. For
  // example, m = 3 gives 4294967293 mod 3 = 1, so only products whose low half is 0 are redrawn.
  // The division requires m of at least 1, and replayGrowth only calls this with two or more
  // candidates.
  const std::uint64_t bound = (4294967296ULL - m) % m;
  while (true) {
    // The high 32 bits of x * m lie in 0 .. m-1. For example, x = 2^31 and m = 3 give p =
    // 6442450944, with high half 1 and low half 2^31, which is not below the bound, so index 1 is
    // returned. Redrawing small low halves gives every index the same number of accepted x values.
    const std::uint64_t p = static_cast<std::uint64_t>(rng()) * m;
    if ((p & 0xffffffffULL) >= bound) return static_cast<std::uint32_t>(p >> 32);
  }
}

// The stream is seeded through deriveSeed32 with the label "growth" and index 0. The tests compare
// the graph's growth generator against this stream draw for draw, so replay only matches if the
// graph seeds its generator the same way.
std::mt19937 growthStream(std::uint64_t seed) {
  return std::mt19937(RandomContext::deriveSeed32(seed, "growth", 0));
}

// The synapses growth adds after `kept` kept synapses, replayed.
struct Expected {
  // The three vectors are parallel, with one entry per added synapse in the order growth appends
  // them.
  std::vector<std::int32_t> src;
  std::vector<std::int32_t> dst;
  std::vector<float> w;
};

// Candidates are the neurons whose |activation| reaches the threshold, kept in index order. A NaN
// activation fails the comparison, so it never becomes a candidate. Each attempt draws a source
// and then a target. The attempt is rejected for a self pair, for an input target when inputs are
// protected, or for a layer gap above 1 when only adjacent layers may connect. The loop ends after
// `attempts` tries, or once kept plus added synapses reach `limit`.
Expected replayGrowth(std::mt19937& rng, const std::vector<float>& act,
                      const std::vector<std::int32_t>& layer, std::int32_t inputs,
                      const GrowthParams& p, std::size_t kept, std::size_t limit,
                      std::int64_t attempts) {
  Expected out;
  std::vector<std::int32_t> cand;
  for (std::size_t j = 0; j < act.size(); ++j) {
    if (std::fabs(act[j]) >= p.activityThreshold) cand.push_back(static_cast<std::int32_t>(j));
  }
  // This return happens before any draw, so with fewer than two candidates or no attempts the
  // generator state stays untouched. NothingIsAdded checks exactly that.
  if (cand.size() < 2 || attempts < 1) return out;
  const auto m = static_cast<std::uint32_t>(cand.size());
  for (std::int64_t tries = 0; tries < attempts && kept + out.src.size() < limit; ++tries) {
    const std::int32_t s = cand[drawIndex(rng, m)];
    // Both indices are drawn before any check, so every rejected attempt still consumes at least
    // two draws. That keeps the replayed stream aligned with the graph's generator.
    const std::int32_t t = cand[drawIndex(rng, m)];
    if (s == t) continue;
    if (p.protectInputs && t < inputs) continue;
    if (p.adjacentLayersOnly && std::abs(layer[s] - layer[t]) > 1) continue;
    out.src.push_back(s);
    out.dst.push_back(t);
    // A zero product counts as same-signed. For example, act[s] = 0.5 and act[t] = -0.5 give
    // -0.25, so the weight is -initialWeight.
    out.w.push_back(act[t] * act[s] >= 0.0f ? p.initialWeight : -p.initialWeight);
  }
  return out;
}

// SetUp clears injected faults and reads the last device error so that a failure left by an
// earlier test cannot reach this one. TearDown clears faults again after tests that inject them.
class GrowthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults::clearFaults();
    (void)Device::getLastError();
  }
  void TearDown() override { faults::clearFaults(); }
};

// With zero attempts grow only prunes, which isolates the pruning rules.
GrowthParams noGrowth() {
  GrowthParams p;
  p.maxAttempts = 0;
  return p;
}

// Four weights are removed: 0.009, -0.009, NaN and 0.0. The survivors 0.5, 0.01 and -0.01 keep
// their relative order, which shows that |0.01| stays under the default threshold.
TEST_F(GrowthTest, PrunesBelowTheThresholdAndKeepsOrder) {
  NeuralGraph g(4, 1, 1, 16, 11);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1, 2, 3, 1, 2, 0}, {1, 2, 3, 1, 3, 1, 2},
                {0.009f, 0.5f, -0.009f, 0.01f, kNaN, -0.01f, 0.0f});
  GraphStats stats;
  // added is preset to 99 to show that grow overwrites it rather than accumulating into it.
  stats.added = 99;
  g.grow(noGrowth(), stats);
  EXPECT_EQ(stats.pruned, 4);
  EXPECT_EQ(stats.added, 0);
  EXPECT_EQ(stats.neurons, 4);
  EXPECT_EQ(stats.synapses, 3);
  EXPECT_EQ(g.edgeCount(), 3);
  EXPECT_EQ(a.srcList(), (std::vector<std::int32_t>{1, 3, 2}));
  EXPECT_EQ(a.dstList(), (std::vector<std::int32_t>{2, 1, 1}));
  EXPECT_EQ(a.src(), a.srcList());
  EXPECT_EQ(a.dst(), a.dstList());
  EXPECT_EQ(a.w(), (std::vector<float>{0.5f, 0.01f, -0.01f}));
  // The kept destinations are 2, 1 and 1, so neuron 1 has indegree 2 and neuron 2 has indegree 1.
  // The device array must be rebuilt from the compacted edge list.
  EXPECT_EQ(a.indeg(), (std::vector<float>{0, 2, 1, 0}));  // re-uploaded
}

// Pruning against a NaN threshold drops the NaN weight, while 0.001 and -0.4 survive.
TEST_F(GrowthTest, NaNThresholdRemovesOnlyNaNWeights) {
  NeuralGraph g(3, 0, 1, 8, 11);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1, 2}, {1, 2, 0}, {0.001f, kNaN, -0.4f});
  GraphStats stats;
  GrowthParams p = noGrowth();
  p.pruneBelow = kNaN;
  g.grow(p, stats);
  EXPECT_EQ(stats.pruned, 1);
  EXPECT_EQ(a.w(), (std::vector<float>{0.001f, -0.4f}));
}

// Synapse 0 (weight 0.001) is pruned. Every per-synapse attribute list must then shift with
// synapses 1 and 2, and the device copies must match the host lists.
TEST_F(GrowthTest, KeptSynapsesCarryTheirAttributes) {
  NeuralGraph g(4, 1, 1, 16, 11);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1, 2}, {1, 2, 3}, {0.001f, 0.3f, -0.2f});
  g.configureChemistry({1.0f}, {1.0f}, {0.0f});
  g.setModulation({-1, 0, -1});
  g.setDelays({0, 2, 1});
  g.setGates({-1, 3, 2});
  g.setAdapterScales({0.0f, 0.5f, 0.0f});
  g.setEdgeLabels({"a", "b", "c"});
  g.setLearningRules({0, 3, 2}, {0.0f, 0.04f, 0.03f}, {-1, 0, -1});
  GraphStats stats;
  g.grow(noGrowth(), stats);
  ASSERT_EQ(g.edgeCount(), 2);
  EXPECT_EQ(a.gateList(), (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(a.adapterScaleList(), (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(a.edgeLabels(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(a.wmodList(), (std::vector<std::int32_t>{0, -1}));
  EXPECT_EQ(a.delayList(), (std::vector<std::int32_t>{2, 1}));
  EXPECT_EQ(a.lruleList(), (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(a.lrateList(), (std::vector<float>{0.04f, 0.03f}));
  EXPECT_EQ(a.lmodList(), (std::vector<std::int32_t>{0, -1}));
  // The device copies follow, and the moved adapter synapse counts as one.
  EXPECT_EQ(a.gate(), a.gateList());
  EXPECT_EQ(a.adapterScale(), a.adapterScaleList());
  EXPECT_EQ(a.wmod(), a.wmodList());
  EXPECT_EQ(a.delay(), a.delayList());
  EXPECT_EQ(a.lrule(), a.lruleList());
  EXPECT_EQ(a.lrate(), a.lrateList());
  EXPECT_EQ(a.lmod(), a.lmodList());
  // Only synapse 1→2 has a nonzero adapter scale, so neuron 2 gets adapter indegree 1. Ordinary
  // indegree counts only the remaining synapse 2→3, so adapter synapses are kept out of it.
  EXPECT_EQ(a.adapterIndeg(), (std::vector<float>{0, 0, 1, 0}));
  EXPECT_EQ(a.indeg(), (std::vector<float>{0, 0, 0, 1}));
}

// A 12-neuron layered graph: 3 input neurons in layer 0, then layers 1 to 3.
struct Layered {
  // Neuron 8 has a NaN activation and neuron 10 has zero, so these two can never be candidates
  // whatever the threshold.
  static constexpr std::int32_t kNeurons = 12;
  static constexpr std::int32_t kInputs = 3;
  std::vector<std::int32_t> layer{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  std::vector<float> act{0.9f, 0.1f,  -0.5f, 0.4f, -0.35f, 0.29f,
                         0.3f, -0.8f, kNaN,  0.6f, 0.0f,   -0.31f};

  void setUp(NeuralGraph& g, NeuralGraphTestAccess& a) const {
    g.configureModules(layer, std::vector<std::int32_t>(kNeurons, 0),
                       std::vector<float>(kNeurons, 0.0f));
    // Weight 0.004 on 6→9 is pruned in the growth tests, which leaves one kept synapse. That is
    // why the replays are given kept = 1.
    g.seedWeights({3, 6}, {6, 9}, {0.2f, 0.004f});
    a.setAct(act);
  }
};

// The expected edge list is the one kept synapse 3→6 followed by the replayed additions, since
// growth appends after the kept synapses.
TEST_F(GrowthTest, GrowsTheReplayedCandidatePairs) {
  const Layered net;
  NeuralGraph g(Layered::kNeurons, Layered::kInputs, 1, 64, 2024);
  NeuralGraphTestAccess a{g};
  net.setUp(g, a);
  GrowthParams p;  // defaults: 200 attempts, both flags on
  GraphStats stats;
  g.grow(p, stats);

  std::mt19937 rng = growthStream(2024);
  // The arguments are kept = 1, limit = capacity 64, and the default 200 attempts.
  const Expected e = replayGrowth(rng, net.act, net.layer, Layered::kInputs, p, 1, 64, 200);
  ASSERT_FALSE(e.src.empty());
  std::vector<std::int32_t> src{3};
  std::vector<std::int32_t> dst{6};
  std::vector<float> w{0.2f};
  src.insert(src.end(), e.src.begin(), e.src.end());
  dst.insert(dst.end(), e.dst.begin(), e.dst.end());
  w.insert(w.end(), e.w.begin(), e.w.end());
  EXPECT_EQ(a.srcList(), src);
  EXPECT_EQ(a.dstList(), dst);
  EXPECT_EQ(a.w(), w);
  EXPECT_EQ(a.src(), src);
  EXPECT_EQ(stats.pruned, 1);
  EXPECT_EQ(stats.added, static_cast<std::int32_t>(e.src.size()));
  EXPECT_EQ(stats.synapses, static_cast<std::int32_t>(src.size()));
  // The generator stands where the replay stopped.
  EXPECT_EQ(a.growthRng().next(), rng());

  // The loop starts at 1 to skip the kept synapse, which was seeded rather than grown.
  for (std::size_t i = 1; i < src.size(); ++i) {
    EXPECT_NE(src[i], dst[i]);
    EXPECT_GE(dst[i], Layered::kInputs);
    EXPECT_LE(std::abs(net.layer[src[i]] - net.layer[dst[i]]), 1);
  }
  // New synapses: gate -1, adapter scale 0, empty label.
  EXPECT_EQ(a.gateList(), std::vector<std::int32_t>(src.size(), -1));
  EXPECT_EQ(a.adapterScaleList(), std::vector<float>(src.size(), 0.0f));
  EXPECT_EQ(a.edgeLabels(), std::vector<std::string>(src.size()));
}

// A capacity of 512 keeps the edge limit from ending growth, so all 400 attempts run. The two
// flags below must then let through at least one input target and one pair more than a layer
// apart.
TEST_F(GrowthTest, FlagsOffAllowInputTargetsAndFarLayers) {
  const Layered net;
  NeuralGraph g(Layered::kNeurons, Layered::kInputs, 1, 512, 7);
  NeuralGraphTestAccess a{g};
  net.setUp(g, a);
  GrowthParams p;
  p.protectInputs = false;
  p.adjacentLayersOnly = false;
  p.maxAttempts = 400;
  GraphStats stats;
  g.grow(p, stats);
  std::mt19937 rng = growthStream(7);
  const Expected e = replayGrowth(rng, net.act, net.layer, Layered::kInputs, p, 1, 512, 400);
  // begin() + 1 skips the kept synapse 3→6.
  EXPECT_EQ(std::vector<std::int32_t>(a.dstList().begin() + 1, a.dstList().end()), e.dst);
  bool inputTarget = false;
  bool farLayers = false;
  for (std::size_t i = 1; i < a.srcList().size(); ++i) {
    inputTarget = inputTarget || a.dstList()[i] < Layered::kInputs;
    farLayers = farLayers || std::abs(net.layer[a.srcList()[i]] - net.layer[a.dstList()[i]]) > 1;
  }
  EXPECT_TRUE(inputTarget);
  EXPECT_TRUE(farLayers);
}

// Every activation has magnitude 0.5 and only neuron 2 is negative, so all four neurons are
// candidates. Grown synapses must get the defaults checked below, whatever the seeded synapse
// carries.
TEST_F(GrowthTest, LearningRulesAndModulationOfGrownSynapses) {
  NeuralGraph g(4, 0, 1, 16, 5);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0}, {1}, {0.5f});
  g.configureChemistry({1.0f}, {1.0f}, {0.0f});
  g.setModulation({0});
  g.setDelays({3});
  g.setLearningRules({3}, {0.1f}, {0});
  a.setAct({0.5f, 0.5f, -0.5f, 0.5f});
  GrowthParams p;
  p.adjacentLayersOnly = false;
  GraphStats stats;
  g.grow(p, stats);
  ASSERT_GT(stats.added, 0);
  const std::size_t e = static_cast<std::size_t>(g.edgeCount());
  for (std::size_t i = 1; i < e; ++i) {
    EXPECT_EQ(a.wmodList()[i], -1);
    EXPECT_EQ(a.delayList()[i], 0);
    EXPECT_EQ(a.lruleList()[i], 1);
    EXPECT_EQ(a.lrateList()[i], 0.02f);
    EXPECT_EQ(a.lmodList()[i], -1);
    // The != acts as an exclusive or: the weight is negative exactly when one endpoint, and only
    // one, is neuron 2.
    const bool negative = (a.srcList()[i] == 2) != (a.dstList()[i] == 2);
    EXPECT_EQ(a.w()[i], negative ? -0.05f : 0.05f);
  }
  EXPECT_EQ(a.lrule(), a.lruleList());
  // The seeded synapse 0 keeps its modulation 0 and delay 3 after growth appends new synapses
  // behind it.
  EXPECT_EQ(a.wmodList()[0], 0);
  EXPECT_EQ(a.delayList()[0], 3);
}

// In every case pruning still removes the 0.001 weight. Growth adds nothing and leaves the
// generator state as it was.
TEST_F(GrowthTest, NothingIsAddedWithoutCandidatesOrAttemptsButPruningStays) {
  struct Case {
    const char* name;
    std::vector<float> act;
    std::int32_t attempts;
  };
  const std::vector<Case> cases{
      {"one candidate", {0.9f, 0.1f, 0.1f, 0.1f}, 200},
      {"no attempts", {0.9f, 0.9f, 0.9f, 0.9f}, 0},
      {"negative attempts", {0.9f, 0.9f, 0.9f, 0.9f}, -5},
  };
  for (const Case& c : cases) {
    NeuralGraph g(4, 0, 1, 16, 3);
    NeuralGraphTestAccess a{g};
    g.seedWeights({0, 1}, {1, 2}, {0.001f, 0.4f});
    a.setAct(c.act);
    // The generator state is recorded so the test can show that the early return made no draws.
    const Mt19937::State before = a.growthRng().state();
    GrowthParams p;
    p.maxAttempts = c.attempts;
    GraphStats stats;
    g.grow(p, stats);
    EXPECT_EQ(stats.added, 0) << c.name;
    EXPECT_EQ(stats.pruned, 1) << c.name;
    EXPECT_EQ(a.srcList(), std::vector<std::int32_t>{1}) << c.name;
    EXPECT_EQ(a.indeg(), (std::vector<float>{0, 0, 1, 0})) << c.name;
    EXPECT_EQ(a.growthRng().state(), before) << c.name;
  }
}

// The effective limit is the smaller of maxSynapses and capacity, with 0 meaning capacity. A limit
// below the three kept synapses stops growth but never removes kept synapses, which is why the
// first case expects 3 edges.
TEST_F(GrowthTest, EdgeLimitCapsGrowth) {
  struct Case {
    const char* name;
    std::int32_t capacity;
    std::int32_t maxSynapses;
    std::int32_t expectedEdges;
  };
  // Three synapses kept; a limit below that keeps them all and adds none.
  const std::vector<Case> cases{
      {"limit below kept", 64, 2, 3},
      {"limit kept + 4", 64, 7, 7},
      {"capacity rules when smaller", 5, 40, 5},
      {"0 means capacity", 6, 0, 6},
  };
  for (const Case& c : cases) {
    NeuralGraph g(6, 0, 1, c.capacity, 3);
    NeuralGraphTestAccess a{g};
    g.seedWeights({0, 1, 2}, {1, 2, 3}, {0.5f, 0.5f, 0.5f});
    a.setAct({0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f});
    GrowthParams p;
    p.maxSynapses = c.maxSynapses;
    p.adjacentLayersOnly = false;
    GraphStats stats;
    g.grow(p, stats);
    EXPECT_EQ(g.edgeCount(), c.expectedEdges) << c.name;
    EXPECT_EQ(stats.added, c.expectedEdges - 3) << c.name;
    // The first three sources stay 0, 1 and 2 in every case, so growth never reorders kept
    // synapses.
    EXPECT_EQ(std::vector<std::int32_t>(a.srcList().begin(), a.srcList().begin() + 3),
              (std::vector<std::int32_t>{0, 1, 2}))
        << c.name;
  }
}

// Each grow call continues the same generator. With seed 99 both copies must grow identical pairs
// over three calls, while seed 100 must give a different result.
TEST_F(GrowthTest, SameSeedAndActivationsGrowTheSameSynapses) {
  const Layered net;
  std::vector<std::vector<std::int32_t>> grown;
  for (int copy = 0; copy < 2; ++copy) {
    NeuralGraph g(Layered::kNeurons, Layered::kInputs, 1, 256, 99);
    NeuralGraphTestAccess a{g};
    net.setUp(g, a);
    GraphStats stats;
    // The stats object is reused across calls, since grow overwrites its counts.
    for (int call = 0; call < 3; ++call) g.grow(GrowthParams{}, stats);
    std::vector<std::int32_t> pairs = a.srcList();
    pairs.insert(pairs.end(), a.dstList().begin(), a.dstList().end());
    grown.push_back(pairs);
  }
  EXPECT_EQ(grown[0], grown[1]);
  NeuralGraph other(Layered::kNeurons, Layered::kInputs, 1, 256, 100);
  NeuralGraphTestAccess b{other};
  net.setUp(other, b);
  GraphStats stats;
  for (int call = 0; call < 3; ++call) other.grow(GrowthParams{}, stats);
  std::vector<std::int32_t> pairs = b.srcList();
  pairs.insert(pairs.end(), b.dstList().begin(), b.dstList().end());
  EXPECT_NE(pairs, grown[0]);
}

// The attempt count is capped at GrowthParams::kMaxAttempts. Replaying exactly that many attempts
// and comparing the next draw shows the cap was applied.
TEST_F(GrowthTest, HugeAttemptCountsAreCapped) {
  // Every candidate is an input neuron, so with protected inputs no pair is
  // ever accepted and only the attempt cap ends the call.
  NeuralGraph g(4, 2, 1, 16, 8);
  NeuralGraphTestAccess a{g};
  g.seedWeights({2}, {3}, {0.5f});
  a.setAct({0.9f, -0.9f, 0.0f, 0.0f});
  GrowthParams p;
  p.maxAttempts = std::numeric_limits<std::int32_t>::max();
  GraphStats stats;
  g.grow(p, stats);
  EXPECT_EQ(stats.added, 0);
  std::mt19937 rng = growthStream(8);
  // The replay uses all-zero layers because every pair is rejected for a self pair or an input
  // target before the layer test matters.
  replayGrowth(rng, {0.9f, -0.9f, 0.0f, 0.0f}, {0, 0, 0, 0}, 2, p, 1, 16,
               GrowthParams::kMaxAttempts);
  EXPECT_EQ(a.growthRng().next(), rng());
}

// The first copy is the weight download and the second is the activation download. A failure at
// either point must print the step, leave edges, weights and generator untouched, and reset added
// and pruned to 0.
TEST_F(GrowthTest, FailedDownloadLeavesTheEdgeSetUnchanged) {
  struct Case {
    const char* name;
    int nth;
    const char* step;
  };
  // The brace list yields Case values, so each iteration copies one.
  for (const Case c : {Case{"weights", 1, "cp w down"}, Case{"activations", 2, "cp act down"}}) {
    NeuralGraph g(4, 0, 1, 16, 3);
    NeuralGraphTestAccess a{g};
    g.seedWeights({0, 1}, {1, 2}, {0.001f, 0.4f});
    a.setAct({0.9f, 0.9f, 0.9f, 0.9f});
    const Mt19937::State before = a.growthRng().state();
    GraphStats stats;
    stats.added = 5;
    stats.pruned = 5;
    faults::injectFault(faults::Op::Copy, c.nth, Device::Error::IllegalAddress);
    ::testing::internal::CaptureStdout();
    g.grow(GrowthParams{}, stats);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The error line has the form "[NeuralGraph] CUDA chyba (", then the step label, then "): "
    // and the device error string.
    EXPECT_EQ(out, std::string("[NeuralGraph] CUDA chyba (") + c.step +
                       "): " + Device::errorString(Device::Error::IllegalAddress) + "\n")
        << c.name;
    EXPECT_EQ(a.srcList(), (std::vector<std::int32_t>{0, 1})) << c.name;
    EXPECT_EQ(a.w(), (std::vector<float>{0.001f, 0.4f})) << c.name;
    EXPECT_EQ(a.growthRng().state(), before) << c.name;
    EXPECT_EQ(stats.added, 0) << c.name;
    EXPECT_EQ(stats.pruned, 0) << c.name;
    EXPECT_EQ(stats.synapses, 2) << c.name;
  }
}

// --- View copy -------------------------------------------------------------

TEST_F(GrowthTest, CopyForViewWithoutUnitsOrSynapses) {
  // Without polarization units copyForView fills polUnit and polAlpha with one zero per neuron and
  // empties polX and polY. With no synapses, edges is 0.
  NeuralGraph g(3, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.configureModules({0, 1, 2}, {0, 0, 3}, {0.0f, 0.5f, 0.9f});
  a.setAct({0.1f, -0.2f, 0.3f});
  MindViewSnapshot view;
  // These stale entries must be cleared by copyForView, not appended to.
  view.polX = {1.0f};
  view.src = {7};
  view.w = {1.0f, 2.0f};
  g.copyForView(view);
  EXPECT_EQ(view.neurons, 3);
  EXPECT_EQ(view.inputNeurons, 1);
  EXPECT_EQ(view.act, (std::vector<float>{0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(view.bias, a.bias());
  EXPECT_EQ(view.module, (std::vector<std::int32_t>{0, 0, 3}));
  EXPECT_EQ(view.layer, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(view.leak, (std::vector<float>{0.0f, 0.5f, 0.9f}));
  EXPECT_EQ(view.polUnit, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(view.polAlpha, (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(view.polX.empty());
  EXPECT_TRUE(view.polY.empty());
  EXPECT_EQ(view.edges, 0);
  EXPECT_TRUE(view.src.empty());
  EXPECT_TRUE(view.dst.empty());
  EXPECT_TRUE(view.w.empty());
}

TEST_F(GrowthTest, CopyForViewWithUnitsAndSynapses) {
  NeuralGraph g(3, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1}, {2, 2}, {0.25f, -0.5f});
  // There are two polarization units, with neuron 0 in unit 0 and neurons 1 and 2 in unit 1. polX
  // and polY hold one value per unit.
  g.configurePolarization({0, 1, 1}, 2, {0.0f, 0.3f, -0.3f}, {}, {});
  a.setPolXY({0.5f, -0.25f}, {0.125f, 1.0f});
  MindViewSnapshot view;
  g.copyForView(view);
  EXPECT_EQ(view.polUnit, (std::vector<std::int32_t>{0, 1, 1}));
  EXPECT_EQ(view.polAlpha, (std::vector<float>{0.0f, 0.3f, -0.3f}));
  EXPECT_EQ(view.polX, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(view.polY, (std::vector<float>{0.125f, 1.0f}));
  EXPECT_EQ(view.edges, 2);
  EXPECT_EQ(view.src, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(view.dst, (std::vector<std::int32_t>{2, 2}));
  EXPECT_EQ(view.w, (std::vector<float>{0.25f, -0.5f}));
}

// --- Snapshot restore step and copy helpers --------------------------------

struct CoreArrays {
  // The arrays describe four neurons and three synapses. The largest delay is 2, which gives a
  // history depth of 3 after restore.
  std::vector<float> bias{0.01f, 0.02f, 0.03f, 0.04f};
  std::vector<std::int32_t> module{0, 1, 1, 4};
  std::vector<float> act{0.5f, -0.5f, 0.25f, 0.75f};
  std::vector<float> dirX{1.0f, 0.0f, -1.0f, 0.0f};
  std::vector<float> dirY{0.0f, 1.0f, 0.0f, -1.0f};
  std::vector<std::int32_t> src{0, 1, 2};
  std::vector<std::int32_t> dst{3, 3, 1};
  std::vector<float> w{0.1f, 0.2f, 0.3f};
  std::vector<std::int32_t> delays{0, 2, 0};
};

TEST_F(GrowthTest, RestoreInstallsTheCoreArrays) {
  NeuralGraph g(4, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0}, {1}, {0.9f});
  g.setSelectGroups({SelectGroup{1, 2, 2}});
  const CoreArrays in;
  bool ok = true;
  // The 3 is the edge count of the restored lists. ok is an in-out flag that restore clears on
  // failure.
  EXPECT_TRUE(g.restoreCoreArrays(in.bias, in.module, in.act, in.dirX, in.dirY, in.src, in.dst,
                                  in.w, 3, in.delays, false, ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.bias(), in.bias);
  EXPECT_EQ(a.module(), in.module);
  EXPECT_EQ(a.moduleList(), in.module);
  EXPECT_EQ(a.act(), in.act);
  // Outside the select group the gate activations are the activations; the
  // group (k 1 over neurons 2, 3) selects neuron 3 alone.
  const std::vector<float> gate = a.gateAct();
  EXPECT_EQ(gate[0], 0.5f);
  EXPECT_EQ(gate[1], -0.5f);
  EXPECT_EQ(gate[2], 0.0f);
  EXPECT_EQ(gate[3], 1.0f);
  EXPECT_EQ(a.dirX(), in.dirX);
  EXPECT_EQ(a.dirY(), in.dirY);
  EXPECT_EQ(g.edgeCount(), 3);
  EXPECT_EQ(a.srcList(), in.src);
  EXPECT_EQ(a.dst(), in.dst);
  EXPECT_EQ(a.w(), in.w);
  // The restored destinations are 3, 3 and 1, so the indegrees are {0, 1, 0, 2}. The synapse the
  // graph had before is replaced, not kept.
  EXPECT_EQ(a.indeg(), (std::vector<float>{0, 1, 0, 2}));
  EXPECT_EQ(a.delayList(), in.delays);
  EXPECT_TRUE(a.hasDelays());
  EXPECT_EQ(a.histDepth(), 3);
  // The active per-synapse lists keep one entry per synapse.
  EXPECT_EQ(a.gateList().size(), 3u);
  EXPECT_EQ(a.adapterScaleList().size(), 3u);
}

TEST_F(GrowthTest, RestoreWithoutDirectionsOrDelays) {
  NeuralGraph g(4, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1}, {2, 3}, {0.5f, 0.5f});
  g.setDelays({1, 1});
  g.setLearningRules({1, 2}, {0.1f, 0.2f}, {-1, -1});
  // The directions are captured first so the test can show that empty direction arrays leave the
  // current ones in place.
  const std::vector<float> dirX = a.dirX();
  const CoreArrays in;
  bool ok = true;
  EXPECT_TRUE(g.restoreCoreArrays(in.bias, in.module, in.act, {}, {}, in.src, in.dst, in.w, 3, {},
                                  false, ok));
  EXPECT_EQ(a.dirX(), dirX);
  EXPECT_FALSE(a.hasDelays());
  // Without delays the history depth falls back to 1.
  EXPECT_EQ(a.histDepth(), 1);
  // Rules of the running graph are kept where they exist, padded otherwise.
  EXPECT_EQ(a.lruleList(), (std::vector<std::int32_t>{1, 2, 0}));
  EXPECT_EQ(a.lrateList(), (std::vector<float>{0.1f, 0.2f, 0.0f}));
  EXPECT_EQ(a.lmodList(), (std::vector<std::int32_t>{-1, -1, -1}));
  EXPECT_EQ(a.lrule(), a.lruleList());
}

TEST_F(GrowthTest, RestoreStopsAtAFailedSelectLaunch) {
  NeuralGraph g(4, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0}, {1}, {0.9f});
  g.setSelectGroups({SelectGroup{1, 2, 2}});
  const std::vector<float> dirX = a.dirX();
  const CoreArrays in;
  bool ok = true;
  // The first launch is the select-group launch. Its failure stops the restore silently:
  // activations are already installed, but directions, module list and edges are not.
  faults::injectFault(faults::Op::Launch, 1, Device::Error::LaunchFailure);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(g.restoreCoreArrays(in.bias, in.module, in.act, in.dirX, in.dirY, in.src, in.dst,
                                   in.w, 3, in.delays, false, ok));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(a.act(), in.act);  // step 1 ran
  EXPECT_EQ(a.dirX(), dirX);
  EXPECT_EQ(a.moduleList(), std::vector<std::int32_t>(4, 0));
  EXPECT_EQ(g.edgeCount(), 1);
  EXPECT_EQ(a.srcList(), std::vector<std::int32_t>{0});
  EXPECT_EQ(a.w(), std::vector<float>{0.9f});
  EXPECT_FALSE(a.hasDelays());
}

// activationMean fails here and prints, which leaves the last device error set. The restore must
// still succeed, so it judges only the errors of its own steps.
TEST_F(GrowthTest, RestoreIsNotAbortedByAnEarlierUnrelatedFailure) {
  NeuralGraph g(4, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.setSelectGroups({SelectGroup{1, 2, 2}});
  // A failed copy long before leaves the thread's last error set.
  faults::injectFault(faults::Op::Copy, 1, Device::Error::InvalidValue);
  GraphStats stats;
  ::testing::internal::CaptureStdout();
  g.activationMean(stats);
  EXPECT_NE(::testing::internal::GetCapturedStdout(), "");
  const CoreArrays in;
  bool ok = true;
  EXPECT_TRUE(g.restoreCoreArrays(in.bias, in.module, in.act, in.dirX, in.dirY, in.src, in.dst,
                                  in.w, 3, in.delays, false, ok));
  EXPECT_EQ(a.srcList(), in.src);
}

// A failed bias copy is printed and clears ok, but the restore goes on installing activations and
// edges, unlike a failed launch.
TEST_F(GrowthTest, RestoreReportsAFailedCopyAndGoesOn) {
  NeuralGraph g(4, 1, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  const CoreArrays in;
  bool ok = true;
  faults::injectFault(faults::Op::Copy, 1, Device::Error::InvalidValue);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(g.restoreCoreArrays(in.bias, in.module, in.act, in.dirX, in.dirY, in.src, in.dst,
                                   in.w, 3, in.delays, false, ok));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string("[NeuralGraph] CUDA chyba (load bias): ") +
                Device::errorString(Device::Error::InvalidValue) + "\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(a.act(), in.act);
  EXPECT_EQ(a.srcList(), in.src);
  EXPECT_EQ(a.w(), in.w);
  // A flag the reader already cleared stays cleared.
  bool cleared = false;
  // With the flag passed in already cleared, restore reports false even though every step
  // succeeds.
  EXPECT_FALSE(g.restoreCoreArrays(in.bias, in.module, in.act, in.dirX, in.dirY, in.src, in.dst,
                                   in.w, 3, in.delays, false, cleared));
}

TEST_F(GrowthTest, SnapshotCopyHelpers) {
  NeuralGraph g(3, 1, 1, 8, 4);
  g.seedWeights({0, 1, 2}, {1, 2, 0}, {0.5f, 0.5f, 0.5f});
  // The buffer holds 4 floats, and the upload writes 3 of them.
  DeviceBuffer<float> buffer(4);
  bool ok = true;
  NeuralGraph::uploadVector(std::vector<float>{1.0f, 2.0f, 3.0f}, buffer, "test up", ok);
  EXPECT_EQ(NeuralGraph::downloadFloats(buffer, 3, "test down", ok),
            (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_TRUE(ok);

  faults::resetCallCounts();
  NeuralGraph::uploadVector(std::vector<float>{}, buffer, "test up", ok);
  // An empty vector performs no copy at all, as the copy call count shows.
  EXPECT_EQ(faults::callCounts().copies, 0);

  faults::injectFault(faults::Op::Copy, 1, Device::Error::InvalidValue);
  ::testing::internal::CaptureStdout();
  NeuralGraph::uploadVector(std::vector<float>{4.0f}, buffer, "test up", ok);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string("[NeuralGraph] CUDA chyba (test up): ") +
                Device::errorString(Device::Error::InvalidValue) + "\n");
  EXPECT_FALSE(ok);

  bool downOk = true;
  faults::injectFault(faults::Op::Copy, 1, Device::Error::InvalidValue);
  ::testing::internal::CaptureStdout();
  // A failed download still returns a vector of the requested size, so callers can index it
  // safely, while downOk is cleared.
  EXPECT_EQ(NeuralGraph::downloadFloats(buffer, 2, "test down", downOk).size(), 2u);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("(test down)"), std::string::npos);
  EXPECT_FALSE(downOk);

  // The result is sized to the edge count of 3, padded with the default value or truncated.
  EXPECT_EQ(g.edgeFloatsOrDefault({7.0f}, 0.5f), (std::vector<float>{7.0f, 0.5f, 0.5f}));
  EXPECT_EQ(g.edgeFloatsOrDefault({1, 2, 3, 4}, 0.5f), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(g.edgeFloatsOrDefault({}, -1.0f), (std::vector<float>{-1, -1, -1}));
}

}  // namespace
}  // namespace Pelorin::Core::Mind
