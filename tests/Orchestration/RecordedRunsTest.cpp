// Whole runs written out as text and compared with the transcripts recorded
// in tests/Orchestration/recorded/: every transition record, trace event,
// engine log, bus answer and the manifest. They hold results that no other
// test spells out in full (which messages survive queue pressure, which
// identities and sequences every batch got), so any change in the bus or
// the scheduler that alters one of them shows here. On a mismatch the run's
// own transcript is written beside the test binary for comparison.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/LogicalScheduler.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SerialMessageBus.h"
#include "Core/Orchestration/TensorStore.h"
#include "ToySystem.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace orchestration_test;

namespace {

std::string idText(const MessageId& id) {
  return std::to_string(id.epoch) + ":" + std::to_string(id.serial);
}

std::string idsText(const std::vector<MessageId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + idText(ids[i]);
  return out + "]";
}

std::string handleText(const PayloadHandle& h) {
  std::string shape;
  for (std::uint64_t e : h.descriptor.shape) shape += (shape.empty() ? "" : "x") + std::to_string(e);
  return h.store + "/" + std::to_string(h.slot) + "/g" + std::to_string(h.generation) + "/o" +
         std::to_string(h.ownerEpoch) + "/" + h.descriptor.schema + "[" + shape + "]/d" +
         std::to_string(static_cast<int>(h.descriptor.dtype)) + "/f" +
         std::to_string(h.descriptor.format) + "/p" +
         std::to_string(h.descriptor.placement.deviceKind) + "." +
         std::to_string(h.descriptor.placement.deviceIndex) + "." +
         std::to_string(h.descriptor.placement.deviceExtra) + "/h" + hashToHex16(h.contentHash) +
         "/s" + std::to_string(h.sealed);
}

std::string messageText(const Message& m) {
  return "message " + idText(m.id) + " " + m.connection + " " + m.sourceEngine + "." +
         m.sourcePort + "->" + m.destinationEngine + "." + m.destinationPort + " pe=" +
         std::to_string(m.producerEpoch) + " schema=" + m.schema +
         " t=" + std::to_string(m.modelTime) +
         " stamp=" + (m.stamp ? std::to_string(*m.stamp) : "-") +
         " seq=" + std::to_string(m.sequence) + " prov=" + m.provenance + " replay=" + m.replayId +
         " payload=" + handleText(m.payload);
}

std::string recordText(const TransitionRecord& r) {
  return "transition " + std::to_string(r.number) + " t=" + std::to_string(r.modelTime) + " " +
         r.engine + " kind=" + std::to_string(r.kind) + " key=" + r.key +
         " seq=" + std::to_string(r.sequence) + " status=" + std::to_string(r.status) +
         " published=" + idsText(r.published) + " reason=" + r.reason;
}

std::string eventText(const TraceEvent& e) {
  return "event " + std::to_string(e.index) + " kind=" + std::to_string(e.eventKind) +
         " id=" + (e.hasMessageId ? idText(e.messageId) : "-") + " causes=" + idsText(e.causes) +
         " causeKey=" + e.causeKey + " engine=" + e.engine + "@" + std::to_string(e.engineEpoch) +
         " adapter=" + e.adapter.value_or("-") + " weight=" + e.adapterWeightHash +
         " replay=" + e.replayId + " transition=" + std::to_string(e.transition) +
         " t=" + std::to_string(e.modelTime) + " payload=" + handleText(e.payload) +
         " mode=" + e.mode + " transport=" + e.transport + " impl=" + e.engineImplementation +
         " system=" + hashToHex16(e.systemHash) + " manifest=" + hashToHex16(e.manifestHash);
}

std::string publishText(const PublishResult& r) {
  return "publish status=" + std::to_string(static_cast<int>(r.status)) +
         " id=" + (r.hasId ? idText(r.id) : "-") + " reason=" + r.reason;
}

std::string batchText(const BatchPublishResult& b) {
  return "batch status=" + std::to_string(static_cast<int>(b.status)) + " ids=" + idsText(b.ids) +
         " reason=" + b.reason;
}

void describeEngine(std::ostream& out, const std::string& id, const IEngine& engine) {
  const EngineStats s = engine.stats();
  out << "engine " << id << " last=" << s.lastTime << " executions=" << s.executions
      << " inputs=" << s.inputs << " outputs=" << s.outputs << "\n";
  for (const ExecutionRecord& r : engine.executionLog()) {
    out << "  log token=" << r.token << " t=" << r.modelTime
        << " input=" << (r.hasInputMessage ? idText(r.inputMessage) : "-")
        << " inputHash=" << (r.inputContentHash ? hashToHex16(*r.inputContentHash) : "-")
        << " outputs=";
    for (std::uint64_t h : r.outputContentHashes) out << " " << hashToHex16(h);
    out << "\n";
  }
}

void describeStore(std::ostream& out, const TensorStore& store) {
  out << "store slots=" << store.slotCount() << " reserved=" << store.reservedBytes() << "\n";
  for (std::uint64_t i = 1; i <= store.slotCount(); ++i) {
    const TensorSlot& s = store.slot(i);
    out << "  slot " << i << " state=" << static_cast<int>(s.state) << " g" << s.generation
        << " o" << s.ownerEpoch << " h" << hashToHex16(s.contentHash) << "\n";
  }
}

// Everything still pending, taken in delivery order.
void drainBus(std::ostream& out, IMessageBus& bus) {
  out << "pending " << bus.pendingCount() << "\n";
  while (const std::optional<std::int64_t> t = bus.nextVisibleTime()) {
    out << messageText(*bus.take(*t)) << "\n";
  }
}

void expectRecorded(const std::string& name, const std::string& actual) {
  const std::filesystem::path recorded = std::filesystem::path(PELORIN_SOURCE_DIR) /
                                         "tests/Orchestration/recorded" / (name + ".txt");
  std::ifstream in(recorded, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  if (in && expected.str() == actual) return;
  const std::filesystem::path written =
      std::filesystem::current_path() / ("recorded-" + name + ".actual.txt");
  std::ofstream(written, std::ios::binary) << actual;
  std::istringstream a(expected.str()), b(actual);
  std::string lineA, lineB;
  int line = 1;
  while (true) {
    const bool moreA = static_cast<bool>(std::getline(a, lineA));
    const bool moreB = static_cast<bool>(std::getline(b, lineB));
    if (!moreA && !moreB) break;
    if (!moreA || !moreB || lineA != lineB) {
      ADD_FAILURE() << name << " differs from " << recorded << " at line " << line
                    << "\n  recorded: " << (moreA ? lineA : "<end>")
                    << "\n  this run: " << (moreB ? lineB : "<end>") << "\n  whole run in "
                    << written;
      return;
    }
    ++line;
  }
  ADD_FAILURE() << "cannot read " << recorded << "; this run is in " << written;
}

// ---- A ring of runtime engines under queue pressure ----
//
// Five engines r0..r4 pass their sum around a ring (delay 1, capacity 1).
// r0 also feeds the sink "tap" over an evict-oldest, a drop-newest and an
// evict-newest connection (delay 4, capacity 2: full from time 2 on) and
// over "a.burst" (delay 3, capacity 3, refusing), which overflows when r0
// gets extra external work at times 4 and 5; r2's output reaches the tap
// through the doubling adapter. r0 publishes the lossy ones first, so a
// refusal of "a.burst" has to undo evictions and drops of the same batch.
// When the scheduler stops on a refusal the driver takes the first pending
// message off the bus, whatever its connection, as an outside consumer would.

SystemSpec ringSystem() {
  SystemSpec s;
  s.id = "pressure-ring";
  for (int i = 0; i < 5; ++i) {
    EngineSpec e = engine("r" + std::to_string(i), EngineClass::Sync, {port("in", 0), port("out", 1)});
    e.implementation = "ring";
    if (i == 0) e.requiredCapabilities = {"execute"};
    s.engines.push_back(e);
    s.connections.push_back(connection("r" + std::to_string(i) + ".ring", e.id, "out",
                                       "r" + std::to_string((i + 1) % 5), "in", 1, 1));
  }
  s.engines.push_back(engine("tap", EngineClass::Dpsh, {port("in", 0)}));
  s.adapters = {doubleAdapter()};
  const auto lossy = [](const std::string& id, std::uint8_t policy) {
    ConnectionSpec c = connection(id, "r0", "out", "tap", "in", 4, 2);
    c.overflowPolicy = policy;
    c.realtimeLossy = 1;
    return c;
  };
  s.connections.push_back(lossy("r0.evict", 2));
  s.connections.push_back(lossy("r0.drop", 3));
  s.connections.push_back(lossy("r0.newest", 1));
  s.connections.push_back(connection("a.burst", "r0", "out", "tap", "in", 3, 3));
  ConnectionSpec adapted = connection("r2.double", "r2", "out", "tap", "in", 0, 2);
  adapted.adapter = "double";
  s.connections.push_back(adapted);
  return s;
}

void registerRingFactories(SystemRegistry& registry) {
  std::map<std::string, RuntimeMapping> ring;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "r" + std::to_string(i);
    RuntimeMapping m;
    m.inputs = {{"in", "a"}};
    if (i == 0) {
      for (const char* c : {"r0.evict", "r0.drop", "r0.newest"}) m.outputs.push_back({"out", "sum", c});
    }
    m.outputs.push_back({"out", "sum", id + ".ring"});
    if (i == 0) m.outputs.push_back({"out", "time", "a.burst"});
    if (i == 2) m.outputs.push_back({"out", "sum", "r2.double"});
    ring[id] = m;
  }
  RuntimeMapping tap;
  tap.inputs = {{"in", "a"}};
  auto creator = [](const EngineSpec&) {
    return std::make_unique<FakeRuntime>(std::vector<std::string>{"a"});
  };
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Sync, "ring-sync", ring, creator,
      std::map<std::string, ProbeEvidence>{{"execute", toyEvidence()}}));
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Dpsh, "ring-tap", std::map<std::string, RuntimeMapping>{{"tap", tap}}, creator,
      std::map<std::string, ProbeEvidence>{}));
  registerDoubleAdapter(registry);
}

