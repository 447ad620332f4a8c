// Symbols of plasticity rules and names of neuromodulators.
#include <unordered_set>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

namespace Pelorin::Core::Nivora {

namespace {

// The same separator as in SemanticAnalyzer.cpp. Each file keeps its own copy inside its anonymous
// namespace.
constexpr const char* kDash = " \xE2\x80\x94 ";

void addPublished(const std::vector<PublishDecl>& publishes,
                  std::unordered_set<std::string>& allowed) {
  for (const PublishDecl& publish : publishes) allowed.insert(publish.channel);
}

}  // namespace

void SemanticAnalyzer::checkPlasticitySymbols() {
  // A rule sees its synapse, the neuromodulators, and what is published:
  // subscribing to a channel does not make it readable here.
  std::unordered_set<std::string> allowed = {"pre", "post", "weight", "chemistry"};
  for (const SourceDecl& source : program_.sources) addPublished(source.publishes, allowed);
  for (const PopulationDecl& population : program_.populations) {
    addPublished(population.publishes, allowed);
  }
  for (const CircuitDecl& circuit : program_.circuits) addPublished(circuit.publishes, allowed);
  for (const ModuleDecl& module : program_.modules) addPublished(module.publishes, allowed);
  for (const BrainDecl& brain : program_.brains) addPublished(brain.publishes, allowed);
  // Event names are readable just like published channels.
  for (const EventDecl& event : program_.events) allowed.insert(event.name);

  for (const PlasticityDecl& plasticity : program_.plasticities) {
    const std::string owner = "plasticity '" + plasticity.name + "'";
    std::vector<const Expr*> paths;
    for (const PlasticityWhen& block : plasticity.whenBlocks) {
      // Paths are gathered from each condition and from each statement's value and call. Only the
      // first segment of a path is checked.
      collectPathExprs(block.when.get(), paths);
      for (const Statement& statement : block.body) {
        collectPathExprs(statement.value.get(), paths);
        collectPathExprs(statement.call.get(), paths);
      }
    }
    for (const Expr* path : paths) {
      // A path without segments is skipped. For pre.rate the head pre is allowed, while foo.x
      // gives a message naming foo, once per occurrence.
      if (path->path.empty() || allowed.count(path->path.front()) != 0) continue;
      errors_.push_back(owner + ": neznamy symbol '" + path->path.front() +
                        "' (dovoleno: pre, post, weight, chemistry, kanaly)");
    }
    // Limits may name only weight, pre or post. chemistry and channels are readable in a rule but
    // cannot be limited.
    for (const PlasticityLimit& limit : plasticity.limits) {
      if (limit.variable == "weight" || limit.variable == "pre" || limit.variable == "post") {
        continue;
      }
      errors_.push_back(owner + ": 'limit " + limit.variable + "'" + kDash +
                        "omezovat lze jen weight/pre/post");
    }
  }
}

// Gathers every entry name of every chemistry block, then checks each chemistry path in the whole
// program. A bare chemistry has no modulator name, and chemistry.x needs x declared. Only the
// second segment is checked, so chemistry.x.y passes when x exists.
void SemanticAnalyzer::checkChemistry() {
  std::unordered_set<std::string> modulators;
  for (const ChemistryDecl& block : program_.chemistry) {
    for (const ParameterDecl& entry : block.entries) modulators.insert(entry.name);
  }

  std::vector<const Expr*> paths;
  collectPathExprs(program_, paths);
  for (const Expr* path : paths) {
    if (path->path.empty() || path->path.front() != "chemistry") continue;
    if (path->path.size() == 1) {
      errors_.push_back("'chemistry' bez nazvu neuromodulatoru");
    } else if (modulators.count(path->path[1]) == 0) {
      errors_.push_back("neznamy neuromodulator 'chemistry." + path->path[1] + "'");
    }
  }
}

}  // namespace Pelorin::Core::Nivora
