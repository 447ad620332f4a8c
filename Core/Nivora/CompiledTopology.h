#pragma once

#include <cstdint>
#include <vector>

#include "Core/Nivora/RuntimeTopology.h"

namespace Pelorin::Core::Nivora {

// A built topology ordered for the runtime: every node gets a layer slot
// (nodes of equal leak share a layer, layers ascend with the leak), and the
// slot-0 nodes (the sensor layer) are moved to the front, keeping their
// relative order, followed by all other nodes in their old order. Every node
// reference inside the topology is rewritten to the new numbering; edge
// order, edge indices and neuromodulator indices are unchanged.
class CompiledTopology {
 public:
  // Takes the topology over (the argument is left as an empty topology),
  // assigns the layer slots, counts the sensor nodes and reorders.
  explicit CompiledTopology(RuntimeTopology&& topology);

  // The reordered topology. Its `layers` list is never used.
  const RuntimeTopology& topology() const { return topology_; }
  // Layer slot of each node, in the compiled order.
  const std::vector<std::int32_t>& layer() const { return layer_; }
  // Number of slot-0 nodes; they are nodes 0 .. sensorCount() - 1.
  std::int32_t sensorCount() const { return sensorCount_; }
  std::int32_t nodeCount() const { return static_cast<std::int32_t>(topology_.nodes.size()); }
  std::int32_t edgeCount() const { return static_cast<std::int32_t>(topology_.edges.size()); }

  // Projections: one entry per node (compiled order) or per edge (edge
  // order); doubles are narrowed to float.
  std::vector<std::int32_t> layerSlots() const;
  std::vector<float> leaks() const;
  std::vector<float> gains() const;
  std::vector<float> biases() const;
  std::vector<std::int32_t> activationModes() const;
  std::vector<std::int32_t> fireModes() const;
  std::vector<float> fireThresholds() const;
  std::vector<float> fireInverseTemperatures() const;
  std::vector<float> fireValues() const;
  std::vector<std::int32_t> polarizationUnits() const;
  std::vector<float> polarizationAlphas() const;
  std::vector<float> polarizationEtas() const;
  std::vector<float> polarizationMus() const;
  std::vector<std::int32_t> edgeSources() const;
  std::vector<std::int32_t> edgeTargets() const;
  std::vector<float> edgeWeights() const;
  std::vector<std::int32_t> edgeDelays() const;
  std::vector<std::int32_t> edgeGates() const;
  std::vector<std::int32_t> edgeModulators() const;
  std::vector<std::int32_t> edgeLearningRules() const;
  std::vector<float> edgeLearningRates() const;
  std::vector<std::int32_t> edgeLearningModulators() const;
  std::vector<float> edgeAdapterScales() const;

 private:
  void assignLayers();
  void reorder();

  RuntimeTopology topology_;
  std::vector<std::int32_t> layer_;
  std::int32_t sensorCount_ = 0;
};

}  // namespace Pelorin::Core::Nivora
