#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Monitoring {

// Ordered by byte-wise ascending keys, so maps always write in that order.
using AttributeMap = std::map<std::string, std::string>;

enum class EntityKind : std::int32_t {
  system = 0,
  host = 1,
  device = 2,
  engine = 3,
  network = 4,
  module = 5,
  run = 6,
  session = 7,
  artifact = 8,
  tensor = 9,
  trace = 10,
};

enum class HealthState : std::int32_t {
  unknown = 0,
  healthy = 1,
  degraded = 2,
  unhealthy = 3,
};

enum class LifecycleState : std::int32_t {
  declared = 0,
  provisioning = 1,
  ready = 2,
  running = 3,
  paused = 4,
  stopping = 5,
  stopped = 6,
  failed = 7,
};

// Names of the enumerations; any value outside the named ones is "unknown".
std::string_view entityKindName(EntityKind kind);
std::string_view healthStateName(HealthState health);
std::string_view lifecycleStateName(LifecycleState lifecycle);

// True when `id` is non-empty and every byte (as unsigned) is above 0x20 and is
// none of '/', ':' and '\\'. Bytes from 0x7F upward (UTF-8) are allowed.
bool isValidEntityId(std::string_view id);

struct EntityId {
  EntityKind kind = EntityKind::system;
  std::string id;
  std::optional<std::string> parent;

  // "<kind>:<parent>/<id>", or "<kind>:<id>" without a parent.
  std::string toString() const;
};

struct DeclaredRecord {
  std::string type;
  std::string config_hash;
  AttributeMap attributes;
};

struct PlannedRecord {
  std::optional<std::string> host_id;
  std::optional<std::string> device_id;
  std::string placement_hash;
  AttributeMap attributes;
};

struct ObservedRecord {
  LifecycleState lifecycle = LifecycleState::declared;
  HealthState health = HealthState::unknown;
  bool ready = false;
  double pressure = 0.0;  // 0 to 1
  std::uint64_t last_observed_ns = 0;
  AttributeMap attributes;
};

inline constexpr std::string_view kObservabilitySchema = "nivora-observability/1";

// One entity of the watched system at one moment. A plain value.
struct ObservationEnvelope {
  std::string schema{kObservabilitySchema};
  std::string system_id;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::int64_t logical_time = 0;
  std::uint64_t observed_at_ns = 0;
  EntityId entity;
  std::optional<DeclaredRecord> declared;
  std::optional<PlannedRecord> planned;
  std::optional<ObservedRecord> observed;
  AttributeMap extensions;

  // Every rule the envelope breaks, in a fixed check order; empty when valid.
  // Never throws (beyond allocation).
  std::vector<std::string> validate() const;

  // The "nivora-observability/1" document: one line, no whitespace, keys in
  // alphabetical order at every level. Throws std::invalid_argument
  // "invalid observation" when validate() reports anything.
  std::string toJson() const;
};

// The JSON object of a map, keys and values quoted with escapeJsonString.
std::string writeAttributesJson(const AttributeMap& attributes);

}  // namespace Pelorin::Core::Monitoring
