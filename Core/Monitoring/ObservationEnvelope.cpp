/*
 * Checks and serializes observation envelopes: validate collects every broken rule as a message,
 * and toJson refuses any envelope whose list is non-empty before writing it as one JSON object.
 * The name functions turn the three enumerations into the words used in that JSON. isValidEntityId
 * is the one rule applied to the system, entity and parent ids. All strings and maps go through
 * the JsonText helpers with a single escape style, so every field of the document is escaped
 * alike.
 */
#include "Core/Monitoring/ObservationEnvelope.h"

#include <cmath>
#include <stdexcept>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

namespace {

// Every quoted string and map in this file uses this one style, so changing it changes every
// envelope document.
constexpr JsonEscapeStyle kStyle = JsonEscapeStyle::Full;

void appendString(std::string& out, std::string_view text) { appendQuotedJson(out, text, kStyle); }

}  // namespace

// A value cast from an integer outside the listed enumerators falls out of the switch and yields
// "unknown".
std::string_view entityKindName(EntityKind kind) {
  switch (kind) {
    case EntityKind::system: return "system";
    case EntityKind::host: return "host";
    case EntityKind::device: return "device";
    case EntityKind::engine: return "engine";
    case EntityKind::network: return "network";
    case EntityKind::module: return "module";
    case EntityKind::run: return "run";
    case EntityKind::session: return "session";
    case EntityKind::artifact: return "artifact";
    case EntityKind::tensor: return "tensor";
    case EntityKind::trace: return "trace";
  }
  return "unknown";
}

std::string_view healthStateName(HealthState health) {
  switch (health) {
    case HealthState::healthy: return "healthy";
    case HealthState::degraded: return "degraded";
    case HealthState::unhealthy: return "unhealthy";
    // unknown breaks instead of returning, so it shares the fallback below with out-of-range
    // values.
    case HealthState::unknown: break;
  }
  return "unknown";
}

std::string_view lifecycleStateName(LifecycleState lifecycle) {
  switch (lifecycle) {
    case LifecycleState::declared: return "declared";
    case LifecycleState::provisioning: return "provisioning";
    case LifecycleState::ready: return "ready";
    case LifecycleState::running: return "running";
    case LifecycleState::paused: return "paused";
    case LifecycleState::stopping: return "stopping";
    case LifecycleState::stopped: return "stopped";
    case LifecycleState::failed: return "failed";
  }
  return "unknown";
}

