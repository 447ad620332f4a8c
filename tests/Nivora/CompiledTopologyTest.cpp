/*
 * Checks that constructing a CompiledTopology from a RuntimeTopology reorders nodes by layer and
 * exposes flat per-node and per-edge arrays. The distinct leak values, in ascending order, number
 * the layers. Layer-0 nodes (the sensors) move to the front in their old order, and every other
 * node keeps its old relative order behind them. Every stored node index in edges, controllers,
 * constructs, adapters and polarization controls is then rewritten through the old-to-new mapping,
 * while neuromodulator, edge, count and unit values stay as written. The projections read the
 * reordered topology and narrow doubles to float.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Nivora/CompiledTopology.h"

namespace Pelorin::Core::Nivora {
namespace {

TopologyNode makeNode(const std::string& name, double leak) {
  TopologyNode node;
  node.name = name;
  node.leak = leak;
  return node;
}

// A gate of -1 means no gate, and renumbering leaves it as -1.
TopologyEdge makeEdge(std::int32_t source, std::int32_t target, std::int32_t gate = -1) {
  TopologyEdge edge;
  edge.source = source;
  edge.target = target;
  edge.gate = gate;
  return edge;
}

// Node names in compiled order, the plainest view of the permutation.
std::vector<std::string> names(const CompiledTopology& compiled) {
  std::vector<std::string> out;
  for (const TopologyNode& node : compiled.topology().nodes) {
    out.push_back(node.name);
  }
  return out;
}

// Creation order: leaks 0.1, 0.0, 0.05, 0.0, 0.1, 0.0 (nodes n0..n5).
RuntimeTopology threeLayerTopology() {
  RuntimeTopology topology;
  const double leaks[] = {0.1, 0.0, 0.05, 0.0, 0.1, 0.0};
  for (int i = 0; i < 6; ++i) {
    topology.nodes.push_back(makeNode("n" + std::to_string(i), leaks[i]));
  }
  return topology;
}

TEST(CompiledTopology, LayersFollowAscendingLeakAndSensorsMoveToFront) {
  CompiledTopology compiled(threeLayerTopology());
  EXPECT_EQ(compiled.sensorCount(), 3);
  // Old order 1, 3, 5 (slot 0), then 0, 2, 4 in their old order.
  EXPECT_EQ(names(compiled), (std::vector<std::string>{"n1", "n3", "n5", "n0", "n2", "n4"}));
  // Leaks 0.0, 0.05 and 0.1 give layers 0, 1 and 2. n0 (layer 2) still precedes n2 (layer 1), so
  // nodes outside layer 0 are not sorted by layer.
  EXPECT_EQ(compiled.layer(), (std::vector<std::int32_t>{0, 0, 0, 2, 1, 2}));
  EXPECT_EQ(compiled.layerSlots(), compiled.layer());
  // leaks() follows the new order and is narrowed to float.
  EXPECT_EQ(compiled.leaks(), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.1f, 0.05f, 0.1f}));
}

TEST(CompiledTopology, EveryNodeReferenceIsRenumbered) {
  RuntimeTopology topology = threeLayerTopology();
  topology.edges.push_back(makeEdge(0, 1, 2));
  topology.edges.push_back(makeEdge(5, 4, -1));
  topology.edges[1].modulator = 1;
  topology.edges[1].learningModulator = 0;

  TopologyController controller;
  controller.nodes = {0, 1};
  controller.controlNodes = {2};
  controller.selectGroups = {{4, 5}, {0}};
  controller.selectTop = {2, 1};
  controller.edges = {1, 0};
  topology.controllers.push_back(controller);

  TopologyConstruct construct;
  construct.nodes = {0, 2, 4};
  construct.edges = {0, 1};
  topology.constructs.push_back(construct);

  TopologyAdapter adapter;
  adapter.nodes = {3, 0};
  adapter.edges = {1};
  topology.adapters.push_back(adapter);

  // Unit 7 and the float pass through, and only the two neuron fields, 2 and 1, are node
  // references.
  topology.polarizationControls.push_back(PolarizationControl{7, 2, 1, 0.5f});

  CompiledTopology compiled(std::move(topology));
  // newIndex: old 0->3, 1->0, 2->4, 3->1, 4->5, 5->2.
  const RuntimeTopology& t = compiled.topology();
  EXPECT_EQ(t.edges[0].source, 3);
  EXPECT_EQ(t.edges[0].target, 0);
  EXPECT_EQ(t.edges[0].gate, 4);
  EXPECT_EQ(t.edges[1].source, 2);
  EXPECT_EQ(t.edges[1].target, 5);
  EXPECT_EQ(t.edges[1].gate, -1);
  // Neuromodulator and edge indices are not node references.
  EXPECT_EQ(t.edges[1].modulator, 1);
  EXPECT_EQ(t.edges[1].learningModulator, 0);

  // Lists keep their element order and only their values are mapped, so {0, 1} becomes {3, 0}, and
  // nested select groups are mapped element by element.
  EXPECT_EQ(t.controllers[0].nodes, (std::vector<std::int32_t>{3, 0}));
  EXPECT_EQ(t.controllers[0].controlNodes, (std::vector<std::int32_t>{4}));
  EXPECT_EQ(t.controllers[0].selectGroups, (std::vector<std::vector<std::int32_t>>{{5, 2}, {3}}));
  // selectTop holds counts and edges holds edge indices, so neither is renumbered.
  EXPECT_EQ(t.controllers[0].selectTop, (std::vector<std::int32_t>{2, 1}));
  EXPECT_EQ(t.controllers[0].edges, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(t.constructs[0].nodes, (std::vector<std::int32_t>{3, 4, 5}));
  EXPECT_EQ(t.constructs[0].edges, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(t.adapters[0].nodes, (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(t.adapters[0].edges, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(t.polarizationControls[0].unit, 7);
  EXPECT_EQ(t.polarizationControls[0].xNeuron, 4);
  EXPECT_EQ(t.polarizationControls[0].yNeuron, 0);
}

TEST(CompiledTopology, OneLeakIsOneLayerAndNothingMoves) {
  RuntimeTopology topology;
  for (int i = 0; i < 4; ++i) {
    // The leak -0.0 compares equal to 0.0, so all four nodes form one layer, all count as sensors
    // and the mapping is the identity.
    topology.nodes.push_back(makeNode("n" + std::to_string(i), i == 2 ? -0.0 : 0.0));
  }
  topology.edges.push_back(makeEdge(3, 1, 0));
  CompiledTopology compiled(std::move(topology));
  EXPECT_EQ(compiled.sensorCount(), 4);
  EXPECT_EQ(names(compiled), (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
  EXPECT_EQ(compiled.layer(), (std::vector<std::int32_t>(4, 0)));
  EXPECT_EQ(compiled.edgeSources(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(compiled.edgeTargets(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(compiled.edgeGates(), (std::vector<std::int32_t>{0}));
}

TEST(CompiledTopology, TakesTheTopologyOverAndEmptiesTheArgument) {
  RuntimeTopology topology = threeLayerTopology();
  topology.edges.push_back(makeEdge(0, 1));
  topology.polarizationUnitCount = 3;
  topology.growth.enabled = true;
  CompiledTopology compiled(std::move(topology));
  // The topology is taken by rvalue and the argument is left empty, with vectors cleared,
  // polarizationUnitCount at 0 and growth disabled, while the compiled topology keeps the values.
  EXPECT_TRUE(topology.nodes.empty());
  EXPECT_TRUE(topology.edges.empty());
  EXPECT_EQ(topology.polarizationUnitCount, 0);
  EXPECT_FALSE(topology.growth.enabled);
  EXPECT_EQ(compiled.topology().polarizationUnitCount, 3);
  EXPECT_TRUE(compiled.topology().growth.enabled);
  EXPECT_EQ(compiled.nodeCount(), 6);
  EXPECT_EQ(compiled.edgeCount(), 1);
}

TEST(CompiledTopology, ProjectionsCopyAndNarrowEveryValue) {
  RuntimeTopology topology;
  TopologyNode a = makeNode("a", 0.0);
  a.gain = 2.5;
  a.bias = -0.125;
  a.activationMode = 1;
  a.fireMode = 1;
  a.fireThreshold = 0.3;
  a.fireInverseTemperature = 4.0;
  a.fireValue = 2.0;
  a.polarizationUnit = 2;
  a.polarizationAlpha = 0.5;
  a.polarizationEta = 0.2;
  a.polarizationMu = 0.7;
  TopologyNode b = makeNode("b", 0.2);
  // b is listed first, but a has leak 0 and moves to index 0. b shows the node defaults, such as
  // gain 1, inverse temperature 1, fire value 1 and polarization eta 0.15.
  topology.nodes = {b, a};

  TopologyEdge e = makeEdge(0, 1, 1);
  e.weight = 0.1;
  e.delay = 3;
  e.modulator = 2;
  e.learningRule = 3;
  e.learningRate = 0.02;
  e.learningModulator = 1;
  e.adapterScale = 0.75f;
  topology.edges.push_back(e);

  CompiledTopology compiled(std::move(topology));
  // a (leak 0) moves in front of b.
  EXPECT_EQ(compiled.gains(), (std::vector<float>{2.5f, 1.0f}));
  EXPECT_EQ(compiled.biases(), (std::vector<float>{-0.125f, 0.0f}));
  EXPECT_EQ(compiled.activationModes(), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(compiled.fireModes(), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(compiled.fireThresholds(), (std::vector<float>{0.3f, 0.0f}));
  EXPECT_EQ(compiled.fireInverseTemperatures(), (std::vector<float>{4.0f, 1.0f}));
  EXPECT_EQ(compiled.fireValues(), (std::vector<float>{2.0f, 1.0f}));
  EXPECT_EQ(compiled.polarizationUnits(), (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(compiled.polarizationAlphas(), (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(compiled.polarizationEtas(), (std::vector<float>{0.2f, 0.15f}));
  EXPECT_EQ(compiled.polarizationMus(), (std::vector<float>{0.7f, 0.0f}));

  // The edge written as 0 -> 1 with gate 1 joined b to a, so after the swap it reads 1 -> 0 with
  // gate 0.
  EXPECT_EQ(compiled.edgeSources(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(compiled.edgeTargets(), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(compiled.edgeGates(), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(compiled.edgeWeights(), (std::vector<float>{0.1f}));
  EXPECT_EQ(compiled.edgeDelays(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(compiled.edgeModulators(), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(compiled.edgeLearningRules(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(compiled.edgeLearningRates(), (std::vector<float>{0.02f}));
  EXPECT_EQ(compiled.edgeLearningModulators(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(compiled.edgeAdapterScales(), (std::vector<float>{0.75f}));
}

TEST(CompiledTopology, EmptyTopologyGivesEmptyProjections) {
  // With no nodes there is no layer 0, so sensorCount is 0 and every projection is empty.
  CompiledTopology compiled(RuntimeTopology{});
  EXPECT_EQ(compiled.sensorCount(), 0);
  EXPECT_TRUE(compiled.layerSlots().empty());
  EXPECT_TRUE(compiled.leaks().empty());
  EXPECT_TRUE(compiled.edgeSources().empty());
  EXPECT_TRUE(compiled.edgeAdapterScales().empty());
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
