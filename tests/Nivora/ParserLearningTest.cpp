/*
 * Exercises the parser on learning-related constructs: learning, plasticity, growth, chemistry,
 * polarize, polarization control and memory blocks. Positive tests either build a Parser over one
 * snippet with parserFor and call a single parse method, or run parse on a whole program. They
 * then compare the resulting declaration fields. Expressions are compared through show, which
 * prints them in prefix form, with integers suffixed by "i" and booleans as #t and #f. Error tests
 * are tables of case name, source text, expected message, line and column. DeclarationErrors hands
 * these to expectProgramErrors, and BlockErrors to expectError with a callback chosen by the
 * snippet's leading keyword.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

using Strings = std::vector<std::string>;

TEST(ParserLearning, LearningBlocks) {
  // An empty learning block leaves every field unset: rule is an empty optional, while rate and
  // enabled stay null pointers.
  Parser empty = parserFor("learning { }");
  const LearningDecl e = empty.parseLearning();
  EXPECT_FALSE(e.rule.has_value());
  EXPECT_EQ(e.rate, nullptr);
  EXPECT_EQ(e.enabled, nullptr);

  // Repeated settings replace earlier ones. The second rule ("hebbian") wins over "oja", and "2 *
  // r" replaces 0.01 as the rate.
  Parser full =
      parserFor("learning { rule: oja; rule: hebbian; rate: 0.01; enabled: true; rate: 2 * r; }");
  const LearningDecl f = full.parseLearning();
  ASSERT_TRUE(f.rule.has_value());
  EXPECT_EQ(*f.rule, "hebbian");
  EXPECT_EQ(show(f.rate), "(* 2i r)");
  EXPECT_EQ(show(f.enabled), "#t");
  // The parse method must consume the closing brace, leaving only the end-of-input token.
  EXPECT_EQ(full.current().kind, TokenKind::EndOfInput);
}

TEST(ParserLearning, Plasticity) {
  // Limits, when blocks and rule settings are interleaved in p. The test checks that each kind is
  // collected into its own list, in source order.
  const Program program = parse(
      "plasticity p {\n"
      "  limit weight between -1 and 1;\n"
      "  when post > 0.5 { weight += 0.01; }\n"
      "  rule stdp;\n"
      "  tau_pre 20 ms;\n"
      "  limit w between 2 and 1.5;\n"
      "  when pre { clip(weight); }\n"
      "  tau_post 10 ms; a_plus 0.1; a_minus 0.12; polarity { sign -1; }\n"
      "}\n"
      "plasticity plain { when x { y = 1; } }\n");
  ASSERT_EQ(program.plasticities.size(), 2u);
  const PlasticityDecl& p = program.plasticities[0];
  EXPECT_EQ(p.name, "p");

  // Bounds are kept as written, even when the lower one is larger.
  ASSERT_EQ(p.limits.size(), 2u);
  EXPECT_EQ(p.limits[0].variable, "weight");
  // The lower bound -1 shows that a limit bound may start with a minus sign.
  EXPECT_EQ(p.limits[0].lower, -1.0);
  EXPECT_EQ(p.limits[0].upper, 1.0);
  EXPECT_EQ(p.limits[1].variable, "w");
  EXPECT_EQ(p.limits[1].lower, 2.0);
  EXPECT_EQ(p.limits[1].upper, 1.5);

  ASSERT_EQ(p.whenBlocks.size(), 2u);
  EXPECT_EQ(show(p.whenBlocks[0].when), "(> post 0.5)");
  // The compound assignment keeps its "+=" operator in the printed body.
  EXPECT_EQ(show(p.whenBlocks[0].body), "weight += 0.01");
  EXPECT_EQ(show(p.whenBlocks[1].when), "pre");
  // A call statement prints as "call" followed by the callee and its bracketed arguments.
  EXPECT_EQ(show(p.whenBlocks[1].body), "call clip[weight]");

  // There is one rule field per setting, in source order, even when several settings share one
  // source line.
  const Strings names{"rule", "tau_pre", "tau_post", "a_plus", "a_minus", "polarity"};
  ASSERT_EQ(p.ruleFields.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p.ruleFields[i].name, names[i]);
  EXPECT_EQ(p.ruleFields[0].values, Strings{"stdp"});
  // Setting values are kept as separate word tokens, so "20 ms" becomes two strings rather than a
  // number with a unit.
  EXPECT_EQ(p.ruleFields[1].values, (Strings{"20", "ms"}));
  // Lines count from 1; tau_pre sits on the fifth source line.
  EXPECT_EQ(p.ruleFields[1].line, 5);
  ASSERT_EQ(p.ruleFields[5].fields.size(), 1u);
  // Polarity holds a nested block whose setting "sign -1" keeps the minus as its own token, unlike
  // limit bounds.
  EXPECT_EQ(p.ruleFields[5].fields[0].values, (Strings{"-", "1"}));

  // Only a plasticity with rule settings needs the stdp capability, noted
  // at its first setting.
  ASSERT_EQ(program.capabilityUses.size(), 1u);
  EXPECT_EQ(program.capabilityUses[0].construct, "plasticity rule");
  EXPECT_EQ(program.capabilityUses[0].capability, "stdp");
  EXPECT_EQ(program.capabilityUses[0].line, 4);

  // The second plasticity has only a when block, so it has no rule fields and adds no capability
  // use.
  EXPECT_TRUE(program.plasticities[1].ruleFields.empty());
  EXPECT_EQ(program.plasticities[1].whenBlocks.size(), 1u);
}

TEST(ParserLearning, Growth) {
  // Every growth statement appears once here, so that each field is checked as set.
  Parser parser = parserFor(
      "growth { prune when w < 0.01; prune rate: 0.1; grow when a > 0.5; grow rate: 0.2;"
      " grow weight: 0.05; grow delay: 3; adjacent layers only; protect sensory; protect core;"
      " protect hub; max_degree 16; max_synapses 1000; min_synapses 10; }");
  const GrowthDecl g = parser.parseGrowth();
  EXPECT_EQ(show(g.pruneWhen), "(< w 0.01)");
  EXPECT_EQ(show(g.pruneRate), "0.1");
  EXPECT_EQ(show(g.growWhen), "(> a 0.5)");
  EXPECT_EQ(show(g.growRate), "0.2");
  EXPECT_EQ(show(g.growWeight), "0.05");
  EXPECT_EQ(g.growDelay, 3);
  EXPECT_TRUE(g.adjacentLayersOnly);
  // "protect sensory" sets the input-region flag instead of adding a group, which leaves only core
  // and hub in protectedGroups.
  EXPECT_TRUE(g.protectInputRegion);
  EXPECT_EQ(g.protectedGroups, (Strings{"core", "hub"}));
  EXPECT_EQ(g.maxDegree, 16);
  EXPECT_EQ(g.maxSynapses, 1000);
  EXPECT_EQ(g.minSynapses, 10);
  EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);

  // Despite the name, this block sets max_degree twice; the later 8 wins and all other fields keep
  // their defaults.
  Parser empty = parserFor("growth { max_degree 4; max_degree 8; }");
  const GrowthDecl e = empty.parseGrowth();
  EXPECT_EQ(e.maxDegree, 8);
  EXPECT_EQ(e.pruneWhen, nullptr);
  EXPECT_EQ(e.growWeight, nullptr);
  EXPECT_FALSE(e.growDelay.has_value());
  EXPECT_FALSE(e.adjacentLayersOnly);
  EXPECT_FALSE(e.protectInputRegion);
  EXPECT_TRUE(e.protectedGroups.empty());
  EXPECT_FALSE(e.maxSynapses.has_value());
  EXPECT_FALSE(e.minSynapses.has_value());
}

TEST(ParserLearning, Chemistry) {
  // Each chemistry entry is name, colon and type, with an optional literal default after "=".
  const Program program = parse(
      "chemistry { dopamine : level = 0.2; serotonin : level; tag : name = \"x\"; on : flag = "
      "false; }\nchemistry { }\n");
  ASSERT_EQ(program.chemistry.size(), 2u);
  const auto& entries = program.chemistry[0].entries;
  ASSERT_EQ(entries.size(), 4u);
  // Expected rows use show output: "null" for a missing default, a quoted string for text and #f
  // for false.
  const struct {
    const char* name;
    const char* type;
    const char* value;
  } rows[] = {{"dopamine", "level", "0.2"},
              {"serotonin", "level", "null"},
              {"tag", "name", "\"x\""},
              {"on", "flag", "#f"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(entries[i].name, rows[i].name);
    EXPECT_EQ(entries[i].type, rows[i].type);
    EXPECT_EQ(show(entries[i].defaultValue), rows[i].value);
  }
  // An empty block still counts as a chemistry block.
  EXPECT_TRUE(program.chemistry[1].entries.empty());
}

TEST(ParserLearning, PolarizationAndMemory) {
  // Unset eta and mu stay null, while dim is an integer optional.
  Parser polarize = parserFor("polarize { alpha: 0.5; dim: 2; }");
  const PolarizeDecl p = polarize.parsePolarize();
  EXPECT_EQ(show(p.alpha), "0.5");
  EXPECT_EQ(p.eta, nullptr);
  EXPECT_EQ(p.mu, nullptr);
  EXPECT_EQ(p.dim, 2);

  // The second alpha replaces the first and, being integral, prints as "2i"; dim is absent.
  Parser all = parserFor("polarize { eta: 0.1; mu: m * 2; alpha: 1; alpha: 2; }");
  const PolarizeDecl a = all.parsePolarize();
  EXPECT_EQ(show(a.alpha), "2i");
  EXPECT_EQ(show(a.eta), "0.1");
  EXPECT_EQ(show(a.mu), "(* m 2i)");
  EXPECT_FALSE(a.dim.has_value());

  // Both the target and source paths are split at the dots into segments.
  Parser control = parserFor("control polarization of m.units with ctl.pol by 0.5;");
  const PolarizationControlDecl c = control.parsePolarizationControl();
  EXPECT_EQ(c.target, (Strings{"m", "units"}));
  EXPECT_EQ(c.source, (Strings{"ctl", "pol"}));
  EXPECT_EQ(show(c.by), "0.5");
  EXPECT_EQ(control.current().kind, TokenKind::EndOfInput);

  // The memory type is an identifier, capacity an integer and decay an expression.
  Parser memory = parserFor("memory { type: episodic; capacity: 128; decay: 0.99; }");
  const MemoryDecl m = memory.parseMemory();
  EXPECT_EQ(m.type, "episodic");
  EXPECT_EQ(m.capacity, 128);
  EXPECT_EQ(show(m.decay), "0.99");

  Parser bare = parserFor("memory { }");
  const MemoryDecl b = bare.parseMemory();
  EXPECT_FALSE(b.type.has_value());
  EXPECT_FALSE(b.capacity.has_value());
  EXPECT_EQ(b.decay, nullptr);
}

TEST(ParserLearning, DeclarationErrors) {
  // Columns count from 1 and point at the offending token. For example, "plasticity { }" fails at
  // the brace in column 12. At end of input, the column is one past the last character.
  expectProgramErrors({
      {"plasticity name", "plasticity { }", "ocekavan identifikator (nazev plasticity) (u '{')", 1,
       12},
      {"plasticity brace", "plasticity p rule stdp;", "ocekavano '{' (u 'rule')", 1, 14},
      {"limit variable", "plasticity p { limit 1 between 0 and 1; }",
       "ocekavan identifikator (promenna limitu) (u '1')", 1, 22},
      {"limit between", "plasticity p { limit w from 0 and 1; }",
       "ocekavano klicove slovo 'between' (u 'from')", 1, 24},
      {"limit lower", "plasticity p { limit w between low and 1; }",
       "ocekavano cislo (dolni mez) (u 'low')", 1, 32},
      {"limit and", "plasticity p { limit w between 0 to 1; }",
       "ocekavano klicove slovo 'and' (u 'to')", 1, 34},
      {"limit upper after minus", "plasticity p { limit w between 0 and -x; }",
       "ocekavano cislo (horni mez) (u 'x')", 1, 39},
      {"limit semicolon", "plasticity p { limit w between 0 and 1 }", "ocekavano ';' (u '}')", 1,
       40},
      {"when block", "plasticity p { when x > 1 w += 1; }", "ocekavano '{' (u 'w')", 1, 27},
      {"rule field semicolon", "plasticity p { rule stdp }", "ocekavano ';' (u '}')", 1, 26},
      {"unknown plasticity item", "plasticity p { decay 0.1; }",
       "neznamy prvek plasticity (when|limit|rule|tau_pre|tau_post|a_plus|a_minus|polarity) (u "
       "'decay')",
       1, 16},
      {"plasticity item not a word", "plasticity p { ; }",
       "neznamy prvek plasticity (when|limit|rule|tau_pre|tau_post|a_plus|a_minus|polarity) (u "
       "';')",
       1, 16},
      {"plasticity unclosed", "plasticity p { rule stdp;", "ocekavano '}' (u '<konec>')", 1, 26},
      {"chemistry brace", "chemistry dopamine : level;", "ocekavano '{' (u 'dopamine')", 1, 11},
      {"chemistry name", "chemistry { 1 : level; }",
       "ocekavan identifikator (nazev neuromodulatoru) (u '1')", 1, 13},
      {"chemistry colon", "chemistry { dopamine level; }", "ocekavano ':' (u 'level')", 1, 22},
      {"chemistry type", "chemistry { dopamine : = 1; }", "ocekavan identifikator (typ) (u '=')", 1,
       24},
      {"chemistry literal", "chemistry { dopamine : level = -0.2; }",
       "ocekavan literal (cislo/bool/retezec) (u '-')", 1, 32},
      {"chemistry semicolon", "chemistry { dopamine : level = 0.2 }", "ocekavano ';' (u '}')", 1,
       36},
      {"chemistry unclosed", "chemistry { dopamine : level;", "ocekavano '}' (u '<konec>')", 1, 30},
  });
}

// These rows go straight to a single parse method rather than through a whole program.
TEST(ParserLearning, BlockErrors) {
  const std::vector<ErrorRow> rows = {
      {"learning brace", "learning rule: hebbian;", "ocekavano '{' (u 'rule')", 1, 10},
      {"learning colon", "learning { rule hebbian; }", "ocekavano ':' (u 'hebbian')", 1, 17},
      {"learning rule name", "learning { rule: 0.1; }",
       "ocekavan identifikator (pravidlo uceni) (u '0.1')", 1, 18},
      {"learning rate expression", "learning { rate: ; }", "ocekavan vyraz (u ';')", 1, 18},
      {"learning other line", "learning { decay: 1; }",
       "neznamy learning prikaz (rule|rate|enabled) (u 'decay')", 1, 12},
      {"learning semicolon", "learning { enabled: true }", "ocekavano ';' (u '}')", 1, 26},
      {"learning unclosed", "learning { rate: 1;", "ocekavano '}' (u '<konec>')", 1, 20},
      {"memory type", "memory { type: \"episodic\"; }",
       "ocekavan identifikator (typ pameti) (u 'episodic')", 1, 16},
      {"memory capacity", "memory { capacity: 12.5; }",
       "ocekavano cele cislo (capacity) (u '12.5')", 1, 20},
      {"memory colon", "memory { decay 0.9; }", "ocekavano ':' (u '0.9')", 1, 16},
      {"memory other line", "memory { size: 3; }",
       "neznamy memory prikaz (type|capacity|decay) (u 'size')", 1, 10},
      {"polarize dim", "polarize { dim: 2.5; }", "ocekavano cele cislo (dim) (u '2.5')", 1, 17},
      {"polarize other line", "polarize { beta: 1; }",
       "neznamy polarize prikaz (alpha|eta|mu|dim) (u 'beta')", 1, 12},
      {"polarize colon", "polarize { alpha = 1; }", "ocekavano ':' (u '=')", 1, 18},
      {"prune other", "growth { prune size: 1; }", "prune when|rate (u 'size')", 1, 16},
      {"prune rate colon", "growth { prune rate 0.1; }", "ocekavano ':' (u '0.1')", 1, 21},
      {"grow other", "growth { grow size: 2; }", "grow when|rate|weight|delay (u 'size')", 1, 15},
      {"grow delay integer", "growth { grow delay: 1.5; }",
       "ocekavano cele cislo (grow delay) (u '1.5')", 1, 22},
      {"grow weight colon", "growth { grow weight 0.1; }", "ocekavano ':' (u '0.1')", 1, 22},
      {"adjacent layers", "growth { adjacent only; }",
       "ocekavano klicove slovo 'layers' (u 'only')", 1, 19},
      {"adjacent only", "growth { adjacent layers; }", "ocekavano klicove slovo 'only' (u ';')", 1,
       25},
      {"protect group", "growth { protect 1; }",
       "ocekavan identifikator (chranena skupina) (u '1')", 1, 18},
      {"max_degree with colon", "growth { max_degree: 16; }",
       "ocekavano cele cislo (max_degree) (u ':')", 1, 20},
      {"max_synapses", "growth { max_synapses x; }", "ocekavano cele cislo (max_synapses) (u 'x')",
       1, 23},
      {"min_synapses", "growth { min_synapses -1; }", "ocekavano cele cislo (min_synapses) (u '-')",
       1, 23},
      {"growth other line", "growth { grow_rate: 1; }", "neznamy growth prikaz (u 'grow_rate')", 1,
       10},
      {"growth semicolon", "growth { protect sensory }", "ocekavano ';' (u '}')", 1, 26},
      {"growth unclosed", "growth { protect sensory;", "ocekavano '}' (u '<konec>')", 1, 26},
      {"control of", "control polarization m.units with ctl.pol by 0.5;",
       "ocekavano klicove slovo 'of' (u 'm')", 1, 22},
      {"control with", "control polarization of m.units by 0.5;",
       "ocekavano klicove slovo 'with' (u 'by')", 1, 33},
      {"control by", "control polarization of m.units with ctl.pol 0.5;",
       "ocekavano klicove slovo 'by' (u '0.5')", 1, 46},
      {"control semicolon", "control polarization of m with c by 0.5",
       "ocekavano ';' (u '<konec>')", 1, 40},
  };
  for (const auto& row : rows) {
    // expectError receives the row and a callback that parses its text.
    expectError(row, [&] {
      Parser parser = parserFor(row.text);
      // Text that starts with none of the four block keywords is parsed as a polarization control
      // statement, so every control row must start with "control".
      if (parser.checkKeyword("learning")) {
        parser.parseLearning();
      } else if (parser.checkKeyword("memory")) {
        parser.parseMemory();
      } else if (parser.checkKeyword("polarize")) {
        parser.parsePolarize();
      } else if (parser.checkKeyword("growth")) {
        parser.parseGrowth();
      } else {
        parser.parsePolarizationControl();
      }
    });
  }
}

}  // namespace
