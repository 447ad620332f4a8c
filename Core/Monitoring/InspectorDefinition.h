#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Monitoring {

// Capability names, byte-wise ascending.
using CapabilitySet = std::set<std::string>;

enum class InspectorFieldKind : std::int32_t {
  gauge = 0,
  counter = 1,
  text = 2,
  boolean = 3,
  duration = 4,
  bytes = 5,
  ratio = 6,
};

// The kind's name; any value outside the enumeration is "unknown".
std::string_view inspectorFieldKindName(InspectorFieldKind kind);

struct InspectorField {
  std::string key;  // key of the value in an inspection's `values`
  std::string label;
  InspectorFieldKind kind = InspectorFieldKind::text;
  std::string unit;
};

struct InspectorPanel {
  std::string id;
  std::string title;
  std::vector<InspectorField> fields;  // display order
};

struct InspectorDefinition {
  std::string id;
  std::string title;
  CapabilitySet requiredCapabilities;
  std::vector<InspectorPanel> panels;  // display order

  // {"id","title","required_capabilities":[...],"panels":[{"id","title",
  // "fields":[{"key","kind","label","unit"}]}]} on one line.
  std::string toJson() const;
};

inline constexpr std::string_view kEngineInspectionSchema = "nivora-engine-inspection/1";

// The values of one engine as its reader reports them.
struct EngineInspection {
  std::string schema;
  std::string engine_id;
  std::string inspector_id;
  std::uint64_t epoch = 0;
  std::uint64_t observed_at_ns = 0;
  std::map<std::string, std::string> values;

  // The inspection document, embedding `inspector` (the definition named by
  // `inspector_id`) in full: keys schema, engine_id, epoch, inspector_id,
  // observed_at_ns, inspector, values.
  std::string toJson(const InspectorDefinition& inspector) const;
};

// Produces one engine's inspection; called with the engine id. Must be safe to
// call from several threads at once.
using InspectorReader = std::function<EngineInspection(std::string_view engineId)>;

// Schema "nivora-engine-inspection/1", the given engine id and nothing else.
EngineInspection makeBaseInspection(std::string_view engineId);

// The three panels every inspector starts with: identity, workload, process.
std::vector<InspectorPanel> commonInspectorPanels();

// A definition whose panels are the common panels followed by `panels`.
InspectorDefinition makeInspectorDefinition(std::string id, std::string title,
                                            CapabilitySet requiredCapabilities,
                                            std::vector<InspectorPanel> panels);

}  // namespace Pelorin::Core::Monitoring
