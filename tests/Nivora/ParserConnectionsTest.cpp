/*
 * Tests the parser's wiring statements: connect, bind and control. Each parsed ConnectDecl is
 * reduced to a one-line record for comparison. The tests also check adapter defaults and
 * overrides, that unwritten properties stay absent, and that malformed input gives the expected
 * message at the expected line and column. Records and errors both go through parseWiring, which
 * picks the parse method from the first keyword. parserFor, joinPath, show, ErrorRow and
 * expectError come from the grammar test support header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

using Strings = std::vector<std::string>;

// One connection as a line: the two paths and each property that is set.
std::string describe(const ConnectDecl& c) {
  // Properties print in a fixed order, whatever order they were written in. For example, "adapter
  // ... delay: 1;" prints delay before adapter.
  std::string s = joinPath(c.source) + "->" + joinPath(c.target);
  if (c.pattern) s += " pattern=" + *c.pattern;
  if (c.weight) s += " weight=" + show(c.weight);
  if (c.delay) s += " delay=" + std::to_string(*c.delay);
  if (c.plasticity) s += " plasticity=" + *c.plasticity;
  if (c.synapse) s += " synapse=" + *c.synapse;
  if (!c.gate.empty()) s += " gate=" + joinPath(c.gate);
  if (c.adapter) s += " adapter=" + c.adapter->name;
  return s;
}

// Parses one wiring statement by its first word.
ConnectDecl parseWiring(Parser& parser) {
  if (parser.checkKeyword("bind")) return parser.parseBind();
  if (parser.checkKeyword("control")) return parser.parseControlConnect();
  return parser.parseConnect();
}

TEST(ParserConnections, Records) {
  const struct {
    const char* text;
    const char* record;
  } rows[] = {
      {"connect a -> b;", "a->b"},
      {"connect a -> b { }", "a->b"},
      {"connect a -> b { };", "a->b"},
      {"connect a.x -> b.y;", "a.x->b.y"},
      {"connect a -> b { pattern: local; pattern: full; }", "a->b pattern=full"},
      {"connect a -> b { weight: random(0.1, 0.5); }", "a->b weight=random[0.1 0.5]"},
      {"connect a -> b { weight: -0.5 * g; delay: 3; }", "a->b weight=(* (-1 0.5) g) delay=3"},
      {"connect in.v -> hid { pattern: full; weight: 0.2; delay: 2; plasticity: stdp1;"
       " synapse: fast; gate: ctl.open; }",
       "in.v->hid pattern=full weight=0.2 delay=2 plasticity=stdp1 synapse=fast gate=ctl.open"},
      {"connect a -> b { adapter low_rank as ad { } }", "a->b adapter=ad"},
      {"connect a -> b { adapter low_rank as ad { } delay: 1; }", "a->b delay=1 adapter=ad"},
      {"bind a -> b;", "a->b pattern=one_to_one"},
      {"bind m.out -> n.in;", "m.out->n.in pattern=one_to_one"},
      {"control gate_in with ctl.out;", "ctl.out->gate_in pattern=full"},
  };
  // Each row must also consume its input up to EndOfInput.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Parser parser = parserFor(row.text);
    const ConnectDecl decl = parseWiring(parser);
    EXPECT_EQ(describe(decl), row.record);
    EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
  }

  // The control form swaps the roles: target first, source after "with".
  Parser control = parserFor("control gate_in with ctl.out;");
  const ConnectDecl c = control.parseControlConnect();
  EXPECT_EQ(c.target, Strings{"gate_in"});
  EXPECT_EQ(c.source, (Strings{"ctl", "out"}));
}

TEST(ParserConnections, AdapterSettingsAndDefaults) {
  Parser defaults = parserFor("connect a -> b { adapter low_rank as ad { rank: 8; } }");
  const ConnectDecl d = defaults.parseConnect();
  ASSERT_TRUE(d.adapter.has_value());
  EXPECT_EQ(d.adapter->name, "ad");
  EXPECT_EQ(d.adapter->rank, 8);
  // Unwritten settings default to alpha 1, linear activation, eligibility learning,
  // kaiming_uniform A and zero B.
  EXPECT_EQ(d.adapter->alpha, 1.0);
  EXPECT_EQ(d.adapter->activation, "linear");
  EXPECT_EQ(d.adapter->learning, "eligibility");
  EXPECT_EQ(d.adapter->initA, "kaiming_uniform");
  EXPECT_EQ(d.adapter->initB, "zero");

  Parser full = parserFor(
      "connect a -> b { adapter low_rank as ad { rank: 4; alpha: -1; activation: tanh;"
      " learning: hebb; init_a: normal; init_b: ones; alpha: 0.5; } }");
  const ConnectDecl f = full.parseConnect();
  ASSERT_TRUE(f.adapter.has_value());
  EXPECT_EQ(f.adapter->rank, 4);
  EXPECT_EQ(f.adapter->alpha, 0.5);  // a later setting replaces
  EXPECT_EQ(f.adapter->activation, "tanh");
  EXPECT_EQ(f.adapter->learning, "hebb");
  EXPECT_EQ(f.adapter->initA, "normal");
  EXPECT_EQ(f.adapter->initB, "ones");

  Parser negative = parserFor("connect a -> b { adapter low_rank as ad { alpha: -1; } }");
  // A negative alpha is accepted, but a negative rank is rejected, as shown in the Errors table.
  EXPECT_EQ(negative.parseConnect().adapter->alpha, -1.0);

  // A second adapter replaces the first whole: its unwritten settings are
  // back at their defaults.
  Parser twice = parserFor(
      "connect a -> b { adapter low_rank as first { rank: 8; activation: relu; }"
      " adapter low_rank as second { alpha: 2; } }");
  const ConnectDecl t = twice.parseConnect();
  ASSERT_TRUE(t.adapter.has_value());
  EXPECT_EQ(t.adapter->name, "second");
  // rank was set only on the first adapter, so it falls back to 0.
  EXPECT_EQ(t.adapter->rank, 0);
  EXPECT_EQ(t.adapter->alpha, 2.0);
  EXPECT_EQ(t.adapter->activation, "linear");
}

TEST(ParserConnections, UnsetPropertiesStayAbsent) {
  Parser parser = parserFor("connect a -> b;");
  const ConnectDecl c = parser.parseConnect();
  EXPECT_FALSE(c.pattern.has_value());
  EXPECT_EQ(c.weight, nullptr);
  EXPECT_FALSE(c.delay.has_value());
  EXPECT_FALSE(c.plasticity.has_value());
  EXPECT_FALSE(c.synapse.has_value());
  EXPECT_TRUE(c.gate.empty());
  EXPECT_FALSE(c.adapter.has_value());
}

TEST(ParserConnections, Errors) {
  // Each row gives a name, the text, the message, then the line and 1-based column of the
  // offending token. For example, "connect -> b;" reports '->' at column 9, just after "connect ".
  const std::vector<ErrorRow> rows = {
      {"source missing", "connect -> b;", "ocekavan identifikator (endpoint) (u '->')", 1, 9},
      {"source ends in dot", "connect a. -> b;",
       "ocekavan identifikator (segment endpointu) (u '->')", 1, 12},
      {"arrow missing", "connect a b;", "ocekavano '->' (u 'b')", 1, 11},
      {"target missing", "connect a -> ;", "ocekavan identifikator (endpoint) (u ';')", 1, 14},
      {"semicolon missing", "connect a -> b", "ocekavano ';' (u '<konec>')", 1, 15},
      {"colon missing", "connect a -> b { pattern full; }", "ocekavano ':' (u 'full')", 1, 26},
      {"property semicolon", "connect a -> b { pattern: full }", "ocekavano ';' (u '}')", 1, 32},
      {"pattern name", "connect a -> b { pattern: 3; }", "ocekavan identifikator (vzor) (u '3')", 1,
       27},
      {"fractional delay", "connect a -> b { delay: 2.5; }",
       "ocekavano cele cislo (delay) (u '2.5')", 1, 25},
      {"duration delay", "connect a -> b { delay: 2 ms; }", "ocekavano ';' (u 'ms')", 1, 27},
      {"plasticity name", "connect a -> b { plasticity: \"p\"; }",
       "ocekavan identifikator (plasticita) (u 'p')", 1, 30},
      {"synapse type", "connect a -> b { synapse: ; }",
       "ocekavan identifikator (typ synapse) (u ';')", 1, 27},
      {"gate path", "connect a -> b { gate: 1; }", "ocekavan identifikator (endpoint) (u '1')", 1,
       24},
      {"unknown property", "connect a -> b { strength: 1; }",
       "neznama vlastnost connect (pattern|weight|delay|plasticity|synapse|gate|adapter) (u "
       "'strength')",
       1, 18},
      {"property not a word", "connect a -> b { ; }",
       "neznama vlastnost connect (pattern|weight|delay|plasticity|synapse|gate|adapter) (u ';')",
       1, 18},
      {"block unclosed", "connect a -> b { pattern: full;", "ocekavano '}' (u '<konec>')", 1, 32},
      {"adapter type missing", "connect a -> b { adapter { } }",
       "ocekavan identifikator (typ adapteru) (u '{')", 1, 26},
      {"adapter type not low_rank", "connect a -> b { adapter lora as ad { } }",
       "podporovan je pouze adapter low_rank (u 'as')", 1, 31},
      {"adapter as missing", "connect a -> b { adapter low_rank ad { } }",
       "ocekavano klicove slovo 'as' (u 'ad')", 1, 35},
      {"adapter name missing", "connect a -> b { adapter low_rank as { } }",
       "ocekavan identifikator (jmeno adapteru) (u '{')", 1, 38},
      {"adapter brace missing", "connect a -> b { adapter low_rank as ad rank: 2; }",
       "ocekavano '{' (u 'rank')", 1, 41},
      {"adapter followed by semicolon", "connect a -> b { adapter low_rank as ad { } ; }",
       "neznama vlastnost connect (pattern|weight|delay|plasticity|synapse|gate|adapter) (u ';')",
       1, 45},
      {"rank not an integer", "connect a -> b { adapter low_rank as ad { rank: 2.5; } }",
       "ocekavano cele cislo (rank) (u '2.5')", 1, 49},
      {"negative rank", "connect a -> b { adapter low_rank as ad { rank: -2; } }",
       "ocekavano cele cislo (rank) (u '-')", 1, 49},
      {"alpha not a number", "connect a -> b { adapter low_rank as ad { alpha: x; } }",
       "ocekavano cislo (alpha) (u 'x')", 1, 50},
      {"alpha minus then word", "connect a -> b { adapter low_rank as ad { alpha: -x; } }",
       "ocekavano cislo (alpha) (u 'x')", 1, 51},
      {"activation", "connect a -> b { adapter low_rank as ad { activation: 1; } }",
       "ocekavan identifikator (aktivace adapteru) (u '1')", 1, 55},
      {"learning", "connect a -> b { adapter low_rank as ad { learning: ; } }",
       "ocekavan identifikator (uceni adapteru) (u ';')", 1, 53},
      {"init_a", "connect a -> b { adapter low_rank as ad { init_a: 0; } }",
       "ocekavan identifikator (inicializace A) (u '0')", 1, 51},
      {"init_b", "connect a -> b { adapter low_rank as ad { init_b: 0; } }",
       "ocekavan identifikator (inicializace B) (u '0')", 1, 51},
      {"unknown adapter setting", "connect a -> b { adapter low_rank as ad { dropout: 0.1; } }",
       "neznamy parametr low_rank adapteru (u 'dropout')", 1, 43},
      {"adapter setting colon", "connect a -> b { adapter low_rank as ad { rank 2; } }",
       "ocekavano ':' (u '2')", 1, 48},
      {"adapter setting semicolon", "connect a -> b { adapter low_rank as ad { rank: 2 } }",
       "ocekavano ';' (u '}')", 1, 51},
      {"adapter unclosed", "connect a -> b { adapter low_rank as ad { rank: 2;",
       "ocekavano '}' (u '<konec>')", 1, 51},
      {"bind takes no block", "bind a -> b { }", "ocekavano ';' (u '{')", 1, 13},
      {"bind arrow", "bind a b;", "ocekavano '->' (u 'b')", 1, 8},
      {"control without with", "control a b;", "ocekavano klicove slovo 'with' (u 'b')", 1, 11},
      {"control with arrow", "control a -> b;", "ocekavano klicove slovo 'with' (u '->')", 1, 11},
      {"control semicolon", "control a with b c;", "ocekavano ';' (u 'c')", 1, 18},
  };
  // Each text is parsed as one wiring statement inside the check, which compares the reported
  // message and position.
  for (const auto& row : rows) {
    expectError(row, [&] {
      Parser parser = parserFor(row.text);
      parseWiring(parser);
    });
  }
}

}  // namespace
