#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/Placement/PlacementToken.h"

namespace Pelorin::Core::Placement {

// Splits a placement description into tokens. Knows nothing of the grammar.
class PlacementLexer {
 public:
  // `text` is not copied and must outlive the lexer. Starts at line 1, column 1.
  PlacementLexer(std::string_view text, std::string sourceName);

  // The next token after whitespace and comments ("//" or "#" to the end of the
  // line); End (empty text) at the end of input, and again on every later call.
  // Throws ParseError on a byte that starts no token or on a malformed string.
  PlacementToken nextToken();

 private:
  bool atEnd() const { return offset_ >= text_.size(); }
  unsigned char peek(std::size_t ahead = 0) const;
  // Consumes one byte, keeping line and column up to date.
  void consume();
  void skipTrivia();
  SourceLocation here() const;
  PlacementToken readString();

  std::string_view text_;
  std::string source_;
  std::size_t offset_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

}  // namespace Pelorin::Core::Placement
