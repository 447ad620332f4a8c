/*
 * Exercises TopologyBuilder's compile-time helpers on small parsed programs: indexing chemistry
 * names and levels, mapping plasticity names to learning rules, pulling a rate and modulator out
 * of plasticity weight updates, folding constants under parameter scopes, and reducing expressions
 * to a linear form in one chemical. Each test parses model text, constructs a builder with seed 0
 * and an empty string, and queries it directly, with standalone expressions made by expr. Table
 * rows keep each case's input and expected result together, and the row text is streamed into
 * every assertion so a failure names its case. The last test runs a minimal build to check which
 * of two same-named neuron types is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/Nivora/TopologyBuilder.h"
#include "GrammarTestSupport.h"

namespace {

using namespace Pelorin::Core::Nivora;
using grammar_test::parse;
using grammar_test::parserFor;

// Parses a lone expression outside any program; the returned ExprPtr owns the tree, so calls like
// expr(text).get() stay valid only until the end of that full expression.
ExprPtr expr(const std::string& text) { return parserFor(text).parseExpression(); }

// NaN marker for expected values; the EvalConstant loop checks it with isnan because NaN never
// compares equal to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TopologyBuilderCore, ChemistryIndexAndLevels) {
  const Program none = parse("neuron n { }");
  // A program with no chemistry block yields no names, and any level lookup falls back to 0.
  const TopologyBuilder empty(none, 0, "");
  EXPECT_TRUE(empty.chemistryNames().empty());
  EXPECT_EQ(empty.chemistryLevel("dopamine"), 0.0);

  // A repeated name keeps its first index and takes the later level; a
  // missing or non-numeric initial value gives 0.
  const Program program = parse(
      "chemistry { dopamine : level = 0.2; serotonin : level = 0.4; }\n"
      "chemistry { dopamine : level = 0.9; tag : name = \"x\"; on : flag = true; none : level; }");
  const TopologyBuilder builder(program, 0, "");
  // Index order is first appearance across both blocks: dopamine 0, serotonin 1, tag 2, on 3, none
  // 4.
  EXPECT_EQ(builder.chemistryNames(),
            (std::vector<std::string>{"dopamine", "serotonin", "tag", "on", "none"}));
  EXPECT_EQ(builder.chemistryLevel("dopamine"), 0.9);
  EXPECT_EQ(builder.chemistryLevel("serotonin"), 0.4);
  EXPECT_EQ(builder.chemistryLevel("tag"), 0.0);
  // A boolean true initial value reads as level 1.0.
  EXPECT_EQ(builder.chemistryLevel("on"), 1.0);
  EXPECT_EQ(builder.chemistryLevel("none"), 0.0);
  EXPECT_EQ(builder.chemistryLevel("unknown"), 0.0);
  EXPECT_EQ(builder.chemistryIndexOf("tag"), 2);
  // An unknown name gives index -1, the same marker the other helpers use for "no chemical".
  EXPECT_EQ(builder.chemistryIndexOf("unknown"), -1);
}

// The rows pin the name rules: "chl_contrast" gives 3; names with "oja" give 2 unless a freezing
// name such as "frozen_oja" wins with 0; "none", "fixed…", "state_…" and "derived" give 0;
// anything else, including the empty name, gives 1. "Oja" maps to 1, so the match is
// case-sensitive.
TEST(TopologyBuilderCore, LearningRuleFromName) {
  const struct {
    const char* name;
    int rule;
  } rows[] = {
      {"hebb", 1},       {"", 1},        {"none", 0},         {"frozen_oja", 0},
      {"fixedchl", 0},   {"state_x", 0}, {"derived", 0},      {"oja", 2},
      {"my_oja_chl", 2}, {"chl_oja", 2}, {"chl_contrast", 3}, {"Oja", 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TopologyBuilder::learningRuleFromName(row.name), row.rule) << row.name;
  }
}

TEST(TopologyBuilderCore, PlasticityTable) {
  const Program program = parse(
      "chemistry { dopamine : level = 0.1; serotonin : level = 0.3; }\n"
      "plasticity hebb { when post > 0 { weight = weight + 0.01 * pre * post; } }\n"
      "plasticity param_oja { when pre { weight = weight - eta * pre; } }\n"
      "plasticity nostmt { when pre { x = 1; clip(weight); } }\n"
      "plasticity modulated { when pre { y = 2; } when post { weight += 0.5 * chemistry.serotonin"
      " * pre * 2; weight = 7; } }\n"
      "plasticity minus { when pre { weight -= weight - 0.25 * pre; } }\n"
      "plasticity sum { when pre { weight = 0.3 + 0.2; } }\n"
      "plasticity frozen_rule { when pre { weight = 0.5; } }\n"
      "plasticity twice { when pre { weight = 0.1; } }\n"
      "plasticity twice { when pre { weight = 0.2 * 0.5; } }\n");
  const TopologyBuilder builder(program, 0, "");
  const struct {
    const char* name;
    int rule;
    double rate;
    int modulator;
  } rows[] = {
      {"hebb", 1, 0.01, -1},       {"param_oja", 2, 1.0, -1},  // a parameter factor is not a number
      {"nostmt", 1, 0.02, -1},     {"modulated", 1, 0.5 * 2.0, 1},
      {"minus", 1, 0.25, -1},  // the sign of the subtraction is dropped
      {"sum", 1, 1.0, -1},     // a sum is no product
      {"frozen_rule", 0, 0.5, -1}, {"twice", 1, 0.2 * 0.5, -1},  // the later declaration replaces
  };
  // Worked case "modulated": its first when-block assigns no weight, so the second block's first
  // weight statement gives 0.5 * 2 = 1.0 with serotonin (index 1) as the modulator, and the later
  // "weight = 7" is not read. "nostmt" has no weight assignment and keeps rate 0.02.
  for (const auto& row : rows) {
    const PlasticitySetting* setting = builder.plasticitySetting(row.name);
    ASSERT_NE(setting, nullptr) << row.name;
    EXPECT_EQ(setting->learningRule, row.rule) << row.name;
    EXPECT_EQ(setting->learningRate, row.rate) << row.name;
    EXPECT_EQ(setting->learningModulator, row.modulator) << row.name;
  }
  // An undeclared plasticity yields nullptr, not a default setting.
  EXPECT_EQ(builder.plasticitySetting("missing"), nullptr);
}

// The rows show that numeric literals in a product tree multiply into rate and that a known
// chemistry reference overwrites chemical. For example "(2 * 3) * (chemistry.ach * 4)" gives 1 * 2
// * 3 * 4 = 24 with ach at index 1. pre and post contribute nothing, and an unknown chemical
// leaves -1 while its numeric partner still counts.
TEST(TopologyBuilderCore, CollectRateFactors) {
  const Program program = parse("chemistry { dopamine : level = 0.1; ach : level; }");
  const TopologyBuilder builder(program, 0, "");
  const struct {
    const char* text;
    double rate;
    int chemical;
  } rows[] = {
      {"0.5 * chemistry.dopamine * pre * post", 0.5, 0},
      {"(2 * 3) * (chemistry.ach * 4)", 24.0, 1},
      {"chemistry.dopamine * chemistry.ach", 1.0, 1},  // the last one wins
      {"2 * (pre + 3)", 2.0, -1},                      // a sum ends its branch
      {"chemistry.unknown * 0.5", 0.5, -1},
      {"7", 7.0, -1},
  };
  for (const auto& row : rows) {
    // Seeds the accumulators with 1.0, the identity for the product, and -1, the no-chemical
    // marker.
    double rate = 1.0;
    std::int32_t chemical = -1;
    builder.collectRateFactors(expr(row.text).get(), rate, chemical);
    EXPECT_EQ(rate, row.rate) << row.text;
    EXPECT_EQ(chemical, row.chemical) << row.text;
  }
}

TEST(TopologyBuilderCore, EvalConstant) {
  const Program program = parse("chemistry { dopamine : level = 0.25; }");
  TopologyBuilder builder(program, 0, "");
  // Two nested scopes. Lookups search from the innermost outward, so n resolves to 5 and outer to
  // 4, and "n * outer" gives 20.
  builder.pushParameterScope({{"n", 3.0}, {"outer", 4.0}});
  builder.pushParameterScope({{"n", 5.0}});

  const double nan = kNaN;
  // The rows show that ok is cleared for strings, unknown names or chemicals, dotted names other
  // than chemistry.X, and unknown or wrong-arity functions, while evaluation continues with 0 in
  // place of the failed part. Division by zero yields 0 and stays constant. In not/and/or, NaN
  // counts as true, and every comparison with NaN is false except !=.
  const struct {
    const char* text;
    double value;
    bool ok;
  } rows[] = {
      {"1.5", 1.5, true},
      {"true", 1.0, true},
      {"false", 0.0, true},
      {"\"s\"", 0.0, false},
      {"chemistry.dopamine * 2", 0.5, true},
      {"chemistry.x", 0.0, false},
      {"n * outer", 20.0, true},  // the innermost scope wins
      {"missing", 0.0, false},
      {"1 + missing", 1.0, false},  // evaluation goes on with 0
      {"a.b", 0.0, false},
      {"a.b.c", 0.0, false},
      {"10 / 0", 0.0, true},
      {"7 / 2", 3.5, true},
      {"2 - 5", -3.0, true},
      {"-2", -2.0, true},
      {"not 0", 1.0, true},
      {"not 3", 0.0, true},
      {"not sqrt(-1)", 0.0, true},
      {"abs(-2)", 2.0, true},
      {"exp(1)", std::exp(1.0), true},
      {"log(2)", std::log(2.0), true},
      {"tanh(0.5)", std::tanh(0.5), true},
      {"sqrt(2)", std::sqrt(2.0), true},
      {"sigmoid(0)", 0.5, true},
      {"sigmoid(2)", 1.0 / (std::exp(-2.0) + 1.0), true},
      {"min(3, 2)", 2.0, true},
      {"max(3, 2)", 3.0, true},
      {"max(1)", 0.0, false},
      {"abs(1, 2)", 0.0, false},
      {"foo(1)", 0.0, false},
      {"max(1, missing)", 1.0, false},  // the unknown argument counts as 0
      {"2 > 1", 1.0, true},
      {"2 < 1", 0.0, true},
      {"1 >= 1", 1.0, true},
      {"2 <= 1", 0.0, true},
      {"1 == 1", 1.0, true},
      {"1 != 1", 0.0, true},
      {"sqrt(-1) > 0", 0.0, true},
      {"sqrt(-1) == sqrt(-1)", 0.0, true},
      {"sqrt(-1) != sqrt(-1)", 1.0, true},
      {"0 and 1", 0.0, true},
      {"2 and 3", 1.0, true},
      {"2 and 0", 0.0, true},
      {"1 and sqrt(-1)", 1.0, true},
      {"0 or 0", 0.0, true},
      {"0 or 5", 1.0, true},
      {"sqrt(-1) or 0", 1.0, true},
      {"0 or sqrt(-1)", 1.0, true},
      {"sqrt(-1)", nan, true},
  };
  for (const auto& row : rows) {
    // ok is reset for every row so that a failing row cannot carry its cleared flag into the next
    // one.
    bool ok = true;
    const double value = builder.evalConstant(expr(row.text).get(), ok);
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(value)) << row.text;
    } else {
      EXPECT_EQ(value, row.value) << row.text;
    }
    EXPECT_EQ(ok, row.ok) << row.text;
  }

  bool ok = true;
  // A null expression is non-constant with value 0.
  EXPECT_EQ(builder.evalConstant(nullptr, ok), 0.0);
  EXPECT_FALSE(ok);

  // Operators the grammar never makes are not constant.
  ExprPtr odd = makeBinary("%", expr("5"), expr("2"));
  ok = true;
  // The hand-built "%" node yields 0 with ok cleared, like an unknown function.
  EXPECT_EQ(builder.evalConstant(odd.get(), ok), 0.0);
  EXPECT_FALSE(ok);

  // Popping the inner scope uncovers the outer value.
  builder.popParameterScope();
  double n = 0.0;
  EXPECT_TRUE(builder.lookupParameter("n", n));
  EXPECT_EQ(n, 3.0);
  builder.popParameterScope();
  // Once both scopes are popped, no scope holds n and the lookup reports failure.
  EXPECT_FALSE(builder.lookupParameter("n", n));
}

TEST(TopologyBuilderCore, LinearForm) {
  const Program program = parse("chemistry { dopamine : level = 0.5; ach : level = 0.1; }");
  TopologyBuilder builder(program, 0, "");
  builder.pushParameterScope({{"eta", 0.3}});
  // The rows show that linearForm rewrites an expression as constant + coefficient * level of one
  // chemical. Anything outside that shape gives the zero form {0, 0, -1}: a product of two
  // chemicals, division by a chemical or by zero, comparisons, calls, parameters, booleans and
  // unknown chemicals. For example "0.5 - chemistry.ach * 3" gives constant 0.5 and coefficient -3
  // on ach (index 1), and "(1 + chemistry.ach) * 2" gives 2 + 2 * ach.
  const struct {
    const char* text;
    double constant;
    double coefficient;
    int chemical;
  } rows[] = {
      {"2 * chemistry.dopamine + 0.1", 0.1, 2.0, 0},
      {"chemistry.dopamine * chemistry.ach", 0.0, 0.0, -1},
      {"0.02", 0.02, 0.0, -1},
      {"eta", 0.0, 0.0, -1},  // parameters are not read here
      {"true", 0.0, 0.0, -1},
      {"abs(1)", 0.0, 0.0, -1},
      {"chemistry.unknown", 0.0, 0.0, -1},
      {"-chemistry.ach", 0.0, -1.0, 1},
      {"not chemistry.ach", 0.0, 1.0, 1},
      {"0.5 - chemistry.ach * 3", 0.5, -3.0, 1},
      {"chemistry.ach / 4", 0.0, 0.25, 1},
      {"chemistry.ach / 0", 0.0, 0.0, -1},
      {"4 / chemistry.ach", 0.0, 0.0, -1},
      {"chemistry.dopamine + chemistry.ach", 0.0, 2.0, 0},  // left chemical kept
      {"1 + chemistry.ach", 1.0, 1.0, 1},
      {"(1 + chemistry.ach) * 2", 2.0, 2.0, 1},
      {"chemistry.ach > 1", 0.0, 0.0, -1},
  };
  for (const auto& row : rows) {
    const LinearForm form = builder.linearForm(expr(row.text).get());
    EXPECT_EQ(form.constant, row.constant) << row.text;
    EXPECT_EQ(form.coefficient, row.coefficient) << row.text;
    EXPECT_EQ(form.chemical, row.chemical) << row.text;
  }
  // A null expression gives the zero form.
  const LinearForm none = builder.linearForm(nullptr);
  EXPECT_EQ(none.constant, 0.0);
  EXPECT_EQ(none.coefficient, 0.0);
  EXPECT_EQ(none.chemical, -1);
}

TEST(TopologyBuilderCore, DeclarationsAreIndexedFirstWins) {
  // The first neuron type of a name decides the group's parameters.
  const Program program = parse(
      "neuron n { state { leak : float = 0.5; } }\n"
      "neuron n { state { leak : float = 0.9; } }\n");
  TopologyBuilder builder(program, 0, "");
  RuntimeTopology topology;
  std::vector<std::string> warnings;
  // beginBuild receives the topology and warning list that buildNeuronGroup then fills; the test
  // calls endBuild afterwards.
  builder.beginBuild(topology, warnings);
  NeuronGroupDecl group;
  group.name = "g";
  group.type = "n";
  group.count = 1;
  builder.buildNeuronGroup(group, "g", 0);
  builder.endBuild();
  ASSERT_EQ(topology.nodes.size(), 1u);
  // The leak value comes from the first "neuron n" declaration (0.5), not the second (0.9).
  EXPECT_EQ(topology.nodes[0].leak, 0.5);
}

}  // namespace
