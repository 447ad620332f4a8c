/*
 * Tests the spike-timing plasticity engine and homeostatic weight scaling. recordSpike queues
 * spikes, and collect sorts them by time, decays and raises each neuron's pre, post and slow
 * traces, and returns one weight proposal per active synapse whose rule gives a nonzero change,
 * leaving no pending spikes or stored proposals behind. Trace windows, epsilon and rule amplitudes
 * are checked at construction, and moving traces back in time is refused at collect.
 * applyHomeostasis rescales a neuron's incoming weights when their mean is above a cap. save and
 * load round-trip traces, pending spikes and proposals, and refuse damaged or non-canonical blobs
 * without changing the object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Core/Dpsh/Plasticity.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// Builds a synapse with delay 1. Active defaults to true, so a test that wants an inactive synapse
// must pass false explicitly.
Synapse edge(NodeId from, NodeId to, float weight, bool inhibitory = false, bool active = true) {
  Synapse s;
  s.source = from;
  s.target = to;
  s.weight = weight;
  s.delay = 1;
  s.inhibitory = inhibitory;
  s.active = active;
  return s;
}

// Pair rule with potentiation 0.1, depression 0.05 and unit scale; the expected deltas below are
// these amplitudes times a decayed trace.
PlasticityRule pairRule() {
  PlasticityRule r;
  r.kind = kRulePair;
  r.potentiation = 0.1;
  r.depression = 0.05;
  r.scale = 1.0;
  return r;
}

// All three trace windows are 20, so a trace decays by exp(-dt/20). The inhibitory rule defaults
// to a default-constructed rule.
Plasticity makePlasticity(std::uint64_t n, PlasticityRule excitatory, double epsilon = 0.0,
                          PlasticityRule inhibitory = {}) {
  return Plasticity(n, 20, 20, 20, epsilon, excitatory, inhibitory);
}

}  // namespace

// Pair rule, time constants 20: 0 spikes at 10, 1 at 15, 0 again at 20.
TEST(PlasticityTest, PairRuleProposalsFollowTheTraces) {
  const Network g(2, {edge(0, 1, 0.5f)});
  Plasticity p = makePlasticity(2, pairRule());
  p.recordSpike(1, 15);
  p.recordSpike(0, 10);  // out of order on purpose: collect sorts by time
  // With 0's spike at 10 handled first, it meets a zero post trace on 1 and proposes nothing. Only
  // 1's spike at 15 produces a proposal.
  std::vector<WeightProposal> first = p.collect(g);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].edge, 0u);
  EXPECT_EQ(first[0].time, 15);
  EXPECT_EQ(first[0].eventKind, kPostsynapticSpike);
  // 0's pre trace is 1 at 10 and has decayed over 5 ticks by 15, so the potentiation is 0.1 *
  // exp(-0.25) ≈ 0.0779.
  EXPECT_EQ(first[0].delta, 0.1 * std::exp(-5.0 / 20.0));
  EXPECT_EQ(first[0].traceValue, std::exp(-5.0 / 20.0));
  EXPECT_EQ(first[0].pre, 0u);
  EXPECT_EQ(first[0].post, 1u);
  EXPECT_EQ(first[0].preLastSpike, 10);
  // The last-spike fields hold the values from before the event's own spike is applied: 1 had not
  // spiked before 15, so this reads 0.
  EXPECT_EQ(first[0].postLastSpike, 0);
  EXPECT_EQ(first[0].weightBefore, 0.5);
  EXPECT_EQ(first[0].ruleKind, kRulePair);
  // No phases are configured, so the phase fields stay 0.
  EXPECT_EQ(first[0].prePhase, 0.0);
  EXPECT_TRUE(p.pendingSpikes().empty());
  EXPECT_TRUE(p.proposals().empty());

  p.recordSpike(0, 20);
  std::vector<WeightProposal> second = p.collect(g);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].eventKind, kPresynapticSpike);
  // The pre spike at 20 meets 1's post trace, which is 1 decayed over 5 ticks, so the depression
  // is -0.05 * exp(-0.25) ≈ -0.0389.
  EXPECT_EQ(second[0].delta, -0.05 * (1.0 * std::exp(-5.0 / 20.0)));
  EXPECT_EQ(second[0].preLastSpike, 10);
  EXPECT_EQ(second[0].postLastSpike, 15);

  // 0's pre trace: 1 at 10, decayed over 10 ticks, then raised by its spike.
  const PlasticityTrace& t0 = p.traces()[0];
  EXPECT_EQ(t0.pre, std::exp(-10.0 / 20.0) + 1.0);
  // Folding in the spike moves both lastUpdate and lastSpike to the spike time.
  EXPECT_EQ(t0.lastUpdate, 20);
  EXPECT_EQ(t0.lastSpike, 20);
}

TEST(PlasticityTest, SameTimeSpikesSeeRaisedTracesAndProposalsAreSorted) {
  // A self-loop: the second spike at 10 sees pre and post already at 1.
  const Network g(1, {edge(0, 0, 0.5f)});
  Plasticity p = makePlasticity(1, pairRule());
  p.recordSpike(0, 10);
  p.recordSpike(0, 10);
  std::vector<WeightProposal> out = p.collect(g);
  ASSERT_EQ(out.size(), 2u);
  // The first spike at 10 meets zero traces and proposes nothing. The second spike gives two
  // proposals at the same time, and the presynaptic one is listed first.
  EXPECT_EQ(out[0].eventKind, kPresynapticSpike);
  // Depression times a post trace of 1: -0.05 * 1.
  EXPECT_EQ(out[0].delta, -0.05);
  EXPECT_EQ(out[1].eventKind, kPostsynapticSpike);
  EXPECT_EQ(out[1].delta, 0.1);
  // The trace was raised twice with no decay in between, because dt is 0.
  EXPECT_EQ(p.traces()[0].pre, 2.0);
}

TEST(PlasticityTest, CorrelationRuleUsesTheSlowTraces) {
  PlasticityRule r;
  r.kind = kRuleCorrelation;
  r.correlation = 0.2;
  r.scale = 0.5;
  const Network g(2, {edge(0, 1, 0.5f)});
  Plasticity p = makePlasticity(2, r);
  p.recordSpike(1, 0);
  p.recordSpike(0, 10);
  std::vector<WeightProposal> out = p.collect(g);
  // At 0: 1.slow = 1, 0.slow = 0 -> zero product, no proposal. At 10:
  // 0.slow = 1, 1.slow = exp(-10/20).
  ASSERT_EQ(out.size(), 1u);
  // For the correlation rule, traceValue is the product of both slow traces: 1 * exp(-0.5) ≈
  // 0.6065.
  EXPECT_EQ(out[0].traceValue, 1.0 * std::exp(-0.5));
  // correlation * product * scale = 0.2 * 0.6065 * 0.5 ≈ 0.0607.
  EXPECT_EQ(out[0].delta, 0.2 * std::exp(-0.5) * 0.5);
  EXPECT_EQ(out[0].ruleKind, kRuleCorrelation);
}

TEST(PlasticityTest, NothingProposedForInactiveSynapsesKindZeroAndZeroTraces) {
  PlasticityRule none;
  // 0->1 is inactive, and 0->2 is inhibitory, so it falls under the default-constructed `none`
  // rule.
  const Network g(3, {edge(0, 1, 0.5f, false, false), edge(0, 2, 0.5f, true)});
  Plasticity p = makePlasticity(3, pairRule(), 0.0, none);
  // The spikes of 1 and 2 at 1 leave post traces on both, so only the synapse filters can explain
  // the empty result when 0 spikes at 5.
  p.recordSpike(1, 1);
  p.recordSpike(2, 1);
  p.recordSpike(0, 5);
  EXPECT_TRUE(p.collect(g).empty());
  // The first spike of the presynaptic side meets a zero post trace.
  const Network h(2, {edge(0, 1, 0.5f)});
  Plasticity q = makePlasticity(2, pairRule());
  q.recordSpike(0, 5);
  EXPECT_TRUE(q.collect(h).empty());
  // A neuron that never spiked keeps an all-zero trace record, lastSpike included.
  const PlasticityTrace& silent = q.traces()[1];
  EXPECT_EQ(silent.pre, 0.0);
  EXPECT_EQ(silent.post, 0.0);
  EXPECT_EQ(silent.slow, 0.0);
  EXPECT_EQ(silent.lastSpike, 0);
}

TEST(PlasticityTest, TraceBelowEpsilonFlushesToZero) {
  const Network g(2, {edge(0, 1, 0.5f)});
  // exp(-20/20) = 0.3679 < 0.5: flushed, so the spike of 1 at 20 proposes nothing.
  Plasticity flushing = makePlasticity(2, pairRule(), 0.5);
  flushing.recordSpike(0, 0);
  flushing.recordSpike(1, 20);
  EXPECT_TRUE(flushing.collect(g).empty());
  // The flushed trace is stored as exactly 0 after the advance to 20.
  EXPECT_EQ(flushing.traces()[0].pre, 0.0);
  // With epsilon 0 a trace 40 time constants old is still there.
  Plasticity keeping = makePlasticity(2, pairRule(), 0.0);
  keeping.recordSpike(0, 0);
  keeping.recordSpike(1, 800);
  std::vector<WeightProposal> out = keeping.collect(g);
  ASSERT_EQ(out.size(), 1u);
  // exp(-40) ≈ 4.2e-18 is positive, so an epsilon of 0 does not flush it.
  EXPECT_EQ(out[0].traceValue, std::exp(-40.0));
}

TEST(PlasticityTest, ErrorsCarryTheirMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  PlasticityRule negative = pairRule();
  negative.depression = -1.0;
  PlasticityRule infinite = pairRule();
  infinite.scale = inf;
  // Each row breaks one check and names the message it must throw. tau fills the middle one of the
  // three trace windows.
  struct Row {
    ModelTime tau;
    double epsilon;
    PlasticityRule excitatory;
    PlasticityRule inhibitory;
    const char* message;
  } rows[] = {
      {0, 0.0, pairRule(), pairRule(), "plasticity trace windows must be positive"},
      {20, -1.0, pairRule(), pairRule(), "plasticity trace epsilon must be finite and >= 0"},
      {20, inf, pairRule(), pairRule(), "plasticity trace epsilon must be finite and >= 0"},
      {20, 0.0, infinite, pairRule(), "plasticity amplitudes must be finite"},
      {20, 0.0, pairRule(), negative, "plasticity amplitudes must be non-negative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    expectThrow<InvalidPlasticity>(
        [&] { Plasticity(2, 20, row.tau, 20, row.epsilon, row.excitatory, row.inhibitory); },
        row.message);
  }
  Plasticity p = makePlasticity(2, pairRule());
  // With two neurons, index 2 is one past the last.
  expectThrow<std::out_of_range>([&] { p.recordSpike(2, 0); },
                                 "plasticity spike neuron is out of range");
  const Network g(2, {edge(0, 1, 0.5f)});
  // This collect advances the traces to 10. recordSpike accepts the later spike at 5, and only the
  // next collect refuses to move the traces back.
  p.recordSpike(0, 10);
  p.collect(g);
  p.recordSpike(0, 5);
  expectThrow<InvalidPlasticity>([&] { p.collect(g); }, "plasticity trace advanced into the past");
}

TEST(PlasticityTest, HomeostasisScalesNeuronsAboveTheCap) {
  Network g(4, {edge(0, 2, 1.5f), edge(1, 2, 0.9f), edge(0, 3, 1.5f), edge(1, 3, 0.5f)});
  // With the first setting 0, no neuron is scaled and the returned count is 0.
  EXPECT_EQ(applyHomeostasis(g, HomeostasisSettings{0, 1.0}), 0u);
  EXPECT_EQ(g.synapse(0).weight, 1.5f);
  // Neuron 2: mean 1.2 > 1 -> scaled by 1/1.2; neuron 3: mean exactly 1, kept.
  EXPECT_EQ(applyHomeostasis(g, HomeostasisSettings{1, 1.0}), 1u);
  // Neuron 2's mean is (1.5 + 0.9) / 2 = 1.2, so both weights are divided by 1.2: 1.5 -> 1.25 and
  // 0.9 -> 0.75.
  EXPECT_EQ(g.synapse(0).weight, 1.25f);
  EXPECT_EQ(g.synapse(1).weight, 0.75f);
  // Neuron 3's mean (1.5 + 0.5) / 2 = 1 equals the cap. A mean must be strictly above the cap to
  // be scaled.
  EXPECT_EQ(g.synapse(2).weight, 1.5f);
  EXPECT_EQ(g.synapse(3).weight, 0.5f);
  // Homeostatic scaling leaves lastWeightChange untouched.
  EXPECT_EQ(g.synapse(0).lastWeightChange, 0);
  // Zero, a negative cap and NaN are each refused; NaN fails the finiteness part of the check.
  for (double cap : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    expectThrow<InvalidPlasticity>(
        [&] {
          applyHomeostasis(g, HomeostasisSettings{1, cap});
        },
        "homeostasis cap must be finite and > 0");
  }
}

// Between two calls neuron 2's incoming weights go from 0.5 and 0.5 (mean at
// the cap 0.5) to 1.5 and 0.5 by each kind of writer: the second call must see
// the new mean 1.0 and halve them, and a third call, seeing the halved
// weights' mean 0.5, must leave them.
TEST(PlasticityTest, HomeostasisSeesEveryWeightWriter) {
  const HomeostasisSettings settings{1, 0.5};
  const Network raised(3, {edge(0, 2, 1.5f), edge(1, 2, 0.5f)});
  // Each writer is a captureless lambda stored as a plain function pointer.
  struct Row {
    const char* name;
    void (*change)(Network& g, const Network& raised);
  };
  const Row rows[] = {
      {"weight setter", [](Network& g, const Network&) { g.setWeight(0, 1.5f); }},
      {"blob of another network",
       [](Network& g, const Network& r) { ASSERT_TRUE(g.load(r.save())); }},
      {"another network assigned", [](Network& g, const Network& r) { g = r; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Network g(3, {edge(0, 2, 0.5f), edge(1, 2, 0.5f)});
    // At the start both weights are 0.5, so the mean sits exactly at the cap and nothing is
    // scaled.
    EXPECT_EQ(applyHomeostasis(g, settings), 0u);
    row.change(g, raised);
    EXPECT_EQ(applyHomeostasis(g, settings), 1u);
    // The mean 1.0 is twice the cap, so each weight is multiplied by 0.5 / 1.0: 1.5 -> 0.75 and
    // 0.5 -> 0.25.
    EXPECT_EQ(g.synapse(0).weight, 0.75f);
    EXPECT_EQ(g.synapse(1).weight, 0.25f);
    // The new mean (0.75 + 0.25) / 2 = 0.5 is at the cap again.
    EXPECT_EQ(applyHomeostasis(g, settings), 0u);
    EXPECT_EQ(g.synapse(0).weight, 0.75f);
    EXPECT_EQ(g.synapse(1).weight, 0.25f);
  }
}

TEST(PlasticityTest, BlobRoundTripsWithProposalImage) {
  Plasticity p = makePlasticity(2, pairRule());
  const Network g(2, {edge(0, 1, 0.5f)});
  p.recordSpike(0, 10);
  p.collect(g);
  p.recordSpike(1, 15);  // left pending

  // A blob carrying one proposal, written field by field.
  Bytes blob = p.save();
  // An 8-byte magic, an 8-byte trace count, two 40-byte traces, an 8-byte spike count, one 16-byte
  // pending spike, and an 8-byte proposal count that is zero.
  ASSERT_EQ(blob.size(), 8u + 8 + 2 * 40 + 8 + 16 + 8);
  WeightProposal w;
  w.edge = 7;
  w.time = 11;
  w.eventKind = 1;
  w.delta = -0.25;
  w.pre = 3;
  w.post = 4;
  w.preLastSpike = 5;
  w.postLastSpike = 6;
  w.weightBefore = 0.5;
  w.traceValue = 0.75;
  w.prePhase = 1.5;
  w.postPhase = 2.5;
  w.inhibitory = 1;
  w.ruleKind = 2;
  Bytes image;
  // writeRecord produces the 120-byte on-disk image of one proposal.
  writeRecord(image, w);
  ASSERT_EQ(image.size(), 120u);
  // Reads a little-endian u64 from the image.
  auto u64At = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | image[at + i];
    return v;
  };
  EXPECT_EQ(u64At(0), 7u);
  EXPECT_EQ(u64At(8), 11u);
  // eventKind is a single byte at 16. The padding that follows it must be zero.
  EXPECT_EQ(image[16], 1);
  // Edge and time appear again at 32 and 56. A load accepts the image only if these copies equal
  // the fields at 0 and 8.
  EXPECT_EQ(u64At(32), 7u);
  EXPECT_EQ(u64At(40), 3u);
  EXPECT_EQ(u64At(48), 4u);
  EXPECT_EQ(u64At(56), 11u);
  EXPECT_EQ(u64At(64), 5u);
  EXPECT_EQ(u64At(72), 6u);
  EXPECT_EQ(u64At(80), 0x3FE0000000000000u);  // 0.5
  // inhibitory is at 112, ruleKind at 113, and eventKind again at 114. The bytes up to 120 are
  // padding.
  EXPECT_EQ(image[112], 1);
  EXPECT_EQ(image[113], 2);
  EXPECT_EQ(image[114], 1);
  // The count is the final little-endian u64, so setting its low byte to 1 declares the one record
  // appended after it.
  blob[blob.size() - 8] = 1;  // proposal count
  blob.insert(blob.end(), image.begin(), image.end());

  Plasticity q = makePlasticity(2, pairRule());
  ASSERT_TRUE(q.load(blob));
  // An identical save shows that the load kept the traces, the pending spike and the proposal
  // exactly as read.
  EXPECT_EQ(q.save(), blob);
  ASSERT_EQ(q.proposals().size(), 1u);
  EXPECT_EQ(q.proposals()[0].delta, -0.25);
  EXPECT_EQ(q.pendingSpikes().size(), 1u);
  EXPECT_EQ(q.traces()[0].lastSpike, 10);

  // An image whose repeated fields differ, or whose padding is not zero,
  // would not be saved back as it was read: refused, nothing changes.
  const std::size_t imageAt = blob.size() - 120;
  struct Row {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  // Edge 7 is changed to 8, time 11 to 12, and the repeated event kind from 1 to 0.
  const Row rows[] = {{"edge again", 32, 8},       {"time again", 56, 12},
                      {"event kind again", 114, 0}, {"padding after the kind", 17, 1},
                      {"padding at the end", 119, 1}};
  Plasticity r = makePlasticity(2, pairRule());
  const Bytes before = r.save();
  for (const Row& row : rows) {
    // Each refused load must leave r's saved bytes as they were before any attempt.
    EXPECT_FALSE(r.load(dpsh_test::patchedBlob(blob, imageAt + row.at, row.value))) << row.name;
    EXPECT_EQ(r.save(), before) << row.name;
  }
}

TEST(PlasticityTest, LoadRefusesDamagedBlobsAndChangesNothing) {
  Plasticity p = makePlasticity(2, pairRule());
  const Network g(2, {edge(0, 1, 0.5f)});
  p.recordSpike(0, 10);
  p.collect(g);
  p.recordSpike(1, 15);
  const Bytes good = p.save();
  Plasticity q = makePlasticity(2, pairRule());
  const Bytes before = q.save();
  // Every strict prefix of a good blob is refused.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_FALSE(q.load({good.data(), cut})) << cut;
  }
  auto patched = [&](std::size_t at, std::uint8_t value) {
    return dpsh_test::patchedBlob(good, at, value);
  };
  const Bytes longer = dpsh_test::withTrailingByte(good);
  // The spike count follows the 16-byte header and the 80 bytes of traces. The pending spike's
  // neuron field is at spikeCountAt + 16.
  const std::size_t spikeCountAt = 16 + 80;
  const std::vector<Bytes> bad = {
      patched(0, 'X'),                  // magic
      patched(8, 3),                    // trace count differs
      patched(spikeCountAt + 7, 0x40),  // hostile spike count
      patched(spikeCountAt, 2),         // one spike short
      patched(spikeCountAt + 16, 2),    // neuron 2 of a two-neuron network
      patched(good.size() - 1, 0x10),   // hostile proposal count
      longer,                           // one byte left over
  };
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(q.load(bad[i])) << i;
  EXPECT_EQ(q.save(), before);
  // A blob saved by a two-neuron object is refused by a three-neuron one.
  EXPECT_FALSE(makePlasticity(3, pairRule()).load(good));
}
