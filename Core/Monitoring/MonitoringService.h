#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "Core/Monitoring/ObservationEnvelope.h"
#include "Core/Monitoring/OrchestrationGraph.h"
#include "Core/Monitoring/RuntimeStateSnapshot.h"

namespace Pelorin::Core::Monitoring {

class ArtifactExporter;
class CausalTimeline;
class CommandPlane;
class EngineInspectorRegistry;
class EventStream;
class MetricStore;
class MonitoringSecurityPolicy;
class TensorViewer;

struct MonitoringLimits {
  std::uint64_t maxPageSize = 256;            // largest and default page `limit`
  std::uint64_t maxResponseBytes = 1048576;   // largest successful limited body
  std::uint64_t maxSnapshotAgeNs = 50000000;  // a cached snapshot is fresh up to this age
};

// Optional capabilities; none owned, each may be null, each outlives the
// service and must tolerate calls from several threads at once.
struct MonitoringCapabilities {
  const EngineInspectorRegistry* inspectorRegistry = nullptr;
  const CausalTimeline* timeline = nullptr;
  const TensorViewer* tensors = nullptr;
  ArtifactExporter* exporter = nullptr;
  CommandPlane* commands = nullptr;
  const MonitoringSecurityPolicy* security = nullptr;
};

struct MonitoringRequest {
  std::string method;  // compared exactly, case-sensitively
  std::string path;    // without the query
  std::map<std::string, std::string> query;  // one value per name
  std::string body;
  std::string remoteAddress;
  std::string origin;
  std::string bearerToken;
  bool tls = false;
  std::uint64_t time = 0;  // handed to the security policy
};

struct MonitoringResponse {
  std::int32_t status = 200;
  std::string contentType;
  std::string body;
};

using SnapshotSource = std::function<RuntimeStateSnapshot()>;
using GraphSource = std::function<GraphView()>;
using MonitoringClock = std::function<std::uint64_t()>;

// {"error":{"code":...,"message":...}} as application/json with `status`.
MonitoringResponse makeErrorResponse(std::int32_t status, std::string_view code,
                                     std::string_view message);

// Empty when `name` is absent; otherwise the value must be 1 or more decimal
// digits within 64 bits, else std::invalid_argument "invalid unsigned query
// parameter".
std::optional<std::uint64_t> parseUnsignedQuery(const std::map<std::string, std::string>& query,
                                                std::string_view name);

// The entity kind listed by a collection path (/api/v1/hosts, devices,
// engines, runs), or empty.
std::optional<EntityKind> matchCollectionRoute(std::string_view path);

// Byte-wise; a text shorter than the prefix or suffix never matches.
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// The monitoring API without any HTTP library: a request record in, a
// response record out. One service is shared by all request threads; handle
// keeps no state between calls except the snapshot cache.
class MonitoringService {
 public:
  // Throws std::invalid_argument "monitoring service requires source and
  // bounded limits" for an empty snapshot source, a null metric store or event
  // stream, or a page size or response limit of 0. An empty clock becomes the
  // steady clock in nanoseconds; the graph source may be empty.
  MonitoringService(SnapshotSource snapshotSource, const MetricStore* metrics,
                    const EventStream* events, MonitoringLimits limits, MonitoringClock clock,
                    GraphSource graphSource, MonitoringCapabilities capabilities);

  // The live form: the inspector registry is the only capability.
  static MonitoringService create(SnapshotSource snapshotSource, const MetricStore* metrics,
                                  const EventStream* events, MonitoringLimits limits,
                                  MonitoringClock clock, GraphSource graphSource,
                                  const EngineInspectorRegistry* inspectorRegistry);

  MonitoringService(const MonitoringService&) = delete;
  MonitoringService& operator=(const MonitoringService&) = delete;

  // Routes one request. Every standard exception becomes an error response.
  MonitoringResponse handle(const MonitoringRequest& request) const;

  // The response itself when its body fits maxResponseBytes, else 413.
  MonitoringResponse limitResponse(MonitoringResponse response) const;

  // A copy of a snapshot no older than maxSnapshotAgeNs, captured through the
  // source by one caller at a time; others get the previous copy meanwhile
  // (or wait when there is none yet). Source exceptions pass through and
  // leave the cache as it was.
  RuntimeStateSnapshot snapshot() const;

  const MonitoringLimits& limits() const { return limits_; }

 private:
  MonitoringResponse route(const MonitoringRequest& request) const;
  MonitoringResponse eventsPage(const MonitoringRequest& request) const;
  MonitoringResponse collectionPage(const MonitoringRequest& request, EntityKind kind) const;
  // The `limit` query value or the page size; empty when it is 0 or too large.
  std::optional<std::uint64_t> pageLimit(const MonitoringRequest& request) const;
  bool isFresh(std::uint64_t now) const;  // caller holds cacheLock_

  const SnapshotSource snapshotSource_;
  const MetricStore* const metrics_;
  const EventStream* const events_;
  const MonitoringLimits limits_;
  const MonitoringClock clock_;
  const GraphSource graphSource_;
  const MonitoringCapabilities capabilities_;

  // Taken in this order only: refreshMutex_, then cacheLock_.
  mutable std::shared_mutex cacheLock_;
  mutable std::mutex refreshMutex_;
  mutable std::optional<RuntimeStateSnapshot> cachedSnapshot_;
  mutable std::uint64_t cachedAtNs_ = 0;
};

}  // namespace Pelorin::Core::Monitoring
