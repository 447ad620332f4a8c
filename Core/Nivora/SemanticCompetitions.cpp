// Competition checks: compete statements name declared competitions and
// participants name declared instances.
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"

namespace Pelorin::Core::Nivora {

void SemanticAnalyzer::checkCompetitions() {
  std::unordered_set<std::string> competitions;
  for (const CompetitionDecl& competition : program_.competitions) {
    competitions.insert(competition.name);
  }
  // One global set: an instance of any of these containers may take part in
  // any competition. Instances inside constructs and controllers never do.
  std::unordered_set<std::string> instances;
  auto addInstances = [&](const std::vector<UseDecl>& uses) {
    for (const UseDecl& use : uses) instances.insert(use.name);
  };
  for (const CircuitDecl& circuit : program_.circuits) addInstances(circuit.uses);
  for (const ModuleDecl& module : program_.modules) addInstances(module.uses);
  for (const NetworkDecl& network : program_.networks) addInstances(network.uses);
  for (const BrainDecl& brain : program_.brains) addInstances(brain.uses);

  for (const NetworkDecl& network : program_.networks) {
    checkCompeteRefs(network.competes, competitions, "network '" + network.name + "'");
  }
  for (const BrainDecl& brain : program_.brains) {
    checkCompeteRefs(brain.competes, competitions, "brain '" + brain.name + "'");
  }

  for (const CompetitionDecl& competition : program_.competitions) {
    for (const std::string& participant : competition.participants) {
      if (instances.count(participant) != 0) continue;
      errors_.push_back("competition '" + competition.name + "': participant '" + participant +
                        "' neni deklarovana instance (use ... as " + participant + ")");
    }
  }
}

}  // namespace Pelorin::Core::Nivora
