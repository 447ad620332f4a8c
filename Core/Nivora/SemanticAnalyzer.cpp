/*
 * Drives the analysis of one Program. analyze() first checks capabilities, then builds one name
 * table per declaration kind. It then checks that every neuron group and every use names a
 * declared type, and hands the containers, brains and later check groups to their own methods. The
 * tables filled by collectDeclarations are the state every later check reads, so that step must
 * run before resolveUses and the rest. The file also holds the construct-argument binding, the
 * compete-reference check and the iterative controller-cycle search that the network checks drive.
 */
#include "Core/Nivora/SemanticAnalyzer.h"

#include <cstddef>
#include <utility>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// Separates a quoted statement from the reason in several messages: a blank,
// an em dash (UTF-8) and a blank.
constexpr const char* kDash = " \xE2\x80\x94 ";

// Builds the owner prefix used in messages: kind "module" and name "m1" give module 'm1'.
std::string label(const char* kind, const std::string& name) {
  return std::string(kind) + " '" + name + "'";
}

// Inserts name -> declaration unless the name is taken; a later duplicate
// gets its own message and the first declaration stays.
template <typename Decl>
void declareName(std::unordered_map<std::string, const Decl*>& table, const Decl& decl,
                 const char* kind, std::vector<std::string>& errors) {
  // try_emplace leaves the map unchanged when the key already exists, so .second is false only for
  // a repeated name. For two neurons named a, the second one only adds a message, and the table
  // keeps pointing at the first.
  if (!table.try_emplace(decl.name, &decl).second) {
    errors.push_back("duplicitni " + std::string(kind) + " '" + decl.name + "'");
  }
}

}  // namespace

// Only stores the reference and the kind. Nothing is checked until analyze().
SemanticAnalyzer::SemanticAnalyzer(const Program& program, RuntimeKind runtimeKind)
    : program_(program), runtimeKind_(runtimeKind) {}

SemanticResult SemanticAnalyzer::analyze() {
  validateCapabilities();
  collectDeclarations();
  resolveUses();

  // Containers are checked kind by kind, in list order. Constructs, controllers and networks pass
  // no clamps, so they use the overload without them.
  for (const PopulationDecl& population : program_.populations) {
    checkContainer(UseLevel::Population, population.name, population.connects, population.clamps);
  }
  for (const CircuitDecl& circuit : program_.circuits) {
    checkContainer(UseLevel::Circuit, circuit.name, circuit.connects, circuit.clamps);
  }
  for (const ConstructDecl& construct : program_.constructs) {
    checkContainer(UseLevel::Construct, construct.name, construct.connects);
  }
  for (const ControllerDecl& controller : program_.controllers) {
    checkContainer(UseLevel::Controller, controller.name, controller.connects);
  }
  for (const ModuleDecl& module : program_.modules) {
    checkContainer(UseLevel::Module, module.name, module.connects, module.clamps);
  }
  for (const NetworkDecl& network : program_.networks) {
    checkContainer(UseLevel::Network, network.name, network.connects);
    // The polarization controls of a network are checked right after its container, so their
    // messages follow that network's endpoint messages.
    checkPolarizationControls(network);
  }
  // Brains get their own connect check instead of checkContainer.
  for (const BrainDecl& brain : program_.brains) checkBrainConnects(brain);

  checkConstructs();
  checkControllers();
  checkNetworks();
  checkChannels();
  checkCompetitions();
  checkPlasticitySymbols();
  checkChemistry();
  checkStimuliAndExperiments();

  // errors_ and warnings_ are copied into the result, so errors() and warnings() still return the
  // same findings afterwards.
  return SemanticResult{errors_, warnings_, resolvedEndpoints_};
}

// The qualified name calls the free function of RuntimeCapabilities.h. Unqualified, the name would
// find this member, which takes no arguments.
void SemanticAnalyzer::validateCapabilities() {
  Nivora::validateCapabilities(program_, runtimeKind_, errors_);
}

