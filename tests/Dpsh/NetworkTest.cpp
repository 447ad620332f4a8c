/*
 * Exercises the DPSH synapse network in several areas. It checks construction against bad synapses
 * and minimum delays, compares the outgoing, incoming and fan-in indexes with plain scans, sends
 * fan-out events into a recording sink, and round-trips the DPSHSYN1 blob. Saved blobs are patched
 * at fixed byte offsets to reach states that only a load can set, such as disabled synapses or
 * inhibitory transmission switched off. After every refused load, the target's own save output
 * must stay byte-identical, so a bad blob changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Dpsh/Network.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// Sink that keeps every scheduled event in call order and returns its position as the handle, so
// tests can read the events in the order fanOut emitted them.
struct RecordingSink : IEventSink {
  std::vector<Event> events;
  std::uint64_t schedule(const Event& event) override {
    events.push_back(event);
    return events.size() - 1;
  }
};

// Sets only the routing fields and the inhibitory flag; active and the spare fields keep whatever
// Synapse's member defaults are.
Synapse syn(NodeId source, NodeId target, float weight, ModelTime delay, bool inhibitory = false) {
  Synapse s;
  s.source = source;
  s.target = target;
  s.weight = weight;
  s.delay = delay;
  s.inhibitory = inhibitory;
  return s;
}

// Offsets of fields inside the DPSHSYN1 header and a synapse record.
constexpr std::size_t kHeader = 8 + 8 + 1 + 8 + 1 + 1 + 8;
// By these sums the header holds an 8-byte magic, an 8-byte node count at 8, a has-min-delay flag
// at 16 and the min delay at 17. The excitatory and inhibitory transmit flags sit at 25 and 26,
// the synapse count at 27, and records start at 35.
constexpr std::size_t kExcitatoryAt = 8 + 8 + 1 + 8;
constexpr std::size_t kInhibitoryAt = kExcitatoryAt + 1;
constexpr std::size_t kCountAt = kInhibitoryAt + 1;
// Within a record, the patches later in this file put the source at 0, the f32 weight's bytes at
// 16..19 and the delay at 20; the inhibitory, active and enabled bytes are at 28, 49 and 62.
constexpr std::size_t kInhibitoryByte = 8 + 8 + 4 + 8;
constexpr std::size_t kActiveByte = kInhibitoryByte + 1 + 4 + 8 + 8;
constexpr std::size_t kEnabledByte = 62;

// Rewrites a synapse's enabled byte (only a load changes it).
Bytes withEnabled(Bytes blob, std::size_t edge, std::uint8_t value) {
  // Records are fixed-size, so edge e's record starts at kHeader + e * kSynapseRecordBytes; a load
  // is the only way the enabled byte reaches a network.
  blob[kHeader + edge * kSynapseRecordBytes + kEnabledByte] = value;
  return blob;
}

}  // namespace

TEST(NetworkTest, ConstructionRefusesBadSynapsesAndMinDelay) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    Synapse synapse;
    std::optional<ModelTime> minDelay;
    const char* message;
  };
  // The "target outside" row also carries a NaN weight and a zero delay, so the endpoint check
  // must come before the weight and delay checks for its message to match.
  const Row rows[] = {
      {"min delay 0", syn(0, 1, 1.0f, 5), 0, "network min_delay must be positive"},
      {"negative min delay", syn(0, 1, 1.0f, 5), -3, "network min_delay must be positive"},
      {"min delay above a delay", syn(0, 1, 1.0f, 5), 6,
       "synapse delay must be >= network min_delay and > 0"},
      {"zero delay", syn(0, 1, 1.0f, 0), std::nullopt,
       "synapse delay must be >= network min_delay and > 0"},
      {"source outside", syn(3, 1, 1.0f, 5), std::nullopt,
       "synapse endpoint is outside the network"},
      {"target outside", syn(0, 3, nan, 0), std::nullopt,
       "synapse endpoint is outside the network"},
      {"NaN weight", syn(0, 1, nan, 0), std::nullopt,
       "synapse weight magnitude must be finite and >= 0"},
      {"infinite weight", syn(0, 1, inf, 5), std::nullopt,
       "synapse weight magnitude must be finite and >= 0"},
      {"negative weight", syn(0, 1, -1.0f, 5), std::nullopt,
       "synapse weight magnitude must be finite and >= 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The Network is built only to see it throw; a nullopt minDelay asks for the value to be
    // derived.
    expectThrow<InvalidSynapse>([&] { Network(3, {row.synapse}, row.minDelay); }, row.message);
  }
  // -0.0 is not below zero.
  Network ok(3, {syn(0, 1, -0.0f, 5)}, 5);
  // -0.0 passes the >= 0 check, and an explicit min delay equal to the only delay is allowed,
  // while 6 against delay 5 is not.
  EXPECT_EQ(ok.minDelay(), 5);
}

TEST(NetworkTest, MinimumDelayIsExplicitOrDerivedFromEnabledSynapses) {
  // The derived minimum is the smallest enabled delay: min(7, 4, 9) = 4.
  Network derived(3, {syn(0, 1, 1.0f, 7), syn(1, 2, 1.0f, 4), syn(2, 0, 1.0f, 9)});
  EXPECT_EQ(derived.minDelay(), 4);
  Network explicitOne(3, {syn(0, 1, 1.0f, 7)}, 3);
  EXPECT_EQ(explicitOne.minDelay(), 3);
  // With no synapses and no explicit value there is nothing to derive from, so the result is
  // nullopt.
  EXPECT_EQ(Network(3, {}).minDelay(), std::nullopt);

  // Disabling the shortest synapse moves the derived minimum; disabling all
  // leaves none.
  Bytes blob = withEnabled(derived.save(), 1, 0);
  // Edge 1 carries delay 4; with it disabled the minimum over 7 and 9 is 7.
  ASSERT_TRUE(derived.load(blob));
  EXPECT_EQ(derived.minDelay(), 7);
  blob = withEnabled(withEnabled(blob, 0, 0), 2, 0);
  ASSERT_TRUE(derived.load(blob));
  EXPECT_EQ(derived.minDelay(), std::nullopt);
  // With all three disabled, the counts and the outgoing lists drop them too, not only the
  // min-delay derivation.
  EXPECT_EQ(derived.enabledCount(), 0u);
  EXPECT_TRUE(derived.outgoing(0).empty());
}

// Builds each node's expected lists by a brute-force filter in EdgeId order, so equality also
// proves the index lists come out in ascending edge order.
TEST(NetworkTest, IndexesMatchAPlainScanOfEnabledSynapses) {
  // A deterministic pseudo-random network with some synapses disabled.
  const std::uint64_t nodes = 37;
  std::vector<Synapse> synapses;
  std::uint64_t x = 12345;
  // A 64-bit linear congruential step that keeps the high bits, so the network is the same on
  // every run.
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  for (int i = 0; i < 600; ++i)
    synapses.push_back(syn(next() % nodes, next() % nodes, 0.5f, 1 + next() % 5));
  Network network(nodes, synapses);
  Bytes blob = network.save();
  std::vector<bool> enabled(synapses.size(), true);
  // Disables edges 0, 7, 14, ..., 595, which is 86 of the 600.
  for (std::size_t e = 0; e < synapses.size(); e += 7) {
    enabled[e] = false;
    blob = withEnabled(blob, e, 0);
  }
  ASSERT_TRUE(network.load(blob));
  // Read after the load, so the single increment checked at the end covers only the queries in the
  // loop: one rebuild serves all 74 lookups.
  const std::uint64_t versionBefore = network.indexVersion();
  for (NodeId n = 0; n < nodes; ++n) {
    std::vector<EdgeId> out, in;
    for (EdgeId e = 0; e < synapses.size(); ++e) {
      if (!enabled[e]) continue;
      if (synapses[e].source == n) out.push_back(e);
      if (synapses[e].target == n) in.push_back(e);
    }
    auto o = network.outgoing(n);
    auto i = network.incoming(n);
    EXPECT_EQ(std::vector<EdgeId>(o.begin(), o.end()), out) << n;
    EXPECT_EQ(std::vector<EdgeId>(i.begin(), i.end()), in) << n;
  }
  // Built once, reused until something dirties it.
  EXPECT_EQ(network.indexVersion(), versionBefore + 1);
}

// The fan-in view against the table, and the kept fan-in sums against sums
// taken afresh from the table in fan-in order, bit for bit, under weight
// writes (disabled synapses included) and loads of other weights and
// enabled bytes.
TEST(NetworkTest, FanInViewAndSumsFollowEveryWrite) {
  const std::uint64_t nodes = 23;
  std::uint64_t x = 99;
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  auto weight = [&] { return static_cast<float>(next() % 1000) / 7.0f; };
  std::vector<Synapse> synapses;
  for (int i = 0; i < 400; ++i) {
    // Every delay is 1; about one synapse in three is inhibitory and one in four is inactive, so
    // the flags vary across fan-ins.
    Synapse s = syn(next() % nodes, next() % nodes, weight(), 1, next() % 3 == 0);
    s.active = next() % 4 != 0;
    synapses.push_back(s);
  }
  Network network(nodes, synapses);
  for (int step = 0; step < 300; ++step) {
    // Every 50 steps it loads fresh weights with a different set of edges disabled (start step/50,
    // stride 5), so the kept sums and fan-in copies must follow a load as well as single writes.
    if (step % 50 == 0) {
      Network other(nodes, synapses);
      for (EdgeId e = 0; e < synapses.size(); ++e) other.setWeight(e, weight());
      Bytes blob = other.save();
      for (EdgeId e = step / 50; e < synapses.size(); e += 5) blob = withEnabled(blob, e, 0);
      ASSERT_TRUE(network.load(blob));
      // Indexes rebuilt before the writes below, the fan-in copies after.
      network.outgoing(0);
    }
    // Now and then more writes between two reads than the network holds back.
    const int writes = step % 50 == 25 ? 5000 : 5;
    // Edges are picked from the whole table, disabled ones included; such writes must not show in
    // any fan-in, since only incoming edges are compared below.
    for (int k = 0; k < writes; ++k) network.setWeight(next() % synapses.size(), weight());
    for (NodeId n = 0; n < nodes; ++n) {
      SCOPED_TRACE("step " + std::to_string(step) + ", node " + std::to_string(n));
      const Network::FanIn in = network.fanIn(n);
      const std::span<const EdgeId> edges = network.incoming(n);
      ASSERT_TRUE(std::equal(in.edges.begin(), in.edges.end(), edges.begin(), edges.end()));
      ASSERT_EQ(in.sources.size(), edges.size());
      ASSERT_EQ(in.weights.size(), edges.size());
      ASSERT_EQ(in.flags.size(), edges.size());
      // Summed in double in the order incoming() lists the edges; the bit-pattern comparison means
      // the kept sum must add in that same order, not merely land within rounding.
      double fresh = 0.0;
      for (std::size_t k = 0; k < edges.size(); ++k) {
        const Synapse& s = network.synapse(edges[k]);
        EXPECT_EQ(in.sources[k], s.source);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(in.weights[k]),
                  std::bit_cast<std::uint32_t>(s.weight));
        // The active and inhibitory flags are independent bits, and an edge with neither set gets
        // 0.
        EXPECT_EQ(in.flags[k], (s.active ? Network::kFanInActive : 0) |
                                   (s.inhibitory ? Network::kFanInInhibitory : 0));
        fresh += static_cast<double>(s.weight);
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(network.incomingWeightSum(n)),
                std::bit_cast<std::uint64_t>(fresh));
    }
  }
}

TEST(NetworkTest, IndexChecksReportTheRightMessages) {
  Network network(2, {syn(0, 1, 1.0f, 5)});
  // Node 1 has no outgoing synapses, so the answer is an empty span rather than an error.
  EXPECT_TRUE(network.outgoing(1).empty());
  // With 2 nodes, id 2 is the first out of range.
  expectThrow<SynapseRoutingViolation>([&] { network.outgoing(2); },
                                       "DPSH source NodeId is out of range");
  expectThrow<SynapseRoutingViolation>([&] { network.incoming(2); },
                                       "DPSH destination NodeId is out of range");
  // Only edge 0 exists, so EdgeId 1 must be refused by each accessor and by setWeight alike.
  for (auto call : std::vector<std::function<void()>>{
           [&] { network.synapse(1); }, [&] { network.isEnabled(1); },
           [&] { network.changeStamp(1); }, [&] { network.setWeight(1, 0.5f); }}) {
    expectThrow<SynapseRoutingViolation>(call, "DPSH synapse EdgeId is out of range");
  }
  // A bad weight is reported before a bad index.
  expectThrow<InvalidSynapse>([&] { network.setWeight(9, -1.0f); },
                              "synapse weight magnitude must be finite and >= 0");
  network.setWeight(0, 0.25f);
  EXPECT_EQ(network.synapse(0).weight, 0.25f);
  // ChangeStamp comes back by value, yet assigning its fields changes the synapse, as the two
  // checks after it show.
  ChangeStamp stamp = network.changeStamp(0);
  stamp.lastWeightChange = 42;
  stamp.spareWord = 7;
  EXPECT_EQ(network.synapse(0).lastWeightChange, 42);
  EXPECT_EQ(network.synapse(0).spareWord, 7u);
}

TEST(NetworkTest, FanOutSchedulesActiveAdmittedSynapsesInEdgeOrder) {
  Synapse inactive = syn(0, 2, 1.0f, 5);
  inactive.active = false;
  Network network(4,
                  {syn(0, 1, 0.5f, 10), inactive, syn(1, 3, 1.0f, 5), syn(0, 3, 0.15f, 20, true)});
  RecordingSink sink;
  // From node 0, edge 0 (delay 10) and edge 3 (delay 20) fire; edge 1 is inactive and edge 2
  // starts at node 1. Starting at 100 gives events at 110 and 120.
  EXPECT_EQ(network.fanOut(0, 100, sink), 2u);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].time, 110);
  EXPECT_EQ(sink.events[0].target, 1u);
  EXPECT_EQ(sink.events[0].edge, 0u);
  EXPECT_EQ(sink.events[0].kind, 0);
  EXPECT_EQ(sink.events[0].source, 0u);
  EXPECT_EQ(sink.events[0].weight, 0.5);
  EXPECT_EQ(sink.events[1].time, 120);
  EXPECT_EQ(sink.events[1].edge, 3u);
  // The f32 weight widened, then negated.
  EXPECT_EQ(sink.events[1].weight, -0.15000000596046448);

  // A scale callback multiplies, a filter decides by sign.
  sink.events.clear();
  // The scale callback receives the context passed to fanOut plus the edge; with context 2 and
  // edge 0 it returns 2.0.
  auto scale = [](std::uint64_t context, const Synapse&, EdgeId e) {
    return static_cast<double>(context + e);
  };
  auto excitatoryOnly = [](const Network&, bool inhibitory) { return !inhibitory; };
  // The filter drops edge 3 by its inhibitory sign, which leaves one event of weight 0.5 * 2.
  EXPECT_EQ(network.fanOut(0, 0, sink, scale, 2, excitatoryOnly), 1u);
  EXPECT_EQ(sink.events[0].weight, 0.5 * 2.0);

  // With inhibitory transmission off (set only by a load) the plain form
  // skips inhibitory synapses.
  Bytes blob = network.save();
  // Byte 26 is the inhibitory-transmits flag.
  blob[kInhibitoryAt] = 0;
  ASSERT_TRUE(network.load(blob));
  EXPECT_FALSE(network.transmitsSign(true));
  sink.events.clear();
  // Only edge 0 is left.
  EXPECT_EQ(network.fanOut(0, 0, sink), 1u);
}

TEST(NetworkTest, FanOutOverflowKeepsEarlierEvents) {
  Network network(2, {syn(0, 1, 1.0f, 1), syn(0, 1, 1.0f, 10)});
  RecordingSink sink;
  // max - 5 + 1 fits as max - 4, but max - 5 + 10 does not, so the second edge throws after the
  // first has already been scheduled.
  expectThrow<TimeOverflow>(
      [&] { network.fanOut(0, std::numeric_limits<ModelTime>::max() - 5, sink); },
      "DPSH model time overflow");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].time, std::numeric_limits<ModelTime>::max() - 4);
}

TEST(NetworkTest, BlobRoundTripsEveryField) {
  Synapse a = syn(0, 1, 0.75f, 6);
  // Spare fields and lastWeightChange get non-default values, so the round trip shows they are
  // stored rather than reset.
  a.spareFloat = 3.5f;
  a.spareWord = 0xfedcba9876543210ULL;
  a.lastWeightChange = -17;
  a.spareIndex = 12;
  a.spareId = -99;
  Synapse b = syn(2, 0, 0.125f, 9, true);
  b.active = false;
  Network source(3, {a, b}, 6);
  // The blob records edge 1 with enabled byte 0, which the copy must carry across.
  const Bytes saved = withEnabled(source.save(), 1, 0);
  ASSERT_EQ(saved.size(), kHeader + 2 * kSynapseRecordBytes);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 8), "DPSHSYN1");

  // The target differs in synapse count and delays, so the load must replace its table wholesale.
  Network copy(3, {syn(1, 2, 1.0f, 100)});
  ASSERT_TRUE(copy.load(saved));
  // Saving the loaded copy reproduces the blob byte for byte.
  EXPECT_EQ(copy.save(), saved);
  EXPECT_EQ(copy.explicitMinDelay(), 6);
  EXPECT_EQ(copy.synapseCount(), 2u);
  EXPECT_FALSE(copy.isEnabled(1));
  const Synapse& ra = copy.synapse(0);
  EXPECT_EQ(ra.spareFloat, 3.5f);
  EXPECT_EQ(ra.spareWord, 0xfedcba9876543210ULL);
  EXPECT_EQ(ra.lastWeightChange, -17);
  EXPECT_EQ(ra.spareIndex, 12);
  EXPECT_EQ(ra.spareId, -99);
  EXPECT_TRUE(copy.synapse(1).inhibitory);
  EXPECT_FALSE(copy.synapse(1).active);
  // Node 2's only synapse is the disabled edge 1, so its outgoing list is empty.
  EXPECT_EQ(copy.outgoing(2).size(), 0u);
  EXPECT_EQ(copy.outgoing(0).size(), 1u);
}

TEST(NetworkTest, BadBlobsAreRefusedAndChangeNothing) {
  Network source(3, {syn(0, 1, 0.75f, 6), syn(2, 0, 0.125f, 9, true)}, 6);
  const Bytes good = source.save();
  // Snapshot used to show that each refused load left the target untouched.
  Network target(3, {syn(1, 2, 1.0f, 100)});
  const Bytes before = target.save();

  dpsh_test::NamedBlobs bad = dpsh_test::truncations(good);
  bad.emplace_back("trailing byte", dpsh_test::withTrailingByte(good));
  auto patched = [&](const char* name, std::size_t at, std::uint8_t value) {
    bad.emplace_back(name, dpsh_test::patchedBlob(good, at, value));
  };
  patched("magic", 0, 'X');
  // The target has 3 nodes; a blob for 4 is refused.
  patched("node count", 8, 4);
  // Flag and boolean bytes accept only 0 and 1, and 2 is refused at each of these six places.
  patched("has min delay 2", 16, 2);
  patched("inhibitory byte 2", kHeader + kInhibitoryByte, 2);
  patched("active byte 2", kHeader + kActiveByte, 2);
  patched("enabled byte 2", kHeader + kEnabledByte, 2);
  patched("excitatory transmits byte 2", kExcitatoryAt, 2);
  patched("inhibitory transmits byte 2", kInhibitoryAt, 2);
  // Source id 9 lies outside a 3-node network.
  patched("synapse outside", kHeader, 9);
  // Delay 6 becomes 5, below the explicit min delay of 6.
  patched("delay below min", kHeader + 20, 5);
  // Sets the sign bit of the f32 weight, turning 0.75 into -0.75.
  patched("weight negative", kHeader + 19, 0x80);
  Bytes zeroMin = good;
  // An explicit min delay of 0 with its flag still set.
  patchLe(zeroMin, 17, 0, 8);
  bad.emplace_back("min delay 0", zeroMin);
  // Hostile counts: more records than bytes, up to the largest u64.
  for (std::uint64_t count : {std::uint64_t{3}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    Bytes b = good;
    patchLe(b, kCountAt, count, 8);
    bad.emplace_back("count " + std::to_string(count), b);
  }
  // A min_delay value behind a flag that says there is none.
  Bytes strayMin = Network(3, {syn(0, 1, 0.75f, 6)}).save();
  // The flag at 16 is 0 here; a nonzero byte in the value at 17 is refused, so each state has one
  // encoding.
  strayMin[17] = 5;
  bad.emplace_back("min delay value without its flag", strayMin);
  for (const auto& [name, blob] : bad) {
    EXPECT_FALSE(target.load(blob)) << name;
    EXPECT_EQ(target.save(), before) << name;
  }
  // The good blob still loads after all the refusals.
  EXPECT_TRUE(target.load(good));
}