std::string ringTranscript() {
  WiredSystem ring(ringSystem(), registerRingFactories, "ring-store", 64, 4096);
  SerialLogicalScheduler& scheduler = ring.scheduler;
  SerialMessageBus& bus = ring.bus;
  std::ostringstream out;
  out << "system " << hashToHex16(hashSystemSpec(ring.system)) << "\n";
  out << "manifest " << hashToHex16(ring.manifest.manifestHash) << " "
      << canonicalManifestText(ring.manifest) << "\n";
  for (int i = 0; i < 5; ++i) scheduler.schedule(external("r" + std::to_string(i), 0, "kick"));
  scheduler.schedule(external("r0", 4, "extra"));
  scheduler.schedule(external("r0", 5, "extra"));
  for (int round = 0; round < 64; ++round) {
    const std::uint64_t count = scheduler.runUntil(10);
    out << "run " << count << " now=" << scheduler.now() << " queued=" << scheduler.queuedWork()
        << " pending=" << bus.pendingCount() << "\n";
    if (scheduler.queuedWork() == 0) break;
    const std::optional<Message> taken = bus.take(*bus.nextVisibleTime());
    out << "taken " << messageText(*taken) << "\n";
    ring.store.release(taken->payload);
  }
  for (const TransitionRecord& r : scheduler.transitions()) out << recordText(r) << "\n";
  out << "trace complete=" << ring.trace.complete() << "\n";
  for (const TraceEvent& e : ring.trace.events()) out << eventText(e) << "\n";
  for (const RunningEngine& e : ring.running.engines()) {
    out << "epoch " << e.resolved.spec.id << " " << e.epoch << "\n";
    describeEngine(out, e.resolved.spec.id, *e.engine);
  }
  describeStore(out, ring.store);
  drainBus(out, bus);
  return out.str();
}