// Each kind has its own table, so one name may be both a neuron and a population without a
// message. Only repeats within one kind are reported.
void SemanticAnalyzer::collectDeclarations() {
  for (const NeuronDecl& decl : program_.neurons)
    declareName(neuronsByName_, decl, "neuron", errors_);
  for (const PopulationDecl& decl : program_.populations) {
    declareName(populationsByName_, decl, "population", errors_);
  }
  for (const CircuitDecl& decl : program_.circuits)
    declareName(circuitsByName_, decl, "circuit", errors_);
  for (const ConstructDecl& decl : program_.constructs) {
    declareName(constructsByName_, decl, "construct", errors_);
  }
  for (const ControllerDecl& decl : program_.controllers) {
    declareName(controllersByName_, decl, "controller", errors_);
  }
  for (const ModuleDecl& decl : program_.modules)
    declareName(modulesByName_, decl, "module", errors_);
  for (const NetworkDecl& decl : program_.networks)
    declareName(networksByName_, decl, "network", errors_);
  for (const BrainDecl& decl : program_.brains) declareName(brainsByName_, decl, "brain", errors_);
}

// Populations carry only neuron groups. Circuits, networks and brains carry only uses. Modules,
// constructs and controllers carry both, so both checks run for them. Messages come out grouped by
// declaration kind, not in source order.
void SemanticAnalyzer::resolveUses() {
  for (const PopulationDecl& population : program_.populations) {
    checkGroupTypes(population.neurons, label("population", population.name));
  }
  for (const ModuleDecl& module : program_.modules) {
    const std::string owner = label("module", module.name);
    checkGroupTypes(module.neurons, owner);
    for (const UseDecl& use : module.uses) checkUseType(use, owner);
  }
  for (const CircuitDecl& circuit : program_.circuits) {
    const std::string owner = label("circuit", circuit.name);
    for (const UseDecl& use : circuit.uses) checkUseType(use, owner);
  }
  for (const ConstructDecl& construct : program_.constructs) {
    const std::string owner = label("construct", construct.name);
    checkGroupTypes(construct.neurons, owner);
    for (const UseDecl& use : construct.uses) checkUseType(use, owner);
  }
  for (const ControllerDecl& controller : program_.controllers) {
    const std::string owner = label("controller", controller.name);
    checkGroupTypes(controller.neurons, owner);
    for (const UseDecl& use : controller.uses) checkUseType(use, owner);
  }
  for (const NetworkDecl& network : program_.networks) {
    const std::string owner = label("network", network.name);
    for (const UseDecl& use : network.uses) checkUseType(use, owner);
  }
  for (const BrainDecl& brain : program_.brains) {
    const std::string owner = label("brain", brain.name);
    for (const UseDecl& use : brain.uses) checkUseType(use, owner);
  }
}

void SemanticAnalyzer::checkGroupTypes(const std::vector<NeuronGroupDecl>& groups,
                                       const std::string& owner) {
  for (const NeuronGroupDecl& group : groups) {
    // Only the neuron table is consulted: a group whose type names a population or module is still
    // reported as unknown.
    if (neuronsByName_.count(group.type) == 0) {
      errors_.push_back(owner + ": skupina '" + group.name + "' ma neznamy typ neuronu '" +
                        group.type + "'");
    }
  }
}

bool SemanticAnalyzer::isDeclared(UseLevel level, const std::string& type) const {
  switch (level) {
    case UseLevel::Neuron: return neuronsByName_.count(type) != 0;
    case UseLevel::Population: return populationsByName_.count(type) != 0;
    case UseLevel::Circuit: return circuitsByName_.count(type) != 0;
    case UseLevel::Module: return modulesByName_.count(type) != 0;
    case UseLevel::Network: return networksByName_.count(type) != 0;
    case UseLevel::Construct: return constructsByName_.count(type) != 0;
    case UseLevel::Controller: return controllersByName_.count(type) != 0;
  }
  // Reached only for a level outside the enumeration, since every named case returns.
  return false;
}

void SemanticAnalyzer::checkUseType(const UseDecl& use, const std::string& owner) {
  // For "use population P as p" with P undeclared, the message quotes the whole statement, then
  // the dash, then the unknown type.
  if (isDeclared(use.level, use.type)) return;
  errors_.push_back(owner + ": 'use " + useLevelName(use.level) + " " + use.type + " as " +
                    use.name + "'" + kDash + "neznamy typ '" + use.type + "'");
}

