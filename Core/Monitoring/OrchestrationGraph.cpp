/*
 * Keeps an in-memory graph of nodes and edges for one system id and epoch, and produces filtered
 * GraphView copies that serialize to JSON. The add methods throw on bad or duplicate input, while
 * the update and set methods report failure by returning false. Every successful change, and only
 * a successful one, bumps sequence_, which each view copies. view selects nodes and edges by two
 * optional scope filters and pulls in the endpoints of matching edges, so no selected edge
 * dangles.
 */
#include "Core/Monitoring/OrchestrationGraph.h"

#include <cmath>
#include <set>
#include <stdexcept>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

namespace {

// Shared by addEdge and updateEdgeMetrics so both accept the same range: rate and latency
// non-negative, pressure in [0,1], and none of them NaN or infinite.
bool validFigures(double rate, double latencyNs, double pressure) {
  return std::isfinite(rate) && std::isfinite(latencyNs) && std::isfinite(pressure) &&
         rate >= 0.0 && latencyNs >= 0.0 && pressure >= 0.0 && pressure <= 1.0;
}

// An absent filter matches everything. A present filter matches only an item whose scope is set
// and equal to it, so an unscoped item never passes a filter.
bool scopeMatches(const std::optional<std::string>& scope,
                  const std::optional<std::string_view>& filter) {
  return !filter || (scope && *scope == *filter);
}

// Works for both nodes and edges through their primaryScope and secondaryScope fields; an item
// must satisfy both filters.
template <typename Item>
bool matches(const Item& item, const std::optional<std::string_view>& primary,
             const std::optional<std::string_view>& secondary) {
  return scopeMatches(item.primaryScope, primary) && scopeMatches(item.secondaryScope, secondary);
}

// Every string in GraphView::toJson goes through here with the Compact escape style.
void appendString(std::string& out, std::string_view text) {
  appendQuotedJson(out, text, JsonEscapeStyle::Compact);
}

}  // namespace

std::string_view graphNodeKindName(GraphNodeKind kind) {
  switch (kind) {
    case GraphNodeKind::host: return "host";
    case GraphNodeKind::device: return "device";
    case GraphNodeKind::engine: return "engine";
    case GraphNodeKind::sensor: return "sensor";
    case GraphNodeKind::output: return "output";
    case GraphNodeKind::port: return "port";
    case GraphNodeKind::adapter: return "adapter";
  }
  return "unknown";
}

OrchestrationGraph::OrchestrationGraph(std::string systemId, std::uint64_t epoch)
    : systemId_(std::move(systemId)), epoch_(epoch) {
  // An empty system id or an epoch of 0 throws, so every graph and each of its views carries a
  // non-empty id and a non-zero epoch.
  if (systemId_.empty() || epoch_ == 0) {
    throw std::invalid_argument("graph identity and epoch required");
  }
}

void OrchestrationGraph::addNode(GraphNode node) {
  // The label must be non-empty too. A duplicate id throws and leaves both the graph and sequence_
  // unchanged.
  if (node.id.empty() || node.label.empty() || nodes_.contains(node.id)) {
    throw std::invalid_argument("invalid or duplicate graph node");
  }
  // The key is copied before node is moved into the map, because moving first would leave node.id
  // empty.
  std::string id = node.id;
  nodes_.emplace(std::move(id), std::move(node));
  ++sequence_;
}

void OrchestrationGraph::addEdge(GraphEdge edge) {
  // Both endpoints must already be added, so nodes must come before the edges that join them.
  if (edge.id.empty() || edge.source.empty() || edge.target.empty() ||
      !nodes_.contains(edge.source) || !nodes_.contains(edge.target) || edges_.contains(edge.id)) {
    throw std::invalid_argument("edge must be unique and connect declared nodes");
  }
  // The document writes these figures as JSON numbers, which have no form for
  // NaN or infinity; keep the same bounds updateEdgeMetrics enforces.
  if (!validFigures(edge.rate, edge.latencyNs, edge.pressure)) {
    throw std::invalid_argument("edge metrics must be finite and in range");
  }
  std::string id = edge.id;
  edges_.emplace(std::move(id), std::move(edge));
  ++sequence_;
}

bool OrchestrationGraph::updateEdgeMetrics(std::string_view edgeId, double rate, double latencyNs,
                                           double pressure, std::uint64_t drops) {
  const auto found = edges_.find(edgeId);
  // An unknown edge or out-of-range figures leave the edge untouched and sequence_ unchanged.
  // drops may be any 64-bit count and is not checked.
  if (found == edges_.end() || !validFigures(rate, latencyNs, pressure)) return false;
  GraphEdge& edge = found->second;
  edge.rate = rate;
  edge.latencyNs = latencyNs;
  edge.pressure = pressure;
  edge.drops = drops;
  ++sequence_;
  return true;
}

