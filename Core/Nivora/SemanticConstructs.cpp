// Construct checks: ports, exposes, parameters and learned edges of each
// construct, then every construct instance against its parameters.
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// Separator placed between the location part and the explanation part of each error message built
// in this file.
constexpr const char* kDash = " \xE2\x80\x94 ";

}  // namespace

// Runs two passes: the first checks each construct's own ports, exposes, parameters and learned
// edges; the second hands the use lists of constructs, modules, circuits and networks to
// checkConstructUses, each with an owner label for its messages.
void SemanticAnalyzer::checkConstructs() {
  for (const ConstructDecl& construct : program_.constructs) {
    const std::string owner = "construct '" + construct.name + "'";

    std::unordered_set<std::string> ports;
    for (const PortDecl& port : construct.ports) {
      // insert(...).second is false when the name is already in the set, so every repeat after the
      // first is reported; ports a, a, a give two errors.
      if (!ports.insert(port.name).second) {
        errors_.push_back(owner + ": duplicitni port '" + port.name + "'");
      }
    }

    // An expose may name a neuron group or a use instance of the construct.
    std::unordered_set<std::string> innerGroups;
    // Neuron groups and use instances share one name set, so an expose is satisfied by either
    // kind.
    for (const NeuronGroupDecl& group : construct.neurons) innerGroups.insert(group.name);
    for (const UseDecl& use : construct.uses) innerGroups.insert(use.name);

    // The port check and the group check are independent, so one expose can produce two errors.
    for (const ExposeDecl& expose : construct.exposes) {
      if (ports.count(expose.port) == 0) {
        errors_.push_back(owner + ": expose -> '" + expose.port + "'" + kDash +
                          "port neni deklarovan v interface");
      }
      if (innerGroups.count(expose.group) == 0) {
        errors_.push_back(owner + ": expose '" + expose.group + "' -> '" + expose.port + "'" +
                          kDash + "visici expose (vnitrni skupina '" + expose.group +
                          "' neexistuje)");
      }
    }

    // Same rule as for ports: each repeat after the first parameter of a name gives one error.
    std::unordered_set<std::string> parameters;
    for (const ParameterDecl& parameter : construct.parameters) {
      if (!parameters.insert(parameter.name).second) {
        errors_.push_back(owner + ": duplicitni parametr '" + parameter.name + "'");
      }
    }

    if (construct.learningForbidden) {
      for (const ConnectDecl& connect : construct.connects) {
        // Edges with no plasticity, or with one that isLearnedPlasticity does not count as
        // learned, are allowed even when learning is forbidden.
        if (!connect.plasticity || !isLearnedPlasticity(*connect.plasticity)) continue;
        errors_.push_back(owner + ": 'learning: forbidden' porusen" + kDash +
                          "hrana s ucenou plasticitou '" + *connect.plasticity +
                          "' (pevny substrat nesmi mit uceni)");
      }
    }
  }

  // Instances are bound in constructs, modules, circuits and networks only;
  // brains and controllers are left alone.
  for (const ConstructDecl& construct : program_.constructs) {
    checkConstructUses(construct.uses, "construct '" + construct.name + "'");
  }
  for (const ModuleDecl& module : program_.modules) {
    checkConstructUses(module.uses, "module '" + module.name + "'");
  }
  for (const CircuitDecl& circuit : program_.circuits) {
    checkConstructUses(circuit.uses, "circuit '" + circuit.name + "'");
  }
  for (const NetworkDecl& network : program_.networks) {
    checkConstructUses(network.uses, "network '" + network.name + "'");
  }
}

}  // namespace Pelorin::Core::Nivora
