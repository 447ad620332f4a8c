#pragma once

#include <cstdint>
#include <string>

namespace Pelorin::Core::Nivora {

// Token kinds. The values are fixed: the parser and the analyzers compare them.
enum class TokenKind : int {
  Identifier = 0,  // every word, keywords included
  Number = 1,
  String = 2,
  Arrow = 3,
  LBrace = 4,
  RBrace = 5,
  LParen = 6,
  RParen = 7,
  LBracket = 8,
  RBracket = 9,
  Semicolon = 10,
  Colon = 11,
  Comma = 12,
  Dot = 13,
  Assign = 14,
  PlusAssign = 15,
  MinusAssign = 16,
  StarAssign = 17,
  SlashAssign = 18,
  Equal = 19,
  NotEqual = 20,
  GreaterEqual = 21,
  LessEqual = 22,
  Greater = 23,
  Less = 24,
  Plus = 25,
  Minus = 26,
  Star = 27,
  Slash = 28,
  EndOfInput = 29,
};

// One token of a model text. `text` is the word, the digits as written, a
// string literal without its quotes, or the operator as written; it is empty
// for EndOfInput. `line` and `column` are those of the token's first byte.
struct Token {
  TokenKind kind = TokenKind::EndOfInput;
  std::string text;
  double number = 0.0;
  std::int64_t integer = 0;
  bool isInteger = false;
  int line = 0;
  int column = 0;
};

}  // namespace Pelorin::Core::Nivora
