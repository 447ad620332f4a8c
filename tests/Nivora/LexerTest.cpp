/*
 * Table-driven checks of the lexer covering token kinds and texts, where the EndOfInput token
 * lands, byte-based line and column counting, CRLF handling, numeric values and lexical errors.
 * Each row runs through Lexer(text).tokenize(). Error rows reuse grammar_test::expectError to
 * compare the NivoraError message and the position where the bad construct starts. The last test
 * sweeps all 256 byte values through the identifier character classes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/NivoraError.h"
#include "GrammarTestSupport.h"

using namespace Pelorin::Core::Nivora;

namespace {

std::vector<Token> lex(const std::string& text) { return Lexer(text).tokenize(); }

using K = TokenKind;

struct KindsRow {
  const char* name;
  std::string text;
  std::vector<K> kinds;            // without the final EndOfInput
  std::vector<std::string> texts;  // token texts, parallel to kinds
};

TEST(Lexer, TokenKindsAndTexts) {
  const std::vector<KindsRow> rows = {
      {"one dot after", "1.", {K::Number, K::Dot}, {"1", "."}},
      {"leading dot", ".5", {K::Dot, K::Number}, {".", "5"}},
      {"two dots", "1.5.2", {K::Number, K::Dot, K::Number}, {"1.5", ".", "2"}},
      {"unit glued", "10ms", {K::Number, K::Identifier}, {"10", "ms"}},
      {"underscore inside", "x_1", {K::Identifier}, {"x_1"}},
      {"minus", "a-b", {K::Identifier, K::Minus, K::Identifier}, {"a", "-", "b"}},
      {"arrow", "a->b", {K::Identifier, K::Arrow, K::Identifier}, {"a", "->", "b"}},
      {"triple equal", "===", {K::Equal, K::Assign}, {"==", "="}},
      {"fat arrow", "=>", {K::Assign, K::Greater}, {"=", ">"}},
      {"minus arrow", "-->", {K::Minus, K::Arrow}, {"-", "->"}},
      {"less greater", "<>", {K::Less, K::Greater}, {"<", ">"}},
      {"plus assign", "+==", {K::PlusAssign, K::Assign}, {"+=", "="}},
      {"two-byte operators",
       "!= *= += -> -= /= <= == >=",
       {K::NotEqual, K::StarAssign, K::PlusAssign, K::Arrow, K::MinusAssign, K::SlashAssign,
        K::LessEqual, K::Equal, K::GreaterEqual},
       {"!=", "*=", "+=", "->", "-=", "/=", "<=", "==", ">="}},
      {"single bytes",
       "( ) * + , - . / : ; < = > [ ] { }",
       {K::LParen, K::RParen, K::Star, K::Plus, K::Comma, K::Minus, K::Dot, K::Slash, K::Colon,
        K::Semicolon, K::Less, K::Assign, K::Greater, K::LBracket, K::RBracket, K::LBrace,
        K::RBrace},
       {"(", ")", "*", "+", ",", "-", ".", "/", ":", ";", "<", "=", ">", "[", "]", "{", "}"}},
      {"slash not a comment", "a/b", {K::Identifier, K::Slash, K::Identifier}, {"a", "/", "b"}},
      {"comment in string", "\"a // b\" c", {K::String, K::Identifier}, {"a // b", "c"}},
      {"backslash literal", "\"a\\\"", {K::String}, {"a\\"}},
      {"utf8 in string", "\"\xC5\xBE\"", {K::String}, {"\xC5\xBE"}},
      {"comments skipped",
       "a // x\n/* y\n z */ b /**/ c",
       {K::Identifier, K::Identifier, K::Identifier},
       {"a", "b", "c"}},
      {"block comment with slash-star-slash", "/*/ x */ d", {K::Identifier}, {"d"}},
      {"keywords are identifiers",
       "neuron true",
       {K::Identifier, K::Identifier},
       {"neuron", "true"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto tokens = lex(row.text);
    // Every token list ends in exactly one EndOfInput with empty text, hence the + 1.
    ASSERT_EQ(tokens.size(), row.kinds.size() + 1);
    for (std::size_t i = 0; i < row.kinds.size(); ++i) {
      EXPECT_EQ(tokens[i].kind, row.kinds[i]) << "token " << i;
      EXPECT_EQ(tokens[i].text, row.texts[i]) << "token " << i;
    }
    EXPECT_EQ(tokens.back().kind, K::EndOfInput);
    EXPECT_EQ(tokens.back().text, "");
  }
}

TEST(Lexer, EmptyAndBlankTextsGiveOneEndToken) {
  struct Row {
    const char* name;
    std::string text;
    int line, column;
  } rows[] = {
      {"empty", "", 1, 1},
      {"blanks", "  \t\n ", 2, 2},
      {"line comment", "// only", 1, 8},
      {"block comment", "/* a\nbc */", 2, 6},
      {"crlf", "\r\n\r\n", 3, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto tokens = lex(row.text);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].kind, K::EndOfInput);
    EXPECT_EQ(tokens[0].line, row.line);
    EXPECT_EQ(tokens[0].column, row.column);
  }
}

