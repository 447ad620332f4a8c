// MonitoringService::handle on requests with any method, path, query and
// body, over a service with a fixed snapshot, graph and event stream: it
// never throws, answers with an HTTP status, and every body whose content
// type claims JSON parses with nlohmann-json.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringService.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/monitor_request/MonitorRequestInput.h"

using namespace Pelorin::Core::Monitoring;

namespace {

ObservationEnvelope envelope(EntityKind kind, std::string id) {
  ObservationEnvelope e;
  e.system_id = "pelorin-live";
  e.epoch = 1;
  e.entity = {
      kind, std::move(id),
      kind == EntityKind::system ? std::nullopt : std::optional<std::string>("pelorin-live")};
  return e;
}

struct Fixture {
  MetricStore metrics{true, 16};
  EventStream events{"pelorin-live", 3, 8};
  RuntimeStateSnapshot snapshot;
  std::unique_ptr<MonitoringService> service;

  Fixture() {
    snapshot.system_id = "pelorin-live";
    snapshot.epoch = 1;
    snapshot.status = SnapshotStatus::complete;
    snapshot.addCapturedSubject(envelope(EntityKind::system, "pelorin-live"));
    snapshot.addCapturedSubject(envelope(EntityKind::engine, "mind"));
    snapshot.addCapturedSubject(envelope(EntityKind::host, "h\"1"));
    for (int i = 0; i < 3; ++i) {
      MonitoringEvent event;
      event.systemId = "pelorin-live";
      event.epoch = 3;
      event.logicalTime = i;
      event.kind = static_cast<MonitoringEventKind>(i);
      event.entityId = "engine:mind";
      event.message = "event \"" + std::to_string(i) + "\"\n";
      events.append(event);
    }
    GraphView graph;
    graph.systemId = "pelorin-live";
    graph.epoch = 1;
    service = std::make_unique<MonitoringService>(
        [this] { return snapshot; }, &metrics, &events, MonitoringLimits{8, 65536, 1000},
        [] { return std::uint64_t{5}; }, [graph] { return graph; }, MonitoringCapabilities{});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const MonitoringRequest request = Pelorin::Fuzz::MonitorRequest::request(std::span(data, size));
  const MonitoringResponse response = fixture.service->handle(request);
  Pelorin::Fuzz::require(response.status >= 100 && response.status <= 599,
                         "an answer has an HTTP status");
  if (response.contentType.find("json") != std::string::npos) {
    Pelorin::Fuzz::require(nlohmann::json::accept(response.body), "a body that claims JSON parses");
  }
  return 0;
}
