#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/Syntax.h"

// Records of neuron type declarations and of the neuron groups that
// containers list. They carry no source position.
namespace Pelorin::Core::Nivora {

enum class InputMode : int {
  SumWeighted = 0,  // sum(weighted)
  Max = 1,
  Average = 2,
  Named = 3,  // any other word, kept in `modeName`
};

// How a neuron combines its inputs: `input [name =] mode ;`.
struct InputDecl {
  std::string name;  // empty without the "name =" prefix
  InputMode mode = InputMode::SumWeighted;
  std::string modeName;  // set for Named only
};

// `decay <endpoint> by <expr> ;` in a neuron or a module.
struct DecayDecl {
  std::vector<std::string> target;
  ExprPtr by;
};

// One top-level `neuron` declaration. Blocks and expressions that may only
// stand once keep the last one written; lists add up in source order.
struct NeuronDecl {
  std::string name;
  std::vector<ParameterDecl> state;
  std::optional<InputDecl> input;
  std::vector<Statement> output;
  ExprPtr emit;
  ExprPtr fireWhen;
  std::vector<Statement> onFire;
  std::vector<DecayDecl> decays;
  std::vector<Runtime2Field> dynamics;
};

// One line of a `neurons` block: `group : Type [ size ] ;`. Exactly one of
// the three size forms is set; `count` stays 0 for the other two.
struct NeuronGroupDecl {
  std::string name;
  std::string type;
  std::int64_t count = 0;
  std::string vocabFile;  // [vocab_file "path"]
  std::string parameter;  // [Name]: a construct or controller parameter
};

}  // namespace Pelorin::Core::Nivora
