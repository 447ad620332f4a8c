#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Nivora/Syntax.h"

// The flat network that the topology builder makes from one network
// declaration. A node's index is its position in `nodes`, an edge's its
// position in `edges`; both lists only grow during a build, so recorded
// indices stay valid. Chemistry indices (modulators, LinearForm::chemical)
// count neuromodulators in declaration order and are never node indices.
namespace Pelorin::Core::Nivora {

// constant + coefficient x level of neuromodulator `chemical`; just
// `constant` when `chemical` is -1.
struct LinearForm {
  double constant = 0.0;
  double coefficient = 0.0;
  std::int32_t chemical = -1;
};

// Growth and pruning parameters of a network.
struct GrowthSettings {
  bool enabled = false;
  float pruneBelow = 0.01f;
  float activityThreshold = 0.3f;
  float initialWeight = 0.05f;
  LinearForm growRate{0.02, 0.0, -1};
  LinearForm pruneRate{0.0, 0.0, -1};
  bool adjacentLayersOnly = false;
  bool protectInputRegion = false;
  std::int32_t maxSynapses = 0;
};

struct TopologyNode {
  std::string type;
  std::string name;
  double leak = 0.0;
  double bias = 0.0;
  double gain = 1.0;
  std::int32_t polarizationUnit = 0;
  double polarizationAlpha = 0.0;
  double polarizationEta = 0.15;
  double polarizationMu = 0.0;
  std::int32_t fireMode = 0;
  double fireThreshold = 0.0;
  double fireInverseTemperature = 1.0;
  double fireValue = 1.0;
  std::int32_t activationMode = 0;
};

// Learning rule codes: 0 none, 1 the default rule, 2 "oja", 3 "chl".
struct TopologyEdge {
  std::int32_t source = 0;
  std::int32_t target = 0;
  double weight = 0.0;
  std::int32_t delay = 0;
  std::string plasticity;
  std::int32_t modulator = -1;
  std::int32_t learningRule = 0;
  double learningRate = 0.0;
  std::int32_t learningModulator = -1;
  std::int32_t gate = -1;
  std::string owner;
  float adapterScale = 0.0f;
  std::string adapter;
  std::string synapse;
};

// One controller instance.
struct TopologyController {
  std::string type;
  std::string name;
  std::vector<std::int32_t> nodes;
  std::vector<std::int32_t> controlNodes;
  std::vector<std::vector<std::int32_t>> selectGroups;
  std::vector<std::int32_t> selectTop;  // parallel to selectGroups
  std::vector<std::int32_t> edges;
};

// One construct instance; node and edge lists ascending.
struct TopologyConstruct {
  std::string type;
  std::string name;
  std::vector<std::int32_t> nodes;
  std::vector<std::int32_t> edges;
};

// One low-rank adapter: its bottleneck nodes, and its down-projection edges
// followed by its up-projection edges.
struct TopologyAdapter {
  std::string name;
  std::int32_t rank = 0;
  float alpha = 1.0f;
  std::vector<std::int32_t> nodes;
  std::vector<std::int32_t> edges;
};

// A polarization unit steered by the difference of two source nodes.
struct PolarizationControl {
  std::int32_t unit = 0;
  std::int32_t xNeuron = 0;
  std::int32_t yNeuron = 0;
  float strength = 0.0f;
};

// A runtime-2 field copied one to one for the runtime.
struct RuntimeConfigField {
  std::string name;
  std::vector<std::string> values;
  std::vector<RuntimeConfigField> fields;
  std::int32_t line = 0;
};

// A runtime configuration block: a runtime-2 construct, or the rule settings
// of a plasticity ("plasticity") or the dynamics of a neuron ("neuron").
struct RuntimeConfigBlock {
  std::string kind;
  std::string name;
  std::vector<RuntimeConfigField> fields;
  std::int32_t line = 0;
};

struct RuntimeTopology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyEdge> edges;
  GrowthSettings growth;
  std::int32_t polarizationUnitCount = 0;
  std::vector<std::int32_t> layers;
  std::vector<TopologyController> controllers;
  std::vector<TopologyConstruct> constructs;
  std::vector<TopologyAdapter> adapters;
  std::vector<PolarizationControl> polarizationControls;
  std::vector<RuntimeConfigBlock> runtimeBlocks;
  std::vector<RuntimeConfigBlock> neuronDynamics;
};

// Converts runtime-2 fields to runtime configuration fields, field by field
// and in order, nested lists included.
std::vector<RuntimeConfigField> toRuntimeConfigFields(const std::vector<Runtime2Field>& fields);

}  // namespace Pelorin::Core::Nivora