bool isValidEntityId(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    // Reading the byte as unsigned keeps UTF-8 bytes (0x80 and up, negative as signed char) from
    // being taken for control bytes. The 0x20 bound rejects space and every control byte. Allowing
    // ':' or '/' would make the text built by toString ambiguous.
    if (byte <= 0x20 || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

std::string EntityId::toString() const {
  std::string text(entityKindName(kind));
  text.push_back(':');
  // Example: kind device, parent "h1", id "gpu0" gives "device:h1/gpu0"; without a parent the
  // result is "device:gpu0".
  if (parent) {
    text += *parent;
    text.push_back('/');
  }
  text += id;
  return text;
}

std::vector<std::string> ObservationEnvelope::validate() const {
  std::vector<std::string> problems;
  // Every check runs and appends rather than stopping at the first failure, so callers see all
  // problems at once, listed in check order.
  if (schema != kObservabilitySchema) problems.emplace_back("unsupported schema");
  if (!isValidEntityId(system_id)) problems.emplace_back("invalid system_id");
  if (epoch == 0) problems.emplace_back("epoch must be non-zero");
  if (!isValidEntityId(entity.id)) problems.emplace_back("invalid entity id");
  if (entity.parent && !isValidEntityId(*entity.parent)) {
    problems.emplace_back("invalid parent id");
  }
  // A system entity is the root: it has no parent and its id equals system_id. Every other kind
  // needs a parent, though whether that parent exists is not checked here.
  if (entity.kind != EntityKind::system) {
    if (!entity.parent) problems.emplace_back("non-system entity requires parent");
  } else {
    if (entity.parent) problems.emplace_back("system entity cannot have parent");
    if (entity.id != system_id) problems.emplace_back("system entity must match system_id");
  }
  if (observed) {
    const double p = observed->pressure;
    // NaN and infinity fail isfinite before the range test; 0.0 and 1.0 themselves pass, while 1.5
    // fails.
    if (!std::isfinite(p) || p < 0.0 || p > 1.0) {
      problems.emplace_back("pressure must be finite and in [0,1]");
    }
    // Example: last_observed_ns 500 with observed_at_ns 400 is rejected; equal values pass.
    if (observed_at_ns < observed->last_observed_ns) {
      problems.emplace_back("last_observed cannot be newer than envelope");
    }
  }
  return problems;
}

std::string writeAttributesJson(const AttributeMap& attributes) {
  std::string out;
  appendStringMapJson(out, attributes, kStyle);
  return out;
}

std::string ObservationEnvelope::toJson() const {
  // Validating first means any written pressure is already finite and within [0,1] when it reaches
  // formatFiniteDouble.
  if (!validate().empty()) throw std::invalid_argument("invalid observation");

  std::string out;
  // Keys are written in alphabetical order at every level (declared, entity, epoch, extensions,
  // logical_time, observed, observed_at_ns, planned, schema, sequence, system_id). A new field
  // must go in at its sorted position to keep that order.
  out += "{\"declared\":";
  if (declared) {
    out += "{\"attributes\":";
    appendStringMapJson(out, declared->attributes, kStyle);
    out += ",\"config_hash\":";
    appendString(out, declared->config_hash);
    out += ",\"type\":";
    appendString(out, declared->type);
    out += '}';
  } else {
    out += "null";
  }

  out += ",\"entity\":{\"id\":";
  appendString(out, entity.id);
  out += ",\"kind\":";
  appendString(out, entityKindName(entity.kind));
  out += ",\"parent\":";
  appendQuotedJsonOrNull(out, entity.parent, kStyle);
  out += '}';

  out += ",\"epoch\":";
  // epoch and sequence are unsigned and logical_time is signed, so only logical_time can be
  // written with a leading minus.
  out += std::to_string(epoch);
  out += ",\"extensions\":";
  appendStringMapJson(out, extensions, kStyle);
  out += ",\"logical_time\":";
  out += std::to_string(logical_time);

  // Absent declared, observed and planned sections are written as null rather than left out, so
  // every document has the same keys.
  out += ",\"observed\":";
  if (observed) {
    out += "{\"attributes\":";
    appendStringMapJson(out, observed->attributes, kStyle);
    out += ",\"health\":";
    appendString(out, healthStateName(observed->health));
    out += ",\"last_observed_ns\":";
    out += std::to_string(observed->last_observed_ns);
    out += ",\"lifecycle\":";
    appendString(out, lifecycleStateName(observed->lifecycle));
    out += ",\"pressure\":";
    out += formatFiniteDouble(observed->pressure);
    out += ",\"ready\":";
    out += observed->ready ? "true" : "false";
    out += '}';
  } else {
    out += "null";
  }

  out += ",\"observed_at_ns\":";
  out += std::to_string(observed_at_ns);

  out += ",\"planned\":";
  if (planned) {
    out += "{\"attributes\":";
    appendStringMapJson(out, planned->attributes, kStyle);
    out += ",\"device_id\":";
    appendQuotedJsonOrNull(out, planned->device_id, kStyle);
    out += ",\"host_id\":";
    appendQuotedJsonOrNull(out, planned->host_id, kStyle);
    out += ",\"placement_hash\":";
    appendString(out, planned->placement_hash);
    out += '}';
  } else {
    out += "null";
  }

  out += ",\"schema\":";
  appendString(out, schema);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"system_id\":";
  appendString(out, system_id);
  out += '}';
  return out;
}

}  // namespace Pelorin::Core::Monitoring