bool OrchestrationGraph::setPlannedDevice(std::string_view nodeId, std::string device) {
  const auto found = nodes_.find(nodeId);
  // An empty device is refused, so this method can never clear plannedDevice once it is set.
  if (found == nodes_.end() || device.empty()) return false;
  found->second.plannedDevice = std::move(device);
  ++sequence_;
  return true;
}

bool OrchestrationGraph::setObservedResidency(std::string_view nodeId, std::string device,
                                              std::string residency) {
  const auto found = nodes_.find(nodeId);
  // Device and residency are set together and both must be non-empty; if either is empty, the
  // whole update is rejected.
  if (found == nodes_.end() || device.empty() || residency.empty()) return false;
  found->second.observedDevice = std::move(device);
  found->second.residency = std::move(residency);
  ++sequence_;
  return true;
}

GraphView OrchestrationGraph::view(std::optional<std::string_view> primaryScope,
                                   std::optional<std::string_view> secondaryScope) const {
  GraphView view;
  view.systemId = systemId_;
  view.epoch = epoch_;
  view.sequence = sequence_;

  // Without filters every node is selected, and every edge passes because both filters are absent
  // and addEdge guaranteed that its endpoints exist.
  const bool filtered = primaryScope.has_value() || secondaryScope.has_value();
  // Holds views of keys owned by nodes_ and edges_, which stay valid for the length of this const
  // call.
  std::set<std::string_view> selected;
  for (const auto& [id, node] : nodes_) {
    if (matches(node, primaryScope, secondaryScope)) selected.insert(id);
  }
  // When filtering, the endpoints of matching edges join the selection even if their own scopes
  // fail. Example: primary filter "a", node X scoped "a", node Y scoped "b", edge X to Y scoped
  // "a": Y is added, so the view holds X, Y and the edge.
  if (filtered) {
    for (const auto& [id, edge] : edges_) {
      if (matches(edge, primaryScope, secondaryScope)) {
        selected.insert(edge.source);
        selected.insert(edge.target);
      }
    }
  }

  for (const auto& [id, node] : nodes_) {
    if (!filtered || selected.contains(id)) view.nodes.push_back(node);
  }
  // Each kept edge matches the filters itself, and both of its endpoints appear in view.nodes.
  for (const auto& [id, edge] : edges_) {
    if (matches(edge, primaryScope, secondaryScope) && selected.contains(edge.source) &&
        selected.contains(edge.target)) {
      view.edges.push_back(edge);
    }
  }
  return view;
}

// Keys are written in a fixed order (schema, system_id, epoch, sequence, nodes, edges), not
// sorted; nodes and edges appear in the order view produced them.
std::string GraphView::toJson() const {
  std::string out = "{\"schema\":";
  appendString(out, schema);
  out += ",\"system_id\":";
  appendString(out, systemId);
  out += ",\"epoch\":";
  out += std::to_string(epoch);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"nodes\":[";
  bool first = true;
  for (const auto& node : nodes) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    appendString(out, node.id);
    out += ",\"kind\":";
    appendString(out, graphNodeKindName(node.kind));
    out += ",\"label\":";
    appendString(out, node.label);
    out += ",\"parent\":";
    // Unset optional strings come out as null, while residency and causal_root are always written
    // as strings.
    appendQuotedJsonOrNull(out, node.parent, JsonEscapeStyle::Compact);
    out += ",\"planned_device\":";
    appendQuotedJsonOrNull(out, node.plannedDevice, JsonEscapeStyle::Compact);
    out += ",\"observed_device\":";
    appendQuotedJsonOrNull(out, node.observedDevice, JsonEscapeStyle::Compact);
    out += ",\"residency\":";
    appendString(out, node.residency);
    out += ",\"attributes\":";
    appendStringMapJson(out, node.attributes, JsonEscapeStyle::Compact);
    out += '}';
  }
  out += "],\"edges\":[";
  first = true;
  for (const auto& edge : edges) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    appendString(out, edge.id);
    out += ",\"source\":";
    appendString(out, edge.source);
    out += ",\"target\":";
    appendString(out, edge.target);
    out += ",\"adapter\":";
    appendQuotedJsonOrNull(out, edge.adapter, JsonEscapeStyle::Compact);
    out += ",\"rate\":";
    // Within the graph, every path that sets rate, latency and pressure runs the validFigures
    // check, which keeps them finite for formatFiniteDouble.
    out += formatFiniteDouble(edge.rate);
    out += ",\"latency_ns\":";
    out += formatFiniteDouble(edge.latencyNs);
    out += ",\"pressure\":";
    out += formatFiniteDouble(edge.pressure);
    out += ",\"drops\":";
    out += std::to_string(edge.drops);
    out += ",\"causal_root\":";
    appendString(out, edge.causalRoot);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace Pelorin::Core::Monitoring
