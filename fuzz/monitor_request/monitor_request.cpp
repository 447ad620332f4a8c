// MonitoringService::handle on requests with any method, path, query and
// body, over a service with a fixed snapshot, graph and event stream and
// every optional capability attached (so the request bodies of commands,
// exports, tensor slices and traces are read too): it never throws, answers
// with an HTTP status, and every body whose content type claims JSON parses
// with nlohmann-json.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "Core/Monitoring/ArtifactExporter.h"
#include "Core/Monitoring/CausalTimeline.h"
#include "Core/Monitoring/CommandPlane.h"
#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringSecurityPolicy.h"
#include "Core/Monitoring/MonitoringService.h"
#include "Core/Monitoring/TensorViewer.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/monitor_request/MonitorRequestInput.h"

using namespace Pelorin::Core::Monitoring;

namespace {

// A system entity leaves the optional third field empty; every other kind gets "pelorin-live"
// there.
ObservationEnvelope envelope(EntityKind kind, std::string id) {
  ObservationEnvelope e;
  e.system_id = "pelorin-live";
  e.epoch = 1;
  e.entity = {
      kind, std::move(id),
      kind == EntityKind::system ? std::nullopt : std::optional<std::string>("pelorin-live")};
  return e;
}

// These callbacks give fixed outcomes. Only the "mind" target has capabilities, a reason of "deny"
// refuses a command, and only "reset_session" changes the experiment. The confirmation token is
// "token-" plus the idempotency key.
CommandCallbacks commandCallbacks() {
  CommandCallbacks callbacks;
  callbacks.currentEpoch = [] { return std::uint64_t{1}; };
  callbacks.capabilityAvailable = [](std::string_view target, std::string_view) {
    return target == "mind";
  };
  callbacks.preflight = [](const CommandRequest& command) {
    CommandPreflight preflight;
    preflight.allowed = command.reason != "deny";
    preflight.changes_experiment = command.type == "reset_session";
    preflight.impact = "impact of " + command.type;
    preflight.confirmation_token = "token-" + command.idempotency_key;
    preflight.error = preflight.allowed ? "" : "denied";
    return preflight;
  };
  callbacks.execute = [](const CommandRequest& command) { return "done " + command.type; };
  return callbacks;
}

// The capabilities that keep state between requests are made anew for every
// input, so a long run neither grows them nor depends on input order.
struct Fixture {
  MetricStore metrics{true, 16};
  EventStream events{"pelorin-live", 3, 8};
  RuntimeStateSnapshot snapshot;
  CausalTimeline timeline{4};
  TensorViewer tensors{64, 16, 256, {}};
  ArtifactExporter exporter{1 << 20, 1};
  CommandPlane commands{true, commandCallbacks(), 1, 1};
  MonitoringSecurityPolicy security{
      true,
      1 << 20,
      1000,
      1000,
      {"http://127.0.0.1:8093"},
      [](std::string_view token) -> std::optional<VerifiedToken> {
        // Only the exact string "admin-token" verifies, as an admin whose last field has all bits
        // set; any other token yields no identity.
        if (token != "admin-token") return std::nullopt;
        return VerifiedToken{"admin", MonitoringRole::admin, ~std::uint64_t{0}};
      },
      {}};
  std::unique_ptr<MonitoringService> service;

  Fixture() {
    snapshot.system_id = "pelorin-live";
    snapshot.epoch = 1;
    snapshot.status = SnapshotStatus::complete;
    snapshot.addCapturedSubject(envelope(EntityKind::system, "pelorin-live"));
    snapshot.addCapturedSubject(envelope(EntityKind::engine, "mind"));
    // The quote inside this id puts a character into the snapshot that JSON output has to escape.
    snapshot.addCapturedSubject(envelope(EntityKind::host, "h\"1"));
    for (int i = 0; i < 3; ++i) {
      MonitoringEvent event;
      event.systemId = "pelorin-live";
      event.epoch = 3;
      event.logicalTime = i;
      // Events use kinds 0, 1 and 2, with messages holding quotes and a newline.
      event.kind = static_cast<MonitoringEventKind>(i);
      event.entityId = "engine:mind";
      event.message = "event \"" + std::to_string(i) + "\"\n";
      events.append(event);
    }
    for (int i = 0; i < 6; ++i) {
      CausalEvent event;
      event.id = "e" + std::to_string(i);
      event.kind = "spike";
      event.entity_id = "engine:mind";
      event.clock_domain = "model";
      // e5 points back at e4, which points at itself: a cycle to walk.
      event.parent = i == 0 ? "" : i == 4 ? "e4" : "e" + std::to_string(i - 1);
      // The chain from e3 runs e2, e1 and ends at e0, whose parent is empty: the acyclic case
      // beside the e5 cycle.
      event.message = "cause \"" + std::to_string(i) + "\"";
      event.sequence = static_cast<std::uint64_t>(i);
      event.model_time = static_cast<std::uint64_t>(i);
      timeline.append(event);
    }
    MonitoredTensor tensor;
    tensor.id = "w";
    tensor.owner = "mind";
    tensor.device = "host";
    tensor.dtype = "f32";
    tensor.hash = "0";
    tensor.shape = {3, 4};
    tensor.elementBytes = 4;
    tensors.addTensor(tensor, [](std::uint64_t offset, std::uint64_t count, bool) {
      std::vector<double> values;
      for (std::uint64_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(offset + i);
        // Within each returned slice, index 4, 9 and so on is positive infinity, since offset plus
        // index is at least 4 and is divided by zero. Every other value is offset plus index minus
        // 5.5, so slices mix negative and non-finite numbers.
        values.push_back(i % 5 == 4 ? v / 0.0 : v - 5.5);
      }
      return values;
    });
    GraphView graph;
    graph.systemId = "pelorin-live";
    graph.epoch = 1;
    MonitoringCapabilities capabilities;
    capabilities.timeline = &timeline;
    capabilities.tensors = &tensors;
    capabilities.exporter = &exporter;
    capabilities.commands = &commands;
    capabilities.security = &security;
    // The snapshot lambda captures this, so service must not outlive the Fixture; graph is
    // captured by value, and the second function always returns 5.
    service = std::make_unique<MonitoringService>(
        [this] { return snapshot; }, &metrics, &events, MonitoringLimits{8, 65536, 1000},
        [] { return std::uint64_t{5}; }, [graph] { return graph; }, capabilities);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Construction repeats for every input, so every request sees the same snapshot, events,
  // timeline and tensor.
  Fixture fixture;
  const MonitoringRequest request = Pelorin::Fuzz::MonitorRequest::request(std::span(data, size));
  const MonitoringResponse response = fixture.service->handle(request);
  Pelorin::Fuzz::require(response.status >= 100 && response.status <= 599,
                         "an answer has an HTTP status");
  // Any content type containing "json" counts, so variants with extra parameters are checked too;
  // all other bodies go unparsed.
  if (response.contentType.find("json") != std::string::npos) {
    Pelorin::Fuzz::require(nlohmann::json::accept(response.body), "a body that claims JSON parses");
  }
  return 0;
}
