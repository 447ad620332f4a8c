// Transition throughput of the serial logical scheduler.
//
// A ring of N engines (1, 8, 64, 512), each a runtime engine over a tiny
// runtime that adds one to the four floats it receives and passes them on to
// the next engine one model-time unit later. Every engine is kicked at time 0,
// so each model time holds N deliveries. The figure is committed transitions
// per second of wall time, the registry, bus and tensor store included; the
// last line gives each ring's cost per transition against the single engine's,
// which stays near 1 while a transition costs what it touches and grows with
// N once something per transition scales with the whole system.
//
// Then one message queue of capacity N (20,000 and 200,000), filled to the
// brim and: drained by take, emptied by cancels in a shuffled order, and
// published into N more times under the drop-oldest policy; each rate is the
// best of three rounds. A rate at the larger N near the smaller one's means
// each call costs about the same however full the queue is.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/LogicalScheduler.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/SerialMessageBus.h"
#include "Core/Orchestration/SystemRegistry.h"
#include "Core/Orchestration/TensorStore.h"
#include "Core/Platform/Clock.h"
#include "Core/Runtime/IRuntime.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

namespace {

constexpr std::size_t kWidth = 4;

class RingRuntime final : public Runtime::IRuntime {
 public:
  void advance(std::int64_t time) override {
    if (time < time_) throw std::invalid_argument("ring runtime time reversal");
    time_ = time;
    ++advances_;
  }
  void inject(const std::string&, std::span<const float> values, std::int64_t) override {
    if (values.size() != kWidth) throw std::invalid_argument("ring runtime bad length");
    for (std::size_t i = 0; i < kWidth; ++i) values_[i] = values[i] + 1.0f;
  }
  void read(const std::string&, std::span<float> values) override {
    for (std::size_t i = 0; i < values.size() && i < kWidth; ++i) values[i] = values_[i];
  }
  Bytes snapshot() override {
    Bytes out;
    appendI64(out, time_);
    appendU64(out, advances_);
    for (float v : values_) appendF32(out, v);
    return out;
  }
  void restore(std::span<const std::uint8_t> bytes) override {
    ByteReader r(bytes);
    std::int64_t time = 0;
    std::uint64_t advances = 0;
    float values[kWidth];
    if (!r.readI64(time) || !r.readU64(advances)) throw std::invalid_argument("bad ring snapshot");
    for (float& v : values) {
      if (!r.readF32(v)) throw std::invalid_argument("bad ring snapshot");
    }
    time_ = time;
    advances_ = advances;
    std::memcpy(values_, values, sizeof values);
  }
  std::uint64_t capabilities() const override { return 0; }
  Runtime::RuntimeProgress progress() const override { return {time_, advances_}; }

 private:
  std::int64_t time_ = 0;
  std::uint64_t advances_ = 0;
  float values_[kWidth] = {0, 0, 0, 0};
};

PortSpec ringPort(const std::string& id, std::uint8_t direction) {
  PortSpec p;
  p.id = id;
  p.direction = direction;
  p.schema = "Vector/1";
  p.shape = {kWidth};
  p.clock = 1;
  return p;
}

// A synchronous engine with one input and one output port.
EngineSpec ringEngine(const std::string& id, const char* implementation) {
  EngineSpec e;
  e.id = id;
  e.kind = EngineClass::Sync;
  e.implementation = implementation;
  e.semanticApiVersion = 1;
  e.ports = {ringPort("in", 0), ringPort("out", 1)};
  return e;
}

// A connection from one engine's output to another's input.
ConnectionSpec ringConnection(const std::string& id, const std::string& source,
                              const std::string& destination) {
  ConnectionSpec c;
  c.id = id;
  c.sourceEngine = source;
  c.sourcePort = "out";
  c.destinationEngine = destination;
  c.destinationPort = "in";
  return c;
}

std::string engineId(std::size_t i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "e%03zu", i);
  return buffer;
}

