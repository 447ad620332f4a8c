/*
 * Registers one seed per kind of request the monitor_request target should reach, each written by
 * encode() in the form request() reads back as method, path, body and query pairs. The seeds cover
 * system, engine, event, metric and graph reads; command submission, confirmation and lookup;
 * traces; tensor listing, summary and a slice of "w"; and export submission and lookup.
 */
#include "fuzz/common/SeedWriter.h"
#include "fuzz/monitor_request/MonitorRequestInput.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using MonitorRequest::encode;
  // The submit seed's reason "why" passes the fixture's preflight, which would issue "token-k1",
  // the token the confirm seed sends. "e5" and "e3" are the fixture's cyclic and plain trace
  // chains.
  return {{"system.bin", encode("GET", "/api/v1/system", "")},
          {"engines.bin", encode("GET", "/api/v1/engines", "", {{"limit", "2"}, {"cursor", "1"}})},
          {"events.bin", encode("GET", "/api/v1/events", "", {{"after", "1"}, {"limit", "2"}})},
          {"metrics.bin", encode("GET", "/api/v1/metrics", "", {{"name", "x"}})},
          {"graph.bin", encode("POST", "/api/v1/graph", "{}")},
          {"command.bin", encode("POST", "/api/v1/commands", "{\"kind\":\"pause\"}")},
          {"trace.bin", encode("GET", "/api/v1/traces/t1/window", "", {{"from", "0"}})},
          {"inspector.bin", encode("GET", "/api/v1/engines/mind/inspector", "")},
          {"command-submit.bin",
           encode("POST", "/api/v1/commands",
                  "{\"type\":\"pause\",\"target\":\"mind\",\"idempotency_key\":\"k1\","
                  "\"reason\":\"why\",\"actor\":\"me\",\"expected_epoch\":1}")},
          {"command-confirm.bin", encode("POST", "/api/v1/commands/command-1/confirm",
                                         "{\"confirmation_token\":\"token-k1\"}")},
          {"command-read.bin", encode("GET", "/api/v1/commands/command-1", "")},
          {"trace-cycle.bin", encode("GET", "/api/v1/traces/e5", "")},
          {"trace-chain.bin", encode("GET", "/api/v1/traces/e3", "")},
          {"tensor-summary.bin", encode("GET", "/api/v1/tensors/w/summary", "")},
          {"tensor-slice.bin", encode("POST", "/api/v1/tensors/w/slice",
                                      "{\"offset\":2,\"count\":5,\"requester\":\"r\"}")},
          {"tensors.bin", encode("GET", "/api/v1/tensors", "")},
          {"export-submit.bin",
           encode("POST", "/api/v1/exports",
                  "{\"kind\":\"snapshot\",\"source_id\":\"mind\",\"requester\":\"r\","
                  "\"redact_sensitive\":false,\"estimated_bytes\":1024}")},
          {"export-read.bin", encode("GET", "/api/v1/exports/export-1", "")}};
}

const SeedRegistration registration("monitor_request", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
