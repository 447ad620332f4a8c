/*
 * Turns a monitoring request into a status, content type and body. handle() runs the optional
 * security policy, allows only GET and POST, dispatches through route(), and maps exceptions from
 * parsing, sources and capabilities to 400 or 503 error bodies. route() tries paths in a fixed
 * order; a capability left null answers 403 for commands and 501 for the others. Runtime state
 * comes through snapshot(), which caches the source's capture for maxSnapshotAgeNs and lets one
 * thread at a time refresh it while others take the stale copy. Most bodies pass through
 * limitResponse, which swaps an oversized body for a 413 error.
 */
#include "Core/Monitoring/MonitoringService.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "Core/Monitoring/ArtifactExporter.h"
#include "Core/Monitoring/CausalTimeline.h"
#include "Core/Monitoring/CommandPlane.h"
#include "Core/Monitoring/EngineInspectorRegistry.h"
#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/JsonText.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringSecurityPolicy.h"
#include "Core/Monitoring/TensorViewer.h"
#include "Core/Platform/Clock.h"

namespace Pelorin::Core::Monitoring {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kCommandsPrefix = "/api/v1/commands/";
constexpr std::string_view kTracesPrefix = "/api/v1/traces/";
constexpr std::string_view kExportsPrefix = "/api/v1/exports/";

MonitoringResponse jsonResponse(std::int32_t status, std::string body) {
  return MonitoringResponse{status, std::string(kJson), std::move(body)};
}

// The id between `prefix` and `suffix`; empty when the two overlap.
std::optional<std::string_view> idBetween(std::string_view path, std::string_view prefix,
                                          std::string_view suffix) {
  // nullopt means the route does not match; an empty view means it matches with no id.
  if (!startsWith(path, prefix) || !endsWith(path, suffix)) return std::nullopt;
  // Prefix and suffix can share bytes: on "/api/v1/commands/confirm" both tests pass, but 24 < 17
  // + 8, so the id is empty instead of a wrapped substr.
  if (path.size() < prefix.size() + suffix.size()) return std::string_view();
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

bool isOneSegment(std::string_view id) {
  // Refuses an empty id and a nested one, so "/api/v1/traces/a/b" gets 400 rather than a lookup.
  return !id.empty() && id.find('/') == std::string_view::npos;
}

Json parseBody(const std::string& body) {
  // Malformed JSON or JSON with comments throws a parse_error, which handle() answers as 400
  // invalid_json.
  return Json::parse(body, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string stringField(const Json& body, const char* key) {
  // A missing key throws out_of_range and a non-string a type_error; both are json exceptions
  // answered as 400.
  return body.at(key).get<std::string>();
}

// Any JSON number; a negative integer wraps around and a fraction is cut off.
// A float whose whole part has no 64-bit unsigned form is refused rather than
// converted, since that conversion is undefined.
std::uint64_t unsignedField(const Json& body, const char* key) {
  const Json& value = body.at(key);
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // Written as a negated range so NaN is refused too, since every comparison with NaN is false;
    // -0.5 passes and becomes 0, while 2^64 is refused.
    if (!(x > -1.0 && x < 18446744073709551616.0)) {
      throw std::invalid_argument("number does not fit an unsigned 64-bit field");
    }
  }
  return value.get<std::uint64_t>();
}

std::uint64_t steadyNanoseconds() {
  return static_cast<std::uint64_t>(Platform::monotonicNanoseconds());
}

MonitoringResponse pageSizeError() {
  return makeErrorResponse(400, "invalid_page_size", "limit exceeds configured page size");
}

}  // namespace

MonitoringResponse makeErrorResponse(std::int32_t status, std::string_view code,
                                     std::string_view message) {
  // Both fields use the compact escape, so exception text that carries request bytes still yields
  // valid JSON.
  std::string body = "{\"error\":{\"code\":";
  appendQuotedJson(body, code, JsonEscapeStyle::Compact);
  body += ",\"message\":";
  appendQuotedJson(body, message, JsonEscapeStyle::Compact);
  body += "}}";
  return jsonResponse(status, std::move(body));
}

std::optional<std::uint64_t> parseUnsignedQuery(const std::map<std::string, std::string>& query,
                                                std::string_view name) {
  const auto found = query.find(std::string(name));
  if (found == query.end()) return std::nullopt;
  const std::string& text = found->second;
  // A present but empty parameter is an error, not a missing one: "?limit=" throws rather than
  // using the default.
  if (text.empty()) throw std::invalid_argument("invalid unsigned query parameter");
  std::uint64_t value = 0;
  for (const char c : text) {
    // Only ASCII digits are accepted; a sign, space or hex prefix throws, while leading zeros
    // pass.
    if (c < '0' || c > '9') throw std::invalid_argument("invalid unsigned query parameter");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before multiplying: value*10+digit fits exactly when value <= (max-digit)/10;
    // "18446744073709551615" parses, "18446744073709551616" throws.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw std::invalid_argument("invalid unsigned query parameter");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<EntityKind> matchCollectionRoute(std::string_view path) {
  // Exact matches only; "/api/v1/hosts/" falls through to the later routes.
  if (path == "/api/v1/hosts") return EntityKind::host;
  if (path == "/api/v1/devices") return EntityKind::device;
  if (path == "/api/v1/engines") return EntityKind::engine;
  if (path == "/api/v1/runs") return EntityKind::run;
  return std::nullopt;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// An empty clock falls back to the platform monotonic clock in nanoseconds.
MonitoringService::MonitoringService(SnapshotSource snapshotSource, const MetricStore* metrics,
                                     const EventStream* events, MonitoringLimits limits,
                                     MonitoringClock clock, GraphSource graphSource,
                                     MonitoringCapabilities capabilities)
    : snapshotSource_(std::move(snapshotSource)),
      metrics_(metrics),
      events_(events),
      limits_(limits),
      clock_(clock ? std::move(clock) : MonitoringClock(steadyNanoseconds)),
      graphSource_(std::move(graphSource)),
      capabilities_(capabilities) {
  // Checked here so snapshot() and route() can rely on the source, both stores and non-zero page
  // and response limits.
  if (!snapshotSource_ || metrics_ == nullptr || events_ == nullptr || limits_.maxPageSize == 0 ||
      limits_.maxResponseBytes == 0) {
    throw std::invalid_argument("monitoring service requires source and bounded limits");
  }
}

MonitoringService MonitoringService::create(SnapshotSource snapshotSource,
                                            const MetricStore* metrics, const EventStream* events,
                                            MonitoringLimits limits, MonitoringClock clock,
                                            GraphSource graphSource,
                                            const EngineInspectorRegistry* inspectorRegistry) {
  MonitoringCapabilities capabilities;
  // Only the inspector registry is set; the other capabilities keep their default values.
  capabilities.inspectorRegistry = inspectorRegistry;
  return MonitoringService(std::move(snapshotSource), metrics, events, limits, std::move(clock),
                           std::move(graphSource), capabilities);
}

MonitoringResponse MonitoringService::limitResponse(MonitoringResponse response) const {
  // Only the body's byte count is compared; the error body that replaces it is small.
  if (response.body.size() > limits_.maxResponseBytes) {
    return makeErrorResponse(413, "response_too_large", "response exceeds configured byte limit");
  }
  return response;
}

bool MonitoringService::isFresh(std::uint64_t now) const {
  // now >= cachedAtNs_ keeps the unsigned subtraction from wrapping: a capture stamped after this
  // call read its clock counts as not fresh.
  return cachedSnapshot_.has_value() && now >= cachedAtNs_ &&
         now - cachedAtNs_ <= limits_.maxSnapshotAgeNs;
}

RuntimeStateSnapshot MonitoringService::snapshot() const {
  // Read once, so both freshness checks use the same instant.
  const std::uint64_t now = clock_();
  std::optional<RuntimeStateSnapshot> stale;
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    if (isFresh(now)) return *cachedSnapshot_;
    // Copied under the shared lock so it can be returned after the lock is released.
    if (cachedSnapshot_) stale = *cachedSnapshot_;
  }

  // Only one thread captures at a time; any other that already has a cached copy returns it stale
  // instead of waiting.
  std::unique_lock<std::mutex> refresh(refreshMutex_, std::try_to_lock);
  if (!refresh.owns_lock()) {
    if (stale) return std::move(*stale);
    // Waiting is the only way to get a result when nothing has been cached yet.
    refresh.lock();  // nothing captured yet: wait for the capture under way
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    if (isFresh(now)) return *cachedSnapshot_;
  }

  // Called without cacheLock_, so readers keep taking the old copy during a capture; an exception
  // here releases both locks and reaches handle() as 503.
  RuntimeStateSnapshot captured = snapshotSource_();
  {
    std::unique_lock<std::shared_mutex> lock(cacheLock_);
    cachedSnapshot_ = captured;
    // Stamped after the capture ends, so the age counts from its completion.
    cachedAtNs_ = clock_();
  }
  return captured;
}

MonitoringResponse MonitoringService::handle(const MonitoringRequest& request) const {
  try {
    // Security runs before the method check, so an unsupported method from an unauthenticated
    // caller gets the policy's denial rather than 405.
    if (capabilities_.security != nullptr) {
      SecurityRequestView view;
      view.method = request.method;
      view.path = request.path;
      view.remoteAddress = request.remoteAddress;
      view.origin = request.origin;
      view.bearerToken = request.bearerToken;
      view.tls = request.tls;
      view.bodyBytes = request.body.size();
      // The policy's rate windows and token expiry use the request's own time stamp, not clock_.
      view.now = request.time;
      const SecurityDecision decision = capabilities_.security->evaluate(view);
      if (!decision.allowed) {
        // Status and code come from the policy; the message is the same for every denial.
        return makeErrorResponse(decision.status, decision.code,
                                 "request rejected by monitoring security policy");
      }
    }
    if (request.method != "GET" && request.method != "POST") {
      return makeErrorResponse(405, "method_not_allowed", "only GET and POST are supported");
    }
    return route(request);
  } catch (const nlohmann::json::exception& error) {
    // Catch order matters: json errors first, then invalid_argument from queries and numeric
    // fields, then any other exception, including the export logic_error and anything a source
    // throws, as 503.
    return makeErrorResponse(400, "invalid_json", error.what());
  } catch (const std::invalid_argument& error) {
    return makeErrorResponse(400, "invalid_request", error.what());
  } catch (const std::exception&) {
    return makeErrorResponse(503, "snapshot_unavailable", "monitoring source is unavailable");
  }
}

std::optional<std::uint64_t> MonitoringService::pageLimit(const MonitoringRequest& request) const {
  // With maxPageSize 100: no limit gives 100, while limit=0 or limit=101 gives nullopt, which
  // callers answer with 400 invalid_page_size.
  const auto limit = parseUnsignedQuery(request.query, "limit").value_or(limits_.maxPageSize);
  if (limit == 0 || limit > limits_.maxPageSize) return std::nullopt;
  return limit;
}

MonitoringResponse MonitoringService::eventsPage(const MonitoringRequest& request) const {
  const auto head = events_->head();
  // Defaults to the stream's current head epoch and cursor 0.
  const std::uint64_t epoch = parseUnsignedQuery(request.query, "epoch").value_or(head.first);
  const std::uint64_t cursor = parseUnsignedQuery(request.query, "cursor").value_or(0);
  const auto limit = pageLimit(request);
  if (!limit) return pageSizeError();
  const EventReadResult result = events_->read(EventCursor{epoch, cursor}, *limit);
  // The whole page goes out as one server-sent-events body, still bound by the byte limit.
  return limitResponse(
      MonitoringResponse{200, "text/event-stream", serverSentEventsBody(result)});
}

MonitoringResponse MonitoringService::collectionPage(const MonitoringRequest& request,
                                                     EntityKind kind) const {
  // One snapshot for the page, so total and items come from the same state.
  const RuntimeStateSnapshot state = snapshot();
  const std::uint64_t offset = parseUnsignedQuery(request.query, "offset").value_or(0);
  const auto pageSize = pageLimit(request);
  if (!pageSize) return pageSizeError();
  const std::uint64_t limit = *pageSize;

  std::string items;
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  // Every subject is walked so total stays right after the page fills; subjects without an
  // observation or of another kind are not counted. Offset 2 and limit 2 over five matches write
  // positions 2 and 3, with total 5.
  for (const auto& subject : state.subjects) {
    if (!subject.observation || subject.observation->entity.kind != kind) continue;
    const std::uint64_t position = total++;
    if (position < offset || written >= limit) continue;
    if (written != 0) items += ',';
    items += subject.observation->toJson();
    ++written;
  }

  std::string body = "{\"schema\":\"nivora-observability-collection/1\",\"system_id\":";
  appendQuotedJson(body, state.system_id, JsonEscapeStyle::Compact);
  body += ",\"epoch\":";
  body += std::to_string(state.epoch);
  body += ",\"offset\":";
  body += std::to_string(offset);
  body += ",\"limit\":";
  // Echoes the effective page size, not the number of items written.
  body += std::to_string(limit);
  body += ",\"total\":";
  body += std::to_string(total);
  body += ",\"items\":[";
  body += items;
  body += "]}";
  return limitResponse(jsonResponse(200, std::move(body)));
}

MonitoringResponse MonitoringService::route(const MonitoringRequest& request) const {
  const std::string_view path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  const MonitoringCapabilities& caps = capabilities_;

  // Routes are tried top to bottom; the first match of method and path answers.
  if (get && path == "/api/v1/system") {
    return limitResponse(jsonResponse(200, snapshot().toJson()));
  }
  if (get && path == "/api/v1/metrics") {
    return limitResponse(jsonResponse(200, metricsStatsJson(metrics_->stats())));
  }
  if (get && path == "/api/v1/events") return eventsPage(request);

  const auto commandsDisabled = [] {
    return makeErrorResponse(403, "command_plane_disabled",
                             "runtime-mutating monitoring operations are disabled");
  };
  // Every field is required; a missing or mistyped one throws and is answered 400. Command
  // responses are not passed through limitResponse.
  if (post && path == "/api/v1/commands") {
    if (caps.commands == nullptr) return commandsDisabled();
    const Json body = parseBody(request.body);
    CommandRequest command;
    command.type = stringField(body, "type");
    command.target = stringField(body, "target");
    command.idempotency_key = stringField(body, "idempotency_key");
    command.reason = stringField(body, "reason");
    command.actor = stringField(body, "actor");
    // A fractional or negative number is taken as unsignedField describes.
    command.expected_epoch = unsignedField(body, "expected_epoch");
    const CommandRecord record = caps.commands->submit(std::move(command));
    // 409 when the plane rejects the command, 202 for any other phase.
    return jsonResponse(record.phase == CommandPhase::rejected ? 409 : 202, record.toJson());
  }
  if (post) {
    // Only prefix and suffix are tested, so the id may be empty or contain '/'.
    if (const auto id = idBetween(path, kCommandsPrefix, "/confirm")) {
      if (caps.commands == nullptr) return commandsDisabled();
      const Json body = parseBody(request.body);
      const std::string token = stringField(body, "confirmation_token");
      const CommandRecord record = caps.commands->confirm(*id, token);
      // Only a succeeded confirmation is 200; any other resulting phase is 409.
      return jsonResponse(record.phase == CommandPhase::succeeded ? 200 : 409, record.toJson());
    }
  }
  // The whole remainder after the prefix is looked up as the id, with no segment check.
  if (get && startsWith(path, kCommandsPrefix)) {
    if (caps.commands == nullptr) return commandsDisabled();
    const auto record = caps.commands->find(path.substr(kCommandsPrefix.size()));
    if (!record) return makeErrorResponse(404, "command_not_found", "unknown command id");
    return limitResponse(jsonResponse(200, record->toJson()));
  }

  // GET and POST are answered alike; a POST's body is not read.
  if ((get || post) && path == "/api/v1/graph") {
    if (!graphSource_) {
      return makeErrorResponse(501, "capability_not_available",
                               "orchestration graph source is unavailable");
    }
    return limitResponse(jsonResponse(200, graphSource_().toJson()));
  }

  const auto inspectorsMissing = [] {
    return makeErrorResponse(501, "capability_not_available", "engine inspectors are unavailable");
  };
  if (get && path == "/api/v1/inspectors") {
    if (caps.inspectorRegistry == nullptr) return inspectorsMissing();
    return limitResponse(jsonResponse(200, caps.inspectorRegistry->catalogJson()));
  }
  if (get && path == "/api/v1/engine-inspectors") {
    if (caps.inspectorRegistry == nullptr) return inspectorsMissing();
    return limitResponse(jsonResponse(200, caps.inspectorRegistry->bindingsJson()));
  }
  if (get) {
    if (const auto id = idBetween(path, "/api/v1/engines/", "/inspection")) {
      if (caps.inspectorRegistry == nullptr) return inspectorsMissing();
      // Checked after the registry test, so a missing registry answers 501 even for a malformed
      // id.
      if (!isOneSegment(*id)) {
        return makeErrorResponse(400, "invalid_engine_id", "engine id must be one path segment");
      }
      const auto inspection = caps.inspectorRegistry->binding(*id);
      if (!inspection) {
        return makeErrorResponse(404, "engine_not_found", "engine has no inspector binding");
      }
      return limitResponse(jsonResponse(200, caps.inspectorRegistry->inspect(*inspection)));
    }
  }

  if (get && startsWith(path, kTracesPrefix)) {
    if (caps.timeline == nullptr) {
      return makeErrorResponse(501, "capability_not_available", "causal timeline is unavailable");
    }
    const std::string_view id = path.substr(kTracesPrefix.size());
    if (!isOneSegment(id)) {
      return makeErrorResponse(400, "invalid_trace_id", "trace id must be one path segment");
    }
    const CausalTrace trace = caps.timeline->trace(id);
    // The status follows the trace's not_found state, but the body is the trace JSON either way.
    return limitResponse(
        jsonResponse(trace.status == TraceStatus::not_found ? 404 : 200, trace.toJson()));
  }

  const auto tensorsMissing = [] {
    return makeErrorResponse(501, "capability_not_available", "tensor viewer is unavailable");
  };
  const auto tensorNotFound = [] {
    return makeErrorResponse(404, "tensor_not_found", "unknown tensor id");
  };
  if (get) {
    if (const auto id = idBetween(path, "/api/v1/tensors/", "/summary")) {
      if (caps.tensors == nullptr) return tensorsMissing();
      const auto summary = caps.tensors->summary(*id);
      // An unknown id yields an empty result, answered 404.
      if (!summary) return tensorNotFound();
      return limitResponse(jsonResponse(200, summary->toJson()));
    }
  }
  if (post) {
    if (const auto id = idBetween(path, "/api/v1/tensors/", "/slice")) {
      if (caps.tensors == nullptr) return tensorsMissing();
      // offset, count and requester are required; the slice body is still bound by the response
      // byte limit.
      const Json body = parseBody(request.body);
      TensorSliceRequest slice;
      slice.offset = unsignedField(body, "offset");
      slice.count = unsignedField(body, "count");
      slice.requester = stringField(body, "requester");
      const auto values = caps.tensors->slice(*id, slice);
      if (!values) return tensorNotFound();
      return limitResponse(jsonResponse(200, values->toJson()));
    }
  }

  const auto exporterMissing = [] {
    return makeErrorResponse(501, "capability_not_available", "artifact exporter is unavailable");
  };
  if (post && path == "/api/v1/exports") {
    if (caps.exporter == nullptr) return exporterMissing();
    const Json body = parseBody(request.body);
    ExportRequest exportRequest;
    exportRequest.kind = stringField(body, "kind");
    exportRequest.sourceId = stringField(body, "source_id");
    exportRequest.requester = stringField(body, "requester");
    // Optional and true by default; a present non-boolean value throws a json type_error, answered
    // 400.
    exportRequest.redactSensitive = body.value("redact_sensitive", true);
    // Every field is parsed before submit, so a bad field never creates a job.
    const std::uint64_t estimatedBytes = unsignedField(body, "estimated_bytes");
    const std::string id = caps.exporter->submit(std::move(exportRequest), estimatedBytes);
    const auto job = caps.exporter->job(id);
    // A job missing right after submit becomes 503 through handle()'s catch of std::exception.
    if (!job) throw std::logic_error("export job missing after submit");
    return jsonResponse(202, job->toJson());
  }
  if (get && startsWith(path, kExportsPrefix)) {
    if (caps.exporter == nullptr) return exporterMissing();
    const auto job = caps.exporter->job(path.substr(kExportsPrefix.size()));
    if (!job) return makeErrorResponse(404, "export_not_found", "unknown export id");
    return limitResponse(jsonResponse(200, job->toJson()));
  }

  if (get) {
    // Collections are matched after every other GET route.
    if (const auto kind = matchCollectionRoute(path)) return collectionPage(request, *kind);
  }
  // Any method below these prefixes gets 501.
  if (startsWith(path, "/api/v1/artifacts/") || startsWith(path, "/api/v1/sessions/")) {
    return makeErrorResponse(501, "capability_not_available",
                             "endpoint requires a later monitoring milestone");
  }
  // Anything unmatched, including a POST to a GET-only path, ends as 404.
  return makeErrorResponse(404, "not_found", "unknown monitoring endpoint");
}

}  // namespace Pelorin::Core::Monitoring
