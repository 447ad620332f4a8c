#pragma once

// Shared pieces of the monitoring-service tests: a hand-driven clock, a
// counting snapshot source, envelopes of each kind and a harness that builds a
// service over them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Monitoring/EventStream.h"
#include "Core/Monitoring/MetricStore.h"
#include "Core/Monitoring/MonitoringService.h"
#include "Core/Monitoring/ObservationEnvelope.h"
#include "Core/Monitoring/RuntimeStateSnapshot.h"

namespace monitoring_test {

using namespace Pelorin::Core::Monitoring;
using nlohmann::ordered_json;

inline std::vector<std::string> keysInOrder(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

inline ObservationEnvelope envelope(EntityKind kind, std::string id) {
  ObservationEnvelope e;
  e.system_id = "pelorin-live";
  e.epoch = 1;
  e.entity = {kind, std::move(id), kind == EntityKind::system ? std::nullopt
                                                              : std::optional<std::string>("pelorin-live")};
  return e;
}

// The clock tests set by hand; readings are counted.
struct ManualClock {
  std::atomic<std::uint64_t> now{0};
  std::atomic<std::uint64_t> reads{0};
  MonitoringClock function() {
    return [this] {
      ++reads;
      return now.load();
    };
  }
};

// Returns `snapshot` stamped with the number of the call in barrier_sequence;
// throws while `failing` is set.
struct CountingSource {
  RuntimeStateSnapshot snapshot;
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  std::function<void()> during;  // runs inside each call, before it returns
  SnapshotSource function() {
    return [this] {
      const int call = ++calls;
      if (during) during();
      if (failing) throw std::runtime_error("source down");
      RuntimeStateSnapshot copy = snapshot;
      copy.barrier_sequence = static_cast<std::uint64_t>(call);
      return copy;
    };
  }
};

struct Harness {
  MetricStore metrics{true, 16};
  EventStream events{"pelorin-live", 3, 64};
  ManualClock clock;
  CountingSource source;
  MonitoringLimits limits;  // the live values by default
  MonitoringCapabilities capabilities;
  GraphSource graph;

  Harness() {
    source.snapshot.system_id = "pelorin-live";
    source.snapshot.epoch = 1;
    source.snapshot.status = SnapshotStatus::complete;
  }

  std::unique_ptr<MonitoringService> service() {
    return std::make_unique<MonitoringService>(source.function(), &metrics, &events, limits,
                                               clock.function(), graph, capabilities);
  }
};

inline MonitoringRequest request(std::string method, std::string path,
                                 std::map<std::string, std::string> query = {},
                                 std::string body = {}) {
  MonitoringRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  r.remoteAddress = "127.0.0.1";
  return r;
}

// The error body written out by hand from its fixed form.
inline std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}";
}

// One request the service refuses, and the error it must answer with.
struct ErrorRow {
  std::string method;
  std::string path;
  std::string body;
  std::int32_t status;
  std::string code;
  std::string message;  // empty: not compared
};

// Sends each row's request and checks the status and the error's code and message.
inline void expectErrorRows(const MonitoringService& service, std::span<const ErrorRow> rows) {
  for (const ErrorRow& row : rows) {
    const std::string name = row.method + " " + row.path + " " + row.body;
    const auto response = service.handle(request(row.method, row.path, {}, row.body));
    EXPECT_EQ(response.status, row.status) << name;
    const auto error = ordered_json::parse(response.body)["error"];
    EXPECT_EQ(error["code"], row.code) << name;
    if (!row.message.empty()) {
      EXPECT_EQ(error["message"], row.message) << name;
    }
  }
}

}  // namespace monitoring_test