TEST(Lexer, LinesAndColumnsCountBytes) {
  // Tab, carriage return and each byte of a two-byte character are one column.
  const std::string text = "ab\tc\r\n  \"\xC3\xA9\" d\n\n  e ->";
  const auto tokens = lex(text);
  struct Expected {
    std::string text;
    int line, column;
  } expected[] = {{"ab", 1, 1}, {"c", 1, 4},  {"\xC3\xA9", 2, 3}, {"d", 2, 8},
                  {"e", 4, 3},  {"->", 4, 5}, {"", 4, 7}};
  ASSERT_EQ(tokens.size(), std::size(expected));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].text, expected[i].text) << i;
    EXPECT_EQ(tokens[i].line, expected[i].line) << i;
    EXPECT_EQ(tokens[i].column, expected[i].column) << i;
  }
}

TEST(Lexer, WindowsLineEndsTokenizeLikeLineFeeds) {
  const auto unix = lex("a = 1;\nb = 2;\n");
  const auto windows = lex("a = 1;\r\nb = 2;\r\n");
  ASSERT_EQ(unix.size(), windows.size());
  // Kinds, texts and lines match. Columns are left out because each carriage return still takes a
  // column.
  for (std::size_t i = 0; i < unix.size(); ++i) {
    EXPECT_EQ(unix[i].kind, windows[i].kind);
    EXPECT_EQ(unix[i].text, windows[i].text);
    EXPECT_EQ(unix[i].line, windows[i].line);
  }
  // The carriage return is one column before the line feed.
  EXPECT_EQ(lex("a\r\n").back().line, 2);
  // a, b and the carriage return take columns 1 to 3, so the end token is at 4.
  EXPECT_EQ(lex("ab\r").back().column, 4);
}

TEST(Lexer, NumberValues) {
  struct Row {
    std::string text;
    double number;
    std::int64_t integer;
    bool isInteger;
  } rows[] = {
      {"007", 7.0, 7, true},
      {"0.5", 0.5, 0, false},
      {"12", 12.0, 12, true},
      {"2.75", 2.75, 2, false},
      {"9223372036854775807", 9223372036854775807.0, std::numeric_limits<std::int64_t>::max(),
       true},
      {"0.000", 0.0, 0, false},
  };
  // Leading zeros still read as decimal (007 is 7), and integer holds the truncated value of a
  // fractional literal (2.75 gives 2). Any written fraction clears isInteger, even 0.000, and the
  // int64 maximum is still accepted.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto tokens = lex(row.text);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].kind, K::Number);
    EXPECT_EQ(tokens[0].text, row.text);
    EXPECT_EQ(tokens[0].number, row.number);
    EXPECT_EQ(tokens[0].integer, row.integer);
    EXPECT_EQ(tokens[0].isInteger, row.isInteger);
  }
  // Non-number tokens carry no numeric value.
  const auto word = lex("x")[0];
  EXPECT_EQ(word.number, 0.0);
  EXPECT_EQ(word.integer, 0);
  EXPECT_FALSE(word.isInteger);
}

TEST(Lexer, ErrorsCarryMessageAndPosition) {
  // Unterminated comments and strings are reported where they open, not where the input ends. An
  // unknown byte is quoted raw, so for a two-byte character only its first byte appears, at its
  // own column. Integers beyond int64 and doubles that overflow or underflow are reported at the
  // literal's first byte.
  const grammar_test::ErrorRow rows[] = {
      {"block comment to end", "a\n  /* x\n\n\n y", "neukonceny blokovy komentar", 2, 3},
      {"slash-star-slash is no close", "/*/", "neukonceny blokovy komentar", 1, 1},
      {"string broken by line feed", "x = \"ab\ncd\"", "neukonceny retezec", 1, 5},
      {"string to end", "  \"abc", "neukonceny retezec", 1, 3},
      {"underscore start", "_x", "neznamy znak '_'", 1, 1},
      {"lone bang", "a !x", "neznamy znak '!'", 1, 3},
      {"hash", "#", "neznamy znak '#'", 1, 1},
      {"quote", "'a'", "neznamy znak '''", 1, 1},
      {"ampersand", "a && b", "neznamy znak '&'", 1, 3},
      {"pipe", "\n|", "neznamy znak '|'", 2, 1},
      {"form feed", "a\fb", "neznamy znak '\f'", 1, 2},
      {"non-ascii letter", "ab\xC3\xA9", "neznamy znak '\xC3'", 1, 3},
      // Out-of-range literals are reported at the literal like any lexical error.
      {"integer above int64", "x 9223372036854775808",
       "ciselny literal mimo rozsah '9223372036854775808'", 1, 3},
      {"double overflow", "\n " + std::string(400, '9') + ".5",
       "ciselny literal mimo rozsah '" + std::string(400, '9') + ".5'", 2, 2},
      {"double underflow", "0." + std::string(400, '0') + "1",
       "ciselny literal mimo rozsah '0." + std::string(400, '0') + "1'", 1, 1},
  };
  for (const auto& row : rows) grammar_test::expectError(row, [&] { lex(row.text); });
}

TEST(Lexer, IdentifierBytesAreAsciiOnly) {
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string others = "0123456789_";
  // Over all 256 byte values, only ASCII letters start an identifier, digits and underscore may
  // only continue one, and no byte from 128 up is in either class, which is why _x and a non-ASCII
  // letter are errors.
  for (int c = 0; c < 256; ++c) {
    const bool letter = letters.find(static_cast<char>(c)) != std::string::npos;
    const bool other = others.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(Lexer::isIdentifierStart(static_cast<unsigned char>(c)), letter) << c;
    EXPECT_EQ(Lexer::isIdentifierChar(static_cast<unsigned char>(c)), letter || other) << c;
  }
}

}  // namespace
