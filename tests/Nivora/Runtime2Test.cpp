/*
 * Tests the generic runtime-2 construct syntax: a kind word, a name and a braced body become a
 * Runtime2Construct whose fields form a Runtime2Field tree. Each field is an identifier name
 * followed by raw token texts up to a semicolon, or by a brace block of nested fields. Cases cover
 * how values are flattened into tokens, which kind words record a capability use, optional
 * semicolons after bodies, error messages and columns, parseRuntime2Field used alone, and the
 * nesting depth limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/Parser.h"
#include "GrammarTestSupport.h"

using namespace Pelorin::Core::Nivora;
using namespace grammar_test;

namespace {

using Values = std::vector<std::string>;

TEST(Runtime2, ConstructFieldTree) {
  const Program program = parse(
      "transformer Tiny {\n"
      "  layers 4;\n"
      "  flag;\n"
      "  pair = 1 , 2;\n"
      "  shape [ 2 , -3 ] ( a : b ) -> c * / < 0.5;\n"
      "  name \"abc\";\n"
      "  alias abc;\n"
      "  tokenizer byte {\n"
      "    vocab 256;\n"
      "    inner { deep x; };\n"
      "  }\n"
      "  spread 1\n"
      "    2;\n"
      "};\n");
  ASSERT_EQ(program.runtime2Constructs.size(), 1u);
  const Runtime2Construct& c = program.runtime2Constructs[0];
  EXPECT_EQ(c.kind, "transformer");
  EXPECT_EQ(c.name, "Tiny");
  EXPECT_EQ(c.line, 1);
  // Only the eight direct fields count here; vocab and inner sit under tokenizer, and deep under
  // inner.
  ASSERT_EQ(c.fields.size(), 8u);

  struct Row {
    std::string name;
    Values values;
    int line;
    std::size_t nested;
  } rows[] = {
      {"layers", {"4"}, 2, 0},
      {"flag", {}, 3, 0},
      {"pair", {"=", "1", ",", "2"}, 4, 0},
      {"shape",
       {"[", "2", ",", "-", "3", "]", "(", "a", ":", "b", ")", "->", "c", "*", "/", "<", "0.5"},
       5,
       0},
      {"name", {"abc"}, 6, 0},
      {"alias", {"abc"}, 7, 0},
      {"tokenizer", {"byte"}, 8, 2},
      {"spread", {"1", "2"}, 12, 0},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(c.fields[i].name, rows[i].name);
    EXPECT_EQ(c.fields[i].values, rows[i].values);
    EXPECT_EQ(c.fields[i].line, rows[i].line);
    EXPECT_EQ(c.fields[i].fields.size(), rows[i].nested);
  }
  const Runtime2Field& tokenizer = c.fields[6];
  EXPECT_EQ(tokenizer.fields[0].name, "vocab");
  EXPECT_EQ(tokenizer.fields[0].values, Values{"256"});
  EXPECT_EQ(tokenizer.fields[0].line, 9);
  // inner has a block but no values, and the semicolon after its closing brace is accepted.
  const Runtime2Field& inner = tokenizer.fields[1];
  EXPECT_EQ(inner.name, "inner");
  EXPECT_TRUE(inner.values.empty());
  ASSERT_EQ(inner.fields.size(), 1u);
  EXPECT_EQ(inner.fields[0].name, "deep");
  EXPECT_EQ(inner.fields[0].values, Values{"x"});
  EXPECT_EQ(inner.fields[0].line, 10);
}

TEST(Runtime2, EveryKindWithItsCapability) {
  struct Row {
    std::string word;
    std::string capability;  // "" = none
  } rows[] = {
      {"transformer", ""},          {"synapse", "realtime_delay"},
      {"oscillator", "oscillator"}, {"phase_modulation", "oscillator"},
      {"learning_gate", "stdp"},    {"homeostasis", "stdp"},
      {"prediction", "prediction"}, {"modality", "multimodal"},
      {"recorder", "recorder"},     {"actuator", "realtime"},
  };
  std::string text = "seed 3;\n";
  for (const auto& row : rows) text += "\n" + row.word + " N_" + row.word + " { x 1; }";
  const Program program = parse(text);

  ASSERT_EQ(program.runtime2Constructs.size(), std::size(rows));
  std::vector<CapabilityUse> expected;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const int line = static_cast<int>(i) + 3;
    EXPECT_EQ(program.runtime2Constructs[i].kind, rows[i].word);
    EXPECT_EQ(program.runtime2Constructs[i].name, "N_" + rows[i].word);
    EXPECT_EQ(program.runtime2Constructs[i].line, line);
    // Expected uses follow source order and skip transformer, so the comparison also fixes the
    // order of capabilityUses.
    if (!rows[i].capability.empty()) expected.push_back({rows[i].word, rows[i].capability, line});
  }
  ASSERT_EQ(program.capabilityUses.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].construct);
    EXPECT_EQ(program.capabilityUses[i].construct, expected[i].construct);
    EXPECT_EQ(program.capabilityUses[i].capability, expected[i].capability);
    EXPECT_EQ(program.capabilityUses[i].line, expected[i].line);
  }
}

TEST(Runtime2, EmptyBodyAndSemicolons) {
  // An empty body may be written as { } or followed by one semicolon; a second semicolon is then a
  // stray top-level token, reported at column 15 where it sits.
  const Program program = parse("synapse A { } oscillator B {};");
  ASSERT_EQ(program.runtime2Constructs.size(), 2u);
  EXPECT_TRUE(program.runtime2Constructs[0].fields.empty());
  EXPECT_TRUE(program.runtime2Constructs[1].fields.empty());

  try {
    parse("synapse A { };;");
    FAIL() << "no error";
  } catch (const NivoraError& e) {
    EXPECT_EQ(std::string(e.what()), "neocekavana deklarace na nejvyssi urovni (u ';')");
    EXPECT_EQ(e.column, 15);
  }
}

TEST(Runtime2, Errors) {
  const ErrorRow rows[] = {
      {"no name", "recorder { }", "ocekavan identifikator (nazev konstruktu runtime 2) (u '{')", 1,
       10},
      {"name without brace", "recorder R ;", "ocekavano '{' (u ';')", 1, 12},
      {"body not closed", "recorder R {\n a 1;", "ocekavano '}' (u '<konec>')", 2, 6},
      {"field starts with number", "recorder R { 1 a; }",
       "ocekavan identifikator (nazev pole runtime 2) (u '1')", 1, 14},
      {"field starts with string", "recorder R { \"a\" b; }",
       "ocekavan identifikator (nazev pole runtime 2) (u 'a')", 1, 14},
      {"field starts with symbol", "recorder R { = b; }",
       "ocekavan identifikator (nazev pole runtime 2) (u '=')", 1, 14},
      {"last field without semicolon", "recorder R { a 1 }", "ocekavano ';' (u '}')", 1, 18},
      {"field runs to end", "recorder R { a 1", "ocekavano ';' (u '<konec>')", 1, 17},
      {"nested block not closed", "recorder R { a { b 1; ", "ocekavano '}' (u '<konec>')", 1, 23},
  };
  for (const auto& row : rows) expectError(row, [&] { parse(row.text); });
}

TEST(Runtime2, SingleFieldForDeclarationParsers) {
  // parseRuntime2Field reads exactly one field, ending at its semicolon or, for a block field, at
  // the closing brace with no semicolon needed; a second call therefore starts at rule and leaves
  // the cursor on next.
  Parser parser = parserFor("tau_pre 20 ms; rule { a b; } next");
  const Runtime2Field first = parser.parseRuntime2Field();
  EXPECT_EQ(first.name, "tau_pre");
  EXPECT_EQ(first.values, (Values{"20", "ms"}));
  const Runtime2Field second = parser.parseRuntime2Field();
  EXPECT_EQ(second.name, "rule");
  ASSERT_EQ(second.fields.size(), 1u);
  EXPECT_EQ(second.fields[0].values, Values{"b"});
  EXPECT_EQ(parser.current().text, "next");
}

TEST(Runtime2, BlockNestingIsBounded) {
  const auto nested = [](int depth) {
    std::string text = "recorder R { ";
    for (int i = 0; i < depth; ++i) text += "f { ";
    for (int i = 0; i < depth; ++i) text += "} ";
    return text + "}";
  };
  // nested(d) wraps d f-blocks inside the recorder body. At exactly kMaxNestingDepth levels it
  // parses, and walking first children counts that many levels; one level more throws at the
  // innermost brace.
  const Program program = parse(nested(Parser::kMaxNestingDepth));
  const Runtime2Field* field = &program.runtime2Constructs[0].fields[0];
  int depth = 1;
  while (!field->fields.empty()) {
    field = &field->fields[0];
    ++depth;
  }
  EXPECT_EQ(depth, Parser::kMaxNestingDepth);

  try {
    parse(nested(Parser::kMaxNestingDepth + 1));
    FAIL() << "no error";
  } catch (const NivoraError& e) {
    EXPECT_EQ(std::string(e.what()), "bloky jsou vnorene prilis hluboko (u '{')");
  }
  // Hostile nesting fails cleanly instead of overflowing the stack.
  EXPECT_THROW(parse(nested(200000)), NivoraError);
}

}  // namespace
