/*
 * Tests the serial message bus built from a system spec. A publish passes a fixed order of checks,
 * gets an (epoch, serial) identity and a sequence number for its connection, and is queued under
 * that connection's capacity and overflow policy. Take hands messages out once the model time
 * reaches them, ordered by visible time, then connection id bytes, then sequence. Cancel withdraws
 * a pending message and reports recently delivered identities, and the aggregate capacity bounds
 * how many of those it remembers. Helpers build small producer-to-q systems and sealed Vector/1
 * payloads. Later tests compare a bus after a failed batch with an untouched twin, and run a long
 * random sequence against a plain model that searches its whole list on every call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Orchestration/SerialMessageBus.h"
#include "OrchestrationTestSupport.h"

using namespace Pelorin::Core::Orchestration;
using orchestration_test::port;

namespace {

// Builds an engine spec with a fixed implementation and semantic API version 1, so only the id and
// the ports differ between engines in these tests.
EngineSpec engine(const std::string& id, std::vector<PortSpec> ports) {
  EngineSpec e;
  e.id = id;
  e.implementation = "test";
  e.semanticApiVersion = 1;
  e.ports = std::move(ports);
  return e;
}

// Every connection runs from the given engine's port out to q.in, so a test varies only the id,
// the producer, the delay, the capacity and the overflow policy code. The defaults give an
// immediate, eight-deep queue with policy 0, which refuses when full.
ConnectionSpec connection(const std::string& id, const std::string& from, std::int64_t delay = 0,
                          std::uint64_t capacity = 8, std::uint8_t policy = 0) {
  ConnectionSpec c;
  c.id = id;
  c.sourceEngine = from;
  c.sourcePort = "out";
  c.destinationEngine = "q";
  c.destinationPort = "in";
  c.delay = delay;
  c.capacity = capacity;
  c.overflowPolicy = policy;
  // Marks the connection lossy for codes 2 and 3 only; every other code, including the evicting
  // code 1, leaves the flag at 0.
  c.realtimeLossy = (policy == 2 || policy == 3) ? 1 : 0;
  return c;
}

// Producers p and p2 (output "out", Vector/1 [2]) feed consumer q.
SystemSpec makeSystem(std::vector<ConnectionSpec> connections) {
  SystemSpec s;
  s.id = "bus";
  // q also has a second input, pooled, that takes Pooled/1; only the adapter test routes a
  // connection there.
  s.engines = {engine("p", {port("out", 1)}), engine("p2", {port("out", 1)}),
               engine("q", {port("in", 0), port("pooled", 0, {1}, "Pooled/1")})};
  s.connections = std::move(connections);
  return s;
}

// Builds a handle that passes every publish check against a Vector/1 [2] Float32 source port: a
// non-empty store, generation 1, sealed, and an owner epoch equal to the epoch the request will
// carry. Tests break one field at a time to reach a single rejection.
PayloadHandle payload(std::uint64_t epoch, std::vector<std::uint64_t> shape = {2},
                      const std::string& schema = "Vector/1") {
  PayloadHandle h;
  h.store = "store";
  h.slot = 1;
  h.generation = 1;
  h.ownerEpoch = epoch;
  h.descriptor.schema = schema;
  h.descriptor.shape = std::move(shape);
  h.descriptor.dtype = DType::Float32;
  // A fixed content hash lets a test confirm that the handle reaches the taken message unchanged.
  h.contentHash = 42;
  h.sealed = 1;
  return h;
}

// A valid request on one connection whose payload owner epoch equals producerEpoch, so a test
// varies only the connection, the epoch and the model time.
PublishRequest request(const std::string& connection, std::uint64_t epoch, std::int64_t time = 0) {
  PublishRequest r;
  r.connection = connection;
  r.producerEpoch = epoch;
  r.modelTime = time;
  r.payload = payload(epoch);
  return r;
}

// Validator whose verdict the test sets beforehand. validate is const and noexcept, so the call
// counter is mutable; a test uses it to show how many times the bus consulted the validator.
struct FixedValidator : IPayloadValidator {
  bool answer = true;
  mutable int calls = 0;
  bool validate(const PayloadHandle&) const noexcept override {
    ++calls;
    return answer;
  }
};

// Checks the whole accepted shape: status Accepted, hasId 1, the expected (epoch, serial) id and
// an empty reason. The reason is streamed on failure, so an unexpected rejection names its cause.
void expectAccepted(const PublishResult& r, std::uint64_t epoch, std::uint64_t serial) {
  EXPECT_EQ(r.status, PublishStatus::Accepted) << r.reason;
  EXPECT_EQ(r.hasId, 1);
  EXPECT_EQ(r.id, (MessageId{epoch, serial}));
  EXPECT_EQ(r.reason, "");
}

// Takes every message visible at t and returns their ids in delivery order. It never advances
// time, so messages that become visible later stay queued.
std::vector<MessageId> drain(SerialMessageBus& bus, std::int64_t t) {
  std::vector<MessageId> ids;
  while (auto m = bus.take(t)) ids.push_back(m->id);
  return ids;
}

}  // namespace

TEST(SerialMessageBus, ConstructionErrors) {
  SystemSpec bad = makeSystem({connection("c", "p")});
  // A connection without a capacity makes construction throw invalid_argument, with the connection
  // id and both endpoints in the message.
  bad.connections[0].capacity.reset();
  try {
    SerialMessageBus bus(bad, nullptr);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "connection.c (p.out -> q.in): queue capacity must be explicit, finite and "
                 "positive");
  }

  // Capacities are summed into a 64-bit aggregate. 2^63 + (2^63 − 1) = 2^64 − 1 still fits, while
  // 2^63 + 2^63 = 2^64 wraps, and construction reports that as overflow_error.
  const std::uint64_t half = std::uint64_t{1} << 63;
  EXPECT_NO_THROW(SerialMessageBus(
      makeSystem({connection("a", "p", 0, half), connection("b", "p", 0, half - 1)}), nullptr));
  try {
    SerialMessageBus bus(makeSystem({connection("a", "p", 0, half), connection("b", "p", 0, half)}),
                         nullptr);
    FAIL() << "no error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "aggregate queue capacity overflow");
  }

  // Capacities 3 and 5 give an aggregate of 8. An empty bus has nothing pending and no next
  // visible time, and peek and take return nothing even at the largest model time.
  SerialMessageBus bus(makeSystem({connection("a", "p", 0, 3), connection("b", "p2", 0, 5)}),
                       nullptr);
  EXPECT_EQ(bus.aggregateCapacity(), 8u);
  EXPECT_EQ(bus.pendingCount(), 0u);
  EXPECT_FALSE(bus.nextVisibleTime().has_value());
  EXPECT_FALSE(bus.peek(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(bus.take(std::numeric_limits<std::int64_t>::max()).has_value());
}

TEST(SerialMessageBus, IdentitiesSequencesAndMessageFields) {
  // Connection a delays by 2 and b does not. Serials count per producer epoch across all
  // connections, while sequences count per connection.
  SerialMessageBus bus(makeSystem({connection("a", "p", 2), connection("b", "p")}), nullptr);
  PublishRequest first = request("a", 7, 10);
  first.stamp = -4;
  first.provenance = "prov";
  first.replayId = "replay";
  // Epoch 7 hands out serials 0, 1 and 2 in publish order, whichever connection each request uses.
  expectAccepted(bus.publish(first), 7, 0);
  expectAccepted(bus.publish(request("b", 7, 20)), 7, 1);
  expectAccepted(bus.publish(request("a", 7, 30)), 7, 2);

  // At 100 all three messages are visible. (7,0) was published at 10 on a, so it is visible at 12,
  // ahead of b's message at 20.
  auto m = bus.take(100);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, (MessageId{7, 0}));
  EXPECT_EQ(m->connection, "a");
  EXPECT_EQ(m->sourceEngine, "p");
  EXPECT_EQ(m->sourcePort, "out");
  EXPECT_EQ(m->destinationEngine, "q");
  EXPECT_EQ(m->destinationPort, "in");
  EXPECT_EQ(m->producerEpoch, 7u);
  EXPECT_EQ(m->schema, "Vector/1");
  // The message's model time is the visible time, request time plus connection delay: 10 + 2 = 12.
  EXPECT_EQ(m->modelTime, 12);
  // The stamp passes through unchanged, even when negative.
  EXPECT_EQ(m->stamp, std::optional<std::int64_t>(-4));
  EXPECT_EQ(m->sequence, 0u);
  EXPECT_EQ(m->provenance, "prov");
  EXPECT_EQ(m->replayId, "replay");
  EXPECT_EQ(m->payload.contentHash, 42u);
  EXPECT_EQ(m->payload.ownerEpoch, 7u);

  m = bus.take(100);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->connection, "b");
  // b's first message gets sequence 0 although its serial is 1, because sequences are counted per
  // connection.
  EXPECT_EQ(m->sequence, 0u);
  EXPECT_FALSE(m->stamp.has_value());
  m = bus.take(100);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->connection, "a");
  // The second message on a gets sequence 1 and becomes visible at 30 + 2 = 32.
  EXPECT_EQ(m->sequence, 1u);
  EXPECT_EQ(m->modelTime, 32);
}

TEST(SerialMessageBus, VisibilityFollowsDelay) {
  // Published at 5 with delay 3, the message becomes visible at 8. peek and take at 7 see nothing,
  // but nextVisibleTime already reports 8.
  SerialMessageBus bus(makeSystem({connection("c", "p", 3)}), nullptr);
  expectAccepted(bus.publish(request("c", 1, 5)), 1, 0);
  EXPECT_FALSE(bus.peek(7).has_value());
  EXPECT_EQ(bus.nextVisibleTime(), std::optional<std::int64_t>(8));
  EXPECT_FALSE(bus.take(7).has_value());
  EXPECT_EQ(bus.pendingCount(), 1u);
  // peek leaves the message queued, so pendingCount stays 1 until take removes it.
  ASSERT_TRUE(bus.peek(8).has_value());
  EXPECT_EQ(bus.peek(8)->modelTime, 8);
  EXPECT_EQ(bus.nextVisibleTime(), std::optional<std::int64_t>(8));
  EXPECT_EQ(bus.pendingCount(), 1u);
  ASSERT_TRUE(bus.take(8).has_value());
  EXPECT_EQ(bus.pendingCount(), 0u);
  EXPECT_FALSE(bus.take(8).has_value());
  EXPECT_FALSE(bus.nextVisibleTime().has_value());
}

TEST(SerialMessageBus, DeliveryOrderIsTimeThenConnectionBytesThenSequence) {
  // Byte order: "B" (0x42) < "a" < "a-" (0x2d) < "a." (0x2e) < "b"; a proper prefix first.
  SerialMessageBus bus(
      makeSystem({connection("b", "p"), connection("a.", "p"), connection("a", "p"),
                  connection("a-", "p"), connection("B", "p")}),
      nullptr);
  expectAccepted(bus.publish(request("b", 1, 0)), 1, 0);
  expectAccepted(bus.publish(request("a.", 1, 0)), 1, 1);
  expectAccepted(bus.publish(request("a", 1, 1)), 1, 2);  // later time, taken last
  expectAccepted(bus.publish(request("a", 1, 0)), 1, 3);
  expectAccepted(bus.publish(request("a-", 1, 0)), 1, 4);
  expectAccepted(bus.publish(request("B", 1, 0)), 1, 5);
  expectAccepted(bus.publish(request("a", 1, 0)), 1, 6);

  // take(1) makes everything visible. The six time-0 messages come out first, in connection id
  // byte order and then by sequence within "a"; the time-1 message on "a" comes out last. That
  // message was published first on "a" and holds sequence 0, which is why a's delivered sequences
  // read 1, 2 and then 0.
  std::vector<std::string> order;
  std::vector<std::uint64_t> sequences;
  while (auto m = bus.take(1)) {
    order.push_back(m->connection);
    sequences.push_back(m->sequence);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a", "a-", "a.", "b", "a"}));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2, 0, 0, 0, 0}));
}

TEST(SerialMessageBus, RejectedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(PublishRequest&)> change;
    bool validatorAnswer;
    const char* reason;
  };
  const std::int64_t maxTime = std::numeric_limits<std::int64_t>::max();
  // Each case breaks the valid request. Cases that break two checks at once expect the earlier
  // reason, which pins this order: connection, owner epoch, sealed, store and generation,
  // validator, metadata length, source contract, model time. Epoch 0 fails under the owner-epoch
  // reason even when the owner epoch is also 0. The long-metadata cases use 256 characters, which
  // is one past the 255 that the limit test accepts.
  const std::vector<Case> cases = {
      {"unknown connection", [](PublishRequest& r) { r.connection = "zz"; }, true,
       "unknown connection"},
      {"unknown connection first",
       [](PublishRequest& r) {
         r.connection = "A";
         r.producerEpoch = 0;
       },
       true, "unknown connection"},
      {"epoch 0 with owner 0",
       [](PublishRequest& r) {
         r.producerEpoch = 0;
         r.payload.ownerEpoch = 0;
       },
       true, "payload owner epoch differs from producer epoch"},
      {"owner differs", [](PublishRequest& r) { r.payload.ownerEpoch = 4; }, true,
       "payload owner epoch differs from producer epoch"},
      {"epoch before seal",
       [](PublishRequest& r) {
         r.payload.ownerEpoch = 4;
         r.payload.sealed = 0;
       },
       true, "payload owner epoch differs from producer epoch"},
      {"unsealed", [](PublishRequest& r) { r.payload.sealed = 0; }, true,
       "payload must be sealed before publish"},
      {"seal before store",
       [](PublishRequest& r) {
         r.payload.sealed = 0;
         r.payload.store.clear();
       },
       true, "payload must be sealed before publish"},
      {"store before validator", [](PublishRequest& r) { r.payload.generation = 0; }, false,
       "payload handle has no store or generation"},
      {"no store", [](PublishRequest& r) { r.payload.store.clear(); }, true,
       "payload handle has no store or generation"},
      {"generation 0", [](PublishRequest& r) { r.payload.generation = 0; }, true,
       "payload handle has no store or generation"},
      {"validator refuses", [](PublishRequest&) {}, false,
       "payload handle is stale, foreign or not sealed in its tensor store"},
      {"validator before limits", [](PublishRequest& r) { r.provenance.assign(256, 'x'); }, false,
       "payload handle is stale, foreign or not sealed in its tensor store"},
      {"long store", [](PublishRequest& r) { r.payload.store.assign(256, 's'); }, true,
       "message metadata exceeds bounded alpha.1 limit"},
      {"long provenance", [](PublishRequest& r) { r.provenance.assign(256, 'x'); }, true,
       "message metadata exceeds bounded alpha.1 limit"},
      {"long replay id", [](PublishRequest& r) { r.replayId.assign(256, 'x'); }, true,
       "message metadata exceeds bounded alpha.1 limit"},
      {"limits before contract",
       [](PublishRequest& r) {
         r.replayId.assign(256, 'x');
         r.payload.descriptor.schema = "Other/1";
       },
       true, "message metadata exceeds bounded alpha.1 limit"},
      {"schema", [](PublishRequest& r) { r.payload.descriptor.schema = "Other/1"; }, true,
       "payload schema/shape/dtype differs from resolved source port"},
      {"shape length",
       [](PublishRequest& r) {
         r.payload.descriptor.shape = {2, 1};
       },
       true, "payload schema/shape/dtype differs from resolved source port"},
      {"shape extent", [](PublishRequest& r) { r.payload.descriptor.shape = {3}; }, true,
       "payload schema/shape/dtype differs from resolved source port"},
      {"dtype", [](PublishRequest& r) { r.payload.descriptor.dtype = DType::Float64; }, true,
       "payload schema/shape/dtype differs from resolved source port"},
      {"contract before time",
       [](PublishRequest& r) {
         r.payload.descriptor.shape = {3};
         r.modelTime = -1;
       },
       true, "payload schema/shape/dtype differs from resolved source port"},
      {"negative time", [](PublishRequest& r) { r.modelTime = -1; }, true,
       "invalid or overflowing model time"},
      {"time overflows with delay", [maxTime](PublishRequest& r) { r.modelTime = maxTime - 1; },
       true, "invalid or overflowing model time"},
  };
  // Each case gets a fresh validator and bus, so no state from one case reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedValidator validator;
    validator.answer = c.validatorAnswer;
    // Delay 2 on "c".
    SerialMessageBus bus(makeSystem({connection("c", "p", 2)}), &validator);
    PublishRequest r = request("c", 3, 1);
    c.change(r);
    // Each case publishes epoch 3 at time 1 on a connection with delay 2, so it is visible at 3.
    // Only the case's change can cause the rejection.
    const PublishResult result = bus.publish(r);
    EXPECT_EQ(result.status, PublishStatus::Rejected);
    EXPECT_EQ(result.hasId, 0);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(bus.pendingCount(), 0u);
    // Nothing was consumed or recorded: a lower epoch is still new, and the
    // next message of epoch 3 gets serial 0.
    validator.answer = true;
    expectAccepted(bus.publish(request("c", 2, 1)), 2, 0);
    expectAccepted(bus.publish(request("c", 3, 1)), 3, 0);
  }
}

TEST(SerialMessageBus, ValidatorAndClockAreOptional) {
  FixedValidator validator;
  SerialMessageBus bus(makeSystem({connection("c", "p")}), &validator);
  PublishRequest r = request("c", 1);
  // Format and placement are set on the descriptor, yet the request is still accepted, so these
  // fields do not trigger the schema/shape/dtype rejection here.
  r.payload.descriptor.format = 2;
  r.payload.descriptor.placement.deviceKind = 1;
  expectAccepted(bus.publish(r), 1, 0);
  // The validator runs once for the one accepted publish.
  EXPECT_EQ(validator.calls, 1);
}

TEST(SerialMessageBus, MetadataAndTimeLimits) {
  SerialMessageBus bus(makeSystem({connection("c", "p", 2)}), nullptr);
  PublishRequest r = request("c", 1);
  // 255 characters in the store, the provenance and the replay id are all accepted.
  r.payload.store.assign(255, 's');
  r.provenance.assign(255, 'p');
  r.replayId.assign(255, 'r');
  expectAccepted(bus.publish(r), 1, 0);

  const std::int64_t maxTime = std::numeric_limits<std::int64_t>::max();
  // maxTime − 2 plus delay 2 reaches exactly maxTime without overflowing; one more, as in the
  // rejection cases, overflows.
  expectAccepted(bus.publish(request("c", 1, maxTime - 2)), 1, 1);
  // The earliest visible time wins: the first message was published at 0, so it becomes visible at
  // 0 + 2 = 2.
  EXPECT_EQ(bus.nextVisibleTime(), std::optional<std::int64_t>(2));
  // Draining at maxTime returns both messages in time order.
  EXPECT_EQ(drain(bus, maxTime), (std::vector<MessageId>{{1, 0}, {1, 1}}));
}

TEST(SerialMessageBus, AdapterOutputIsTheSourceContract) {
  // p's port is Vector/1 [2], but this connection passes through a pooling adapter whose output is
  // Pooled/1 [1] and lands on q.pooled. The bus checks payloads against the adapter output.
  SystemSpec s = makeSystem({});
  AdapterSpec pool;
  pool.id = "pool";
  pool.kind = AdapterKind::TemporalPooling;
  pool.input = port("in", 0);
  pool.output = port("out", 1, {1}, "Pooled/1");
  pool.configHash = "pool";
  s.adapters = {pool};
  ConnectionSpec c = connection("c", "p");
  c.adapter = "pool";
  c.destinationPort = "pooled";
  s.connections = {c};
  SerialMessageBus bus(s, nullptr);

  // The producer's own Vector/1 payload no longer matches the resolved source contract.
  EXPECT_EQ(bus.publish(request("c", 1)).reason,
            "payload schema/shape/dtype differs from resolved source port");
  PublishRequest r = request("c", 1);
  r.payload = payload(1, {1}, "Pooled/1");
  expectAccepted(bus.publish(r), 1, 0);
  auto m = bus.take(0);
  ASSERT_TRUE(m.has_value());
  // The message carries the adapter's schema, the adapter's output port name as sourcePort, and
  // the connection's destination port.
  EXPECT_EQ(m->schema, "Pooled/1");
  EXPECT_EQ(m->sourcePort, "out");
  EXPECT_EQ(m->destinationPort, "pooled");
}

TEST(SerialMessageBus, ProducerEpochRules) {
  SerialMessageBus bus(makeSystem({connection("c", "p"), connection("d", "p2")}), nullptr);
  // Epoch 5 now belongs to p. A lower epoch from p is stale, and the same epoch from p2 is refused
  // because another engine holds it.
  expectAccepted(bus.publish(request("c", 5)), 5, 0);
  PublishResult r = bus.publish(request("c", 4));
  EXPECT_EQ(r.status, PublishStatus::Rejected);
  EXPECT_EQ(r.reason, "stale producer epoch");
  r = bus.publish(request("d", 5));
  EXPECT_EQ(r.status, PublishStatus::Rejected);
  EXPECT_EQ(r.reason, "producer epoch is already owned by another engine");
  // Epoch 4 is stale and the time is negative. The time reason wins, so the time check runs before
  // the epoch checks.
  PublishRequest late = request("c", 4, -1);
  EXPECT_EQ(bus.publish(late).reason, "invalid or overflowing model time");
  // Stale is checked before ownership.
  expectAccepted(bus.publish(request("d", 9)), 9, 0);
  // p2 now holds 9. Its 5 is below its own epoch, so it is reported stale, even though p also
  // holds 5.
  r = bus.publish(request("d", 5));
  EXPECT_EQ(r.reason, "stale producer epoch");

  // p restarts: epoch 5's queued message stays valid and its serials are kept
  // while it is pending, so p2 could never reissue (5, 0).
  expectAccepted(bus.publish(request("c", 6)), 6, 0);
  expectAccepted(bus.publish(request("c", 6)), 6, 1);
  // After p moved on to 6, p's return to 5 is stale.
  EXPECT_EQ(bus.publish(request("c", 5)).reason, "stale producer epoch");
  // Everything is visible at 0. Connection c comes before d, so c's (5,0), (6,0) and (6,1) are
  // taken in sequence order, then d's (9,0).
  EXPECT_EQ(drain(bus, 0), (std::vector<MessageId>{{5, 0}, {6, 0}, {6, 1}, {9, 0}}));
}

TEST(SerialMessageBus, RetiredEpochSerialsAreForgottenOnlyWhenUnreferenced) {
  // Epoch 5 still pending when p moves on: its serial continues for whoever adopts it.
  {
    // c and c2 are refusing queues of capacity 1 from p; d is fed by p2.
    SerialMessageBus bus(makeSystem({connection("c", "p", 0, 1, 0), connection("c2", "p", 0, 1, 0),
                                     connection("d", "p2")}),
                         nullptr);
    expectAccepted(bus.publish(request("c", 5)), 5, 0);
    expectAccepted(bus.publish(request("c2", 6)), 6, 0);
    // The copy shows what p2 would get while (5,0) is still queued. p has moved to 6, so p2 may
    // adopt epoch 5, but the epoch's serial counter continues at 1.
    SerialMessageBus probe = bus;
    expectAccepted(probe.publish(request("d", 5)), 5, 1);
    // Withdrawing the last message of epoch 5 lets its counter go.
    EXPECT_EQ(bus.cancel({5, 0}), CancelResult::Withdrawn);
    // With no message of epoch 5 left, p2 adopting 5 starts again at serial 0.
    expectAccepted(bus.publish(request("d", 5)), 5, 0);
  }
  // Unreferenced at the switch: the counter goes at once.
  {
    SerialMessageBus bus(makeSystem({connection("c", "p"), connection("d", "p2")}), nullptr);
    expectAccepted(bus.publish(request("c", 5)), 5, 0);
    // (5,0) is withdrawn while p still holds epoch 5, so the epoch stays owned.
    EXPECT_EQ(bus.cancel({5, 0}), CancelResult::Withdrawn);
    SerialMessageBus probe = bus;
    EXPECT_EQ(probe.publish(request("d", 5)).reason,
              "producer epoch is already owned by another engine");
    expectAccepted(probe.publish(request("c", 5)), 5, 1);  // p still owns 5
    // p moving to 6 releases epoch 5 with nothing referring to it, so p2 gets (5,0) again.
    expectAccepted(bus.publish(request("c", 6)), 6, 0);
    expectAccepted(bus.publish(request("d", 5)), 5, 0);
  }
  // Remembered deliveries keep the counter until they are forgotten.
  {
    // Capacities 1 + 1: two delivered identities are remembered.
    SerialMessageBus bus(makeSystem({connection("c", "p", 0, 1), connection("d", "p2", 0, 1)}),
                         nullptr);
    expectAccepted(bus.publish(request("c", 5)), 5, 0);
    ASSERT_TRUE(bus.take(0).has_value());  // (5,0)
    expectAccepted(bus.publish(request("c", 6)), 6, 0);
    ASSERT_TRUE(bus.take(0).has_value());  // (5,0) (6,0)
    SerialMessageBus probe = bus;
    // While (5,0) is remembered as delivered, p2 continuing epoch 5 gets serial 1. No identity
    // inside cancel's memory is handed out twice.
    expectAccepted(probe.publish(request("d", 5)), 5, 1);
    expectAccepted(bus.publish(request("c", 6)), 6, 1);
    ASSERT_TRUE(bus.take(0).has_value());  // (6,0) (6,1): (5,0) forgotten
    // (5,0) has left the two-entry memory and nothing else refers to epoch 5, so p2 starts it
    // again at 0.
    expectAccepted(bus.publish(request("d", 5)), 5, 0);
  }
  {
    // Capacities 1 + 1 + 1: three delivered identities are remembered.
    SerialMessageBus bus(makeSystem({connection("c", "p", 0, 1), connection("c2", "p", 10, 1),
                                     connection("d", "p2", 0, 1)}),
                         nullptr);
    expectAccepted(bus.publish(request("c", 5)), 5, 0);
    ASSERT_TRUE(bus.take(0).has_value());                 // remembered: (5,0)
    expectAccepted(bus.publish(request("c2", 5)), 5, 1);  // visible at 10
    expectAccepted(bus.publish(request("c", 6)), 6, 0);
    ASSERT_TRUE(bus.take(0).has_value());  // (5,0) (6,0)
    expectAccepted(bus.publish(request("c", 6)), 6, 1);
    ASSERT_TRUE(bus.take(0).has_value());  // (5,0) (6,0) (6,1)
    // Taking (5,1) forgets (5,0); the taken identity itself still holds epoch 5,
    // so a new (5,1) is never issued while (5,1) is remembered as delivered.
    auto m = bus.take(10);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, (MessageId{5, 1}));
    // (5,0) has been pushed out of the three-entry memory.
    EXPECT_EQ(bus.cancel({5, 0}), CancelResult::NotFound);
    const PublishResult r = bus.publish(request("d", 5));
    // Serial 2 shows that the remembered (5,1) kept epoch 5's counter alive.
    expectAccepted(r, 5, 2);
    // The new (5,2) is queued, so it can be withdrawn.
    EXPECT_EQ(bus.cancel(r.id), CancelResult::Withdrawn);
  }
}

TEST(SerialMessageBus, RefusePolicyKeepsTheSerial) {
  SerialMessageBus bus(
      makeSystem({connection("full", "p", 0, 1, 0), connection("other", "p", 0, 1, 0)}), nullptr);
  expectAccepted(bus.publish(request("full", 1)), 1, 0);
  // The queue of capacity 1 is full, and policy 0 refuses the arrival without giving it an id.
  const PublishResult r = bus.publish(request("full", 1));
  EXPECT_EQ(r.status, PublishStatus::Refused);
  EXPECT_EQ(r.hasId, 0);
  EXPECT_EQ(r.reason, "connection queue is full");
  // The refused attempt used no serial: the next accepted message, on another connection, gets
  // serial 1.
  expectAccepted(bus.publish(request("other", 1)), 1, 1);
  EXPECT_EQ(bus.pendingCount(), 2u);

  // A refusal still records the producer's newer epoch.
  const PublishResult newer = bus.publish(request("full", 2));
  EXPECT_EQ(newer.status, PublishStatus::Refused);
  // p is now at epoch 2 despite the refusal, so epoch 1 is stale.
  EXPECT_EQ(bus.publish(request("other", 1)).reason, "stale producer epoch");
}

TEST(SerialMessageBus, DropNewestPolicy) {
  SerialMessageBus bus(makeSystem({connection("c", "p", 0, 1, 3)}), nullptr);
  expectAccepted(bus.publish(request("c", 1)), 1, 0);
  // Policy 3 on a full queue drops the arrival but still gives it the id (1,1), so the epoch's
  // next serial is 2.
  const PublishResult r = bus.publish(request("c", 1));
  EXPECT_EQ(r.status, PublishStatus::Dropped);
  EXPECT_EQ(r.hasId, 1);
  EXPECT_EQ(r.id, (MessageId{1, 1}));
  EXPECT_EQ(r.reason, "drop_newest");
  // The dropped id was never queued and never delivered, so cancel does not know it.
  EXPECT_EQ(bus.cancel(r.id), CancelResult::NotFound);
  auto m = bus.take(0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, (MessageId{1, 0}));
  // The dropped message took no connection sequence.
  expectAccepted(bus.publish(request("c", 1)), 1, 2);
  // Sequences on c: (1,0) took 0, the dropped message took none, and (1,2) takes 1.
  EXPECT_EQ(bus.take(0)->sequence, 1u);
}

TEST(SerialMessageBus, EvictingPolicies) {
  struct Case {
    std::uint8_t policy;
    std::vector<MessageId> survivors;
  };
  // Capacity 2, three messages (1,0) (1,1) (1,2): policy 2 evicts the oldest,
  // every other code the newest queued before the arrival.
  const std::vector<Case> cases = {
      {2, {{1, 1}, {1, 2}}},
      {1, {{1, 0}, {1, 2}}},
      {4, {{1, 0}, {1, 2}}},
      {200, {{1, 0}, {1, 2}}},
  };
  for (const Case& c : cases) {
    // Each case builds its own capacity-2 queue, so the policies are compared from the same
    // starting state.
    SCOPED_TRACE(static_cast<int>(c.policy));
    SystemSpec s = makeSystem({connection("c", "p", 0, 2, c.policy)});
    SerialMessageBus bus(s, nullptr);
    expectAccepted(bus.publish(request("c", 1, 0)), 1, 0);
    expectAccepted(bus.publish(request("c", 1, 0)), 1, 1);
    expectAccepted(bus.publish(request("c", 1, 0)), 1, 2);
    // The third arrival evicts one queued message, so two remain.
    EXPECT_EQ(bus.pendingCount(), 2u);
    const MessageId evicted = c.policy == 2 ? MessageId{1, 0} : MessageId{1, 1};
    // The evicted identity is neither pending nor remembered as delivered.
    EXPECT_EQ(bus.cancel(evicted), CancelResult::NotFound);
    std::vector<std::uint64_t> sequences;
    std::vector<MessageId> ids;
    while (auto m = bus.take(0)) {
      ids.push_back(m->id);
      sequences.push_back(m->sequence);
    }
    EXPECT_EQ(ids, c.survivors);
    // The arrival keeps sequence 2 in every case, so evicting a message does not renumber the
    // others.
    EXPECT_EQ(sequences.back(), 2u);
  }

  // The victim is chosen by sequence, not by delivery time.
  SerialMessageBus bus(makeSystem({connection("c", "p", 0, 2, 2)}), nullptr);
  // Times 9, 1 and 5. Policy 2 evicts (1,0), the lowest sequence, although its time 9 is the
  // latest; the survivors come out at 1 and then 5.
  expectAccepted(bus.publish(request("c", 1, 9)), 1, 0);
  expectAccepted(bus.publish(request("c", 1, 1)), 1, 1);
  expectAccepted(bus.publish(request("c", 1, 5)), 1, 2);
  EXPECT_EQ(drain(bus, 9), (std::vector<MessageId>{{1, 1}, {1, 2}}));
}

TEST(SerialMessageBus, CancelAndDeliveredMemory) {
  // Aggregate capacity 3.
  SerialMessageBus bus(makeSystem({connection("c", "p", 0, 2), connection("d", "p2", 0, 1)}),
                       nullptr);
  expectAccepted(bus.publish(request("c", 1)), 1, 0);
  expectAccepted(bus.publish(request("c", 1)), 1, 1);
  // A pending message can be withdrawn once. A second cancel, and an id that was never issued,
  // both get NotFound.
  EXPECT_EQ(bus.cancel({1, 1}), CancelResult::Withdrawn);
  EXPECT_EQ(bus.cancel({1, 1}), CancelResult::NotFound);
  EXPECT_EQ(bus.cancel({9, 9}), CancelResult::NotFound);
  EXPECT_EQ(bus.pendingCount(), 1u);
  // The withdrawn message freed its queue place.
  expectAccepted(bus.publish(request("c", 1)), 1, 2);

  ASSERT_TRUE(bus.take(0).has_value());  // (1,0)
  EXPECT_EQ(bus.cancel({1, 0}), CancelResult::AlreadyDelivered);
  ASSERT_TRUE(bus.take(0).has_value());  // (1,2), 1 further
  // The memory holds three identities, the aggregate capacity 2 + 1. After (1,3) is taken it holds
  // (1,0), (1,2) and (1,3); taking (1,4) pushes out (1,0).
  for (std::uint64_t i = 3; i <= 4; ++i) {
    expectAccepted(bus.publish(request("c", 1)), 1, i);
    EXPECT_EQ(bus.cancel({1, 0}), CancelResult::AlreadyDelivered);
    ASSERT_TRUE(bus.take(0).has_value());
  }
  // Three further takes: (1,0) is forgotten, (1,2) still remembered.
  EXPECT_EQ(bus.cancel({1, 0}), CancelResult::NotFound);
  EXPECT_EQ(bus.cancel({1, 2}), CancelResult::AlreadyDelivered);
}

TEST(SerialMessageBus, BatchIsAllOrNothing) {
  // c drops the newest arrival at capacity 2; r refuses at capacity 1.
  SerialMessageBus bus(makeSystem({connection("c", "p", 0, 2, 3), connection("r", "p", 0, 1, 0)}),
                       nullptr);

  PublishRequest bad = request("c", 1);
  bad.payload.sealed = 0;
  // The middle request is rejected, so none of the three is queued and the result carries no ids.
  BatchPublishResult b = bus.publishBatch({request("c", 1), bad, request("c", 1)});
  EXPECT_EQ(b.status, PublishStatus::Rejected);
  EXPECT_EQ(b.reason, "payload must be sealed before publish");
  EXPECT_TRUE(b.ids.empty());
  EXPECT_EQ(bus.pendingCount(), 0u);

  // Refused part-way: the first (accepted on the copy) is undone too.
  b = bus.publishBatch({request("r", 1), request("r", 1)});
  EXPECT_EQ(b.status, PublishStatus::Refused);
  EXPECT_EQ(b.reason, "connection queue is full");
  EXPECT_TRUE(b.ids.empty());
  EXPECT_EQ(bus.pendingCount(), 0u);

  // Nothing consumed: identities and sequences start at 0, and epoch 1 is not
  // yet recorded for p, so a lower epoch is still accepted.
  b = bus.publishBatch({request("c", 1, 3), request("c", 1), request("c", 1), request("r", 1)});
  EXPECT_EQ(b.status, PublishStatus::Accepted);
  EXPECT_EQ(b.reason, "");
  EXPECT_EQ(b.ids, (std::vector<MessageId>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));  // (1,2) dropped
  // Three are pending: c holds two, because its third arrival was dropped with id (1,2), and r
  // holds one.
  EXPECT_EQ(bus.pendingCount(), 3u);
  // The dropped identity in an accepted batch is no more cancellable than a single dropped
  // publish.
  EXPECT_EQ(bus.cancel({1, 2}), CancelResult::NotFound);
  std::vector<std::uint64_t> sequences;
  while (auto m = bus.take(3)) sequences.push_back(m->sequence);
  // c: (1,1) seq 1 at 0; r: (1,3) seq 0 at 0; c: (1,0) seq 0 at 3.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 0, 0}));

  // An empty batch is accepted and returns no ids.
  b = bus.publishBatch({});
  EXPECT_EQ(b.status, PublishStatus::Accepted);
  EXPECT_TRUE(b.ids.empty());
}

TEST(SerialMessageBus, LargestEpochIsUsable) {
  // The largest 64-bit epoch works like any other, with serials starting at 0 and counting up.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  SerialMessageBus bus(makeSystem({connection("c", "p")}), nullptr);
  expectAccepted(bus.publish(request("c", top)), top, 0);
  expectAccepted(bus.publish(request("c", top)), top, 1);
}

namespace {

// 48 producers p00..p47, three connections each to q with every policy,
// capacities 1 to 3 and delays 0 to 3, and "lone", whose messages are all
// withdrawn, so that nothing but the engine itself keeps its epoch alive.
SystemSpec largeSystem() {
  SystemSpec s;
  s.id = "large";
  for (int i = 0; i < 48; ++i) {
    char id[8];
    // %02d gives two-digit ids p00 to p47, which fit the 8-byte buffer with its terminator.
    std::snprintf(id, sizeof id, "p%02d", i);
    s.engines.push_back(engine(id, {port("out", 1)}));
    for (int k = 0; k < 3; ++k) {
      // Connection n = i*3 + k gets policy n % 5, so codes 0 to 4 all occur, including code 4.
      // p00.0 gets delay 0, capacity 1 and policy 0, the refusing queue that the batch test relies
      // on.
      ConnectionSpec c = connection(std::string(id) + "." + std::to_string(k), id, (i + k) % 4,
                                    1 + (i + k) % 3, static_cast<std::uint8_t>((i * 3 + k) % 5));
      s.connections.push_back(c);
    }
  }
  s.engines.push_back(engine("lone", {port("out", 1)}));
  // A delay of 100 keeps lone's messages from becoming visible during the history, so they can
  // leave only by cancel.
  s.connections.push_back(connection("lone.0", "lone", 100, 4));
  s.engines.push_back(engine("q", {port("in", 0)}));
  return s;
}

// Same naming as largeSystem: producer i's connection k, such as p05.1.
std::string largeConnection(int i, int k) {
  char id[16];
  std::snprintf(id, sizeof id, "p%02d.%d", i, k);
  return id;
}

// Producers 0, 4, 8, ... restart with a new epoch from round 3 on, so older
// epochs stay alive only through their pending and delivered messages.
std::uint64_t largeEpoch(int i, int round) { return 1000 + i + (round >= 3 && i % 4 == 0 ? 100 : 0); }

// Six rounds. In each, every connection gets one message at time = round, everything visible at
// that round is taken, and serial 1 of the current epoch of every seventh producer, starting at
// the round's index, is cancelled. That serial may be pending, delivered, forgotten or gone. The
// run is deterministic, so buses that replay it end alike, and results are ignored because only
// the resulting state matters.
void largeHistory(SerialMessageBus& bus) {
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 48; ++i) {
      for (int k = 0; k < 3; ++k) {
        PublishRequest r = request(largeConnection(i, k), largeEpoch(i, round), round);
        // A different content hash for each message lets the comparison of taken messages tell
        // them apart.
        r.payload.contentHash = static_cast<std::uint64_t>(round * 1000 + i * 3 + k);
        (void)bus.publish(r);
      }
    }
    while (bus.take(round)) {
    }
    for (int i = round; i < 48; i += 7) (void)bus.cancel({largeEpoch(i, round), 1});
  }
  (void)bus.publish(request("lone.0", 5000));
  (void)bus.publish(request("lone.0", 5000));
  (void)bus.cancel({5000, 0});
  (void)bus.cancel({5000, 1});
}

// Everything a caller can learn from the bus; it changes the bus.
struct Probe {
  std::uint64_t pending = 0;
  std::vector<std::string> answers;
  std::vector<Message> taken;
  // Defaulted equality compares every field, so two probes agree only if every answer and every
  // taken message matches.
  bool operator==(const Probe&) const = default;
};

// Publishes at time 9 on every connection under both the original and the restarted epoch, which
// exercises stale, ownership, overflow and serial continuation. It then takes everything and
// cancels serials 0 to 29 of three epochs per producer, which reads out which identities are
// pending, remembered or unknown.
Probe probe(SerialMessageBus& bus) {
  Probe p;
  p.pending = bus.pendingCount();
  const auto note = [&](const PublishResult& r) {
    p.answers.push_back(std::to_string(static_cast<int>(r.status)) + " " +
                        std::to_string(r.id.epoch) + ":" + std::to_string(r.id.serial) + " " +
                        r.reason);
  };
  for (int i = 0; i < 48; ++i) {
    for (const std::uint64_t epoch : {std::uint64_t(1000 + i), std::uint64_t(1100 + i)}) {
      for (int k = 0; k < 3; ++k) note(bus.publish(request(largeConnection(i, k), epoch, 9)));
    }
  }
  note(bus.publish(request("lone.0", 5000, 9)));
  while (const auto t = bus.nextVisibleTime()) p.taken.push_back(*bus.take(*t));
  for (int i = 0; i < 48; ++i) {
    for (const std::uint64_t epoch :
         {std::uint64_t(1000 + i), std::uint64_t(1100 + i), std::uint64_t(2000 + i)}) {
      for (std::uint64_t serial = 0; serial < 30; ++serial) {
        p.answers.push_back(std::to_string(static_cast<int>(bus.cancel({epoch, serial}))));
      }
    }
  }
  return p;
}

}  // namespace

// The batch first evicts, drops, queues, restarts producers under new epochs
// and fills a refusing queue; only its last request fails. The bus must
// then answer every later call as a twin that never saw the batch.
TEST(SerialMessageBus, AFailedBatchInALargeSystemLeavesEveryQueueIdAndCounterAsItWas) {
  const SystemSpec system = largeSystem();
  std::vector<PublishRequest> effects;
  for (int i = 0; i < 48; ++i) {
    // Producers with i % 4 == 1 restart at 2000 + i inside the batch. The others keep their
    // round-5 epoch, which is 1100 + i for multiples of 4 and 1000 + i otherwise.
    const std::uint64_t epoch = i % 4 == 1 ? 2000 + i : largeEpoch(i, 5);
    for (int k = 0; k < 3; ++k) {
      if ((i * 3 + k) % 5 == 0) continue;  // refusing queues come last
      effects.push_back(request(largeConnection(i, k), epoch, 7));
    }
  }
  // lone moves on from 5000, whose counter then has nothing left to keep it.
  effects.push_back(request("lone.0", 5001, 7));
  // p00.0 refuses (policy 0) and holds one message at most (capacity 1).
  ASSERT_EQ(system.connections[0].overflowPolicy, 0);
  ASSERT_EQ(system.connections[0].capacity, 1u);
  // p00.9 is not a connection. 1004 is below p05's epoch both before the batch (1005) and after
  // the batch moves it to 2005.
  PublishRequest unknown = request("p00.9", largeEpoch(0, 5), 7);
  PublishRequest stale = request("p05.1", 1000 + 5 - 1, 7);
  const struct {
    const char* name;
    std::vector<PublishRequest> tail;
    PublishStatus status;
    const char* reason;
  } cases[] = {
      {"refused", {request("p00.0", 1100, 8), request("p00.0", 1100, 8)}, PublishStatus::Refused,
       "connection queue is full"},
      {"unknown connection", {unknown}, PublishStatus::Rejected, "unknown connection"},
      {"stale epoch", {stale}, PublishStatus::Rejected, "stale producer epoch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three buses replay the same history: bus gets the failing batch, twin gets nothing, and
    // applied gets the batch without its tail.
    SerialMessageBus bus(system, nullptr);
    SerialMessageBus twin(system, nullptr);
    SerialMessageBus applied(system, nullptr);
    largeHistory(bus);
    largeHistory(twin);
    largeHistory(applied);
    // p00.0 is empty after the history; the first tail request fills it.
    std::vector<PublishRequest> batch = effects;
    batch.insert(batch.end(), c.tail.begin(), c.tail.end());
    const BatchPublishResult result = bus.publishBatch(batch);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_TRUE(result.ids.empty());
    // Probing changes a bus, so each bus is probed exactly once, the twin first.
    const Probe expected = probe(twin);
    EXPECT_TRUE(probe(bus) == expected);
    // The batch without its failing request goes through and changes what
    // the probe sees, so the probe would notice anything left behind.
    ASSERT_EQ(applied.publishBatch(effects).status, PublishStatus::Accepted);
    EXPECT_FALSE(probe(applied) == expected);
  }
}

// Messages leave a queue from its middle (a cancel, or a take of an earlier
// model time) and from either end; later evictions must still find the
// lowest or highest sequence that is left, and delivery stays in time order.
TEST(SerialMessageBus, RemovalsFromTheMiddleKeepVictimsAndDeliveryOrder) {
  const struct {
    std::uint8_t policy;
    std::vector<MessageId> evicted;
    std::vector<MessageId> delivered;
  } cases[] = {
      // Left after the holes: seq 0 (t4) 1 (t1) 4 (t2) 5 (t5) 6 (t6); the
      // oldest go first: seq 0, then seq 1.
      {2, {{1, 0}, {1, 1}}, {{1, 7}, {1, 4}, {1, 5}, {1, 6}, {1, 8}}},
      // The newest go: seq 6, then seq 7, which arrived in between.
      {1, {{1, 6}, {1, 7}}, {{1, 1}, {1, 4}, {1, 0}, {1, 5}, {1, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // Capacity 5 is filled with serials 0 to 4 at times 4, 1, 3, 0 and 2.
    SerialMessageBus bus(makeSystem({connection("c", "p", 0, 5, c.policy)}), nullptr);
    const std::int64_t times[] = {4, 1, 3, 0, 2};
    for (std::uint64_t i = 0; i < 5; ++i) expectAccepted(bus.publish(request("c", 1, times[i])), 1, i);
    // Withdrawing seq 2 and taking seq 3, the only one visible at 0, leave holes in the middle;
    // seqs 0, 1 and 4 remain.
    EXPECT_EQ(bus.cancel({1, 2}), CancelResult::Withdrawn);
    auto m = bus.take(0);  // seq 3, from the middle
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, (MessageId{1, 3}));
    EXPECT_EQ(bus.cancel({1, 3}), CancelResult::AlreadyDelivered);
    EXPECT_EQ(bus.pendingCount(), 3u);
    // Two places are free again; the third arrival overflows.
    expectAccepted(bus.publish(request("c", 1, 5)), 1, 5);
    expectAccepted(bus.publish(request("c", 1, 6)), 1, 6);
    expectAccepted(bus.publish(request("c", 1, 0)), 1, 7);
    expectAccepted(bus.publish(request("c", 1, 7)), 1, 8);
    EXPECT_EQ(bus.pendingCount(), 5u);
    for (const MessageId& id : c.evicted) EXPECT_EQ(bus.cancel(id), CancelResult::NotFound);
    // Draining at 100 orders the survivors by time, which is not their sequence order.
    EXPECT_EQ(drain(bus, 100), c.delivered);
  }
}

// A failed batch that overflowed a queue with holes in it (policy 2 evicts
// the old messages, then its own; policy 1 only its own): the bus must go on
// exactly like a twin that never saw it.
TEST(SerialMessageBus, AFailedBatchAfterEvictionsRestoresTheQueue) {
  // Serials 0 to 5 are published at times 4, 1, 3, 0, 2 and 6. Withdrawing (1,2) and (1,5) and
  // taking (1,3) at time 0 leaves (1,0), (1,1) and (1,4) in a capacity-6 queue, with holes in the
  // middle and at the top.
  const auto history = [](SerialMessageBus& bus) {
    for (const std::int64_t t : {4, 1, 3, 0, 2, 6}) (void)bus.publish(request("c", 1, t));
    (void)bus.cancel({1, 2});
    (void)bus.take(0);         // (1,3)
    (void)bus.cancel({1, 5});  // the newest
  };
  std::vector<PublishRequest> effects;
  // Seven requests at times 9 down to 3 meet three free places, so four of them overflow the
  // queue.
  for (std::int64_t t = 9; t >= 3; --t) effects.push_back(request("c", 1, t));
  std::vector<PublishRequest> failing = effects;
  // The unknown connection at the end fails the whole batch after its overflows have already
  // happened inside it.
  failing.push_back(request("zz", 1));
  // What a caller can see next: identities, evictions and the delivery order.
  const auto observe = [](SerialMessageBus& bus) {
    std::vector<std::string> seen;
    // Three more publishes at times 5, 0 and 8 reveal the next serials and whether the queue
    // overflows.
    for (const std::int64_t t : {5, 0, 8}) {
      const PublishResult r = bus.publish(request("c", 1, t));
      seen.push_back(std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.id.serial));
    }
    // Every third identity, so that most stay queued.
    for (std::uint64_t serial = 0; serial < 20; serial += 3) {
      seen.push_back(std::to_string(static_cast<int>(bus.cancel({1, serial}))));
    }
    while (auto m = bus.take(100)) {
      seen.push_back(std::to_string(m->id.serial) + "@" + std::to_string(m->modelTime) + "#" +
                     std::to_string(m->sequence));
    }
    return seen;
  };
  // Both evicting policies are run; policy 1 evicts only messages the batch queued itself.
  for (const std::uint8_t policy : {2, 1}) {
    SCOPED_TRACE(static_cast<int>(policy));
    const SystemSpec system = makeSystem({connection("c", "p", 0, 6, policy)});
    SerialMessageBus bus(system, nullptr);
    SerialMessageBus twin(system, nullptr);
    SerialMessageBus applied(system, nullptr);
    history(bus);
    history(twin);
    history(applied);
    const BatchPublishResult result = bus.publishBatch(failing);
    EXPECT_EQ(result.status, PublishStatus::Rejected);
    EXPECT_EQ(result.reason, "unknown connection");
    EXPECT_EQ(bus.pendingCount(), 3u);
    // The twin sets the expectation, and the bus that saw the failed batch must give the same
    // statuses, serials, cancel answers and delivery order.
    const std::vector<std::string> expected = observe(twin);
    EXPECT_EQ(observe(bus), expected);
    // Applied, the same batch fills the queue and overflows it four times.
    ASSERT_EQ(applied.publishBatch(effects).status, PublishStatus::Accepted);
    EXPECT_EQ(applied.pendingCount(), 6u);
    EXPECT_NE(observe(applied), expected);
  }
}

// Cancels must find their message however earlier removals and sweeps
// spread the queue's sequences out: a shuffled half withdrawn, one large
// hole, holes that double in size. Afterwards the queue still overflows at
// its capacity, evicts its true oldest and delivers in sequence order.
TEST(SerialMessageBus, CancelsFindTheirMessageInAQueueFullOfHoles) {
  constexpr std::uint64_t kCapacity = 1000;
  std::vector<std::uint64_t> shuffled(kCapacity);
  for (std::uint64_t i = 0; i < kCapacity; ++i) shuffled[i] = i;
  // A fixed seed, so the same permutation is used on every run with the same standard library.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
  const struct {
    const char* name;
    std::function<bool(std::uint64_t)> kept;
  } cases[] = {
      {"shuffled half",
       [&](std::uint64_t serial) {
         // Keeps the serials that fall in the first half of the shuffled order.
         return std::find(shuffled.begin(), shuffled.begin() + kCapacity / 2, serial) !=
                shuffled.begin() + kCapacity / 2;
       }},
      {"one hole", [](std::uint64_t serial) { return serial < 100 || serial >= 900; }},
      {"doubling holes", [](std::uint64_t serial) { return ((serial + 1) & serial) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialMessageBus bus(makeSystem({connection("c", "p", 0, kCapacity, 2)}), nullptr);
    for (std::uint64_t i = 0; i < kCapacity; ++i) {
      expectAccepted(bus.publish(request("c", 1)), 1, i);
    }
    std::vector<std::uint64_t> kept;
    // Withdrawals follow the shuffled order, so cancels land at scattered positions in the queue.
    for (const std::uint64_t serial : shuffled) {
      if (!c.kept(serial)) {
        EXPECT_EQ(bus.cancel({1, serial}), CancelResult::Withdrawn);
      }
    }
    for (std::uint64_t serial = 0; serial < kCapacity; ++serial) {
      if (c.kept(serial)) kept.push_back(serial);
    }
    ASSERT_EQ(bus.pendingCount(), kept.size());
    // Fill up again, then overflow five times: the five lowest kept go.
    const std::uint64_t refill = kCapacity - kept.size() + 5;
    for (std::uint64_t i = 0; i < refill; ++i) {
      // Withdrawn messages still used their serials, so new serials continue from kCapacity.
      expectAccepted(bus.publish(request("c", 1)), 1, kCapacity + i);
    }
    EXPECT_EQ(bus.pendingCount(), kCapacity);
    // The five lowest kept old serials were evicted, not merely delivered.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bus.cancel({1, kept[i]}), CancelResult::NotFound);
    // Withdraw every second one that is left of the old ones, in shuffled order.
    std::vector<MessageId> expected;
    for (const std::uint64_t serial : shuffled) {
      const auto at = std::find(kept.begin() + 5, kept.end(), serial);
      // Positions in kept, counted from 0: even positions from 5 on are withdrawn, so the odd
      // positions survive.
      if (at != kept.end() && (at - kept.begin()) % 2 == 0) {
        EXPECT_EQ(bus.cancel({1, serial}), CancelResult::Withdrawn);
        EXPECT_EQ(bus.cancel({1, serial}), CancelResult::NotFound);
      }
    }
    // Everything is at time 0 on one connection, so delivery follows sequence order: the surviving
    // old messages, then the refill.
    for (std::size_t i = 5; i < kept.size(); ++i) {
      if (i % 2 == 1) expected.push_back({1, kept[i]});
    }
    for (std::uint64_t i = 0; i < refill; ++i) expected.push_back({1, kCapacity + i});
    EXPECT_EQ(drain(bus, 0), expected);
  }
}

// A copy holds every pending message, remembered identity and counter of
// its original; what is queued, taken or withdrawn on either side never
// shows on the other.
TEST(SerialMessageBus, ACopyGoesItsOwnWay) {
  // c evicts its oldest message at capacity 2; d delays by 1.
  SerialMessageBus bus(makeSystem({connection("c", "p", 0, 2, 2), connection("d", "p2", 1, 2)}),
                       nullptr);
  expectAccepted(bus.publish(request("c", 1)), 1, 0);
  expectAccepted(bus.publish(request("c", 1)), 1, 1);
  expectAccepted(bus.publish(request("d", 2)), 2, 0);
  ASSERT_TRUE(bus.take(0).has_value());  // (1,0)
  {
    // The copy lives in its own scope. Once it is gone, the original must still show its own
    // state.
    SerialMessageBus copy = bus;
    EXPECT_EQ(copy.cancel({1, 0}), CancelResult::AlreadyDelivered);
    EXPECT_EQ(copy.cancel({1, 1}), CancelResult::Withdrawn);
    expectAccepted(copy.publish(request("c", 1)), 1, 2);
    expectAccepted(copy.publish(request("c", 1)), 1, 3);
    expectAccepted(copy.publish(request("c", 1)), 1, 4);  // evicts (1,2)
    // At time 1 the copy delivers c's (1,3) and (1,4) at time 0, then d's (2,0) at time 1.
    EXPECT_EQ(drain(copy, 1), (std::vector<MessageId>{{1, 3}, {1, 4}, {2, 0}}));
  }
  // The original kept (1,1) and hands out the same serials again.
  EXPECT_EQ(bus.pendingCount(), 2u);
  expectAccepted(bus.publish(request("c", 1)), 1, 2);
  // The original still has its own counter, so it reissues serials 2 and 3; its queue of (1,1) and
  // (1,2) overflows, and the oldest, (1,1), goes.
  expectAccepted(bus.publish(request("c", 1)), 1, 3);  // evicts (1,1)
  EXPECT_EQ(bus.cancel({1, 1}), CancelResult::NotFound);
  EXPECT_EQ(bus.cancel({1, 2}), CancelResult::Withdrawn);
  EXPECT_EQ(drain(bus, 1), (std::vector<MessageId>{{1, 3}, {2, 0}}));
}

namespace {

// One connection of the random run: id, capacity and overflow policy code.
struct QueueSpec {
  const char* id;
  std::uint64_t capacity;
  std::uint8_t policy;
};

// The queues kept the plain way: every pending message in one list that is
// searched in full on every call.
struct QueueModel {
  // A queued message as the model sees it: identity, connection, visible time and per-connection
  // sequence.
  struct Entry {
    MessageId id;
    std::string connection;
    std::int64_t time = 0;
    std::uint64_t sequence = 0;
  };
  std::vector<Entry> pending;
  // A per-connection sequence counter; operator[] starts a new connection at 0.
  std::map<std::string, std::uint64_t> nextSequence;
  // Serials for epoch 1, the only epoch the random run publishes.
  std::uint64_t nextSerial = 0;
  // Delivered identities, oldest first, capped at remembered entries.
  std::deque<MessageId> delivered;
  // Set by the test to the sum of all capacities.
  std::size_t remembered = 0;

  // Counts the connection's fill by scanning. On overflow, code 0 refuses and spends no serial,
  // while every other code spends one. Code 3 drops the arrival but returns its id. Other codes
  // erase the queued entry with the lowest (code 2) or highest sequence on the connection before
  // queuing the arrival.
  PublishResult publish(const QueueSpec& q, std::int64_t t) {
    PublishResult r;
    const MessageId id{1, nextSerial};
    const auto fill = std::count_if(pending.begin(), pending.end(),
                                    [&](const Entry& e) { return e.connection == q.id; });
    if (static_cast<std::uint64_t>(fill) >= q.capacity) {
      if (q.policy == 0) {
        r.status = PublishStatus::Refused;
        return r;
      }
      ++nextSerial;
      if (q.policy == 3) {
        r.status = PublishStatus::Dropped;
        r.id = id;
        return r;
      }
      auto victim = pending.end();
      for (auto e = pending.begin(); e != pending.end(); ++e) {
        if (e->connection != q.id) continue;
        // Code 2 searches for the lowest sequence; every other evicting code searches for the
        // highest.
        if (victim == pending.end() || (q.policy == 2 ? e->sequence < victim->sequence
                                                      : e->sequence > victim->sequence)) {
          victim = e;
        }
      }
      // A victim is always found, because the fill reached a capacity of at least 1, so some entry
      // belongs to this connection.
      pending.erase(victim);
    } else {
      ++nextSerial;
    }
    // Only a queued entry takes a sequence, so dropped arrivals spend none.
    pending.push_back({id, q.id, t, nextSequence[q.id]++});
    r.status = PublishStatus::Accepted;
    r.id = id;
    return r;
  }

  std::optional<Entry> take(std::int64_t t) {
    // Lexicographic compare through std::tie: time first, then connection id, then sequence, the
    // bus's delivery order.
    const auto order = [](const Entry& a, const Entry& b) {
      return std::tie(a.time, a.connection, a.sequence) < std::tie(b.time, b.connection, b.sequence);
    };
    const auto first = std::min_element(pending.begin(), pending.end(), order);
    // If the earliest entry is not yet visible, none is.
    if (first == pending.end() || first->time > t) return std::nullopt;
    Entry e = *first;
    pending.erase(first);
    delivered.push_back(e.id);
    // Keeps only the most recent remembered identities.
    if (delivered.size() > remembered) delivered.pop_front();
    return e;
  }

  CancelResult cancel(const MessageId& id) {
    // The delivered memory is checked first; an identity is never both remembered and pending,
    // since take erases the entry.
    if (std::find(delivered.begin(), delivered.end(), id) != delivered.end()) {
      return CancelResult::AlreadyDelivered;
    }
    const auto at = std::find_if(pending.begin(), pending.end(),
                                 [&](const Entry& e) { return e.id == id; });
    if (at == pending.end()) return CancelResult::NotFound;
    pending.erase(at);
    return CancelResult::Withdrawn;
  }
};

}  // namespace

// Many thousands of publishes, takes, cancels and batches (some failing) on
// queues of every policy, filled and drained in turns, against the model.
TEST(SerialMessageBus, ALongRandomRunAgreesWithAPlainModel) {
  // One queue per policy code 0 to 3, plus a larger code-2 queue. The model remembers 3 + 4 + 2 +
  // 3 + 40 = 52 deliveries.
  const QueueSpec queues[] = {{"a", 3, 2}, {"b", 4, 1}, {"c", 2, 3}, {"d", 3, 0}, {"e", 40, 2}};
  std::vector<ConnectionSpec> connections;
  QueueModel model;
  for (const QueueSpec& q : queues) {
    connections.push_back(connection(q.id, "p", 0, q.capacity, q.policy));
    model.remembered += q.capacity;
  }
  SerialMessageBus bus(makeSystem(connections), nullptr);

  // A fixed seed makes the run of 40000 steps repeatable.
  std::mt19937_64 random(62);
  const auto pick = [&](std::uint64_t n) { return random() % n; };
  std::int64_t now = 0;
  // Refused results carry no id, so only their status is compared.
  const auto expectSame = [](const PublishResult& got, const PublishResult& want) {
    EXPECT_EQ(got.status, want.status);
    if (want.status != PublishStatus::Refused) {
      EXPECT_EQ(got.id, want.id);
    }
  };
  for (int step = 0; step < 40000; ++step) {
    SCOPED_TRACE(step);
    // Phases of 700 steps alternate. Publishes take 60 of 100 rolls while filling and 25 while
    // draining; takes get rolls up to 80, cancels up to 90, batches up to 98, and the rest advance
    // time.
    const bool filling = (step / 700) % 2 == 0;
    const std::uint64_t roll = pick(100);
    if (roll < (filling ? 60u : 25u)) {
      const QueueSpec& q = queues[pick(std::size(queues))];
      // Times from now to now + 5, so some messages are not yet visible.
      const std::int64_t t = now + static_cast<std::int64_t>(pick(6));
      expectSame(bus.publish(request(q.id, 1, t)), model.publish(q, t));
    } else if (roll < 80) {
      const auto got = bus.take(now);
      const auto want = model.take(now);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(got->id, want->id);
        EXPECT_EQ(got->connection, want->connection);
        EXPECT_EQ(got->sequence, want->sequence);
        EXPECT_EQ(got->modelTime, want->time);
      }
    } else if (roll < 90) {
      // Serials up to nextSerial + 1, so cancels also hit ids that were never issued.
      const MessageId id{1, pick(model.nextSerial + 2)};
      EXPECT_EQ(bus.cancel(id), model.cancel(id));
    } else if (roll < 98) {
      // The model applies a batch on a copy and keeps it only when every
      // request went through.
      QueueModel applied = model;
      std::vector<PublishRequest> batch;
      std::vector<MessageId> ids;
      PublishStatus failure = PublishStatus::Accepted;
      for (std::uint64_t n = 1 + pick(6); n > 0; --n) {
        const QueueSpec& q = queues[pick(std::size(queues))];
        const std::int64_t t = now + static_cast<std::int64_t>(pick(6));
        batch.push_back(request(q.id, 1, t));
        // After a failure the remaining requests still go into the batch but are not modelled,
        // since the bus must undo them.
        if (failure != PublishStatus::Accepted) continue;
        const PublishResult r = applied.publish(q, t);
        // Refused is the only status the model's publish can fail with; Dropped still gives an id.
        if (r.status == PublishStatus::Refused) {
          failure = r.status;
        } else {
          ids.push_back(r.id);
        }
      }
      // Half of the batches that would succeed get an unknown connection appended, so they fail by
      // rejection instead.
      if (failure == PublishStatus::Accepted && pick(2) == 0) {
        batch.push_back(request("zz", 1, now));
        failure = PublishStatus::Rejected;
      }
      const BatchPublishResult got = bus.publishBatch(batch);
      EXPECT_EQ(got.status, failure);
      if (failure == PublishStatus::Accepted) {
        EXPECT_EQ(got.ids, ids);
        model = std::move(applied);
      } else {
        EXPECT_TRUE(got.ids.empty());
      }
    } else {
      ++now;
    }
    // After every step the bus and the model must hold the same number of pending messages.
    ASSERT_EQ(bus.pendingCount(), model.pending.size());
  }
}
