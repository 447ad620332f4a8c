#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/Syntax.h"

// Records of the statements that tie a model to the world around it.
namespace Pelorin::Core::Nivora {

// A network's `output <type> from <path> as <name>` with its optional block.
struct OutputDecl {
  std::string type;
  std::vector<std::string> from;
  std::string name;
  std::vector<std::string> vocab;  // every `vocab` line, in order
  std::string vocabFile;           // the last `vocab_file` line
  std::string loss;                // the last `loss` line
};

// `clamp <path> to <channel> [when <expr>] ;`.
struct ClampDecl {
  std::vector<std::string> target;
  std::string channel;
  ExprPtr when;  // null without a condition
};

enum class SourceKind : int {
  External = 0,
  Internal = 1,
};

// A top-level `source` declaration.
struct SourceDecl {
  std::string name;
  std::optional<SourceKind> kind;  // the last `kind` line
  std::vector<PublishDecl> publishes;
  std::vector<std::string> subscribes;  // from every subscribe block
};

}  // namespace Pelorin::Core::Nivora
