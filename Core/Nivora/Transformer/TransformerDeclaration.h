#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Nivora/Program.h"
#include "Core/Nivora/RuntimeCapabilities.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"

namespace Pelorin::Core::Nivora {

// Reads the model file, tokenizes and parses it (no semantic analysis) and maps the
// `transformer` declaration called `name`. Throws std::runtime_error("cannot open Nivora
// model: <path>") when the file cannot be opened or read (a folder included), and
// std::runtime_error("Nivora model exceeds size limit of 16777216 bytes: <path>") for a
// file above kMaxModelFileBytes (ModelFile.h) before reading it; lets NivoraError from the
// lexer or parser pass unchanged, and otherwise throws what mapTransformerDeclaration
// throws.
TransformerSpec loadTransformerDeclaration(const std::filesystem::path& modelFile,
                                           std::string_view name);

// Maps the `transformer` declaration called `name` of an already parsed program onto a
// spec and validates it. The program must declare nivora "3.0" and runtime
// "transformer". Every problem throws std::invalid_argument with one message (all
// validation issues of the spec together), except that a number too large for its
// conversion throws std::out_of_range. Nothing is returned partly.
TransformerSpec mapTransformerDeclaration(const Program& program, std::string_view name);

// The given runtime name, else the program's runtime pragma, else `fallback`. Throws
// like parseRuntimeKind for an unknown name.
RuntimeKind resolveRuntimeKind(const Program& program, const std::optional<std::string>& name,
                               RuntimeKind fallback);

// "sync", "dpsh" or "transformer", exactly; anything else throws std::invalid_argument.
RuntimeKind parseRuntimeKind(std::string_view name);

}  // namespace Pelorin::Core::Nivora
