/*
 * Builds the runtime ordering of a topology. The constructor takes ownership; assignLayers gives
 * each node the rank of its leak among the distinct leak values as its layer slot and counts the
 * slot-0 nodes. reorder then moves the slot-0 nodes to the front and rewrites the node indices
 * held by edges, controllers, constructs, adapters and polarization controls. reorder reads
 * layer_, so assignLayers must run first. The projection methods flatten node or edge fields into
 * vectors, narrowing double fields through narrowToFloat.
 */
#include "Core/Nivora/CompiledTopology.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "Core/Nivora/FloatNarrowing.h"

namespace Pelorin::Core::Nivora {

namespace {

// Ascending order of leak values with every NaN after all numbers, so the
// sort stays a strict weak ordering whatever the topology holds. All NaNs
// count as one value.
bool leakLess(double a, double b) {
  // Testing a first makes NaN < NaN false, as a strict weak ordering requires.
  if (std::isnan(a)) {
    return false;
  }
  if (std::isnan(b)) {
    return true;
  }
  return a < b;
}

// std::unique needs this because NaN == NaN is false; with it, all NaN leaks collapse into one
// entry and so share the last slot.
bool leakEqual(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b);
  }
  return a == b;
}

// For float output the field goes through narrowToFloat as a double; other output types use a
// plain static_cast.
template <typename Out, typename Items, typename Get>
std::vector<Out> project(const Items& items, Get get) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if constexpr (std::is_same_v<Out, float>) {
      out.push_back(narrowToFloat(static_cast<double>(get(item))));
    } else {
      out.push_back(static_cast<Out>(get(item)));
    }
  }
  return out;
}

}  // namespace

CompiledTopology::CompiledTopology(RuntimeTopology&& topology) : topology_(std::move(topology)) {
  // The argument is reset so it is left as an empty topology, rather than in whatever state its
  // move left it.
  topology = RuntimeTopology{};
  // reorder relies on layer_, which assignLayers fills.
  assignLayers();
  reorder();
}

void CompiledTopology::assignLayers() {
  std::vector<double> distinct;
  distinct.reserve(topology_.nodes.size());
  for (const TopologyNode& node : topology_.nodes) {
    distinct.push_back(node.leak);
  }
  // Example: leaks 0.5, 0.1, 0.5, NaN sort to 0.1, 0.5, 0.5, NaN and dedupe to 0.1, 0.5, NaN,
  // giving the nodes slots 1, 0, 1 and 2.
  std::sort(distinct.begin(), distinct.end(), leakLess);
  distinct.erase(std::unique(distinct.begin(), distinct.end(), leakEqual), distinct.end());

  layer_.clear();
  layer_.reserve(topology_.nodes.size());
  sensorCount_ = 0;
  for (const TopologyNode& node : topology_.nodes) {
    // Searching with the same ordering finds the leak's own index in distinct, and that index is
    // the slot, so the smallest leak gets slot 0.
    const auto position = std::lower_bound(distinct.begin(), distinct.end(), node.leak, leakLess);
    const auto slot = static_cast<std::int32_t>(position - distinct.begin());
    layer_.push_back(slot);
    // Every node that shares the smallest leak counts as a sensor; an empty topology has none.
    if (slot == 0) {
      ++sensorCount_;
    }
  }
}

void CompiledTopology::reorder() {
  const std::size_t count = topology_.nodes.size();
  // newIndex maps an old node index to its compiled position.
  std::vector<std::int32_t> newIndex(count, 0);
  std::vector<std::size_t> order;
  order.reserve(count);
  // Two passes form a stable partition: slot-0 nodes first, then the rest, each keeping its old
  // relative order.
  for (std::size_t i = 0; i < count; ++i) {
    if (layer_[i] == 0) {
      order.push_back(i);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (layer_[i] != 0) {
      order.push_back(i);
    }
  }
  for (std::size_t position = 0; position < count; ++position) {
    newIndex[order[position]] = static_cast<std::int32_t>(position);
  }

  // layer_ is permuted in step with the nodes, so layer_[i] stays the slot of node i after the
  // swap.
  std::vector<TopologyNode> nodes;
  std::vector<std::int32_t> layers;
  nodes.reserve(count);
  layers.reserve(count);
  for (std::size_t old : order) {
    nodes.push_back(std::move(topology_.nodes[old]));
    layers.push_back(layer_[old]);
  }
  topology_.nodes.swap(nodes);
  layer_.swap(layers);

  // An index outside the node list cannot be renumbered; it is left as it
  // is rather than read out of bounds.
  auto remap = [&](std::int32_t& index) {
    if (index >= 0 && static_cast<std::size_t>(index) < count) {
      index = newIndex[static_cast<std::size_t>(index)];
    }
  };
  auto remapAll = [&](std::vector<std::int32_t>& indices) {
    for (std::int32_t& index : indices) {
      remap(index);
    }
  };

  // Edges are rewritten in place and keep their order, so edge indices held elsewhere stay valid.
  for (TopologyEdge& edge : topology_.edges) {
    remap(edge.source);
    remap(edge.target);
    if (edge.gate >= 0) {
      remap(edge.gate);
    }
  }
  for (TopologyController& controller : topology_.controllers) {
    remapAll(controller.nodes);
    remapAll(controller.controlNodes);
    for (std::vector<std::int32_t>& group : controller.selectGroups) {
      remapAll(group);
    }
  }
  for (TopologyConstruct& construct : topology_.constructs) {
    remapAll(construct.nodes);
  }
  for (TopologyAdapter& adapter : topology_.adapters) {
    remapAll(adapter.nodes);
  }
  // Polarization controls name their neurons directly by node index, so they need the same
  // renumbering.
  for (PolarizationControl& control : topology_.polarizationControls) {
    remap(control.xNeuron);
    remap(control.yNeuron);
  }
}

// Returns a copy, unlike layer(), which returns a reference.
std::vector<std::int32_t> CompiledTopology::layerSlots() const { return layer_; }

// The values are the same leaks that chose the layers, one per node in compiled order.
std::vector<float> CompiledTopology::leaks() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.leak; });
}

