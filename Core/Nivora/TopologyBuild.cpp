// The network build driver: expansion, runtime configuration blocks,
// polarization controls and growth settings of one network.

#include "Core/Nivora/SemanticHelpers.h"
#include "Core/Nivora/TopologyBuilder.h"

namespace Pelorin::Core::Nivora {

// Builds one network's runtime topology in stages. It expands the named network, then copies
// runtime config blocks, neuron dynamics and plasticity rule fields from the whole program. It
// then resolves the network's polarization controls and its first growth block. beginBuild and
// endBuild bracket the builder's per-build state.
RuntimeTopology TopologyBuilder::buildNetwork(const std::string& networkName,
                                              std::vector<std::string>& warnings) {
  RuntimeTopology topology;
  beginBuild(topology, warnings);
  expansionStack_.clear();
  instanceCount_ = 0;

  const NameTable table = instantiate(UseLevel::Network, networkName, "", -1, true);
  // The count is read only after instantiate, since beginBuild reset it to zero.
  topology.polarizationUnitCount = unitCount_;

  // These blocks come from every declaration in the program, not only from those the network uses,
  // and they are added even when the build was stopped.
  for (const Runtime2Construct& construct : program_.runtime2Constructs) {
    topology.runtimeBlocks.push_back(RuntimeConfigBlock{
        construct.kind, construct.name, toRuntimeConfigFields(construct.fields), construct.line});
  }
  for (const NeuronDecl& neuron : program_.neurons) {
    if (!neuron.dynamics.empty()) {
      topology.neuronDynamics.push_back(RuntimeConfigBlock{
          "neuron", neuron.name, toRuntimeConfigFields(neuron.dynamics), neuron.dynamics[0].line});
    }
  }
  for (const PlasticityDecl& plasticity : program_.plasticities) {
    if (!plasticity.ruleFields.empty()) {
      topology.runtimeBlocks.push_back(RuntimeConfigBlock{
          "plasticity", plasticity.name, toRuntimeConfigFields(plasticity.ruleFields),
          plasticity.ruleFields[0].line});
    }
  }

  const auto network = networksByName_.find(networkName);
  // A stopped build is refused as a whole, so its partial name table is not
  // looked at.
  if (network != networksByName_.end() && !stopped_) {
    const NetworkDecl& decl = *network->second;
    for (const PolarizationControlDecl& control : decl.polarizationControls) {
      const auto target = table.find(joinPath(control.target));
      const auto source = table.find(joinPath(control.source));
      // A control needs a target at least one node wide and a source exactly two wide; the
      // source's first and second nodes are stored as the control's pair.
      if (target == table.end() || source == table.end() || target->second.count < 1 ||
          source->second.count != 2) {
        warn("polarization control: target nenalezen nebo source nema sirku 2");
        continue;
      }
      const NeuronRange t = target->second;
      const std::int32_t unit = topology.nodes[static_cast<std::size_t>(t.begin)].polarizationUnit;
      // Every target node must carry the first node's polarization unit, because the control names
      // a single unit.
      bool shared = true;
      for (std::int32_t i = 0; i < t.count; ++i) {
        if (topology.nodes[static_cast<std::size_t>(t.begin + i)].polarizationUnit != unit) {
          shared = false;
          break;
        }
      }
      bool constant = true;
      const double strength = evalConstant(control.by.get(), constant);
      // The strength must fold to a constant in 0..1: by = 0.5 is kept, while 1.2 or a
      // non-constant expression only adds a warning.
      if (shared && constant && strength >= 0.0 && strength <= 1.0) {
        topology.polarizationControls.push_back(PolarizationControl{
            unit, source->second.begin, source->second.begin + 1, static_cast<float>(strength)});
      } else {
        warn("polarization control: target musi byt v jedne jednotce a by v rozsahu 0..1");
      }
    }
    // Only the first growth block is used.
    if (!decl.growthBlocks.empty()) {
      topology.growth = buildGrowthSettings(decl.growthBlocks.front());
    }
  }

  endBuild();
  return topology;
}

}  // namespace Pelorin::Core::Nivora
