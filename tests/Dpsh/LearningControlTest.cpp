/*
 * Tests how LearningControl turns weight proposals into network weight changes, and how it saves
 * and loads its DPSHLRN1 state. settingsBlob writes a settings-only blob field by field, and
 * controlFor loads it into a control sized for a given Network, so each test can switch on
 * freezing, group filters, eligibility or history sampling. The step tests then call step with
 * proposals and a window end, and check the network weights, the per-synapse states, the step
 * counts and the history events. The final test damages a saved blob byte by byte and checks that
 * each bad load is refused without changing the control.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Core/Dpsh/LearningControl.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// Builds a synapse with delay 1 and every other field left at its default.
Synapse edge(NodeId from, NodeId to, float weight) {
  Synapse s;
  s.source = from;
  s.target = to;
  s.weight = weight;
  s.delay = 1;
  return s;
}

// Builds a postsynaptic-spike, pair-rule proposal whose last pre and post spikes are one and two
// ticks before t, so t = 40 gives 39 and 38 in the history.
WeightProposal proposal(EdgeId e, ModelTime t, double delta) {
  WeightProposal p;
  p.edge = e;
  p.time = t;
  p.delta = delta;
  p.eventKind = kPostsynapticSpike;
  p.preLastSpike = t - 1;
  p.postLastSpike = t - 2;
  p.ruleKind = kRulePair;
  return p;
}

// The settings a DPSHLRN1 blob can carry, written field by field in the
// blob's order with no learning history.
struct Settings {
  // One group per neuron; controlFor fills an empty list with group 0 for every neuron.
  std::vector<std::uint32_t> groups;
  std::uint64_t synapses = 0;
  // One enabled bit per group; the default single 1 enables group 0.
  std::vector<std::uint8_t> enabledBits{1};
  std::uint8_t eligibilityMode = 0;
  // Eligibility decay constant in ticks; it is so large that 900 ticks of decay barely shrink the
  // value.
  std::int64_t eligibilityTau = 500000000;
  double consolidation = 0.0;
  std::uint8_t groupFilter = 0;
  std::vector<std::uint32_t> allowed;
  // 0 keeps no history, 2 keeps a sample set by ratio, and the default 1 logs every applied
  // change.
  std::uint8_t historyMode = 1;
  double ratio = 1.0;
  double maxWeight = 1.0;
  std::uint8_t groupsActive = 1;
  // Three freeze flags; the table test shows a set flag 0 or 1 freezes both proposals, while flag
  // 2 blocks nothing.
  std::array<std::uint8_t, 3> freeze{};
};

// Writes the blob with zero history, gate and pending counts, so only settings and zeroed states
// are carried.
Bytes settingsBlob(const Settings& s) {
  Bytes b;
  appendText(b, "DPSHLRN1");
  appendU64(b, s.groups.size());
  for (std::uint32_t g : s.groups) appendU32(b, g);
  appendU64(b, s.synapses);
  // Each synapse state is 32 zero bytes; the round-trip test steps through states with the same
  // stride.
  appendLe(b, 0, 32 * s.synapses);
  appendU64(b, s.enabledBits.size());
  for (std::uint8_t bit : s.enabledBits) appendU8(b, bit);
  appendU64(b, 0);  // history
  appendU64(b, 0);  // gate events
  appendU64(b, 0);  // pending eligibility
  appendU8(b, s.eligibilityMode);
  // Seven zero bytes after the mode; the damage test shows a nonzero byte here is refused.
  appendLe(b, 0, 7);
  appendI64(b, s.eligibilityTau);
  appendF64(b, s.consolidation);
  appendU8(b, s.groupFilter);
  appendU8(b, 1);
  appendU64(b, s.allowed.size());
  for (std::uint32_t g : s.allowed) appendU32(b, g);
  appendU8(b, s.historyMode);
  appendF64(b, s.ratio);
  appendF64(b, s.maxWeight);
  appendU8(b, s.groupsActive);
  for (std::uint8_t f : s.freeze) appendU8(b, f);
  appendU64(b, 0);
  return b;
}

// Settings is taken by value so groups and the synapse count can be filled in to match the
// network; a refused load fails the test but still returns the control.
LearningControl controlFor(const Network& g, Settings s) {
  LearningControl lc(g.nodeCount(), g.synapseCount());
  if (s.groups.empty()) s.groups.assign(g.nodeCount(), 0);
  // The state count must equal the control's synapse count, or load refuses the blob, as the last
  // test shows with LearningControl(2, 3).
  s.synapses = g.synapseCount();
  EXPECT_TRUE(lc.load(settingsBlob(s)));
  return lc;
}

// DPSHSYN1: a 35-byte header, then 63-byte records whose last byte is the
// enabled flag.
Network withDisabled(Network g, EdgeId e) {
  Bytes b = g.save();
  // Record e starts at 35 + 63 * e and its flag is byte 62 of it, so edge 0's flag is byte 97.
  b[35 + 63 * e + 62] = 0;
  // Reloading makes the network itself see the cleared flag.
  EXPECT_TRUE(g.load(b));
  return g;
}

}  // namespace

// A control with no loaded settings clamps to 0 and 1: 0.8 + 0.3 stops at 1.0 and 0.2 − 0.5 stops
// at 0.0, and base follows the weight.
TEST(LearningControlTest, ProposalsMoveBaseWithinTheBounds) {
  Network g(2, {edge(0, 1, 0.8f), edge(1, 0, 0.2f)});
  LearningControl lc(2, 2);
  const std::vector<WeightProposal> ps = {proposal(0, 40, 0.3), proposal(1, 41, -0.5)};
  const LearningStepResult r = lc.step(g, ps, 100);
  EXPECT_EQ(r.applied, 2u);
  EXPECT_EQ(g.synapse(0).weight, 1.0f);
  EXPECT_EQ(lc.synapseStates()[0].base, 1.0);
  EXPECT_EQ(g.synapse(0).lastWeightChange, 40);
  EXPECT_EQ(g.synapse(1).weight, 0.0f);
  EXPECT_EQ(lc.synapseStates()[1].base, 0.0);
  ASSERT_EQ(lc.history().size(), 2u);
  const LearningEvent& e = lc.history()[0];
  EXPECT_EQ(e.cause, kCauseProposal);
  EXPECT_EQ(e.edge, 0u);
  EXPECT_EQ(e.time, 40);
  // The before values are the float 0.8f widened to double, not the literal 0.8.
  EXPECT_EQ(e.weightBefore, static_cast<double>(0.8f));
  EXPECT_EQ(e.weightAfter, 1.0);
  EXPECT_EQ(e.baseBefore, static_cast<double>(0.8f));
  EXPECT_EQ(e.baseAfter, 1.0);
  EXPECT_EQ(e.proposedDelta, 0.3);
  EXPECT_EQ(e.preLastSpike, 39);
  EXPECT_EQ(e.postLastSpike, 38);
  EXPECT_EQ(e.ruleKind, kRulePair);
}

TEST(LearningControlTest, AnOutsideWeightChangeIsResynchronisedFirst) {
  Network g(2, {edge(0, 1, 0.4f)});
  LearningControl lc(2, 1);
  lc.step(g, std::vector<WeightProposal>{proposal(0, 10, 0.1)}, 20);
  // The first step adds 0.1 to the widened 0.4f and stores the result as a float, so the control's
  // last seen weight is that float widened back.
  const double afterFirst =
      static_cast<double>(static_cast<float>(static_cast<double>(0.4f) + 0.1));
  EXPECT_EQ(lc.synapseStates()[0].lastSeenWeight, afterFirst);
  g.setWeight(0, static_cast<float>(afterFirst / 2));  // as homeostasis would
  // The weight now differs from lastSeenWeight, so the step first logs an external-change event at
  // the proposal time with zero delta and resets base to the new weight; then it applies the
  // proposal, which gives three events in all.
  lc.step(g, std::vector<WeightProposal>{proposal(0, 30, 0.1)}, 40);
  ASSERT_EQ(lc.history().size(), 3u);
  const LearningEvent& resync = lc.history()[1];
  EXPECT_EQ(resync.cause, kCauseExternalChange);
  EXPECT_EQ(resync.time, 30);
  EXPECT_EQ(resync.proposedDelta, 0.0);
  EXPECT_EQ(resync.weightBefore, afterFirst);
  EXPECT_EQ(resync.baseAfter, static_cast<double>(static_cast<float>(afterFirst / 2)));
  EXPECT_EQ(lc.history()[2].cause, kCauseProposal);
  EXPECT_EQ(g.synapse(0).weight,
            static_cast<float>(static_cast<double>(static_cast<float>(afterFirst / 2)) + 0.1));
}

TEST(LearningControlTest, FreezeGroupsAndDisabledSynapsesBlockChanges) {
  const Network base(3, {edge(0, 1, 0.5f), edge(0, 2, 0.5f)});
  const std::vector<WeightProposal> ps = {proposal(0, 5, 0.1), proposal(1, 5, 0.1)};
  struct Row {
    const char* name;
    Settings settings;
    LearningStepResult expected;
  };
  Settings frozen0;
  frozen0.freeze = {1, 0, 0};
  Settings frozen1;
  frozen1.freeze = {0, 1, 0};
  Settings frozen2;  // index 2 is only carried
  frozen2.freeze = {0, 0, 1};
  Settings groupOff;  // neuron 2 in group 1, whose bit is clear
  groupOff.groups = {0, 0, 1};
  groupOff.enabledBits = {1, 0};
  Settings beyond;  // group 5 lies beyond the bits: enabled
  beyond.groups = {0, 5, 5};
  Settings filtered;
  filtered.groups = {0, 0, 1};
  filtered.enabledBits = {1, 1};
  filtered.groupFilter = 1;
  filtered.allowed = {1};
  Settings inactive;
  inactive.groupsActive = 0;
  // Both proposals start at neuron 0. Edge 0 goes to neuron 1 and edge 1 goes to neuron 2, so a
  // group setting on neuron 2 can block just one. Each row's expected counts list applied first.
  const Row rows[] = {
      {"freeze 0", frozen0, {0, 0, 0, 2, 0, 0}},
      {"freeze 1", frozen1, {0, 0, 0, 2, 0, 0}},
      {"freeze 2", frozen2, {2, 0, 0, 0, 0, 0}},
      {"group bit clear", groupOff, {1, 1, 0, 0, 0, 0}},
      {"group beyond bits", beyond, {2, 0, 0, 0, 0, 0}},
      {"group filter", filtered, {1, 1, 0, 0, 0, 0}},
      {"groups inactive", inactive, {0, 2, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Network g = base;
    LearningControl lc = controlFor(g, row.settings);
    const LearningStepResult r = lc.step(g, ps, 10);
    EXPECT_EQ(r.applied, row.expected.applied);
    EXPECT_EQ(r.blockedByGroup, row.expected.blockedByGroup);
    EXPECT_EQ(r.frozen, row.expected.frozen);
    EXPECT_EQ(r.gateClosed, 0u);
    // Blocked and frozen proposals write no history, so the history length equals the applied
    // count.
    EXPECT_EQ(lc.history().size(), r.applied);
  }
  // A disabled synapse is counted nowhere and keeps its weight.
  Network g = withDisabled(base, 0);
  // A control with no loaded settings, so only the synapse's enabled flag can stop a change.
  LearningControl lc(3, 2);
  const LearningStepResult r = lc.step(g, ps, 10);
  // Only the proposal for edge 1 is applied.
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(r.frozen + r.blockedByGroup + r.gateClosed, 0u);
  EXPECT_EQ(g.synapse(0).weight, 0.5f);
}

TEST(LearningControlTest, EligibilityIsConsolidatedThenDecays) {
  Network g(2, {edge(0, 1, 0.5f)});
  Settings s;
  s.eligibilityMode = 1;
  s.consolidation = 0.5;
  LearningControl lc = controlFor(g, s);
  // The window ends at 1000, so the decay after the proposal at 100 runs for 900 ticks.
  const LearningStepResult r = lc.step(g, std::vector<WeightProposal>{proposal(0, 100, 0.2)}, 1000);
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(r.consolidated, 1u);
  EXPECT_EQ(r.decayed, 1u);
  // Eligibility 0.2: half moves into base 0.5, the rest decays over 900 ticks.
  const double eligibility = (0.2 - 0.2 * 0.5) * std::exp(-900.0 / 500000000.0);
  const SynapseLearningState& st = lc.synapseStates()[0];
  // Base: 0.5 + 0.2 × 0.5 = 0.6.
  EXPECT_EQ(st.base, 0.5 + 0.2 * 0.5);
  EXPECT_EQ(st.eligibility, eligibility);
  // The network weight is base plus the remaining eligibility, stored as a float, and it is
  // stamped with the window end rather than the proposal time.
  EXPECT_EQ(g.synapse(0).weight, static_cast<float>(0.5 + 0.2 * 0.5 + eligibility));
  EXPECT_EQ(g.synapse(0).lastWeightChange, 1000);
  ASSERT_EQ(lc.history().size(), 3u);
  EXPECT_EQ(lc.history()[0].cause, kCauseProposal);
  EXPECT_EQ(lc.history()[1].cause, kCauseConsolidation);
  EXPECT_EQ(lc.history()[2].cause, kCauseEligibilityDecay);
  // Edge 0 stays on the pending list because its eligibility is still nonzero.
  EXPECT_EQ(lc.pendingEligibility(), std::vector<EdgeId>{0});
  // The next window at the same end has dt = 0: nothing more happens.
  const LearningStepResult again = lc.step(g, {}, 1000);
  EXPECT_EQ(again.decayed, 0u);
  EXPECT_EQ(lc.pendingEligibility().size(), 1u);
}

TEST(LearningControlTest, SampledHistoryKeepsOneChangeInRoundedInverse) {
  struct Row {
    double ratio;
    std::vector<ModelTime> kept;  // times of the kept changes
  } rows[] = {
      {0.25, {1, 5, 9}},  // k = 4
      {0.4, {1, 4, 7}},   // 1/0.4 = 2.5 rounds away from zero to 3
      {1.0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ratio);
    Network g(2, {edge(0, 1, 0.5f)});
    Settings s;
    s.historyMode = 2;
    s.ratio = row.ratio;
    LearningControl lc = controlFor(g, s);
    std::vector<WeightProposal> ps;
    // Nine changes at ticks 1 to 9, so a kept-time list shows exactly which ones the sampler
    // chose.
    for (ModelTime t = 1; t <= 9; ++t) ps.push_back(proposal(0, t, 0.001));
    lc.step(g, ps, 10);
    std::vector<ModelTime> kept;
    for (const LearningEvent& e : lc.history()) kept.push_back(e.time);
    EXPECT_EQ(kept, row.kept);
    // The counter counts all nine changes, whether kept or not.
    EXPECT_EQ(lc.historyCounter(), 9u);
  }
  Network g(2, {edge(0, 1, 0.5f)});
  Settings off;
  off.historyMode = 0;
  LearningControl lc = controlFor(g, off);
  lc.step(g, std::vector<WeightProposal>{proposal(0, 1, 0.1)}, 10);
  // With history off, even an applied change leaves the history empty.
  EXPECT_TRUE(lc.history().empty());
}

TEST(LearningControlTest, ErrorsCarryTheirMessages) {
  LearningControl lc(2, 1);
  // Neuron 2 is outside a two-neuron control.
  expectThrow<InvalidLearningControl>([&] { lc.groupOf(2); }, "group query outside the network");
  Network g(2, {edge(0, 1, 0.5f)});
  // Edge 1 does not exist in a network with a single synapse.
  expectThrow<SynapseRoutingViolation>(
      [&] { lc.step(g, std::vector<WeightProposal>{proposal(1, 1, 0.1)}, 10); },
      "DPSH synapse EdgeId is out of range");
}

// A loaded list may name a synapse the network no longer has; it fails
// with an error instead of reaching past the states.
TEST(LearningControlTest, ListedSynapseOutsideTheStatesFails) {
  Network g(2, {edge(0, 1, 0.5f)});
  Settings s;
  s.eligibilityMode = 1;
  s.groups = {0, 0};
  s.synapses = 1;
  Bytes blob = settingsBlob(s);
  // The pending list's count sits after the magic, groups (8 + 8), states
  // (8 + 32), bits (8 + 1), history (8) and gate events (8).
  const std::size_t pendingAt = 8 + 16 + 40 + 9 + 8 + 8;
  // This sets the first byte of the pending count to 1, so the blob now announces one entry.
  blob[pendingAt] = 1;
  Bytes entry;
  appendU64(entry, 5);
  blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(pendingAt + 8), entry.begin(), entry.end());
  LearningControl lc(2, 1);
  // Load accepts the out-of-range edge 5; only step checks it against the states.
  ASSERT_TRUE(lc.load(blob));
  EXPECT_EQ(lc.pendingEligibility(), std::vector<EdgeId>{5});
  expectThrow<InvalidLearningControl>([&] { lc.step(g, {}, 10); },
                                      "learning state outside the network");
}

TEST(LearningControlTest, BlobRoundTripsAndRefusesDamage) {
  Network g(2, {edge(0, 1, 0.5f), edge(1, 0, 0.5f)});
  Settings s;
  s.eligibilityMode = 1;
  s.allowed = {3};
  s.freeze = {0, 0, 1};
  LearningControl lc = controlFor(g, s);
  lc.step(g, std::vector<WeightProposal>{proposal(0, 10, 0.1), proposal(1, 12, -0.1)}, 20);
  const Bytes good = lc.save();
  LearningControl copy(2, 2);
  ASSERT_TRUE(copy.load(good));
  // The reloaded control saves back exactly the same bytes.
  EXPECT_EQ(copy.save(), good);
  EXPECT_EQ(copy.history().size(), lc.history().size());

  LearningControl fresh(2, 2);
  const Bytes before = fresh.save();
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // Every truncation of a good blob, down to zero bytes, must be refused.
    ASSERT_FALSE(fresh.load({good.data(), cut})) << cut;
  }
  auto patched = [&](std::size_t at, std::uint8_t value) {
    return dpsh_test::patchedBlob(good, at, value);
  };
  const Bytes longer = dpsh_test::withTrailingByte(good);
  // Magic, two groups (8 + 8), two 32-byte states (8 + 64), the bit count and
  // one bit, then the history of 96-byte events.
  auto u64At = [&good](std::size_t at) { return dpsh_test::u64At(good, at); };
  // Magic 8, group count 8, two 4-byte groups: 24.
  const std::size_t statesAt = 8 + 8 + 8;
  // 24 + state count 8 + two 32-byte states: 96.
  const std::size_t bitsAt = 8 + 8 + 8 + 8 + 64;
  // 96 + bit count 8 + one bit: 105.
  const std::size_t historyAt = bitsAt + 8 + 1;
  ASSERT_EQ(u64At(historyAt), lc.history().size());
  // No gate events, then the pending list, then the eligibility record.
  const std::size_t gatesAt = historyAt + 8 + 96 * u64At(historyAt);
  ASSERT_EQ(u64At(gatesAt), 0u);
  // The mode byte follows the zero gate count, the pending count and 8 bytes for each pending
  // edge.
  const std::size_t modeAt = gatesAt + 8 + 8 + 8 * u64At(gatesAt + 8);
  ASSERT_EQ(good[modeAt], 1);  // the eligibility mode set above
  // What loads must save back byte for byte: padding zero, bits 0 or 1.
  const std::vector<Bytes> bad = {
      patched(3, 'X'),                    // magic
      patched(8, 3),                      // group count differs
      patched(24, 1),                     // state count differs
      patched(bitsAt + 7, 0x7F),          // hostile bit count
      patched(bitsAt + 8 + 1 + 7, 0x7F),  // hostile history count
      longer,
      patched(bitsAt + 8, 2),             // a group bit of 2
      patched(statesAt + 8 + 26, 1),      // a state's padding
      patched(statesAt + 8 + 32 + 31, 0x80),
      patched(historyAt + 8 + 90, 1),     // a history event's padding
      patched(modeAt + 1, 1),             // the eligibility record's padding
      patched(modeAt + 7, 0xff),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(fresh.load(bad[i])) << i;
  // None of the refused loads changed the fresh control.
  EXPECT_EQ(fresh.save(), before);
  // A network with another synapse count.
  EXPECT_FALSE(LearningControl(2, 3).load(good));
}