struct Result {
  std::uint64_t transitions = 0;
  double seconds = 0;
};

// Engine "src" feeds engine "dst" through one connection of the given
// capacity and overflow policy.
SystemSpec queueSystem(std::uint64_t capacity, std::uint8_t policy) {
  SystemSpec system;
  system.id = "queue";
  for (const char* id : {"src", "dst"}) system.engines.push_back(ringEngine(id, "queue"));
  ConnectionSpec c = ringConnection("q", "src", "dst");
  c.capacity = capacity;
  c.overflowPolicy = policy;
  c.realtimeLossy = policy == 2 ? 1 : 0;
  system.connections.push_back(c);
  return system;
}

PublishRequest queueRequest() {
  const PortSpec out = ringPort("out", 1);
  PublishRequest r;
  r.connection = "q";
  r.producerEpoch = 1;
  r.payload.store = "queue-store";
  r.payload.slot = 1;
  r.payload.generation = 1;
  r.payload.ownerEpoch = 1;
  r.payload.descriptor.schema = out.schema;
  r.payload.descriptor.shape = out.shape;
  r.payload.descriptor.dtype = out.dtype;
  r.payload.sealed = 1;
  return r;
}

void fill(SerialMessageBus& bus, std::size_t n) {
  const PublishRequest r = queueRequest();
  for (std::size_t i = 0; i < n; ++i) {
    if (bus.publish(r).status != PublishStatus::Accepted) {
      throw std::runtime_error("queue refused a message below its capacity");
    }
  }
}

// The best of a few rounds, each on a fresh queue, so that one preempted
// round on a busy machine does not set the figure.
template <typename Round>
double bestRate(std::size_t calls, int rounds, Round round) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    const double seconds = round();
    if (seconds > 0 && static_cast<double>(calls) / seconds > best) {
      best = static_cast<double>(calls) / seconds;
    }
  }
  return best;
}

void benchQueue(std::size_t n, int rounds) {
  const double drain = bestRate(n, rounds, [n] {
    SerialMessageBus bus(queueSystem(n, 0), nullptr);
    fill(bus, n);
    const double start = Platform::monotonicSeconds();
    std::size_t taken = 0;
    while (bus.take(0)) ++taken;
    const double seconds = Platform::monotonicSeconds() - start;
    if (taken != n) throw std::runtime_error("queue drained an unexpected number of messages");
    return seconds;
  });
  std::printf("queue drain %zu: %.0f takes/s\n", n, drain);

  // Fisher-Yates over the serials with a fixed seed, so every run cancels
  // in the same order.
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937_64 random(62);
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[random() % i]);
  const double cancel = bestRate(n, rounds, [n, &order] {
    SerialMessageBus bus(queueSystem(n, 0), nullptr);
    fill(bus, n);
    const double start = Platform::monotonicSeconds();
    for (const std::uint64_t serial : order) {
      if (bus.cancel({1, serial}) != CancelResult::Withdrawn) {
        throw std::runtime_error("queue could not withdraw a pending message");
      }
    }
    return Platform::monotonicSeconds() - start;
  });
  std::printf("queue cancel %zu: %.0f cancels/s\n", n, cancel);

  const double dropOldest = bestRate(n, rounds, [n] {
    SerialMessageBus bus(queueSystem(n, 2), nullptr);
    fill(bus, n);
    const PublishRequest r = queueRequest();
    const double start = Platform::monotonicSeconds();
    for (std::size_t i = 0; i < n; ++i) {
      if (bus.publish(r).status != PublishStatus::Accepted) {
        throw std::runtime_error("drop-oldest queue did not accept a message");
      }
    }
    const double seconds = Platform::monotonicSeconds() - start;
    if (bus.pendingCount() != n) throw std::runtime_error("drop-oldest queue lost its fill");
    return seconds;
  });
  std::printf("queue drop-oldest %zu: %.0f publishes/s\n", n, dropOldest);
}

