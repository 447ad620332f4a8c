#pragma once

#include <string>

#include "Core/Nivora/NivoraSubstrate.h"
#include "Core/Nivora/Syntax.h"

namespace Pelorin::Core::Nivora {

// Loads one model file and lowers one of its networks for the Mind: read,
// tokenize and parse, analyse for the sync runtime, build the network, order
// it by layer and lower it into flat arrays with the workspace, focus,
// competition and output settings. An empty `networkName` picks the first
// network declared; an unknown one falls back to the first with a note.
//
// Problems with the model never leave as exceptions: each becomes a line of
// the result's `errors` ("parse: ", "semantika: " and "topo: " lines come
// from the parser, the analyzer and the builder). The file is read with
// readModelFile: "nelze otevrit <path>" when it cannot be read, "model je
// prilis velky (limit 16777216 B): <path>" above kMaxModelFileBytes. `ok` is true only when
// every step ran to the end; a loaded model may still carry notes. When
// `ok` is false only `errors` is meaningful.
NivoraSubstrate lowerNivoraModel(const std::string& modelPath, const std::string& networkName);

// Value of a plain number literal, or of a minus sign over one; 0 for null
// and for every other expression (0.25 * 2 gives 0).
double evalConstantNumber(const Expr* expr);

// The part of a neuron name before the first '.' or '['; the whole name
// when it has neither.
std::string splitQualifiedName(const std::string& name);

}  // namespace Pelorin::Core::Nivora
