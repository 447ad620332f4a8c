/*
 * Tests the bounded causal timeline and the trace route built on it. append() keeps at most the
 * capacity given to the constructor. trace(id) follows parent links from the requested event
 * towards its origin and returns the chain oldest first, with status complete, retention_gap or
 * not_found. Events and traces serialise to compact JSON with fixed key orders, and GET
 * /api/v1/traces/<id> wraps trace() with 200, 404 and 413 answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Support/ExpectThrow.h"
#include "Core/Monitoring/CausalTimeline.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;

namespace {

// Every test event shares one entity and the "model" clock domain, so the tests differ only in id,
// parent and kind.
CausalEvent event(std::string id, std::string parent, std::string kind = "tick") {
  CausalEvent e;
  e.id = std::move(id);
  e.parent = std::move(parent);
  e.kind = std::move(kind);
  e.entity_id = "engine:pelorin-live/pelorin-mind";
  e.clock_domain = "model";
  e.message = "m";
  return e;
}

}  // namespace

TEST(CausalTrace, StatusNames) {
  EXPECT_EQ(traceStatusName(TraceStatus::complete), "complete");
  EXPECT_EQ(traceStatusName(TraceStatus::retention_gap), "retention_gap");
  EXPECT_EQ(traceStatusName(TraceStatus::not_found), "not_found");
  // An out-of-range status value is named "not_found" instead of failing.
  EXPECT_EQ(traceStatusName(static_cast<TraceStatus>(9)), "not_found");
  test_support::expectThrow<std::invalid_argument>([] { CausalTimeline timeline(0); },
                                                   "causal timeline requires bounded capacity");
}

TEST(CausalTrace, Documents) {
  // The newline in kind must come out escaped as \n. The wall time is the largest 64-bit value and
  // must print exactly, without going through floating point. Event keys are alphabetical.
  CausalEvent e = event("solo", "", "spike\n");
  e.sequence = 3;
  e.wall_time_ns = 18446744073709551615ULL;
  e.model_time = 7;
  EXPECT_EQ(e.toJson(),
            "{\"clock_domain\":\"model\",\"entity_id\":\"engine:pelorin-live/pelorin-mind\","
            "\"id\":\"solo\",\"kind\":\"spike\\n\",\"message\":\"m\",\"model_time\":7,"
            "\"parent\":\"\",\"sequence\":3,\"wall_time_ns\":18446744073709551615}");
  CausalTrace trace;
  trace.root_id = "solo";
  trace.status = TraceStatus::complete;
  trace.events = {e};
  // The trace document keeps schema, root_id, status, events in that order and embeds each event's
  // own JSON verbatim.
  EXPECT_EQ(trace.toJson(), "{\"schema\":\"nivora-causal-trace/1\",\"root_id\":\"solo\","
                            "\"status\":\"complete\",\"events\":[" + e.toJson() + "]}");
  CausalTimeline timeline(4);
  // An empty root id on an empty timeline counts as complete with no events rather than not_found.
  EXPECT_EQ(timeline.trace("").status, TraceStatus::complete);
  EXPECT_TRUE(timeline.trace("").events.empty());
}

TEST(CausalTrace, Routes) {
  // "old" is appended first and pushed out of retention by the eleven after it.
  CausalTimeline timeline(11);
  timeline.append(event("old", ""));
  timeline.append(event("A", ""));
  timeline.append(event("B", "A"));
  timeline.append(event("C", "B"));
  timeline.append(event("solo", ""));
  timeline.append(event("orphan", "ghost"));
  timeline.append(event("child", "old"));
  timeline.append(event("X", "Y"));
  timeline.append(event("Y", "X"));
  timeline.append(event("self", "self"));
  timeline.append(event("D", "", "first"));
  // The second "D" shares an id with the first. The row for "D" below expects a single complete
  // event, and the check after the loop shows which of the two it is.
  timeline.append(event("D", "", "second"));

  Harness h;
  h.capabilities.timeline = &timeline;
  const auto service = h.service();

  struct Row {
    std::string id;
    std::int32_t http;
    std::string status;
    std::vector<std::string> chain;
  };
  // Each chain lists ids oldest first and ends with the requested id. An evicted id answers 200
  // with retention_gap and no events rather than 404. A parent that was never appended ("ghost"),
  // an evicted parent ("old"), a cycle or a self-parent also ends the walk with retention_gap.
  const Row rows[] = {
      {"C", 200, "complete", {"A", "B", "C"}},
      {"solo", 200, "complete", {"solo"}},
      {"nothing", 404, "not_found", {}},
      {"old", 200, "retention_gap", {}},
      {"child", 200, "retention_gap", {"child"}},
      {"orphan", 200, "retention_gap", {"orphan"}},
      {"X", 200, "retention_gap", {"Y", "X"}},  // the cycle ends when X comes round again
      {"Y", 200, "retention_gap", {"X", "Y"}},
      {"self", 200, "retention_gap", {"self"}},
      {"D", 200, "complete", {"D"}},
  };
  for (const auto& row : rows) {
    const auto response = service->handle(request("GET", "/api/v1/traces/" + row.id));
    EXPECT_EQ(response.status, row.http) << row.id;
    EXPECT_EQ(response.contentType, "application/json");
    const auto doc = ordered_json::parse(response.body);
    // Every answer, including not_found, must keep the same four keys in the same order.
    EXPECT_EQ(keysInOrder(doc), (std::vector<std::string>{"schema", "root_id", "status", "events"}));
    EXPECT_EQ(doc["schema"], "nivora-causal-trace/1");
    EXPECT_EQ(doc["root_id"], row.id);
    EXPECT_EQ(doc["status"], row.status) << row.id;
    std::vector<std::string> chain;
    for (const auto& e : doc["events"]) chain.push_back(e["id"]);
    EXPECT_EQ(chain, row.chain) << row.id;
  }
  // Of two events with one id the older is taken.
  EXPECT_EQ(timeline.trace("D").events.at(0).kind, "first");

  // A trailing slash with no id and an id holding a slash are both refused with one error, not
  // treated as lookups.
  for (const char* path : {"/api/v1/traces/", "/api/v1/traces/a/b"}) {
    EXPECT_EQ(service->handle(request("GET", path)).body,
              errorBody("invalid_trace_id", "trace id must be one path segment"))
        << path;
  }
  // Only GET is routed for traces, so POST gets 404.
  EXPECT_EQ(service->handle(request("POST", "/api/v1/traces/C")).status, 404);

  // Both answers are limited.
  h.limits.maxResponseBytes = 40;
  const auto small = h.service();
  EXPECT_EQ(small->handle(request("GET", "/api/v1/traces/C")).status, 413);
  // The not_found answer is held to the size limit too, so it becomes 413 rather than 404.
  EXPECT_EQ(small->handle(request("GET", "/api/v1/traces/nothing")).status, 413);
}