// ---- The bus alone: batches that are accepted, refused and rejected ----
//
// Producers p (epochs 1, then 3) and p2 (epoch 2) on connections of every
// policy, a small delivered memory (aggregate capacity 7) so that identities
// and retired epochs are forgotten, cancels, and batches that fail after
// earlier requests of the same batch evicted, dropped, advanced counters or
// recorded a new epoch. Afterwards every connection gets one more message,
// which shows each connection's sequence and each epoch's serial.

EngineSpec busEngine(const std::string& id, std::vector<PortSpec> ports) {
  EngineSpec e = engine(id, EngineClass::Sync, std::move(ports));
  e.implementation = "test";
  return e;
}

SystemSpec busSystem() {
  SystemSpec s;
  s.id = "bus-record";
  s.engines = {busEngine("p", {port("out", 1)}), busEngine("p2", {port("out", 1)}),
               busEngine("q", {port("in", 0)})};
  const auto make = [](const std::string& id, const std::string& from, std::int64_t delay,
                       std::uint64_t capacity, std::uint8_t policy) {
    ConnectionSpec c = connection(id, from, "out", "q", "in", delay, capacity);
    c.overflowPolicy = policy;
    c.realtimeLossy = (policy == 2 || policy == 3) ? 1 : 0;
    return c;
  };
  s.connections = {make("refuse", "p", 2, 2, 0), make("evict", "p", 1, 2, 2),
                   make("drop", "p", 0, 1, 3),   make("newest", "p2", 3, 2, 1),
                   make("other", "p2", 0, 1, 4)};
  return s;
}

