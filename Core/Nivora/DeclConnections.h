#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/Syntax.h"

// Records of the wiring statements `connect`, `bind` and `control ... with`.
namespace Pelorin::Core::Nivora {

// Settings of an `adapter low_rank as <name> { ... }` block. Unwritten
// settings keep these defaults.
struct LowRankAdapterSpec {
  std::string name;
  std::int64_t rank = 0;
  double alpha = 1.0;
  std::string activation = "linear";
  std::string learning = "eligibility";
  std::string initA = "kaiming_uniform";
  std::string initB = "zero";
};

// One connection between two endpoint paths. Properties that were not
// written stay absent (or null, or an empty gate path).
struct ConnectDecl {
  std::vector<std::string> source;
  std::vector<std::string> target;
  std::optional<std::string> pattern;
  ExprPtr weight;
  std::optional<std::int64_t> delay;
  std::optional<std::string> plasticity;
  std::optional<std::string> synapse;
  std::vector<std::string> gate;
  std::optional<LowRankAdapterSpec> adapter;
};

}  // namespace Pelorin::Core::Nivora
