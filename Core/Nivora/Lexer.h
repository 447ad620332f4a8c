#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Nivora/Token.h"

namespace Pelorin::Core::Nivora {

// Turns a whole model text into tokens in one pass. The lexer knows no
// keywords: every word is an Identifier and the parser compares its text.
class Lexer {
 public:
  // Takes the text over; the lexer starts at its first byte, line 1, column 1.
  explicit Lexer(std::string source);

  // Returns every token of the text in order, always ending with exactly one
  // EndOfInput token. Throws NivoraError at the first lexical error (an
  // unknown byte, an unterminated string or block comment, a number literal
  // that does not fit a double or, without a fraction, a signed 64-bit
  // integer). Call once per lexer.
  std::vector<Token> tokenize();

  // True for A-Z and a-z only; the locale plays no part.
  static bool isIdentifierStart(unsigned char c);
  // True for A-Z, a-z, 0-9 and the underscore.
  static bool isIdentifierChar(unsigned char c);

 private:
  // Returns the byte at the position and moves past it, keeping line and
  // column up to date (a line feed starts a new line; every other byte is
  // one column).
  unsigned char advance();
  // The byte at position + offset, or 0 at or past the end.
  unsigned char peekChar(std::uint64_t offset = 0) const;
  bool atEnd() const { return position_ >= source_.size(); }
  void skipWhitespaceAndComments();
  Token lexNumber(int line, int column);
  Token lexString(int line, int column);

  std::string source_;
  std::uint64_t position_ = 0;
  int line_ = 1;
  int column_ = 1;
};

}  // namespace Pelorin::Core::Nivora