std::vector<float> CompiledTopology::gains() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.gain; });
}

std::vector<float> CompiledTopology::biases() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.bias; });
}

std::vector<std::int32_t> CompiledTopology::activationModes() const {
  return project<std::int32_t>(topology_.nodes,
                               [](const TopologyNode& n) { return n.activationMode; });
}

std::vector<std::int32_t> CompiledTopology::fireModes() const {
  return project<std::int32_t>(topology_.nodes, [](const TopologyNode& n) { return n.fireMode; });
}

std::vector<float> CompiledTopology::fireThresholds() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.fireThreshold; });
}

std::vector<float> CompiledTopology::fireInverseTemperatures() const {
  return project<float>(topology_.nodes,
                        [](const TopologyNode& n) { return n.fireInverseTemperature; });
}

std::vector<float> CompiledTopology::fireValues() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.fireValue; });
}

std::vector<std::int32_t> CompiledTopology::polarizationUnits() const {
  return project<std::int32_t>(topology_.nodes,
                               [](const TopologyNode& n) { return n.polarizationUnit; });
}

std::vector<float> CompiledTopology::polarizationAlphas() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.polarizationAlpha; });
}

std::vector<float> CompiledTopology::polarizationEtas() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.polarizationEta; });
}

std::vector<float> CompiledTopology::polarizationMus() const {
  return project<float>(topology_.nodes, [](const TopologyNode& n) { return n.polarizationMu; });
}

// Sources and targets were renumbered in reorder, so they index the compiled node order.
std::vector<std::int32_t> CompiledTopology::edgeSources() const {
  return project<std::int32_t>(topology_.edges, [](const TopologyEdge& e) { return e.source; });
}

std::vector<std::int32_t> CompiledTopology::edgeTargets() const {
  return project<std::int32_t>(topology_.edges, [](const TopologyEdge& e) { return e.target; });
}

std::vector<float> CompiledTopology::edgeWeights() const {
  return project<float>(topology_.edges, [](const TopologyEdge& e) { return e.weight; });
}

std::vector<std::int32_t> CompiledTopology::edgeDelays() const {
  return project<std::int32_t>(topology_.edges, [](const TopologyEdge& e) { return e.delay; });
}

std::vector<std::int32_t> CompiledTopology::edgeGates() const {
  return project<std::int32_t>(topology_.edges, [](const TopologyEdge& e) { return e.gate; });
}

std::vector<std::int32_t> CompiledTopology::edgeModulators() const {
  return project<std::int32_t>(topology_.edges, [](const TopologyEdge& e) { return e.modulator; });
}

std::vector<std::int32_t> CompiledTopology::edgeLearningRules() const {
  return project<std::int32_t>(topology_.edges,
                               [](const TopologyEdge& e) { return e.learningRule; });
}

std::vector<float> CompiledTopology::edgeLearningRates() const {
  return project<float>(topology_.edges, [](const TopologyEdge& e) { return e.learningRate; });
}

std::vector<std::int32_t> CompiledTopology::edgeLearningModulators() const {
  return project<std::int32_t>(topology_.edges,
                               [](const TopologyEdge& e) { return e.learningModulator; });
}

std::vector<float> CompiledTopology::edgeAdapterScales() const {
  return project<float>(topology_.edges, [](const TopologyEdge& e) { return e.adapterScale; });
}

}  // namespace Pelorin::Core::Nivora
