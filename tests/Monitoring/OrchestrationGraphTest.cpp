/*
 * Tests OrchestrationGraph: construction, and structural checks in addNode and addEdge, which
 * throw invalid_argument with fixed messages and leave the graph untouched. Also covered are the
 * update methods, which return false on bad input and otherwise raise the sequence by one, scope
 * filtering in view(), and the exact JSON that GraphView::toJson() writes. Every row of the table
 * tests starts from a fresh liveLikeGraph(), so rows do not affect one another. A JSON snapshot
 * taken before an action lets each failure row prove that nothing changed. Node and edge lists
 * come out sorted by id.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Monitoring/OrchestrationGraph.h"
#include "MonitoringFixture.h"

using namespace Pelorin::Core::Monitoring;
using monitoring_test::keysInOrder;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

// Used to show that metric checks reject non-finite values.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives every node a non-empty label, because addNode rejects an empty one.
GraphNode node(std::string id, GraphNodeKind kind = GraphNodeKind::sensor) {
  GraphNode n;
  n.id = id;
  n.kind = kind;
  n.label = "Label " + id;
  return n;
}

// Leaves rate, latency and pressure at their defaults, which addEdge accepts.
GraphEdge edge(std::string id, std::string source, std::string target) {
  GraphEdge e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.target = std::move(target);
  return e;
}

// The live graph's shape: three sensors feeding the mind.
OrchestrationGraph liveLikeGraph() {
  // Four node adds and three edge adds each count as a change, so this graph starts at sequence 7.
  OrchestrationGraph graph("pelorin-live", 1);
  graph.addNode(node("camera"));
  graph.addNode(node("microphone"));
  graph.addNode(node("text-input"));
  graph.addNode(node("pelorin-mind", GraphNodeKind::engine));
  graph.addEdge(edge("camera-mind", "camera", "pelorin-mind"));
  graph.addEdge(edge("audio-mind", "microphone", "pelorin-mind"));
  graph.addEdge(edge("text-mind", "text-input", "pelorin-mind"));
  return graph;
}

// Returns ids in view order, which lets tests check the sorting.
Strings nodeIds(const GraphView& view) {
  Strings ids;
  for (const auto& n : view.nodes) ids.push_back(n.id);
  return ids;
}

// Returns edge ids in view order, so the tables can compare both membership and id sorting.
Strings edgeIds(const GraphView& view) {
  Strings ids;
  for (const auto& e : view.edges) ids.push_back(e.id);
  return ids;
}

}  // namespace

TEST(OrchestrationGraph, ConstructionNeedsIdentityAndEpoch) {
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type. An empty id and a zero epoch give the same message.
  for (auto make : {+[] { OrchestrationGraph("", 1); }, +[] { OrchestrationGraph("s", 0); }}) {
    try {
      make();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "graph identity and epoch required");
    }
  }
}

TEST(OrchestrationGraph, StructuralErrorsLeaveSequenceUnchanged) {
  struct Row {
    const char* name;
    std::function<void(OrchestrationGraph&)> action;
    const char* expected;
  };
  const char* badNode = "invalid or duplicate graph node";
  const char* badEdge = "edge must be unique and connect declared nodes";
  const Row rows[] = {
      {"empty node id", [](auto& g) { g.addNode(node("")); }, badNode},
      {"empty label",
       [](auto& g) {
         auto n = node("new");
         n.label.clear();
         g.addNode(n);
       },
       badNode},
      {"duplicate node", [](auto& g) { g.addNode(node("camera")); }, badNode},
      {"edge to undeclared node", [](auto& g) { g.addEdge(edge("e", "camera", "ghost")); },
       badEdge},
      {"edge from undeclared node", [](auto& g) { g.addEdge(edge("e", "ghost", "camera")); },
       badEdge},
      {"empty edge id", [](auto& g) { g.addEdge(edge("", "camera", "pelorin-mind")); }, badEdge},
      {"empty source", [](auto& g) { g.addEdge(edge("e", "", "pelorin-mind")); }, badEdge},
      {"duplicate edge", [](auto& g) { g.addEdge(edge("text-mind", "camera", "pelorin-mind")); },
       badEdge},
      {"edge with NaN rate",
       [](auto& g) {
         auto e = edge("e", "camera", "pelorin-mind");
         // Metrics are also checked when an edge is added, under a message of their own.
         e.rate = kNaN;
         g.addEdge(e);
       },
       "edge metrics must be finite and in range"},
      {"edge with pressure above 1",
       [](auto& g) {
         auto e = edge("e", "camera", "pelorin-mind");
         e.pressure = 1.5;
         g.addEdge(e);
       },
       "edge metrics must be finite and in range"},
  };
  for (const auto& row : rows) {
    auto graph = liveLikeGraph();
    // The snapshot is compared after the throw, proving that a rejected add leaves no partial node
    // or edge behind.
    const std::string before = graph.view(std::nullopt, std::nullopt).toJson();
    try {
      row.action(graph);
      ADD_FAILURE() << row.name << ": no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.expected) << row.name;
    }
    // Rejected structural changes do not advance the sequence from its starting 7.
    EXPECT_EQ(graph.sequence(), 7u) << row.name;
    EXPECT_EQ(graph.view(std::nullopt, std::nullopt).toJson(), before) << row.name;
  }
}

TEST(OrchestrationGraph, UpdatesCountEveryAcceptedChange) {
  struct Row {
    const char* name;
    std::function<bool(OrchestrationGraph&)> action;
    bool accepted;
  };
  // Pressure must be in [0,1] inclusive, and rate and latency must be finite and non-negative. An
  // unknown edge or node is refused. Device and residency strings must be non-empty.
  const Row rows[] = {
      {"pressure 1", [](auto& g) { return g.updateEdgeMetrics("camera-mind", 1, 1, 1, 0); }, true},
      {"all zero", [](auto& g) { return g.updateEdgeMetrics("camera-mind", 0, 0, 0, 0); }, true},
      {"pressure 1.5", [](auto& g) { return g.updateEdgeMetrics("camera-mind", 1, 1, 1.5, 0); },
       false},
      {"negative pressure",
       [](auto& g) { return g.updateEdgeMetrics("camera-mind", 1, 1, -0.1, 0); }, false},
      {"negative rate", [](auto& g) { return g.updateEdgeMetrics("camera-mind", -1, 1, 0, 0); },
       false},
      {"negative latency", [](auto& g) { return g.updateEdgeMetrics("camera-mind", 1, -1, 0, 0); },
       false},
      {"infinite latency",
       [](auto& g) { return g.updateEdgeMetrics("camera-mind", 1, kInf, 0, 0); }, false},
      {"NaN rate", [](auto& g) { return g.updateEdgeMetrics("camera-mind", kNaN, 1, 0, 0); },
       false},
      {"NaN pressure", [](auto& g) { return g.updateEdgeMetrics("camera-mind", 1, 1, kNaN, 0); },
       false},
      {"unknown edge", [](auto& g) { return g.updateEdgeMetrics("nope", 1, 1, 0, 0); }, false},
      {"planned device", [](auto& g) { return g.setPlannedDevice("camera", "cpu"); }, true},
      {"planned empty device", [](auto& g) { return g.setPlannedDevice("camera", ""); }, false},
      {"planned unknown node", [](auto& g) { return g.setPlannedDevice("ghost", "cpu"); }, false},
      {"residency", [](auto& g) { return g.setObservedResidency("camera", "cpu", "resident"); },
       true},
      {"residency empty device",
       [](auto& g) { return g.setObservedResidency("camera", "", "resident"); }, false},
      {"residency empty residency",
       [](auto& g) { return g.setObservedResidency("camera", "cpu", ""); }, false},
      {"residency unknown node",
       [](auto& g) { return g.setObservedResidency("ghost", "cpu", "resident"); }, false},
  };
  for (const auto& row : rows) {
    auto graph = liveLikeGraph();
    const std::string before = graph.view(std::nullopt, std::nullopt).toJson();
    EXPECT_EQ(row.action(graph), row.accepted) << row.name;
    // An accepted change moves the sequence from 7 to 8, and a refused one leaves it at 7 with the
    // view unchanged.
    EXPECT_EQ(graph.sequence(), row.accepted ? 8u : 7u) << row.name;
    if (!row.accepted) {
      EXPECT_EQ(graph.view(std::nullopt, std::nullopt).toJson(), before) << row.name;
    }
  }

  auto graph = liveLikeGraph();
  // Identical repeated updates still count, one each: 7 + 3 = 10. The view reports the same
  // sequence.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(graph.updateEdgeMetrics("text-mind", 2, 1, 0, 0));
  EXPECT_EQ(graph.sequence(), 10u);
  EXPECT_EQ(graph.view(std::nullopt, std::nullopt).sequence, 10u);
}

TEST(OrchestrationGraph, UnfilteredViewListsEverythingInIdOrder) {
  const auto view = liveLikeGraph().view(std::nullopt, std::nullopt);
  EXPECT_EQ(view.schema, "nivora-orchestration-graph/1");
  EXPECT_EQ(view.systemId, "pelorin-live");
  EXPECT_EQ(view.epoch, 1u);
  // The nodes are sorted by id, not added order: pelorin-mind comes before text-input even though
  // it was added last.
  EXPECT_EQ(nodeIds(view), (Strings{"camera", "microphone", "pelorin-mind", "text-input"}));
  EXPECT_EQ(edgeIds(view), (Strings{"audio-mind", "camera-mind", "text-mind"}));
}

// A node appears when its own scopes match the filter, or when it is an end of a matching edge. An
// edge appears only when its own scopes match, so unscoped edges never pass a filter.
TEST(OrchestrationGraph, ScopeFilters) {
  OrchestrationGraph graph("s", 1);
  auto a = node("a");
  a.primaryScope = "V";
  a.secondaryScope = "W";
  auto b = node("b");
  auto c = node("c");
  auto d = node("d");
  d.primaryScope = "V";
  auto e = node("e");
  e.primaryScope = "other";
  for (const auto& n : {a, b, c, d, e}) graph.addNode(n);
  auto bc = edge("b-c", "b", "c");
  bc.primaryScope = "V";
  auto ce = edge("c-e", "c", "e");  // no scope
  auto be = edge("b-e", "b", "e");
  be.primaryScope = "V";
  be.secondaryScope = "W";
  for (const auto& x : {bc, ce, be}) graph.addEdge(x);

  struct Row {
    const char* name;
    std::optional<std::string_view> primary;
    std::optional<std::string_view> secondary;
    Strings nodes;
    Strings edges;
  };
  // In "primary V", e (scope "other") arrives through edge b-e, while unscoped edge c-e stays out.
  // In "both", a node or edge must match both filters, so d, with only primary V, drops out. An
  // empty string is compared as a value and matches no unscoped item.
  const Row rows[] = {
      {"none", std::nullopt, std::nullopt, {"a", "b", "c", "d", "e"}, {"b-c", "b-e", "c-e"}},
      // Matching edges bring their unscoped ends; the unscoped edge stays out.
      {"primary V", "V", std::nullopt, {"a", "b", "c", "d", "e"}, {"b-c", "b-e"}},
      {"secondary W", std::nullopt, "W", {"a", "b", "e"}, {"b-e"}},
      {"both", "V", "W", {"a", "b", "e"}, {"b-e"}},
      {"primary other", "other", std::nullopt, {"e"}, {}},
      {"no match", "zzz", std::nullopt, {}, {}},
      {"empty filter is a value", "", std::nullopt, {}, {}},
  };
  for (const auto& row : rows) {
    const auto view = graph.view(row.primary, row.secondary);
    EXPECT_EQ(nodeIds(view), row.nodes) << row.name;
    EXPECT_EQ(edgeIds(view), row.edges) << row.name;
  }
}

TEST(OrchestrationGraph, DocumentIsExactAndParses) {
  OrchestrationGraph graph("pelorin-live", 1);
  auto camera = node("camera");
  camera.label = "Camera \"0\"\nfront";
  camera.attributes = {{"size", "640 \xC3\x97 480"}, {"fmt", "BGR8"}};
  graph.addNode(camera);
  graph.addNode(node("pelorin-mind", GraphNodeKind::engine));
  auto e = edge("camera-mind", "camera", "pelorin-mind");
  e.adapter = "pool";
  e.causalRoot = "root\x01";
  graph.addEdge(e);
  ASSERT_TRUE(graph.setPlannedDevice("camera", "cpu"));
  ASSERT_TRUE(graph.setObservedResidency("camera", "cpu", "resident"));
  // Two node adds, one edge add and three updates give the sequence 6 written below.
  ASSERT_TRUE(graph.updateEdgeMetrics("camera-mind", 10, 0.1, 0.25, 3));

  const std::string text = graph.view(std::nullopt, std::nullopt).toJson();
  EXPECT_EQ(text,
            "{\"schema\":\"nivora-orchestration-graph/1\",\"system_id\":\"pelorin-live\","
            "\"epoch\":1,\"sequence\":6,\"nodes\":["
            "{\"id\":\"camera\",\"kind\":\"sensor\",\"label\":\"Camera \\\"0\\\"\\nfront\","
            "\"parent\":null,\"planned_device\":\"cpu\",\"observed_device\":\"cpu\","
            "\"residency\":\"resident\",\"attributes\":{\"fmt\":\"BGR8\",\"size\":\"640 \xC3\x97 "
            "480\"}},"
            "{\"id\":\"pelorin-mind\",\"kind\":\"engine\",\"label\":\"Label pelorin-mind\","
            "\"parent\":null,\"planned_device\":null,\"observed_device\":null,"
            "\"residency\":\"\",\"attributes\":{}}],\"edges\":["
            "{\"id\":\"camera-mind\",\"source\":\"camera\",\"target\":\"pelorin-mind\","
            "\"adapter\":\"pool\",\"rate\":10,\"latency_ns\":0.10000000000000001,"
            "\"pressure\":0.25,\"drops\":3,\"causal_root\":\"root\\u0001\"}]}");

  const auto doc = ordered_json::parse(text);
  EXPECT_EQ(keysInOrder(doc),
            (Strings{"schema", "system_id", "epoch", "sequence", "nodes", "edges"}));
  EXPECT_EQ(doc["nodes"][0]["label"], "Camera \"0\"\nfront");
  // The 17-digit text parses back to exactly 0.1.
  EXPECT_EQ(doc["edges"][0]["latency_ns"].get<double>(), 0.1);
}

TEST(OrchestrationGraph, EmptyGraphAndKindNames) {
  const OrchestrationGraph graph("g", 2);
  // A freshly built graph starts at sequence 0, with empty node and edge arrays.
  EXPECT_EQ(graph.view(std::nullopt, std::nullopt).toJson(),
            "{\"schema\":\"nivora-orchestration-graph/1\",\"system_id\":\"g\",\"epoch\":2,"
            "\"sequence\":0,\"nodes\":[],\"edges\":[]}");
  // Kinds 0 through 6 have names in enum order, and 7 falls back to "unknown".
  const char* names[] = {"host", "device", "engine", "sensor", "output", "port", "adapter"};
  for (int k = 0; k <= 6; ++k)
    EXPECT_EQ(graphNodeKindName(static_cast<GraphNodeKind>(k)), names[k]);
  EXPECT_EQ(graphNodeKindName(static_cast<GraphNodeKind>(7)), "unknown");
}
