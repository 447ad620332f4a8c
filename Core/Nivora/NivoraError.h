#pragma once

#include <stdexcept>
#include <string>

namespace Pelorin::Core::Nivora {

// The model language's error, thrown by the lexer and the parser. The message
// never contains the position; callers that want it read `line` and `column`
// (both 1-based, columns counted in bytes).
struct NivoraError : std::runtime_error {
  NivoraError(const std::string& message, int line, int column)
      : std::runtime_error(message), line(line), column(column) {}

  int line = 0;
  int column = 0;
};

}  // namespace Pelorin::Core::Nivora
