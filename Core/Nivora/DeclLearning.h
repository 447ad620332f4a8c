#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/Syntax.h"

// Records of learning, plasticity, growth, chemistry, polarization and
// memory. Within a block a repeated line replaces the earlier value of its
// field; protected groups, plasticity when-blocks, limits and rule settings
// add up.
namespace Pelorin::Core::Nivora {

// A `learning { ... }` block.
struct LearningDecl {
  std::optional<std::string> rule;
  ExprPtr rate;
  ExprPtr enabled;
};

// `when <expr> { ... }` inside a plasticity declaration.
struct PlasticityWhen {
  ExprPtr when;
  std::vector<Statement> body;
};

// `limit <variable> between <lower> and <upper> ;`; the bounds are kept as
// written, not ordered.
struct PlasticityLimit {
  std::string variable;
  double lower = 0.0;
  double upper = 0.0;
};

// A top-level `plasticity` declaration.
struct PlasticityDecl {
  std::string name;
  std::vector<PlasticityWhen> whenBlocks;
  std::vector<PlasticityLimit> limits;
  // rule, tau_pre, tau_post, a_plus, a_minus and polarity settings.
  std::vector<Runtime2Field> ruleFields;
};

// A `growth { ... }` block.
struct GrowthDecl {
  ExprPtr pruneWhen;
  ExprPtr pruneRate;
  ExprPtr growWhen;
  ExprPtr growRate;
  ExprPtr growWeight;
  std::optional<std::int64_t> growDelay;
  bool adjacentLayersOnly = false;
  bool protectInputRegion = false;  // `protect sensory ;`
  std::vector<std::string> protectedGroups;
  std::optional<std::int64_t> maxDegree;
  std::optional<std::int64_t> maxSynapses;
  std::optional<std::int64_t> minSynapses;
};

// One top-level `chemistry { ... }` block: a neuromodulator per entry, its
// type and its optional initial literal.
struct ChemistryDecl {
  std::vector<ParameterDecl> entries;
};

// A module's `polarize { ... }` block.
struct PolarizeDecl {
  ExprPtr alpha;
  ExprPtr eta;
  ExprPtr mu;
  std::optional<std::int64_t> dim;
};

// A network's `control polarization of <target> with <source> by <expr> ;`.
struct PolarizationControlDecl {
  std::vector<std::string> target;
  std::vector<std::string> source;
  ExprPtr by;
};

// A module's `memory { ... }` block.
struct MemoryDecl {
  std::optional<std::string> type;
  std::optional<std::int64_t> capacity;
  ExprPtr decay;
};

}  // namespace Pelorin::Core::Nivora