PublishRequest busRequest(const std::string& connection, std::uint64_t epoch, std::int64_t time,
                          std::uint64_t hash) {
  PublishRequest r;
  r.connection = connection;
  r.producerEpoch = epoch;
  r.modelTime = time;
  r.provenance = "engine:" + connection;
  r.replayId = "orchestration";
  if (hash % 3 == 0) r.stamp = static_cast<std::int64_t>(hash);
  r.payload.store = "store";
  r.payload.slot = hash;
  r.payload.generation = 1;
  r.payload.ownerEpoch = epoch;
  r.payload.descriptor.schema = "Vector/1";
  r.payload.descriptor.shape = {2};
  r.payload.contentHash = hash;
  r.payload.sealed = 1;
  return r;
}

std::string busTranscript() {
  SerialMessageBus bus(busSystem(), nullptr);
  std::ostringstream out;
  std::uint64_t hash = 100;
  const auto req = [&](const std::string& connection, std::uint64_t epoch, std::int64_t time) {
    return busRequest(connection, epoch, time, hash++);
  };
  const auto batch = [&](const std::vector<PublishRequest>& requests) {
    out << batchText(bus.publishBatch(requests)) << " pending=" << bus.pendingCount() << "\n";
  };
  const auto take = [&](std::int64_t t) {
    const std::optional<Message> m = bus.take(t);
    out << "take " << t << " " << (m ? messageText(*m) : "-") << "\n";
  };
  const auto cancel = [&](MessageId id) {
    out << "cancel " << idText(id) << " " << static_cast<int>(bus.cancel(id)) << "\n";
  };

  batch({req("refuse", 1, 0), req("evict", 1, 0), req("drop", 1, 0), req("newest", 2, 0)});
  batch({req("evict", 1, 1), req("evict", 1, 1), req("drop", 1, 1), req("newest", 2, 1),
         req("newest", 2, 1), req("other", 2, 1), req("other", 2, 2)});
  // Evicts and drops first, then the refusing queue overflows: all undone.
  batch({req("evict", 1, 2), req("drop", 1, 2), req("newest", 2, 2), req("refuse", 1, 2),
         req("refuse", 1, 2)});
  // A new epoch for p, then a request the bus rejects: the epoch is not kept.
  batch({req("evict", 3, 2), req("drop", 3, 2), req("other", 2, 3), req("unknown", 3, 3)});
  PublishRequest unsealed = req("evict", 1, 3);
  unsealed.payload.sealed = 0;
  batch({req("newest", 2, 3), req("refuse", 1, 3), unsealed});
  PublishRequest longProvenance = req("drop", 1, 3);
  longProvenance.provenance.assign(256, 'x');
  batch({req("drop", 1, 3), longProvenance});
  batch({req("other", 1, 3)});  // epoch 1 belongs to p
  batch({req("refuse", 1, 3)});
  take(0);
  take(1);
  take(2);
  cancel({1, 2});
  cancel({2, 3});
  cancel({1, 0});
  batch({req("evict", 3, 4), req("refuse", 3, 4), req("newest", 2, 4)});
  batch({req("evict", 1, 4)});  // stale after epoch 3
  for (std::int64_t t = 2; t <= 5; ++t) take(t);
  batch({req("drop", 3, 6), req("drop", 3, 6), req("other", 2, 6), req("other", 2, 6)});
  take(6);
  take(7);
  for (const char* c : {"refuse", "evict", "drop"}) {
    out << publishText(bus.publish(req(c, 3, 8))) << "\n";
  }
  for (const char* c : {"newest", "other"}) out << publishText(bus.publish(req(c, 2, 8))) << "\n";
  for (const MessageId id : {MessageId{1, 0}, MessageId{1, 3}, MessageId{2, 0}, MessageId{3, 0},
                             MessageId{3, 2}}) {
    cancel(id);
  }
  drainBus(out, bus);
  return out.str();
}

}  // namespace

TEST(RecordedRuns, RingUnderQueuePressure) { expectRecorded("ring-pressure", ringTranscript()); }

TEST(RecordedRuns, BusBatchesAcceptedRefusedAndRejected) {
  expectRecorded("bus-batches", busTranscript());
}
