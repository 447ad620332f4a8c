#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Monitoring {

enum class GraphNodeKind : std::int32_t {
  host = 0,
  device = 1,
  engine = 2,
  sensor = 3,
  output = 4,
  port = 5,
  adapter = 6,
};

// The kind's name; any value outside the enumeration is "unknown".
std::string_view graphNodeKindName(GraphNodeKind kind);

struct GraphNode {
  std::string id;  // non-empty, unique in the graph
  GraphNodeKind kind = GraphNodeKind::host;
  std::string label;  // non-empty
  std::optional<std::string> parent;
  std::optional<std::string> plannedDevice;
  std::optional<std::string> observedDevice;
  std::string residency;
  std::optional<std::string> primaryScope;  // read only by the view's filters
  std::optional<std::string> secondaryScope;
  std::map<std::string, std::string> attributes;
};

struct GraphEdge {
  std::string id;  // non-empty, unique among the edges
  std::string source;
  std::string target;
  std::optional<std::string> adapter;
  double rate = 0.0;       // finite, not negative
  double latencyNs = 0.0;  // finite, not negative
  double pressure = 0.0;   // in [0, 1]
  std::uint64_t drops = 0;
  std::optional<std::string> primaryScope;
  std::optional<std::string> secondaryScope;
  std::string causalRoot;
};

inline constexpr std::string_view kOrchestrationGraphSchema = "nivora-orchestration-graph/1";

// A self-contained copy of the graph, possibly narrowed by scope filters.
struct GraphView {
  std::string schema{kOrchestrationGraphSchema};
  std::string systemId;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::vector<GraphNode> nodes;  // id order
  std::vector<GraphEdge> edges;  // id order

  // The "nivora-orchestration-graph/1" document on one line; scopes are not
  // written, absent optionals are null.
  std::string toJson() const;
};

// The watched system as nodes and directed edges with live traffic figures.
// Every accepted change adds 1 to the sequence. No lock: the owner serialises
// all calls, changes and views alike.
class OrchestrationGraph {
 public:
  // Throws std::invalid_argument "graph identity and epoch required" when
  // `systemId` is empty or `epoch` is 0.
  OrchestrationGraph(std::string systemId, std::uint64_t epoch);

  // Throws std::invalid_argument "invalid or duplicate graph node" when the id
  // or label is empty or the id is taken; the graph is then unchanged.
  void addNode(GraphNode node);

  // Throws std::invalid_argument "edge must be unique and connect declared
  // nodes" when the id, source or target is empty, an end is not a node or the
  // id is taken, and "edge metrics must be finite and in range" when rate or
  // latency is negative or not finite or pressure is outside [0, 1]; the graph
  // is then unchanged.
  void addEdge(GraphEdge edge);

  // False (nothing changed) for an unknown edge, a non-finite figure, a
  // negative rate or latency or a pressure outside [0, 1].
  bool updateEdgeMetrics(std::string_view edgeId, double rate, double latencyNs, double pressure,
                         std::uint64_t drops);

  // False for an unknown node or an empty device.
  bool setPlannedDevice(std::string_view nodeId, std::string device);

  // False for an unknown node or an empty device or residency.
  bool setObservedResidency(std::string_view nodeId, std::string device, std::string residency);

  // A copy of the graph. With no filter, everything; otherwise the nodes and
  // edges whose scopes equal every given filter, plus both ends of each
  // matching edge.
  GraphView view(std::optional<std::string_view> primaryScope,
                 std::optional<std::string_view> secondaryScope) const;

  std::uint64_t sequence() const { return sequence_; }

 private:
  const std::string systemId_;
  const std::uint64_t epoch_;
  std::uint64_t sequence_ = 0;
  std::map<std::string, GraphNode, std::less<>> nodes_;
  std::map<std::string, GraphEdge, std::less<>> edges_;
};

}  // namespace Pelorin::Core::Monitoring
