/*
 * Turns placement text into tokens one at a time and tracks the byte offset, line and column so
 * that each token records where it began. nextToken skips whitespace and comments, then chooses by
 * the first byte: punctuation becomes a one-character token, a digit starts a run of digits, an
 * identifier-start byte starts an identifier run, and a double quote hands off to readString,
 * which decodes escapes. Columns count bytes, so a multi-byte character moves the column by its
 * byte count.
 */
#include "Core/Placement/PlacementLexer.h"

#include <utility>

#include "Core/Placement/ParseError.h"

namespace Pelorin::Core::Placement {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A leading '-' or '.' starts an identifier, so "-1" is the Identifier "-1" and never a number,
// and ".5" is an Identifier as well.
bool startsIdentifier(unsigned char c) { return isLetter(c) || c == '_' || c == '-' || c == '.'; }

bool continuesIdentifier(unsigned char c) { return startsIdentifier(c) || isDigit(c); }

}  // namespace

PlacementLexer::PlacementLexer(std::string_view text, std::string sourceName)
    : text_(text), source_(std::move(sourceName)) {}

unsigned char PlacementLexer::peek(std::size_t ahead) const {
  const std::size_t at = offset_ + ahead;
  // Returns 0 past the end so lookahead never reads outside text_; an embedded NUL byte also reads
  // as 0, which is why end of input is tested with atEnd.
  return at < text_.size() ? static_cast<unsigned char>(text_[at]) : 0;
}

void PlacementLexer::consume() {
  // Indexes text_ directly, so callers must already know they are not at the end.
  if (text_[offset_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++offset_;
}

SourceLocation PlacementLexer::here() const { return SourceLocation{source_, line_, column_}; }

void PlacementLexer::skipTrivia() {
  while (!atEnd()) {
    const unsigned char c = peek();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      consume();
    } else if (c == '#' || (c == '/' && offset_ + 1 < text_.size() && peek(1) == '/')) {
      // The comment's line feed is consumed with it.
      while (!atEnd()) {
        // Tested before consuming so the loop stops right after the line feed; a comment on the
        // last line without a line feed ends at atEnd instead.
        const bool lineFeed = peek() == '\n';
        consume();
        if (lineFeed) break;
      }
    } else {
      return;
    }
  }
}

PlacementToken PlacementLexer::nextToken() {
  skipTrivia();
  PlacementToken token;
  token.location = here();
  if (atEnd()) {
    token.kind = PlacementTokenKind::End;
    return token;
  }
  const unsigned char c = peek();
  switch (c) {
    case '{': token.kind = PlacementTokenKind::LeftBrace; break;
    case '}': token.kind = PlacementTokenKind::RightBrace; break;
    case ':': token.kind = PlacementTokenKind::Colon; break;
    case ';': token.kind = PlacementTokenKind::Semicolon; break;
    case '"': return readString();
    default: {
      const std::size_t start = offset_;
      // Runs are greedy and an identifier cannot start with a digit, so "12GiB" lexes as Number
      // "12" followed by Identifier "GiB".
      if (isDigit(c)) {
        token.kind = PlacementTokenKind::Number;
        while (!atEnd() && isDigit(peek())) consume();
      } else if (startsIdentifier(c)) {
        token.kind = PlacementTokenKind::Identifier;
        while (!atEnd() && continuesIdentifier(peek())) consume();
      } else {
        // Reached for any byte outside the accepted sets, for example '=' or a byte of a non-ASCII
        // character.
        throw ParseError(token.location,
                         std::string("unexpected character '") + static_cast<char>(c) + "'");
      }
      token.text.assign(text_.substr(start, offset_ - start));
      return token;
    }
  }
  // The four punctuation cases break out of the switch to here; the token's text is that one
  // character.
  token.text.assign(1, static_cast<char>(c));
  consume();
  return token;
}

PlacementToken PlacementLexer::readString() {
  PlacementToken token;
  token.kind = PlacementTokenKind::String;
  token.location = here();
  consume();  // the opening quote
  while (true) {
    // Every string error is reported at the opening quote, because token.location was taken before
    // the quote was consumed.
    if (atEnd()) throw ParseError(token.location, "unterminated string");
    const unsigned char c = peek();
    if (c == '"') {
      consume();
      return token;
    }
    if (c == '\n') throw ParseError(token.location, "newline in string");
    if (c == '\\') {
      consume();
      if (atEnd()) throw ParseError(token.location, "unterminated escape");
      const unsigned char escaped = peek();
      if (escaped == '"' || escaped == '\\') {
        token.text.push_back(static_cast<char>(escaped));
      } else if (escaped == 'n') {
        token.text.push_back('\n');
      } else {
        throw ParseError(token.location, "unsupported string escape");
      }
      consume();
      continue;
    }
    token.text.push_back(static_cast<char>(c));
    consume();
  }
}

}  // namespace Pelorin::Core::Placement
