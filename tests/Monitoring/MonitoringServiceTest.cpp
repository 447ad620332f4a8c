/*
 * Tests the monitoring service's router and helpers on a harness with a hand-driven clock and a
 * counting snapshot source. Cases cover construction rules, the query-number and path helpers, and
 * the error each unknown or unavailable route answers with. They also check each live route's
 * document against the object that produces it, collection paging by entity kind, page and
 * response-size limits, and how bad bodies and invalid observations map to error codes. The live
 * harness adds an inspector registry bound to one engine and a one-node graph, so the routes
 * needing them answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../Support/ExpectThrow.h"
#include "Core/Monitoring/ArtifactExporter.h"
#include "Core/Monitoring/EngineInspectorRegistry.h"
#include "Core/Monitoring/OrchestrationGraph.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;
using Query = std::map<std::string, std::string>;

namespace {

struct Expected {
  std::int32_t status;
  std::string code;
  std::string message;
};

// Compares the whole body with the hand-written error form, so key order and escaping must match
// exactly. It also requires the JSON content type.
void expectError(const MonitoringResponse& response, const Expected& expected,
                 const std::string& name) {
  EXPECT_EQ(response.status, expected.status) << name;
  EXPECT_EQ(response.contentType, "application/json") << name;
  EXPECT_EQ(response.body, errorBody(expected.code, expected.message)) << name;
}

// Builds a new graph on each call, so the graph route's body can be compared with a fresh copy's
// document.
GraphView liveGraph() {
  OrchestrationGraph graph("pelorin-live", 1);
  GraphNode node;
  node.id = "pelorin-mind";
  node.kind = GraphNodeKind::engine;
  node.label = "Mind";
  graph.addNode(node);
  return graph.view(std::nullopt, std::nullopt);
}

// A snapshot with subjects of several kinds; one engine subject has no
// observation and so is listed nowhere.
RuntimeStateSnapshot mixedSnapshot() {
  RuntimeStateSnapshot s;
  s.system_id = "pelorin-live";
  s.epoch = 4;
  s.status = SnapshotStatus::complete;
  // Kinds are interleaved, so each collection route must filter by kind while keeping insertion
  // order: hosts come back h0, h1, h2.
  s.addCapturedSubject(envelope(EntityKind::host, "h0"));
  s.addCapturedSubject(envelope(EntityKind::engine, "e0"));
  s.addCapturedSubject(envelope(EntityKind::host, "h1"));
  s.subjects.push_back({"engine:pelorin-live/lost", SubjectStatus::missing, "gone", std::nullopt});
  s.addCapturedSubject(envelope(EntityKind::device, "gpu0"));
  s.addCapturedSubject(envelope(EntityKind::host, "h2"));
  s.addCapturedSubject(envelope(EntityKind::run, "r0"));
  s.addCapturedSubject(envelope(EntityKind::engine, "e1"));
  return s;
}

struct LiveHarness : Harness {
  EngineInspectorRegistry registry = EngineInspectorRegistry::defaults();
  LiveHarness() {
    // Binds only the engine in liveGraph, so inspecting any other engine answers engine_not_found.
    registry.bindEngine("pelorin-mind", {"inspect.generic"}, {});
    // Set before service() is called, because service() passes the graph source in at
    // construction.
    graph = [] { return liveGraph(); };
    capabilities.inspectorRegistry = &registry;
  }
};

}  // namespace

TEST(MonitoringService, ConstructionRules) {
  MetricStore metrics(true, 4);
  EventStream events("s", 1, 4);
  const SnapshotSource source = [] { return RuntimeStateSnapshot{}; };
  struct Row {
    const char* name;
    SnapshotSource source;
    MonitoringLimits limits;
  };
  // Limits are given as page size, response byte limit and snapshot age. An empty source, or a
  // zero in either of the first two, throws the same message.
  const Row rows[] = {
      {"empty source", {}, {}},
      {"page size 0", source, {0, 1, 1}},
      {"response limit 0", source, {1, 0, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::expectThrow<std::invalid_argument>(
        [&] { MonitoringService(row.source, &metrics, &events, row.limits, {}, {}, {}); },
        "monitoring service requires source and bounded limits");
  }
  // A snapshot age of 0 is allowed, and an empty clock reads the steady clock.
  MonitoringService service(source, &metrics, &events, {1, 1, 0}, {}, {}, {});
  // The source yields a default snapshot, and its schema field already holds the runtime-state
  // schema.
  EXPECT_EQ(service.snapshot().schema, "nivora-runtime-state/1");

  // The live form has the registry and nothing else.
  const auto registry = EngineInspectorRegistry::defaults();
  const MonitoringService live =
      MonitoringService::create(source, &metrics, &events, {}, {}, {}, &registry);
  // The inspector route answering 200 shows the registry was wired. Graph and tensor routes answer
  // 501, as on a bare service.
  EXPECT_EQ(live.handle(request("GET", "/api/v1/inspectors")).status, 200);
  EXPECT_EQ(live.handle(request("GET", "/api/v1/graph")).status, 501);
  EXPECT_EQ(live.handle(request("GET", "/api/v1/tensors/t/summary")).status, 501);
}

TEST(MonitoringService, QueryAndPathHelpers) {
  const std::string max = "18446744073709551615";
  struct Row {
    std::string value;
    std::optional<std::uint64_t> expected;  // empty: refused
  };
  // Only plain decimal digits up to 2^64-1 are accepted, leading zeros included. One more than
  // that, a sign, whitespace, a suffix, a hex prefix or an empty value throws.
  const Row rows[] = {
      {"0", 0},         {"007", 7},  {max, 18446744073709551615ULL},
      {"18446744073709551616", {}}, {"99999999999999999999", {}},
      {"", {}},         {"+5", {}},  {"-5", {}},
      {" 5", {}},       {"5 ", {}},  {"5a", {}},
      {"0x10", {}},
  };
  for (const auto& row : rows) {
    const Query query{{"limit", row.value}};
    if (row.expected) {
      EXPECT_EQ(parseUnsignedQuery(query, "limit"), row.expected) << row.value;
    } else {
      test_support::expectThrow<std::invalid_argument>(
          [&] { (void)parseUnsignedQuery(query, "limit"); }, "invalid unsigned query parameter");
    }
  }
  // A missing key gives an empty optional, unlike an empty value, which throws.
  EXPECT_FALSE(parseUnsignedQuery({{"offset", "1"}}, "limit").has_value());

  EXPECT_EQ(matchCollectionRoute("/api/v1/hosts"), EntityKind::host);
  EXPECT_EQ(matchCollectionRoute("/api/v1/devices"), EntityKind::device);
  EXPECT_EQ(matchCollectionRoute("/api/v1/engines"), EntityKind::engine);
  EXPECT_EQ(matchCollectionRoute("/api/v1/runs"), EntityKind::run);
  // Collection paths match exactly; a trailing slash or an unknown kind gives no match.
  EXPECT_FALSE(matchCollectionRoute("/api/v1/hosts/").has_value());
  EXPECT_FALSE(matchCollectionRoute("/api/v1/sessions").has_value());

  EXPECT_TRUE(startsWith("/api/v1/x", "/api/v1/"));
  EXPECT_FALSE(startsWith("/api", "/api/v1/"));
  EXPECT_TRUE(endsWith("a/confirm", "/confirm"));
  // The slash is part of the suffix, so a bare confirm does not match.
  EXPECT_FALSE(endsWith("confirm", "/confirm"));
}

TEST(MonitoringService, ErrorAnswersOfTheRouter) {
  LiveHarness h;
  const auto service = h.service();
  struct Row {
    std::string method;
    std::string path;
    Expected expected;
  };
  // Shared answers are compared byte for byte, message included.
  const Expected notFound{404, "not_found", "unknown monitoring endpoint"};
  const Expected badMethod{405, "method_not_allowed", "only GET and POST are supported"};
  const Expected commandsOff{403, "command_plane_disabled",
                             "runtime-mutating monitoring operations are disabled"};
  const Expected badEngine{400, "invalid_engine_id", "engine id must be one path segment"};
  const Expected later{501, "capability_not_available",
                       "endpoint requires a later monitoring milestone"};
  // Paths match exactly and case-sensitively; a query string or trailing slash left in the path
  // makes it unknown. An unsupported method answers 405 even on an unknown path, while POST on a
  // GET-only route answers 404. Every POST under commands, and a GET of any command path, answers
  // command_plane_disabled, yet a bare GET of commands is not_found. An engine id must be one
  // non-empty segment. A trace path answers 501 even with an empty id.
  const Row rows[] = {
      {"GET", "/api/v1/system/", notFound},
      {"GET", "/API/v1/system", notFound},
      {"GET", "/api/v1/system?x=1", notFound},
      {"POST", "/api/v1/system", notFound},
      {"POST", "/api/v1/events", notFound},
      {"POST", "/api/v1/hosts", notFound},
      {"GET", "/api/v1/nothing", notFound},
      {"GET", "", notFound},
      {"get", "/api/v1/system", badMethod},
      {"PUT", "/api/v1/system", badMethod},
      {"DELETE", "/api/v1/nothing", badMethod},
      {"", "/api/v1/system", badMethod},
      {"POST", "/api/v1/commands", commandsOff},
      {"POST", "/api/v1/commands/command-1/confirm", commandsOff},
      {"POST", "/api/v1/commands/confirm", commandsOff},
      {"GET", "/api/v1/commands/command-1", commandsOff},
      {"GET", "/api/v1/commands/", commandsOff},
      {"GET", "/api/v1/commands", notFound},
      {"POST", "/api/v1/commands/command-1", notFound},
      {"GET", "/api/v1/engines/inspection", badEngine},
      {"GET", "/api/v1/engines//inspection", badEngine},
      {"GET", "/api/v1/engines/a/b/inspection", badEngine},
      {"GET", "/api/v1/engines/nobody/inspection",
       {404, "engine_not_found", "engine has no inspector binding"}},
      {"GET", "/api/v1/engines/pelorin-mind", notFound},
      {"POST", "/api/v1/engines/pelorin-mind/inspection", notFound},
      {"GET", "/api/v1/traces/e1",
       {501, "capability_not_available", "causal timeline is unavailable"}},
      {"GET", "/api/v1/traces/", {501, "capability_not_available", "causal timeline is unavailable"}},
      {"GET", "/api/v1/tensors/t/summary",
       {501, "capability_not_available", "tensor viewer is unavailable"}},
      {"POST", "/api/v1/tensors/t/slice",
       {501, "capability_not_available", "tensor viewer is unavailable"}},
      {"GET", "/api/v1/tensors/t/slice", notFound},
      {"POST", "/api/v1/exports",
       {501, "capability_not_available", "artifact exporter is unavailable"}},
      {"GET", "/api/v1/exports/export-1",
       {501, "capability_not_available", "artifact exporter is unavailable"}},
      {"GET", "/api/v1/exports", notFound},
      {"GET", "/api/v1/artifacts/model.ntm", later},
      {"POST", "/api/v1/artifacts/", later},
      {"POST", "/api/v1/sessions/s1", later},
      {"GET", "/api/v1/artifacts", notFound},
  };
  for (const auto& row : rows) {
    expectError(service->handle(request(row.method, row.path)), row.expected,
                row.method + " " + row.path);
  }

  // Here the empty engine id answers 501, not the 400 above, so the missing-registry check comes
  // before the id is validated.
  Harness bare;  // no registry, no graph source
  const auto plain = bare.service();
  const Expected noInspectors{501, "capability_not_available", "engine inspectors are unavailable"};
  for (const char* path :
       {"/api/v1/inspectors", "/api/v1/engine-inspectors", "/api/v1/engines/x/inspection",
        "/api/v1/engines//inspection"}) {
    expectError(plain->handle(request("GET", path)), noInspectors, path);
  }
  expectError(plain->handle(request("GET", "/api/v1/graph")),
              {501, "capability_not_available", "orchestration graph source is unavailable"},
              "graph");
}

TEST(MonitoringService, DocumentRoutes) {
  LiveHarness h;
  h.source.snapshot.addCapturedSubject(envelope(EntityKind::host, "local"));
  MonitoringEvent event;
  event.systemId = "pelorin-live";
  event.entityId = "engine:pelorin-live/pelorin-mind";
  event.message = "tick";
  // Both events go into the stream's epoch 3 as sequences 1 and 2, which the event ids below refer
  // to.
  h.events.append(event);
  h.events.append(event);
  const auto service = h.service();

  const auto system = service->handle(request("GET", "/api/v1/system"));
  EXPECT_EQ(system.status, 200);
  EXPECT_EQ(system.contentType, "application/json");
  RuntimeStateSnapshot expectedState = h.source.snapshot;
  // The counting source stamps barrier_sequence with its call number. This is the service's first
  // source call, so the expected copy gets 1.
  expectedState.barrier_sequence = 1;
  EXPECT_EQ(system.body, expectedState.toJson());

  const auto metrics = service->handle(request("GET", "/api/v1/metrics"));
  EXPECT_EQ(metrics.status, 200);
  // Nothing was written to the metric store, so every counter is zero.
  EXPECT_EQ(metrics.body,
            "{\"schema\":\"nivora-metrics-stats/1\",\"accepted_writes\":0,\"dropped_samples\":0,"
            "\"rejected_series\":0,\"series\":0}");

  // The graph route answers GET and POST with the same document.
  for (const char* method : {"GET", "POST"}) {
    const auto graph = service->handle(request(method, "/api/v1/graph"));
    EXPECT_EQ(graph.status, 200) << method;
    EXPECT_EQ(graph.body, liveGraph().toJson()) << method;
  }

  EXPECT_EQ(service->handle(request("GET", "/api/v1/inspectors")).body, h.registry.catalogJson());
  EXPECT_EQ(service->handle(request("GET", "/api/v1/engine-inspectors")).body,
            h.registry.bindingsJson());
  const auto inspection = service->handle(request("GET", "/api/v1/engines/pelorin-mind/inspection"));
  EXPECT_EQ(inspection.status, 200);
  EXPECT_EQ(inspection.body, h.registry.inspect(*h.registry.binding("pelorin-mind")));
  EXPECT_EQ(ordered_json::parse(inspection.body)["engine_id"], "pelorin-mind");

  // Events: the epoch defaults to the stream's own (3), the cursor to 0.
  const auto all = service->handle(request("GET", "/api/v1/events"));
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.contentType, "text/event-stream");
  // Reads the stream directly with the route's defaults. The limit of 256 matches the default page
  // size seen in the collection tests.
  EventReadResult both = h.events.read({3, 0}, 256);
  EXPECT_EQ(all.body, serverSentEventsBody(both));
  EXPECT_NE(all.body.find("id: 3:2\n"), std::string::npos);
  // The cursor is exclusive: cursor 1 leaves out sequence 1, so the id 3:1 is absent.
  const auto second = service->handle(request("GET", "/api/v1/events", {{"cursor", "1"}}));
  EXPECT_EQ(second.body, serverSentEventsBody(h.events.read({3, 1}, 256)));
  EXPECT_EQ(second.body.find("id: 3:1\n"), std::string::npos);
  const auto first = service->handle(request("GET", "/api/v1/events", {{"limit", "1"}}));
  EXPECT_EQ(first.body, serverSentEventsBody(h.events.read({3, 0}, 1)));
  // A foreign epoch gets one epoch_mismatch event naming the current epoch instead of an event
  // list.
  const auto otherEpoch = service->handle(request("GET", "/api/v1/events", {{"epoch", "9"}}));
  EXPECT_EQ(otherEpoch.body, "event: epoch_mismatch\ndata: {\"current_epoch\":3}\n\n");
}

TEST(MonitoringService, CollectionPages) {
  Harness h;
  h.source.snapshot = mixedSnapshot();
  const auto service = h.service();
  struct Row {
    std::string path;
    Query query;
    std::uint64_t offset;
    std::uint64_t limit;
    std::uint64_t total;
    std::vector<std::string> ids;
  };
  // Offset and limit are echoed as given, and total counts every subject of the kind. Items are
  // the slice from the offset: offset 1 with limit 5 on three hosts gives h1 and h2. An offset at
  // or past the total, even 2^64-1, gives an empty page, not an error.
  const Row rows[] = {
      {"/api/v1/hosts", {}, 0, 256, 3, {"h0", "h1", "h2"}},
      {"/api/v1/hosts", {{"offset", "1"}, {"limit", "1"}}, 1, 1, 3, {"h1"}},
      {"/api/v1/hosts", {{"offset", "1"}, {"limit", "5"}}, 1, 5, 3, {"h1", "h2"}},
      {"/api/v1/hosts", {{"offset", "3"}}, 3, 256, 3, {}},
      {"/api/v1/hosts", {{"offset", "18446744073709551615"}}, 18446744073709551615ULL, 256, 3, {}},
      {"/api/v1/hosts", {{"limit", "256"}}, 0, 256, 3, {"h0", "h1", "h2"}},
      {"/api/v1/engines", {}, 0, 256, 2, {"e0", "e1"}},
      {"/api/v1/devices", {}, 0, 256, 1, {"gpu0"}},
      {"/api/v1/runs", {}, 0, 256, 1, {"r0"}},
  };
  for (const auto& row : rows) {
    const auto page = service->handle(request("GET", row.path, row.query));
    ASSERT_EQ(page.status, 200) << row.path << " " << page.body;
    EXPECT_EQ(page.contentType, "application/json");
    const auto doc = ordered_json::parse(page.body);
    EXPECT_EQ(keysInOrder(doc), (std::vector<std::string>{"schema", "system_id", "epoch", "offset",
                                                          "limit", "total", "items"}));
    EXPECT_EQ(doc["schema"], "nivora-observability-collection/1");
    EXPECT_EQ(doc["system_id"], "pelorin-live");
    EXPECT_EQ(doc["epoch"], 4);
    EXPECT_EQ(doc["offset"].get<std::uint64_t>(), row.offset) << row.path;
    EXPECT_EQ(doc["limit"].get<std::uint64_t>(), row.limit) << row.path;
    EXPECT_EQ(doc["total"].get<std::uint64_t>(), row.total) << row.path;
    std::vector<std::string> ids;
    for (const auto& item : doc["items"]) ids.push_back(item["entity"]["id"]);
    EXPECT_EQ(ids, row.ids) << row.path;
  }
  // Items are the envelopes' own documents, byte for byte.
  const auto one = service->handle(request("GET", "/api/v1/runs"));
  EXPECT_EQ(one.body,
            "{\"schema\":\"nivora-observability-collection/1\",\"system_id\":\"pelorin-live\","
            "\"epoch\":4,\"offset\":0,\"limit\":256,\"total\":1,\"items\":[" +
                envelope(EntityKind::run, "r0").toJson() + "]}");
  // Ten requests made one source call. With the hand clock never advanced, the service keeps
  // answering from its first snapshot.
  EXPECT_EQ(h.source.calls.load(), 1);
}

TEST(MonitoringService, PageLimitsAndMalformedQueries) {
  Harness h;
  const auto service = h.service();
  const Expected pageSize{400, "invalid_page_size", "limit exceeds configured page size"};
  const Expected malformed{400, "invalid_request", "invalid unsigned query parameter"};
  struct Row {
    Query query;
    std::optional<Expected> expected;  // empty: 200
  };
  // The harness page size is 256, so a limit of 0 or above 256 is invalid_page_size. Any value
  // that is not a plain unsigned number, including one past 2^64-1, is invalid_request.
  const Row rows[] = {
      {{{"limit", "0"}}, pageSize},
      {{{"limit", "257"}}, pageSize},
      {{{"limit", "18446744073709551615"}}, pageSize},
      {{{"limit", "256"}}, std::nullopt},
      {{{"limit", "1"}}, std::nullopt},
      {{{"limit", ""}}, malformed},
      {{{"limit", "+5"}}, malformed},
      {{{"limit", "5abc"}}, malformed},
      {{{"limit", "18446744073709551616"}}, malformed},
      {{{"offset", "-1"}}, malformed},
      {{{"cursor", "x"}}, malformed},
      {{{"epoch", "1.5"}}, malformed},
      {{{"unrelated", "x"}}, std::nullopt},
  };
  for (const char* path : {"/api/v1/hosts", "/api/v1/events"}) {
    for (const auto& row : rows) {
      const std::string name = std::string(path) + " " + row.query.begin()->first + "=" +
                               row.query.begin()->second;
      // offset belongs to pages, epoch and cursor to events.
      const bool applies = row.query.count("offset") ? path == std::string("/api/v1/hosts")
                           : row.query.count("cursor") || row.query.count("epoch")
                               ? path == std::string("/api/v1/events")
                               : true;
      const auto response = service->handle(request("GET", path, row.query));
      // Rows whose key a route never reads take the 200 branch, which shows unread parameters are
      // not validated.
      if (row.expected && applies) {
        expectError(response, *row.expected, name);
      } else {
        EXPECT_EQ(response.status, 200) << name;
      }
    }
  }
}

TEST(MonitoringService, ResponseByteLimit) {
  Harness h;
  h.source.snapshot.addCapturedSubject(envelope(EntityKind::host, "local"));
  for (const char* path : {"/api/v1/system", "/api/v1/hosts", "/api/v1/metrics"}) {
    // Each body is measured under a large limit. The limit is then set to exactly that length,
    // which must pass, and to one byte less, which must answer 413.
    h.limits.maxResponseBytes = 1048576;
    // A fresh service is built after each change because the limits are passed in at construction.
    const std::size_t length = h.service()->handle(request("GET", path)).body.size();

    h.limits.maxResponseBytes = length;
    EXPECT_EQ(h.service()->handle(request("GET", path)).status, 200) << path;
    h.limits.maxResponseBytes = length - 1;
    expectError(h.service()->handle(request("GET", path)),
                {413, "response_too_large", "response exceeds configured byte limit"}, path);
  }

  // limitResponse itself, at the edge.
  h.limits.maxResponseBytes = 5;
  const auto tiny = h.service();
  // The limit is inclusive: five bytes pass a limit of 5, six do not.
  EXPECT_EQ(tiny->limitResponse({200, "text/plain", "12345"}).body, "12345");
  expectError(tiny->limitResponse({200, "text/plain", "123456"}),
              {413, "response_too_large", "response exceeds configured byte limit"}, "six bytes");
  // Error answers are never limited.
  EXPECT_EQ(tiny->handle(request("GET", "/nowhere")).status, 404);
}

TEST(MonitoringService, RequestBodiesAndFailureMapping) {
  Harness h;
  ArtifactExporter exporter(1000, 1);
  h.capabilities.exporter = &exporter;
  // The space in this entity id makes the observation fail validation, which the system route
  // below turns into a 400.
  h.source.snapshot.addCapturedSubject(envelope(EntityKind::host, "bad id"));
  const auto service = h.service();

  // Valid JSON without the kind field is still invalid_json, and the message names the field.
  const auto empty = service->handle(request("POST", "/api/v1/exports", {}, "{}"));
  EXPECT_EQ(empty.status, 400);
  const auto error = ordered_json::parse(empty.body);
  EXPECT_EQ(error["error"]["code"], "invalid_json");
  EXPECT_NE(error["error"]["message"].get<std::string>().find("'kind'"), std::string::npos)
      << empty.body;

  // Comments and trailing text are refused like any other malformed, non-object or wrongly typed
  // body.
  for (const std::string body : {"not json", "", "[1,2]", "{\"kind\":5}",
                                 "/* note */ {\"kind\":\"ntm\"}", "{\"kind\":\"ntm\"} trailing"}) {
    const auto response = service->handle(request("POST", "/api/v1/exports", {}, body));
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(ordered_json::parse(response.body)["error"]["code"], "invalid_json") << body;
  }

  // An observation that fails validation is an argument error.
  expectError(service->handle(request("GET", "/api/v1/system")),
              {400, "invalid_request", "invalid observation"}, "system");
}
