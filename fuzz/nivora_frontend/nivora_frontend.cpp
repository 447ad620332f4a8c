// Nivora model text through the front end: lexer, parser and the semantic
// analyzer for every runtime kind. A problem in the text is a NivoraError
// or analyzer lines, never anything else.

#include <cstdint>
#include <string>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/Syntax.h"

using namespace Pelorin::Core::Nivora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Program program;
  try {
    Lexer lexer(std::move(text));
    Parser parser(lexer.tokenize());
    program = parser.parseProgram();
  } catch (const NivoraError&) {
    return 0;
  }
  for (RuntimeKind kind : {RuntimeKind::sync, RuntimeKind::dpsh, RuntimeKind::transformer}) {
    SemanticAnalyzer analyzer(program, kind);
    (void)analyzer.analyze();
  }
  return 0;
}
