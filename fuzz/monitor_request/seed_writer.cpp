#include "fuzz/common/SeedWriter.h"
#include "fuzz/monitor_request/MonitorRequestInput.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using MonitorRequest::encode;
  return {{"system.bin", encode("GET", "/api/v1/system", "")},
          {"engines.bin", encode("GET", "/api/v1/engines", "", {{"limit", "2"}, {"cursor", "1"}})},
          {"events.bin", encode("GET", "/api/v1/events", "", {{"after", "1"}, {"limit", "2"}})},
          {"metrics.bin", encode("GET", "/api/v1/metrics", "", {{"name", "x"}})},
          {"graph.bin", encode("POST", "/api/v1/graph", "{}")},
          {"command.bin", encode("POST", "/api/v1/commands", "{\"kind\":\"pause\"}")},
          {"trace.bin", encode("GET", "/api/v1/traces/t1/window", "", {{"from", "0"}})},
          {"inspector.bin", encode("GET", "/api/v1/engines/mind/inspector", "")}};
}

const SeedRegistration registration("monitor_request", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