void SemanticAnalyzer::checkConstructUse(const UseDecl& use, const std::string& owner) {
  if (use.level != UseLevel::Construct) return;
  const auto found = constructsByName_.find(use.type);
  // An undeclared construct is skipped here. Reporting unknown types is left to checkUseType.
  if (found == constructsByName_.end()) return;
  const ConstructDecl& construct = *found->second;

  // declared holds the parameter names and passed the argument names. A repeated argument counts
  // once in passed but is checked on each occurrence.
  std::unordered_set<std::string> declared;
  for (const ParameterDecl& parameter : construct.parameters) declared.insert(parameter.name);

  const std::string statement =
      owner + ": 'use construct " + use.type + " as " + use.name + "'" + kDash;
  std::unordered_set<std::string> passed;
  // With parameters a (no default) and b (with default) and arguments b and c: c gets the
  // unknown-parameter message, then a gets the missing-parameter message, and b passes both loops.
  for (const UseArgument& argument : use.arguments) {
    passed.insert(argument.name);
    if (declared.count(argument.name) == 0) {
      errors_.push_back(statement + "neznamy parametr '" + argument.name + "'");
    }
  }
  for (const ParameterDecl& parameter : construct.parameters) {
    if (!parameter.defaultValue && passed.count(parameter.name) == 0) {
      errors_.push_back(statement + "parametr '" + parameter.name + "' nema default a neni predan");
    }
  }
}

void SemanticAnalyzer::checkConstructUses(const std::vector<UseDecl>& uses,
                                          const std::string& owner) {
  for (const UseDecl& use : uses) checkConstructUse(use, owner);
}

void SemanticAnalyzer::checkCompeteRefs(const std::vector<CompeteDecl>& competes,
                                        const std::unordered_set<std::string>& competitions,
                                        const std::string& owner) {
  for (const CompeteDecl& compete : competes) {
    // A compete that names a known competition is skipped. Each unknown one gets its own message,
    // repeats included.
    if (competitions.count(compete.name) != 0) continue;
    errors_.push_back(owner + ": 'compete " + compete.name + "'" + kDash + "neznama competition '" +
                      compete.name + "'");
  }
}

void SemanticAnalyzer::findControllerCycle(const std::string& start,
                                           ControllerCycleSearch& search) {
  using Colour = ControllerCycleSearch::Colour;
  // Once any start has found a cycle, later starts return at once, so one search reports at most
  // one cycle.
  if (search.cycleFound) return;

  // Iterative depth-first visit: a frame is a node on the search path and
  // the index of its next neighbour, so a long chain of controllers cannot
  // exhaust the stack.
  struct Frame {
    std::string node;
    std::size_t next = 0;
  };
  // The empty list returned for a node without outgoing edges. It lives for the whole search, so
  // the returned reference stays valid.
  const std::vector<std::string> none;
  auto neighboursOf = [&](const std::string& node) -> const std::vector<std::string>& {
    const auto found = search.adjacency.find(node);
    return found == search.adjacency.end() ? none : found->second;
  };
  // A node not yet seen counts as white without being inserted into colours.
  auto colourOf = [&](const std::string& node) {
    const auto found = search.colours.find(node);
    return found == search.colours.end() ? Colour::White : found->second;
  };

  std::vector<Frame> frames;
  // Grey marks a node on the current path. search.path grows and shrinks together with frames.
  auto enter = [&](const std::string& node) {
    search.colours[node] = Colour::Grey;
    search.path.push_back(node);
    frames.push_back(Frame{node, 0});
  };
  enter(start);
  while (!frames.empty()) {
    // The reference is taken again on each pass because enter may have reallocated frames.
    Frame& frame = frames.back();
    const std::vector<std::string>& neighbours = neighboursOf(frame.node);
    // After a cycle is found, no more neighbours are read. The loop only unwinds, turning each
    // remaining frame black and popping it.
    if (!search.cycleFound && frame.next < neighbours.size()) {
      // Copied: entering a node may reallocate `frames`, and the lists may
      // share storage with the map.
      const std::string neighbour = neighbours[frame.next++];
      const Colour colour = colourOf(neighbour);
      // White means descend. Grey means the edge returns to a node on the path: for A -> B -> A,
      // B's neighbour A is grey, and the message names 'B' -> 'A'. Black means the node is fully
      // explored and is skipped.
      if (colour == Colour::White) {
        enter(neighbour);
      } else if (colour == Colour::Grey) {
        errors_.push_back("network '" + search.network + "': cyklus mezi controllery '" +
                          frame.node + "' -> '" + neighbour + "' bez delay/stavoveho prvku");
        search.cycleFound = true;
      }
      continue;
    }
    // Every neighbour is done: the node leaves the path and turns black, so later starts skip it.
    search.colours[frame.node] = Colour::Black;
    search.path.pop_back();
    frames.pop_back();
  }
}

}  // namespace Pelorin::Core::Nivora
