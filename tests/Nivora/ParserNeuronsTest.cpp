/*
 * Tests neuron declarations, neuron input modes and neuron group lists. Whole programs are parsed
 * to check that state blocks, decays and dynamics settings accumulate in source order, while
 * single-valued statements such as input, output, emit, fire when and on fire are replaced by
 * later ones. A neuron with dynamics settings records one event_driven capability use at its first
 * setting. Input and group syntax is also tested through parseInput and parseNeuronGroups
 * directly. Error tables check the message, line and column of each rejected form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

using Strings = std::vector<std::string>;

TEST(ParserNeurons, FullDeclaration) {
  // The neuron uses every kind of body item, with a second state block and a second decay placed
  // after the others.
  const Program program = parse(
      "neuron LIF {\n"
      "  state { v : float = 0.5; label : string = \"x\"; on : bool = true; w : float; }\n"
      "  input agg = sum(weighted);\n"
      "  output { out = v * 2; spike(v, 1); }\n"
      "  emit v;\n"
      "  fire when v > 1;\n"
      "  decay v by 0.1;\n"
      "  on fire { v = 0; }\n"
      "  tau_m 20 ms;\n"
      "  threshold { value 1; }\n"
      "  state { u : int = 3; }\n"
      "  decay self.u by 0.5 * k;\n"
      "}\n");
  ASSERT_EQ(program.neurons.size(), 1u);
  const NeuronDecl& n = program.neurons[0];
  EXPECT_EQ(n.name, "LIF");

  // Both state blocks add up, in source order.
  ASSERT_EQ(n.state.size(), 5u);
  // Expected state entries: an integer default prints as "3i", and a missing default as "null".
  const struct {
    const char* name;
    const char* type;
    const char* value;
  } state[] = {{"v", "float", "0.5"},
               {"label", "string", "\"x\""},
               {"on", "bool", "#t"},
               {"w", "float", "null"},
               {"u", "int", "3i"}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(state[i].name);
    EXPECT_EQ(n.state[i].name, state[i].name);
    EXPECT_EQ(n.state[i].type, state[i].type);
    EXPECT_EQ(show(n.state[i].defaultValue), state[i].value);
  }

  ASSERT_TRUE(n.input.has_value());
  EXPECT_EQ(n.input->name, "agg");
  EXPECT_EQ(n.input->mode, InputMode::SumWeighted);
  // Built-in modes leave modeName empty; only the Named mode stores a word there.
  EXPECT_EQ(n.input->modeName, "");
  // The output block prints as its statements joined by "; ".
  EXPECT_EQ(show(n.output), "out = (* v 2i); call spike[v 1i]");
  EXPECT_EQ(show(n.emit), "v");
  EXPECT_EQ(show(n.fireWhen), "(> v 1i)");
  EXPECT_EQ(show(n.onFire), "v = 0i");

  ASSERT_EQ(n.decays.size(), 2u);
  EXPECT_EQ(n.decays[0].target, Strings{"v"});
  EXPECT_EQ(show(n.decays[0].by), "0.1");
  // Decay targets are dotted paths split into segments, so "self.u" gives "self" and "u".
  EXPECT_EQ(n.decays[1].target, (Strings{"self", "u"}));
  EXPECT_EQ(show(n.decays[1].by), "(* 0.5 k)");

  ASSERT_EQ(n.dynamics.size(), 2u);
  EXPECT_EQ(n.dynamics[0].name, "tau_m");
  EXPECT_EQ(n.dynamics[0].values, (Strings{"20", "ms"}));
  EXPECT_EQ(n.dynamics[0].line, 9);
  EXPECT_EQ(n.dynamics[1].name, "threshold");
  // A setting followed by a block has no values, only nested fields.
  EXPECT_TRUE(n.dynamics[1].values.empty());
  ASSERT_EQ(n.dynamics[1].fields.size(), 1u);
  EXPECT_EQ(n.dynamics[1].fields[0].name, "value");

  // Dynamics settings need an event-driven runtime, noted at the first one.
  ASSERT_EQ(program.capabilityUses.size(), 1u);
  EXPECT_EQ(program.capabilityUses[0].construct, "neuron dynamics");
  EXPECT_EQ(program.capabilityUses[0].capability, "event_driven");
  EXPECT_EQ(program.capabilityUses[0].line, 9);
}

TEST(ParserNeurons, EmptyNeuronAndEveryDynamicsWord) {
  // An empty neuron leaves every part empty and records no capability use, since it has no
  // dynamics.
  const Program empty = parse("neuron n { }");
  ASSERT_EQ(empty.neurons.size(), 1u);
  const NeuronDecl& n = empty.neurons[0];
  EXPECT_EQ(n.name, "n");
  EXPECT_TRUE(n.state.empty());
  EXPECT_FALSE(n.input.has_value());
  EXPECT_TRUE(n.output.empty());
  EXPECT_EQ(n.emit, nullptr);
  EXPECT_EQ(n.fireWhen, nullptr);
  EXPECT_TRUE(n.onFire.empty());
  EXPECT_TRUE(n.decays.empty());
  EXPECT_TRUE(n.dynamics.empty());
  EXPECT_TRUE(empty.capabilityUses.empty());

  // Keywords are not reserved: a neuron may be named "state".
  EXPECT_EQ(parse("neuron state { }").neurons.at(0).name, "state");

  const Program all = parse(
      "neuron n {\n tau_m 1;\n tau_a 2;\n threshold 3;\n refractory 4;\n hazard 5;\n"
      " stochastic_scale 6;\n explicit_memory 7;\n coincidence_gain 8;\n}\n"
      "neuron m { tau_a 1; }");
  ASSERT_EQ(all.neurons.size(), 2u);
  const Strings words{"tau_m",           "tau_a",           "threshold",
                      "refractory",      "hazard",          "stochastic_scale",
                      "explicit_memory", "coincidence_gain"};
  ASSERT_EQ(all.neurons[0].dynamics.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(all.neurons[0].dynamics[i].name, words[i]);
    // Setting i has the value i + 1, compared as the text from to_string.
    EXPECT_EQ(all.neurons[0].dynamics[i].values, Strings{std::to_string(i + 1)});
  }
  // One capability use per neuron, at its first setting.
  ASSERT_EQ(all.capabilityUses.size(), 2u);
  EXPECT_EQ(all.capabilityUses[0].line, 2);
  EXPECT_EQ(all.capabilityUses[1].line, 11);
}

TEST(ParserNeurons, LaterStatementsReplaceEarlierOnes) {
  // Every single-valued statement is given twice, with different content.
  const Program program = parse(
      "neuron n { input max; input a = average;"
      " output { x = 1; } output { y = 2; z = 3; }"
      " emit a; emit b;"
      " fire when a; fire when b;"
      " on fire { p = 1; } on fire { q = 2; } }");
  const NeuronDecl& n = program.neurons.at(0);
  ASSERT_TRUE(n.input.has_value());
  // The second input replaces the first entirely, name included: the nameless "max" becomes "a =
  // average".
  EXPECT_EQ(n.input->name, "a");
  EXPECT_EQ(n.input->mode, InputMode::Average);
  // Output is replaced, not appended, so x = 1 is gone.
  EXPECT_EQ(show(n.output), "y = 2i; z = 3i");
  EXPECT_EQ(show(n.emit), "b");
  EXPECT_EQ(show(n.fireWhen), "b");
  EXPECT_EQ(show(n.onFire), "q = 2i");
}

TEST(ParserNeurons, InputModes) {
  // A bare word other than max, average or sum becomes the Named mode with that word stored. A
  // leading "name =" sets the name, and spaces around the sum parentheses are ignored.
  const struct {
    const char* text;
    const char* name;
    InputMode mode;
    const char* modeName;
  } rows[] = {
      {"input max;", "", InputMode::Max, ""},
      {"input agg = max;", "agg", InputMode::Max, ""},
      {"input average;", "", InputMode::Average, ""},
      {"input sum(weighted);", "", InputMode::SumWeighted, ""},
      {"input s = sum ( weighted ) ;", "s", InputMode::SumWeighted, ""},
      {"input x;", "", InputMode::Named, "x"},
      {"input a = softmax;", "a", InputMode::Named, "softmax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Parser parser = parserFor(row.text);
    const InputDecl input = parser.parseInput();
    EXPECT_EQ(input.name, row.name);
    EXPECT_EQ(input.mode, row.mode);
    EXPECT_EQ(input.modeName, row.modeName);
    EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
  }
}

TEST(ParserNeurons, NeuronGroupSizes) {
  // A group size is either an integer literal, vocab_file with a string, or an identifier
  // parameter. "007" parses as 7.
  Parser parser = parserFor(
      "neurons { g : T [4]; words : Tok [vocab_file \"tokens.json\"]; h : T [N]; big : T [007]; }");
  const auto groups = parser.parseNeuronGroups();
  EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
  // When the size comes from a vocab file or a parameter, count stays 0 and the unused text fields
  // stay empty.
  const struct {
    const char* name;
    const char* type;
    std::int64_t count;
    const char* vocabFile;
    const char* parameter;
  } rows[] = {
      {"g", "T", 4, "", ""},
      {"words", "Tok", 0, "tokens.json", ""},
      {"h", "T", 0, "", "N"},
      {"big", "T", 7, "", ""},
  };
  ASSERT_EQ(groups.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(groups[i].name, rows[i].name);
    EXPECT_EQ(groups[i].type, rows[i].type);
    EXPECT_EQ(groups[i].count, rows[i].count);
    EXPECT_EQ(groups[i].vocabFile, rows[i].vocabFile);
    EXPECT_EQ(groups[i].parameter, rows[i].parameter);
  }
  // An empty neurons block yields an empty group list.
  EXPECT_TRUE(parserFor("neurons { }").parseNeuronGroups().empty());
}

TEST(ParserNeurons, DeclarationErrors) {
  // Each row is case name, whole-program text, message, line and 1-based column of the offending
  // token.
  expectProgramErrors({
      {"name missing", "neuron { }", "ocekavan identifikator (nazev neuronu) (u '{')", 1, 8},
      {"brace missing", "neuron n }", "ocekavano '{' (u '}')", 1, 10},
      {"end of input in body", "neuron n {", "ocekavano '}' (u '<konec>')", 1, 11},
      {"unknown item is case sensitive", "neuron n { Tau_m 5; }",
       "neznamy prvek tela neuronu (u 'Tau_m')", 1, 12},
      {"number as item", "neuron n { 5; }", "neznamy prvek tela neuronu (u '5')", 1, 12},
      {"fire without when", "neuron n { fire v > 1; }", "ocekavano klicove slovo 'when' (u 'v')", 1,
       17},
      {"on without fire", "neuron n { on spike { } }", "ocekavano klicove slovo 'fire' (u 'spike')",
       1, 15},
      {"emit without semicolon", "neuron n { emit x }", "ocekavano ';' (u '}')", 1, 19},
      {"fire when without semicolon", "neuron n { fire when x > 1 }", "ocekavano ';' (u '}')", 1,
       28},
      {"output without block", "neuron n { output x = 1; }", "ocekavano '{' (u 'x')", 1, 19},
      {"on fire block unclosed", "neuron n { on fire { x = 1;", "ocekavano '}' (u '<konec>')", 1,
       28},
      {"dynamics setting without semicolon", "neuron n { tau_m 5 }", "ocekavano ';' (u '}')", 1,
       20},
      {"state variable name", "neuron n { state { 1 : float; } }",
       "ocekavan identifikator (nazev stavove promenne) (u '1')", 1, 20},
      {"state colon", "neuron n { state { v float; } }", "ocekavano ':' (u 'float')", 1, 22},
      {"state type", "neuron n { state { v : ; } }", "ocekavan identifikator (typ) (u ';')", 1, 24},
      {"state negative default", "neuron n { state { v : float = -1; } }",
       "ocekavan literal (cislo/bool/retezec) (u '-')", 1, 32},
      {"state default expression", "neuron n { state { v : float = x; } }",
       "ocekavan literal (cislo/bool/retezec) (u 'x')", 1, 32},
      {"state semicolon", "neuron n { state { v : float } }", "ocekavano ';' (u '}')", 1, 30},
      {"state brace", "neuron n { state v : float; }", "ocekavano '{' (u 'v')", 1, 18},
      {"input sum without parenthesis", "neuron n { input sum; }", "ocekavano '(' (u ';')", 1, 21},
      {"input sum of other", "neuron n { input sum(plain); }",
       "ocekavano klicove slovo 'weighted' (u 'plain')", 1, 22},
      {"input sum unclosed", "neuron n { input sum(weighted; }", "ocekavano ')' (u ';')", 1, 30},
      {"input mode not a word", "neuron n { input 3; }",
       "ocekavan identifikator (nazev vstupniho modu) (u '3')", 1, 18},
      {"input named mode missing", "neuron n { input agg = ; }",
       "ocekavan identifikator (nazev vstupniho modu) (u ';')", 1, 24},
      {"input semicolon", "neuron n { input max }", "ocekavano ';' (u '}')", 1, 22},
      {"decay without by", "neuron n { decay v 0.1; }", "ocekavano klicove slovo 'by' (u '0.1')", 1,
       20},
      {"decay bad endpoint", "neuron n { decay 3 by 1; }",
       "ocekavan identifikator (endpoint) (u '3')", 1, 18},
      {"decay path ends in dot", "neuron n { decay v. by 1; }",
       "ocekavano klicove slovo 'by' (u '1')", 1, 24},
      {"decay semicolon", "neuron n { decay v by 1 }", "ocekavano ';' (u '}')", 1, 25},
  });
}

TEST(ParserNeurons, NeuronGroupErrors) {
  // These rows go straight to parseNeuronGroups. Token text appears without quotes in messages, as
  // in the string-size row.
  const std::vector<ErrorRow> rows = {
      {"group name", "neurons { 1 : T [4]; }", "ocekavan identifikator (nazev skupiny) (u '1')", 1,
       11},
      {"group colon", "neurons { g T [4]; }", "ocekavano ':' (u 'T')", 1, 13},
      {"group type", "neurons { g : [4]; }", "ocekavan identifikator (typ neuronu) (u '[')", 1, 15},
      {"open bracket", "neurons { g : T 4; }", "ocekavano '[' (u '4')", 1, 17},
      {"negative size", "neurons { g : T [-4]; }",
       "ocekavano cele cislo (pocet neuronu (nebo vocab_file \"...\" / <parametr>)) (u '-')", 1,
       18},
      {"fractional size", "neurons { g : T [2.5]; }",
       "ocekavano cele cislo (pocet neuronu (nebo vocab_file \"...\" / <parametr>)) (u '2.5')", 1,
       18},
      {"string size", "neurons { g : T [\"x\"]; }",
       "ocekavano cele cislo (pocet neuronu (nebo vocab_file \"...\" / <parametr>)) (u 'x')", 1,
       18},
      {"vocab_file without string", "neurons { g : T [vocab_file tokens]; }",
       "ocekavana cesta (retezec) ve 'vocab_file' (u 'tokens')", 1, 29},
      {"vocab_file alone", "neurons { g : T [vocab_file]; }",
       "ocekavana cesta (retezec) ve 'vocab_file' (u ']')", 1, 28},
      {"close bracket", "neurons { g : T [4; }", "ocekavano ']' (u ';')", 1, 19},
      {"group semicolon", "neurons { g : T [4] }", "ocekavano ';' (u '}')", 1, 21},
      {"neurons brace", "neurons g : T [4];", "ocekavano '{' (u 'g')", 1, 9},
      {"neurons unclosed", "neurons { g : T [4];", "ocekavano '}' (u '<konec>')", 1, 21},
  };
  for (const auto& row : rows) expectError(row, [&] { parserFor(row.text).parseNeuronGroups(); });
}

}  // namespace