Result runRing(std::size_t engines, std::int64_t steps) {
  SystemSpec system;
  system.id = "ring";
  std::map<std::string, RuntimeMapping> mappings;
  for (std::size_t i = 0; i < engines; ++i) {
    const EngineSpec e = ringEngine(engineId(i), "ring");
    system.engines.push_back(e);
    ConnectionSpec c = ringConnection(e.id + ".ring", e.id, engineId((i + 1) % engines));
    c.delay = 1;
    c.capacity = 4;
    c.overflowPolicy = 0;
    system.connections.push_back(c);
    RuntimeMapping m;
    m.inputs = {{"in", "x"}};
    m.outputs = {{"out", "x", c.id}};
    mappings[e.id] = m;
  }

  TensorStore store("ring-store", std::uint64_t{1} << 24, 1);
  SystemRegistry registry;
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Sync, "ring-runtime", mappings,
      [](const EngineSpec&) { return std::make_unique<RingRuntime>(); },
      std::map<std::string, ProbeEvidence>{}));
  const ResolvedManifest manifest = registry.resolve(system);
  RunningSystem running = registry.instantiate(manifest, &store);
  SerialMessageBus bus(system, &store);
  SerialLogicalScheduler scheduler(system, &bus, engineBindings(running), engines + 1, {}, &store,
                                   nullptr, manifest.manifestHash);
  for (std::size_t i = 0; i < engines; ++i) {
    WorkItem w;
    w.engine = engineId(i);
    w.key = "kick";
    scheduler.schedule(w);
  }
  const double start = Platform::monotonicSeconds();
  Result r;
  r.transitions = scheduler.runUntil(steps);
  r.seconds = Platform::monotonicSeconds() - start;
  const std::uint64_t expected = engines * static_cast<std::uint64_t>(steps + 1);
  if (r.transitions != expected) throw std::runtime_error("ring ran an unexpected number of transitions");
  return r;
}

}  // namespace

// bench_scheduler [--tiny | N...]: the given ring sizes (for a profiler run
// of one size, without the queues), by default 1, 8, 64 and 512 and then the
// queues.
int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  std::vector<std::size_t> sizes = tiny ? std::vector<std::size_t>{1, 8}
                                        : std::vector<std::size_t>{1, 8, 64, 512};
  if (!tiny && argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[i], &end, 10);
      if (*end != '\0' || n == 0 || n > 100000) {
        std::fprintf(stderr, "usage: bench_scheduler [--tiny | engines...]\n");
        return 2;
      }
      sizes.push_back(n);
    }
  }
  try {
    std::vector<double> costs;  // seconds per transition
    for (std::size_t engines : sizes) {
      const std::int64_t steps = tiny ? 10 : static_cast<std::int64_t>(100000 / engines);
      const Result r = runRing(engines, steps);
      const double rate = r.seconds > 0 ? static_cast<double>(r.transitions) / r.seconds : 0.0;
      std::printf("ring of %zu engines: %llu transitions in %.3f s, %.0f transitions/s\n", engines,
                  static_cast<unsigned long long>(r.transitions), r.seconds, rate);
      costs.push_back(r.seconds / static_cast<double>(r.transitions));
    }
    std::printf("cost per transition relative to %zu engine%s:", sizes[0], sizes[0] == 1 ? "" : "s");
    for (std::size_t i = 1; i < sizes.size(); ++i) {
      std::printf("%s %zu engines %.2fx", i > 1 ? "," : "", sizes[i],
                  costs[0] > 0 ? costs[i] / costs[0] : 0.0);
    }
    std::printf("\n");
    const std::vector<std::size_t> queues = tiny        ? std::vector<std::size_t>{100}
                                            : argc == 1 ? std::vector<std::size_t>{20000, 200000}
                                                        : std::vector<std::size_t>{};
    for (const std::size_t n : queues) benchQueue(n, tiny ? 1 : 3);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scheduler: %s\n", e.what());
    return 1;
  }
  return 0;
}
