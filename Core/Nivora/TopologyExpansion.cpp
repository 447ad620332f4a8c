// Recursive expansion of declarations into nodes, edges and the controller,
// construct and adapter records, depth first in source order.

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "Core/Nivora/NivoraSubstrate.h"
#include "Core/Nivora/SemanticHelpers.h"
#include "Core/Nivora/TopologyBuilder.h"

namespace Pelorin::Core::Nivora {

namespace {

// The parts of a declaration that the expansion reads; absent parts are null.
struct ExpansionView {
  // The declaration's address, compared against expansionStack_ to detect a declaration that
  // contains itself.
  const void* identity = nullptr;
  const std::vector<NeuronGroupDecl>* neurons = nullptr;
  const std::vector<UseDecl>* uses = nullptr;
  const std::vector<ConnectDecl>* connects = nullptr;
  const std::vector<ExposeDecl>* exposes = nullptr;
  const PolarizeDecl* polarize = nullptr;
};

// Returns null for an undeclared name.
template <typename Decl>
const Decl* findDecl(const std::unordered_map<std::string, const Decl*>& table,
                     const std::string& name) {
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// Example: prefix "a" and name "b" give "a.b"; an empty prefix gives "b".
std::string qualify(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::int32_t saturateToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Expands in a fixed order: own neuron groups, then `use` statements, then connects, then exposes.
// Connects therefore see every group and nested key, and exposes can narrow a group to one node
// before the table is returned to expandUse. Each early return happens before the declaration is
// pushed onto the expansion stack, so every push is matched by the pop at the end.
TopologyBuilder::NameTable TopologyBuilder::instantiate(UseLevel level, const std::string& name,
                                                        const std::string& prefix,
                                                        std::int32_t unit, bool newUnitPerUse) {
  NameTable table;
  // Polarization is reset on every call, stopped or not. Each declaration starts from the
  // defaults, and a module's polarize does not carry over to the next sibling.
  setPolarization(0.0, 0.15, 0.0);
  if (stopped_ || topology_ == nullptr) {
    return table;
  }

  ExpansionView view;
  const ConstructDecl* construct = nullptr;
  const ControllerDecl* controller = nullptr;
  // Each level reads only the parts it has: population reads groups and connects; circuit and
  // network read uses and connects; module reads groups, uses, connects and polarize; construct
  // and controller read groups, uses, connects and exposes.
  switch (level) {
    case UseLevel::Population:
      if (const PopulationDecl* d = findDecl(populationsByName_, name)) {
        view = {d, &d->neurons, nullptr, &d->connects, nullptr, nullptr};
      }
      break;
    case UseLevel::Circuit:
      if (const CircuitDecl* d = findDecl(circuitsByName_, name)) {
        view = {d, nullptr, &d->uses, &d->connects, nullptr, nullptr};
      }
      break;
    case UseLevel::Module:
      if (const ModuleDecl* d = findDecl(modulesByName_, name)) {
        view = {
            d, &d->neurons, &d->uses, &d->connects, nullptr, d->polarize ? &*d->polarize : nullptr};
      }
      break;
    case UseLevel::Network:
      if (const NetworkDecl* d = findDecl(networksByName_, name)) {
        view = {d, nullptr, &d->uses, &d->connects, nullptr, nullptr};
      }
      break;
    case UseLevel::Construct:
      construct = findDecl(constructsByName_, name);
      if (construct != nullptr) {
        view = {construct,           &construct->neurons,
                &construct->uses,    &construct->connects,
                &construct->exposes, nullptr};
      }
      break;
    case UseLevel::Controller:
      controller = findDecl(controllersByName_, name);
      if (controller != nullptr) {
        view = {controller,           &controller->neurons,
                &controller->uses,    &controller->connects,
                &controller->exposes, nullptr};
      }
      break;
    default: break;
  }
  if (view.identity == nullptr) {
    return table;
  }

  // A declaration that contains itself would expand forever, and a very deep
  // or very wide instance tree would exhaust the stack or run for ages; the
  // build stops instead.
  if (std::find(expansionStack_.begin(), expansionStack_.end(), view.identity) !=
      expansionStack_.end()) {
    stopBuild("instance '" + (prefix.empty() ? name : prefix) + "': " + useLevelName(level) + " '" +
              name + "' obsahuje sam sebe (rekurzivni use)");
    return table;
  }
  if (expansionStack_.size() >= static_cast<std::size_t>(kMaxInstanceDepth)) {
    stopBuild("instance '" + (prefix.empty() ? name : prefix) +
              "': instance vnorene hloubeji nez " + std::to_string(kMaxInstanceDepth));
    return table;
  }
  // The count grows for every accepted instance in the build and is never lowered, so it limits
  // the total number of instances, not only those nested at once.
  if (++instanceCount_ > kMaxInstances) {
    stopBuild("sit ma vic nez " + std::to_string(kMaxInstances) + " instanci");
    return table;
  }
  expansionStack_.push_back(view.identity);

  if (view.polarize != nullptr) {
    const PolarizeDecl& p = *view.polarize;
    bool ok = true;
    // A polarize block fills a missing alpha with 0.5, unlike the 0.0 reset above. A non-constant
    // part counts as 0, following evalConstant, and ok is not checked.
    const double alpha = p.alpha ? evalConstant(p.alpha.get(), ok) : 0.5;
    const double eta = p.eta ? evalConstant(p.eta.get(), ok) : 0.15;
    const double mu = p.mu ? evalConstant(p.mu.get(), ok) : 0.0;
    setPolarization(alpha, eta, mu);
  }

  // Own groups are built before the uses. A nested instantiate resets the polarization, so this
  // order keeps this declaration's polarize values on its own nodes.
  if (view.neurons != nullptr) {
    for (const NeuronGroupDecl& group : *view.neurons) {
      if (stopped_) {
        break;
      }
      table[group.name] = buildNeuronGroup(group, qualify(prefix, group.name), unit);
    }
  }

  if (view.uses != nullptr) {
    for (const UseDecl& use : *view.uses) {
      if (stopped_) {
        break;
      }
      // With newUnitPerUse each `use` takes the next unit number. Nested levels are called with
      // false, so everything inside one instance shares its unit.
      expandUse(use, prefix, newUnitPerUse ? unitCount_++ : unit, table);
    }
  }

  if (view.connects != nullptr) {
    for (const ConnectDecl& c : *view.connects) {
      if (stopped_) {
        break;
      }
      // Endpoints are looked up by their joined path, such as a group name or "<instance>.<key>".
      // A statement naming an unknown endpoint is skipped here without a warning.
      const auto source = table.find(joinPath(c.source));
      const auto target = table.find(joinPath(c.target));
      if (source == table.end() || target == table.end()) {
        continue;
      }
      std::int32_t gate = -1;
      if (!c.gate.empty()) {
        const std::string gatePath = joinPath(c.gate);
        const auto found = table.find(gatePath);
        if (found != table.end()) {
          // A gate is one node: the first node of the named range.
          gate = found->second.begin;
        } else {
          warn("gate endpoint '" + gatePath + "' nenalezen -> bez hradla");
        }
      }
      // The delay keeps its low 32 bits.
      const auto delay = static_cast<std::int32_t>(c.delay.value_or(0));
      // An oversized delay stops the whole build, and the loop ends at once.
      if (delay > kMaxSynapseDelay) {
        stopBuild("connect " + joinPath(c.source) + " -> " + joinPath(c.target) + ": delay " +
                  std::to_string(delay) + " prekracuje limit " + std::to_string(kMaxSynapseDelay) +
                  " kroku");
        break;
      }
      connect(c.pattern.value_or("full"), c.weight.get(), delay, c.plasticity.value_or(""),
              c.synapse.value_or(""), gate, source->second, target->second);
      if (c.adapter && !stopped_) {
        const LowRankAdapterSpec& lowRank = *c.adapter;
        // The adapter needs 0 < rank < both counts. This also keeps the rank within 32 bits for
        // buildLowRankAdapter.
        if (lowRank.rank > 0 && lowRank.rank < source->second.count &&
            lowRank.rank < target->second.count) {
          buildLowRankAdapter(lowRank, prefix, source->second, target->second);
        } else {
          warn("adapter '" + lowRank.name + "': rank musi byt mensi nez source i target");
        }
      }
    }
  }

  if (view.exposes != nullptr) {
    for (const ExposeDecl& expose : *view.exposes) {
      if (stopped_) {
        break;
      }
      const auto found = table.find(expose.group);
      if (found == table.end()) {
        continue;
      }
      NeuronRange range = found->second;
      if (expose.index != nullptr) {
        bool ok = true;
        // The index is truncated. Example: 2.7 on a group of 4 exposes the single node begin+2. An
        // index outside [0, count) or a non-constant index warns and exposes the whole group.
        const double value = std::trunc(evalConstant(expose.index.get(), ok));
        if (ok && value >= 0.0 && value < static_cast<double>(range.count)) {
          range = {range.begin + static_cast<std::int32_t>(value), 1};
        } else {
          warn("expose '" + expose.group + "[...]' -> '" + expose.port +
               "': index mimo rozsah nebo nekonstantni");
        }
      }
      // A port name equal to a group name replaces that group's entry in the returned table.
      table[expose.port] = range;
    }
  }

  expansionStack_.pop_back();
  return table;
}

// Builds the parameter scope of a construct or controller, marks edges with the controller's name
// while it expands, records the construct or controller, and copies the instance's keys into the
// caller's table.
void TopologyBuilder::expandUse(const UseDecl& use, const std::string& prefix, std::int32_t unit,
                                NameTable& table) {
  const bool isConstruct = use.level == UseLevel::Construct;
  const bool isController = use.level == UseLevel::Controller;

  bool scoped = false;
  if (isConstruct || isController) {
    const std::vector<ParameterDecl>* parameters = nullptr;
    if (isConstruct) {
      if (const ConstructDecl* d = findDecl(constructsByName_, use.type)) {
        parameters = &d->parameters;
      }
    } else if (const ControllerDecl* d = findDecl(controllersByName_, use.type)) {
      parameters = &d->parameters;
    }
    // Defaults and arguments are evaluated in the enclosing scopes only.
    std::unordered_map<std::string, double> scope;
    // Defaults go in first and arguments overwrite them. A default that is not constant is dropped
    // without a warning, while a non-constant argument warns.
    if (parameters != nullptr) {
      for (const ParameterDecl& parameter : *parameters) {
        if (parameter.defaultValue == nullptr) {
          continue;
        }
        bool ok = true;
        const double value = evalConstant(parameter.defaultValue.get(), ok);
        if (ok) {
          scope[parameter.name] = value;
        }
      }
    }
    for (const UseArgument& argument : use.arguments) {
      bool ok = true;
      const double value = evalConstant(argument.value.get(), ok);
      if (ok) {
        scope[argument.name] = value;
      } else {
        warn("nekonstantni argument '" + argument.name + "' u instance '" + use.name + "'");
      }
    }
    pushParameterScope(std::move(scope));
    scoped = true;
  }

  const std::string instanceName = qualify(prefix, use.name);
  // The outer name is saved and restored afterwards, so a nested controller's learning edges get
  // the nested name and the outer one resumes after it.
  const std::string outerController = currentController_;
  if (isController) {
    currentController_ = instanceName;
  }
  // Nodes and edges are only appended during the expansion, so everything between these marks and
  // the final sizes belongs to this instance.
  const std::size_t edgesBefore = topology_->edges.size();
  const std::int32_t nodesBefore = nodeCount_;

  const NameTable inner = instantiate(use.level, use.type, instanceName, unit, false);

  if (isController && !stopped_) {
    recordController(use, instanceName, inner, edgesBefore);
  }
  if (isConstruct && !stopped_) {
    TopologyConstruct record;
    record.type = use.type;
    record.name = instanceName;
    for (std::int32_t node = nodesBefore; node < nodeCount_; ++node) {
      record.nodes.push_back(node);
    }
    for (std::size_t edge = edgesBefore; edge < topology_->edges.size(); ++edge) {
      record.edges.push_back(static_cast<std::int32_t>(edge));
    }
    topology_->constructs.push_back(std::move(record));
  }

  currentController_ = outerController;
  // Keys are prefixed with the local `use` name, not the qualified instance name, so the caller's
  // connects refer to them as "<use>.<key>".
  for (const auto& [key, range] : inner) {
    table[use.name + "." + key] = range;
  }
  // The scope is popped after recording and copying, whether or not the build stopped.
  if (scoped) {
    popParameterScope();
  }
}

void TopologyBuilder::recordController(const UseDecl& use, const std::string& instanceName,
                                       const NameTable& inner, std::size_t edgesBefore) {
  TopologyController record;
  record.type = use.type;
  record.name = instanceName;

  // The instance's own groups and ports, by ascending first node (then by
  // name), so the list does not depend on the hash table's order.
  std::vector<std::pair<std::string, NeuronRange>> own;
  for (const auto& [key, range] : inner) {
    // Keys without a dot are the instance's own groups and ports; dotted keys belong to nested
    // instances and are left out.
    if (key.find('.') == std::string::npos) {
      own.emplace_back(key, range);
    }
  }
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    return a.second.begin != b.second.begin ? a.second.begin < b.second.begin : a.first < b.first;
  });
  for (const auto& entry : own) {
    for (std::int32_t i = 0; i < entry.second.count; ++i) {
      record.nodes.push_back(entry.second.begin + i);
    }
  }

  if (const ControllerDecl* decl = findDecl(controllersByName_, use.type)) {
    // controlNodes lists each node once even when control ports overlap, while each select group
    // keeps every node of its port.
    std::unordered_set<std::int32_t> seen;
    for (const PortDecl& port : decl->ports) {
      if (port.direction != PortDecl::PortDirection::Control) {
        continue;
      }
      const auto found = inner.find(port.name);
      if (found == inner.end()) {
        continue;
      }
      const NeuronRange range = found->second;
      std::vector<std::int32_t> group;
      group.reserve(static_cast<std::size_t>(std::max(range.count, 0)));
      for (std::int32_t i = 0; i < range.count; ++i) {
        const std::int32_t node = range.begin + i;
        if (seen.insert(node).second) {
          record.controlNodes.push_back(node);
        }
        group.push_back(node);
      }
      if (port.controlKind == "select") {
        record.selectGroups.push_back(std::move(group));
        // A positive top is clamped into 32 bits. Zero or a negative value selects the whole port.
        // Example: a port of 8 nodes with top 0 gives 8.
        record.selectTop.push_back(port.top > 0 ? saturateToInt32(port.top) : range.count);
      }
    }
  }

  for (std::size_t edge = edgesBefore; edge < topology_->edges.size(); ++edge) {
    // Only learning edges built while this instance was current carry its name. Edges of nested
    // controllers and adapters carry other owners and are not collected.
    if (topology_->edges[edge].owner == instanceName) {
      record.edges.push_back(static_cast<std::int32_t>(edge));
    }
  }
  topology_->controllers.push_back(std::move(record));
}

bool TopologyBuilder::adapterFits(const std::string& adapterName, std::int64_t nodes,
                                  std::int64_t edges) {
  if (stopped_) {
    return false;
  }
  // The sums are done in 64 bits, so a huge adapter cannot wrap around before the comparison.
  if (static_cast<std::int64_t>(nodeCount_) + nodes > kMaxNodes) {
    stopBuild("adapter '" + adapterName + "' s " + std::to_string(nodes) +
              " neurony by prekrocil limit " + std::to_string(kMaxNodes) + " neuronu");
    return false;
  }
  if (static_cast<std::int64_t>(topology_->edges.size()) + edges > kMaxEdges) {
    stopBuild("adapter '" + adapterName + "' s " + std::to_string(edges) +
              " synapsemi by prekrocil limit " + std::to_string(kMaxEdges) + " synapsi");
    return false;
  }
  return true;
}

void TopologyBuilder::buildLowRankAdapter(const LowRankAdapterSpec& lowRank,
                                          const std::string& prefix, NeuronRange source,
                                          NeuronRange target) {
  // Example: prefix "m" and adapter "a" give "m._adapter.a".
  const std::string adapterName = qualify(prefix, "_adapter." + lowRank.name);
  // The caller checked 0 < rank < both counts, so the rank fits 32 bits.
  const auto rank = static_cast<std::int32_t>(lowRank.rank);
  // Counts source→bottleneck plus bottleneck→target synapses. Example: 10 sources, rank 2 and 6
  // targets give 20 + 12 = 32.
  const std::int64_t newEdges = static_cast<std::int64_t>(source.count) * rank +
                                static_cast<std::int64_t>(rank) * target.count;
  if (!adapterFits(adapterName, rank, newEdges)) {
    return;
  }

  // These are copies taken before nodes are pushed. A push_back may reallocate the node vector,
  // which would leave references dangling.
  const TopologyNode sourceNode = topology_->nodes[static_cast<std::size_t>(source.begin)];
  const TopologyNode targetNode = topology_->nodes[static_cast<std::size_t>(target.begin)];

  TopologyAdapter adapter;
  adapter.name = adapterName;
  adapter.rank = rank;
  adapter.alpha = static_cast<float>(lowRank.alpha);

  // When the target leaks more, the midpoint is used; otherwise the source's leak is kept.
  // Example: 0.2 and 0.6 give 0.4, while 0.6 and 0.2 give 0.6.
  const double leak = targetNode.leak > sourceNode.leak
                          ? sourceNode.leak + (targetNode.leak - sourceNode.leak) * 0.5
                          : sourceNode.leak;
  const std::int32_t firstBottleneck = nodeCount_;
  for (std::int32_t k = 0; k < rank; ++k) {
    TopologyNode node;
    node.type = "_low_rank_linear";
    node.name = adapterName + ".bottleneck[" + std::to_string(k) + "]";
    node.leak = leak;
    node.gain = static_cast<double>(source.count);
    node.polarizationUnit = targetNode.polarizationUnit;
    node.activationMode = 1;
    topology_->nodes.push_back(std::move(node));
    adapter.nodes.push_back(nodeCount_);
    ++nodeCount_;
  }

  // These edges bypass appendEdge and its limit check, which is why adapterFits checked the whole
  // count in advance. Bottleneck nodes are new, so no self-synapse can arise.
  auto adapterEdge = [&](std::int32_t from, std::int32_t to, double weight, float scale) {
    TopologyEdge edge;
    edge.source = from;
    edge.target = to;
    edge.weight = weight;
    edge.delay = 0;
    edge.plasticity = "chl";
    edge.modulator = -1;
    edge.learningRule = 3;
    edge.learningRate = 0.02;
    edge.learningModulator = -1;
    edge.gate = -1;
    edge.owner = adapterName;
    edge.adapterScale = scale;
    edge.adapter = adapterName;
    adapter.edges.push_back(static_cast<std::int32_t>(topology_->edges.size()));
    topology_->edges.push_back(std::move(edge));
  };

  // Down weights are uniform in [-bound, bound). Example: 24 sources give bound sqrt(0.25) = 0.5.
  const double bound = std::sqrt(6.0 / static_cast<double>(source.count));
  for (std::int32_t k = 0; k < source.count; ++k) {
    for (std::int32_t j = 0; j < rank; ++j) {
      const double u = uniform01();
      adapterEdge(source.begin + k, firstBottleneck + j, -bound + u * 2.0 * bound, 0.0f);
    }
  }
  // Up edges start at weight 0 and carry the scale alpha/rank, for example alpha 8 and rank 4 give
  // 2. Down edges carry scale 0.
  const auto scale = static_cast<float>(lowRank.alpha / static_cast<double>(rank));
  for (std::int32_t j = 0; j < rank; ++j) {
    for (std::int32_t i = 0; i < target.count; ++i) {
      adapterEdge(firstBottleneck + j, target.begin + i, 0.0, scale);
    }
  }
  topology_->adapters.push_back(std::move(adapter));
}

}  // namespace Pelorin::Core::Nivora
