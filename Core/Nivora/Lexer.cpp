/*
 * Splits model text into tokens by scanning its bytes left to right. tokenize skips whitespace and
 * comments, records the line and column where each token starts, and then picks an identifier,
 * number, string or operator by the first byte. All movement goes through advance, which keeps
 * line and column in step with the position. Lookahead goes through peekChar, whose 0 at the end
 * lets each scan stop without a separate bounds test. Errors throw NivoraError at the position of
 * the construct's first byte.
 */
#include "Core/Nivora/Lexer.h"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "Core/Nivora/NivoraError.h"

namespace Pelorin::Core::Nivora {

namespace {

// Compares the unsigned byte with ASCII digits directly, so bytes above 127 and the locale never
// count as digits.
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Text holds exactly two bytes, and the match loop reads only those two.
struct Operator {
  const char* text;
  TokenKind kind;
};

// Two-byte operators are tried before single bytes; "->" comes before "-=".
constexpr Operator kTwoByteOperators[] = {
    {"!=", TokenKind::NotEqual},  {"*=", TokenKind::StarAssign},  {"+=", TokenKind::PlusAssign},
    {"->", TokenKind::Arrow},     {"-=", TokenKind::MinusAssign}, {"/=", TokenKind::SlashAssign},
    {"<=", TokenKind::LessEqual}, {"==", TokenKind::Equal},       {">=", TokenKind::GreaterEqual},
};

// Sets kind and returns true for a byte that is a token on its own; false leaves kind untouched,
// and tokenize then reports the byte as unknown.
bool singleByteKind(unsigned char c, TokenKind& kind) {
  switch (c) {
    case '(': kind = TokenKind::LParen; return true;
    case ')': kind = TokenKind::RParen; return true;
    case '*': kind = TokenKind::Star; return true;
    case '+': kind = TokenKind::Plus; return true;
    case ',': kind = TokenKind::Comma; return true;
    case '-': kind = TokenKind::Minus; return true;
    case '.': kind = TokenKind::Dot; return true;
    case '/': kind = TokenKind::Slash; return true;
    case ':': kind = TokenKind::Colon; return true;
    case ';': kind = TokenKind::Semicolon; return true;
    case '<': kind = TokenKind::Less; return true;
    case '=': kind = TokenKind::Assign; return true;
    case '>': kind = TokenKind::Greater; return true;
    case '[': kind = TokenKind::LBracket; return true;
    case ']': kind = TokenKind::RBracket; return true;
    case '{': kind = TokenKind::LBrace; return true;
    case '}': kind = TokenKind::RBrace; return true;
    default: return false;
  }
}

}  // namespace

Lexer::Lexer(std::string source) : source_(std::move(source)) {}

bool Lexer::isIdentifierStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool Lexer::isIdentifierChar(unsigned char c) {
  return isIdentifierStart(c) || isDigit(c) || c == '_';
}

// Does no bounds check: each call in this file follows a peek or atEnd test showing a byte is
// there. A carriage return counts as a column, and each byte of a multi-byte character is a column
// of its own.
unsigned char Lexer::advance() {
  const auto c = static_cast<unsigned char>(source_[position_]);
  ++position_;
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

unsigned char Lexer::peekChar(std::uint64_t offset) const {
  if (position_ + offset >= source_.size()) return 0;
  return static_cast<unsigned char>(source_[position_ + offset]);
}

// A line comment stops before its line feed; the next pass consumes it as whitespace, so line
// counting stays right.
void Lexer::skipWhitespaceAndComments() {
  while (!atEnd()) {
    const unsigned char c = peekChar();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      advance();
    } else if (c == '/' && peekChar(1) == '/') {
      while (!atEnd() && peekChar() != '\n') advance();
    } else if (c == '/' && peekChar(1) == '*') {
      // Saved so that an unterminated block comment is reported where it began, not at the end of
      // the text.
      const int line = line_;
      const int column = column_;
      advance();
      advance();
      while (!(peekChar() == '*' && peekChar(1) == '/')) {
        if (atEnd()) throw NivoraError("neukonceny blokovy komentar", line, column);
        advance();
      }
      advance();
      advance();
    } else {
      return;
    }
  }
}

// Reads digits, then a fraction only when a digit follows the dot: 12.5 is one token, while 12.
// lexes as 12 followed by a Dot. There is no sign or exponent; a leading minus is a token of its
// own.
Token Lexer::lexNumber(int line, int column) {
  const std::uint64_t start = position_;
  while (isDigit(peekChar())) advance();
  bool isInteger = true;
  if (peekChar() == '.' && isDigit(peekChar(1))) {
    isInteger = false;
    advance();
    while (isDigit(peekChar())) advance();
  }

  Token token;
  token.kind = TokenKind::Number;
  token.text = source_.substr(start, position_ - start);
  token.line = line;
  token.column = column;
  token.isInteger = isInteger;

  // A literal outside the conversions' range must not escape as a standard
  // exception: the model loader only reports NivoraError.
  const auto outOfRange = [&] {
    return NivoraError("ciselny literal mimo rozsah '" + token.text + "'", line, column);
  };
  const char* first = token.text.data();
  const char* last = first + token.text.size();
  // from_chars is locale-independent; the text is only digits and one dot.
  const auto parsedNumber = std::from_chars(first, last, token.number);
  if (parsedNumber.ec != std::errc()) throw outOfRange();
  if (isInteger) {
    // An integer must also fit int64: 9223372036854775808 parses as a double but fails here, so it
    // throws.
    const auto parsedInteger = std::from_chars(first, last, token.integer, 10);
    if (parsedInteger.ec != std::errc()) throw outOfRange();
  } else if (token.number < 9223372036854775808.0) {
    token.integer = static_cast<std::int64_t>(token.number);
  } else {
    // Truncation would not fit; nothing reads the integer of a fraction.
    token.integer = std::numeric_limits<std::int64_t>::max();
  }
  return token;
}

// Starts at the opening quote. There are no escapes: the string ends at the next quote and a
// backslash is an ordinary byte. A line feed or the end of the text before that quote throws at
// the opening quote. The text excludes both quotes.
Token Lexer::lexString(int line, int column) {
  advance();  // opening quote
  const std::uint64_t start = position_;
  while (true) {
    if (atEnd() || peekChar() == '\n') throw NivoraError("neukonceny retezec", line, column);
    if (peekChar() == '"') break;
    advance();
  }
  Token token;
  token.kind = TokenKind::String;
  token.text = source_.substr(start, position_ - start);
  token.line = line;
  token.column = column;
  advance();  // closing quote
  return token;
}

std::vector<Token> Lexer::tokenize() {
  std::vector<Token> tokens;
  while (true) {
    skipWhitespaceAndComments();
    // Taken after skipping, so each token carries the position of its own first byte.
    const int line = line_;
    const int column = column_;
    if (atEnd()) {
      Token end;
      end.kind = TokenKind::EndOfInput;
      end.line = line;
      end.column = column;
      tokens.push_back(std::move(end));
      return tokens;
    }

    const unsigned char c = peekChar();
    // A word must start with a letter, so a leading underscore is an unknown byte, and 2abc lexes
    // as the number 2 followed by the identifier abc.
    if (isIdentifierStart(c)) {
      const std::uint64_t start = position_;
      while (isIdentifierChar(peekChar())) advance();
      Token token;
      token.kind = TokenKind::Identifier;
      token.text = source_.substr(start, position_ - start);
      token.line = line;
      token.column = column;
      tokens.push_back(std::move(token));
      continue;
    }
    if (isDigit(c)) {
      tokens.push_back(lexNumber(line, column));
      continue;
    }
    if (c == '"') {
      tokens.push_back(lexString(line, column));
      continue;
    }

    Token token;
    token.line = line;
    token.column = column;
    // At the last byte peekChar gives 0, which no table entry has as its second byte, so the
    // single-byte path handles it.
    const unsigned char next = peekChar(1);
    bool matched = false;
    for (const Operator& op : kTwoByteOperators) {
      if (static_cast<unsigned char>(op.text[0]) == c &&
          static_cast<unsigned char>(op.text[1]) == next) {
        token.kind = op.kind;
        // A fresh string: assigning the literal in place makes GCC 12 warn
        // falsely about an uninitialized read.
        token.text = std::string(op.text, 2);
        advance();
        advance();
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (!singleByteKind(c, token.kind)) {
        throw NivoraError(std::string("neznamy znak '") + static_cast<char>(c) + "'", line, column);
      }
      token.text = std::string(1, static_cast<char>(c));
      advance();
    }
    tokens.push_back(std::move(token));
  }
}

}  // namespace Pelorin::Core::Nivora
