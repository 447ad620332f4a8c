/*
 * Turns inspector definitions and engine inspections into one-line JSON, and builds definitions
 * that start with the three common panels. appendDefinition writes a definition's id, title,
 * capabilities and nested panels and fields. Both InspectorDefinition::toJson and
 * EngineInspection::toJson go through it, so a definition embedded in an inspection reads the same
 * as one served alone. Every string goes through appendQuotedJson with compact escaping.
 */
#include "Core/Monitoring/InspectorDefinition.h"

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

namespace {

void appendString(std::string& out, std::string_view text) {
  appendQuotedJson(out, text, JsonEscapeStyle::Compact);
}

void appendDefinition(std::string& out, const InspectorDefinition& definition) {
  out += "{\"id\":";
  appendString(out, definition.id);
  out += ",\"title\":";
  appendString(out, definition.title);
  out += ",\"required_capabilities\":[";
  // A comma is written before every element but the first, so an empty capability set or panel
  // list gives "[]". Capabilities come out byte-wise ascending because CapabilitySet is a
  // std::set.
  bool first = true;
  for (const auto& capability : definition.requiredCapabilities) {
    if (!first) out += ',';
    first = false;
    appendString(out, capability);
  }
  out += "],\"panels\":[";
  first = true;
  for (const auto& panel : definition.panels) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    appendString(out, panel.id);
    out += ",\"title\":";
    appendString(out, panel.title);
    out += ",\"fields\":[";
    bool firstField = true;
    for (const auto& field : panel.fields) {
      if (!firstField) out += ',';
      firstField = false;
      out += "{\"key\":";
      appendString(out, field.key);
      out += ",\"kind\":";
      // The kind is written by name, so a value outside the enumeration appears as "unknown".
      appendString(out, inspectorFieldKindName(field.kind));
      out += ",\"label\":";
      appendString(out, field.label);
      out += ",\"unit\":";
      appendString(out, field.unit);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
}

}  // namespace

std::string_view inspectorFieldKindName(InspectorFieldKind kind) {
  switch (kind) {
    case InspectorFieldKind::gauge: return "gauge";
    case InspectorFieldKind::counter: return "counter";
    case InspectorFieldKind::text: return "text";
    case InspectorFieldKind::boolean: return "boolean";
    case InspectorFieldKind::duration: return "duration";
    case InspectorFieldKind::bytes: return "bytes";
    case InspectorFieldKind::ratio: return "ratio";
  }
  // Reached only for values outside the enumeration, since every named case returns.
  return "unknown";
}

std::string InspectorDefinition::toJson() const {
  std::string out;
  appendDefinition(out, *this);
  return out;
}

std::string EngineInspection::toJson(const InspectorDefinition& inspector) const {
  std::string out = "{\"schema\":";
  appendString(out, schema);
  out += ",\"engine_id\":";
  appendString(out, engine_id);
  out += ",\"epoch\":";
  // The epoch and observed_at_ns are written as bare decimal numbers, not quoted strings.
  out += std::to_string(epoch);
  out += ",\"inspector_id\":";
  appendString(out, inspector_id);
  out += ",\"observed_at_ns\":";
  out += std::to_string(observed_at_ns);
  out += ",\"inspector\":";
  appendDefinition(out, inspector);
  out += ",\"values\":";
  // Values are written in the map's key order, byte-wise ascending.
  appendStringMapJson(out, values, JsonEscapeStyle::Compact);
  out += '}';
  return out;
}

EngineInspection makeBaseInspection(std::string_view engineId) {
  EngineInspection inspection;
  // Only the schema and engine id are set; inspector_id stays empty, epoch and observed_at_ns stay
  // 0, and values is empty.
  inspection.schema = std::string(kEngineInspectionSchema);
  inspection.engine_id = std::string(engineId);
  return inspection;
}

std::vector<InspectorPanel> commonInspectorPanels() {
  using K = InspectorFieldKind;
  // Every common field is text with an empty unit. Panels and fields are listed in display order.
  return {
      {"identity",
       "Runtime identity",
       {{"runtime.type", "Runtime", K::text, ""},
        {"runtime.version", "Version", K::text, ""},
        {"lifecycle", "Lifecycle", K::text, ""},
        {"health", "Health", K::text, ""},
        {"placement.device", "Device", K::text, ""}}},
      {"workload",
       "Loaded workload",
       {{"workload.kind", "Kind", K::text, ""},
        {"workload.source", "Nivora source", K::text, ""},
        {"workload.network", "Network", K::text, ""},
        {"workload.checkpoint", "Checkpoint", K::text, ""},
        {"workload.adapter", "Adapter", K::text, ""}}},
      {"process",
       "Process",
       {{"process.pid", "PID / owner", K::text, ""},
        {"process.started", "Started", K::text, ""},
        {"process.arguments", "Arguments", K::text, ""}}},
  };
}

InspectorDefinition makeInspectorDefinition(std::string id, std::string title,
                                            CapabilitySet requiredCapabilities,
                                            std::vector<InspectorPanel> panels) {
  InspectorDefinition definition;
  definition.id = std::move(id);
  definition.title = std::move(title);
  definition.requiredCapabilities = std::move(requiredCapabilities);
  // The common panels always come first and the caller's panels follow unmerged. A caller's panel
  // with id "identity" is kept as a second panel, so two given panels give five in all.
  definition.panels = commonInspectorPanels();
  for (auto& panel : panels) definition.panels.push_back(std::move(panel));
  return definition;
}

}  // namespace Pelorin::Core::Monitoring
