// Requests per second of MonitoringService::handle on the system route, with
// one and with eight request threads sharing one service.
//
// The snapshot is shaped like the live program's (host, devices, engine, runs,
// each with observed figures and attributes) and the real steady clock is used
// with the live 50 ms cache age, so the figure includes the occasional
// recapture as well as the copy and the document every request makes.
//
// Then the same route over HTTP: the live monitor (PelorinMonitoring) serves
// on a loopback port while this thread plays the main loop, ticking the
// built-in Mind and reporting each tick, and 0, 1 or 8 client threads ask for
// the system document as fast as they can on kept-alive connections; then one
// client thread asks on a new connection each time, which the server closes
// after its answer. The loop's tick rate is measured in each phase, to show
// what the serving costs the loop.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "Core/Mind/Mind.h"
#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringService.h"
#include "Core/Monitoring/PelorinMonitoring.h"
#include "Core/Platform/Clock.h"
#include "tests/Support/FreePort.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Monitoring;

namespace {

ObservationEnvelope subject(EntityKind kind, std::string id, std::uint64_t now) {
  ObservationEnvelope e;
  e.system_id = "pelorin-live";
  e.epoch = 1;
  e.observed_at_ns = now;
  e.entity = {kind, std::move(id), std::string("pelorin-live")};
  ObservedRecord observed;
  observed.lifecycle = LifecycleState::running;
  observed.health = HealthState::healthy;
  observed.ready = true;
  observed.pressure = 0.25;
  observed.last_observed_ns = now;
  observed.attributes = {{"samples", "123456"}, {"bytes", "987654321"}, {"width", "640"},
                         {"height", "480"}};
  e.observed = observed;
  return e;
}

RuntimeStateSnapshot liveLikeSnapshot() {
  const auto now = static_cast<std::uint64_t>(Platform::monotonicNanoseconds());
  RuntimeStateSnapshot s;
  s.system_id = "pelorin-live";
  s.epoch = 1;
  s.captured_at_ns = now;
  s.deadline_ns = now + 5000000;
  s.status = SnapshotStatus::complete;
  s.addCapturedSubject(subject(EntityKind::host, "local", now));
  for (const char* device : {"camera0", "microphone0", "keyboard", "gpu0"}) {
    s.addCapturedSubject(subject(EntityKind::device, device, now));
  }
  s.addCapturedSubject(subject(EntityKind::engine, "pelorin-mind", now));
  s.addCapturedSubject(subject(EntityKind::run, "live", now));
  return s;
}

MonitoringRequest systemRequest() {
  MonitoringRequest request;
  request.method = "GET";
  request.path = "/api/v1/system";
  request.remoteAddress = "127.0.0.1";
  return request;
}

double measure(const MonitoringService& service, int threads, int requestsPerThread) {
  const MonitoringRequest request = systemRequest();
  std::atomic<int> failures{0};
  const double start = Platform::monotonicSeconds();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < requestsPerThread; ++i) {
        if (service.handle(request).status != 200) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = Platform::monotonicSeconds() - start;
  if (failures.load() != 0) {
    std::fprintf(stderr, "bench_monitor_handle: %d requests failed\n", failures.load());
    std::exit(1);
  }
  return static_cast<double>(threads) * requestsPerThread / seconds;
}

struct LoopPhase {
  double requestsPerSecond = 0.0;
  double ticksPerSecond = 0.0;
};

// `clients` threads GET /api/v1/system on `port` while this thread ticks the
// Mind and reports each tick, for `seconds`; on kept-alive connections, or on
// a new connection per request, which the server closes after its answer.
LoopPhase measureLoop(Pelorin::Core::Mind::Mind& mind, PelorinMonitoring& monitor, int port,
                      int clients, double seconds, bool keepAlive = true) {
  std::atomic<bool> running{true};
  std::atomic<long long> answered{0};
  std::atomic<long long> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(keepAlive);
      while (running) {
        const auto result = client.Get("/api/v1/system");
        if (result && result->status == 200) {
          ++answered;
        } else {
          ++failed;
        }
      }
    });
  }
  long long ticks = 0;
  const double start = Platform::monotonicSeconds();
  double now = start;
  while (now - start < seconds) {
    mind.tick();
    monitor.recordMindTick();
    ++ticks;
    now = Platform::monotonicSeconds();
  }
  const long long requests = answered.load();
  running = false;
  for (auto& t : threads) t.join();
  if (failed.load() != 0) {
    std::fprintf(stderr, "bench_monitor_handle: %lld HTTP requests failed\n", failed.load());
    std::exit(1);
  }
  if (clients > 0 && requests == 0) {
    std::fprintf(stderr, "bench_monitor_handle: no HTTP request was answered\n");
    std::exit(1);
  }
  return LoopPhase{requests / (now - start), ticks / (now - start)};
}

void benchHttp(bool tiny) {
  const int port = freeLoopbackPort();
  std::printf("building the built-in Mind...\n");
  Pelorin::Core::Mind::Mind mind("", "");
  PelorinMonitoring monitor("built-in", "", port);
  monitor.start();
  // Until the server answers.
  httplib::Client probe("127.0.0.1", port);
  for (int i = 0; i < 5000 && !probe.Get("/api/v1/system"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = tiny ? 0.1 : 3.0;
  for (const int clients : {0, 1, 8}) {
    const LoopPhase phase = measureLoop(mind, monitor, port, clients, seconds);
    std::printf("HTTP on loopback, %d client threads: %.0f requests/s, loop %.1f ticks/s\n",
                clients, phase.requestsPerSecond, phase.ticksPerSecond);
  }
  const LoopPhase closing = measureLoop(mind, monitor, port, 1, seconds, false);
  std::printf(
      "HTTP on loopback, 1 client thread, a connection per request: %.0f requests/s, loop %.1f "
      "ticks/s\n",
      closing.requestsPerSecond, closing.ticksPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int requests = tiny ? 50 : 40000;

  MetricStore metrics(true, 64);
  EventStream events("pelorin-live", 1, 256);
  std::atomic<int> captures{0};
  const MonitoringService service = MonitoringService::create(
      [&] {
        ++captures;
        return liveLikeSnapshot();
      },
      &metrics, &events, MonitoringLimits{}, {}, {}, nullptr);

  const std::size_t bytes = service.handle(systemRequest()).body.size();
  std::printf("system document: %zu bytes\n", bytes);
  for (const int threads : {1, 8}) {
    const int before = captures.load();
    const double rate = measure(service, threads, requests / threads);
    std::printf("threads %d: %.0f requests/s (%d captures)\n", threads, rate,
                captures.load() - before);
  }
  benchHttp(tiny);
  return 0;
}
