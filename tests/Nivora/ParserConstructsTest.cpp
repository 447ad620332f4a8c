/*
 * Checks how construct and controller declarations parse into ConstructDecl and ControllerDecl,
 * using parse from the grammar test support. Each success test parses one source string and reads
 * the resulting Program's lists. It checks the defaults of empty bodies, how repeated interface,
 * expose and training statements accumulate or overwrite, and the per-port direction, control
 * kind, width and top. The final test is a table of malformed sources. Each row gives the exact
 * message and the 1-based line and column, and the table is handed to expectProgramErrors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

// An empty controller body still yields fully populated training fields: objective, loss, owns and
// reset get fixed words, target is empty and targetDimension is 0. Any change to those defaults
// must be mirrored here, and TrainingLinesReplaceEarlierOnes relies on them for keys it never
// sets.
TEST(ParserConstructs, EmptyBodiesKeepTheDefaults) {
  const Program program = parse("construct c { }\ncontroller k { }\n");
  ASSERT_EQ(program.constructs.size(), 1u);
  ASSERT_EQ(program.controllers.size(), 1u);
  const ConstructDecl& c = program.constructs[0];
  EXPECT_EQ(c.name, "c");
  EXPECT_FALSE(c.learningForbidden);
  EXPECT_TRUE(c.parameters.empty() && c.ports.empty() && c.exposes.empty() && c.neurons.empty() &&
              c.uses.empty() && c.connects.empty());
  const ControllerDecl& k = program.controllers[0];
  EXPECT_EQ(k.name, "k");
  EXPECT_EQ(k.objective, "supervised");
  EXPECT_EQ(k.target, "");
  EXPECT_EQ(k.targetDimension, 0);
  EXPECT_EQ(k.loss, "softmax_cross_entropy");
  EXPECT_EQ(k.owns, "internal learnable");
  EXPECT_EQ(k.reset, "per_sequence");
}

// Body statements may appear in any order and any number of times. The two interface blocks and
// the two expose blocks append to one list each, with the second expose placed after learning. A
// bare "learning : forbidden;" only sets the flag.
TEST(ParserConstructs, ConstructBody) {
  const Program program = parse(
      "construct Filter {\n"
      "  parameter n : int = 4;\n"
      "  parameter label : string = \"x\";\n"
      "  parameter on : bool = false;\n"
      "  parameter gain : float;\n"
      "  interface { input x; output y; }\n"
      "  interface { output z; }\n"
      "  expose { hidden[2] -> out; core -> in; }\n"
      "  neurons { hidden : Cell [n]; core : Cell [8]; }\n"
      "  connect core -> hidden { plasticity: fixed; }\n"
      "  use population P as p;\n"
      "  learning : forbidden;\n"
      "  expose { p -> z; }\n"
      "}\n");
  ASSERT_EQ(program.constructs.size(), 1u);
  const ConstructDecl& c = program.constructs[0];
  EXPECT_EQ(c.name, "Filter");
  EXPECT_TRUE(c.learningForbidden);

  ASSERT_EQ(c.parameters.size(), 4u);
  EXPECT_EQ(c.parameters[0].type, "int");
  EXPECT_EQ(c.parameters[0].name, "n");
  // ASSERT rather than EXPECT, because the next line dereferences defaultValue and would crash on
  // an empty one.
  ASSERT_TRUE(c.parameters[0].defaultValue);
  EXPECT_EQ(c.parameters[0].defaultValue->kind, ExprKind::Number);
  // The integer literal 4 is stored as a Number with the floating value 4.0, so int parameters do
  // not get a separate integer kind here.
  EXPECT_EQ(c.parameters[0].defaultValue->number, 4.0);
  ASSERT_TRUE(c.parameters[1].defaultValue);
  EXPECT_EQ(c.parameters[1].defaultValue->kind, ExprKind::String);
  EXPECT_EQ(c.parameters[1].defaultValue->stringValue, "x");
  ASSERT_TRUE(c.parameters[2].defaultValue);
  EXPECT_EQ(c.parameters[2].defaultValue->kind, ExprKind::Bool);
  EXPECT_FALSE(c.parameters[2].defaultValue->boolValue);
  EXPECT_EQ(c.parameters[3].type, "float");
  // A parameter written without "= value" leaves defaultValue empty while its type is still
  // recorded.
  EXPECT_FALSE(c.parameters[3].defaultValue);

  // Several interface blocks add up; construct ports keep width 1, top 0.
  ASSERT_EQ(c.ports.size(), 3u);
  // Expected ports in source order: x and y from the first interface block, then z from the
  // second.
  const struct {
    const char* name;
    PortDecl::PortDirection direction;
  } ports[] = {{"x", PortDecl::PortDirection::Input},
               {"y", PortDecl::PortDirection::Output},
               {"z", PortDecl::PortDirection::Output}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.ports[i].name, ports[i].name);
    EXPECT_EQ(c.ports[i].direction, ports[i].direction);
    EXPECT_EQ(c.ports[i].controlKind, "");
    EXPECT_EQ(c.ports[i].width, 1);
    EXPECT_EQ(c.ports[i].top, 0);
  }

  // Three exposes come from two blocks. Only the bracketed form fills index, so hidden[2] stores
  // the number 2.0 while core has none.
  ASSERT_EQ(c.exposes.size(), 3u);
  EXPECT_EQ(c.exposes[0].group, "hidden");
  EXPECT_EQ(c.exposes[0].port, "out");
  ASSERT_TRUE(c.exposes[0].index);
  EXPECT_EQ(c.exposes[0].index->number, 2.0);
  EXPECT_EQ(c.exposes[1].group, "core");
  EXPECT_EQ(c.exposes[1].port, "in");
  EXPECT_FALSE(c.exposes[1].index);
  EXPECT_EQ(c.exposes[2].group, "p");

  ASSERT_EQ(c.neurons.size(), 2u);
  // A count written as a parameter name, [n], is kept by name in parameter, while a literal count,
  // [8], lands in count.
  EXPECT_EQ(c.neurons[0].parameter, "n");
  EXPECT_EQ(c.neurons[1].count, 8);
  ASSERT_EQ(c.connects.size(), 1u);
  EXPECT_EQ(c.connects[0].plasticity, "fixed");
  ASSERT_EQ(c.uses.size(), 1u);
  // The use keeps its level and stores the alias "p" as name, not the type P.
  EXPECT_EQ(c.uses[0].level, UseLevel::Population);
  EXPECT_EQ(c.uses[0].name, "p");
}

// Controller interfaces use observe and control directions instead of input/output. A control port
// carries a kind word, an optional [width] and, after the brackets, an optional "top N". Omitting
// them gives width 1 and top 0, as the o and g rows show.
TEST(ParserConstructs, ControllerBody) {
  const Program program = parse(
      "controller Router {\n"
      "  parameter k : int;\n"
      "  interface { observe o; control gate g; control select s[4] top 2; }\n"
      "  interface { control polarization p[2]; observe wide[3]; }\n"
      "  expose { h -> o; }\n"
      "  neurons { h : Cell [4]; }\n"
      "  connect h -> h { delay: 1; }\n"
      "  use construct Filter(n = 2) as f;\n"
      "  training {\n"
      "    objective: supervised;\n"
      "    target: Label[10];\n"
      "    loss: softmax_cross_entropy;\n"
      "    owns: internal learnable;\n"
      "    reset: per_sequence;\n"
      "  }\n"
      "}\n");
  ASSERT_EQ(program.controllers.size(), 1u);
  const ControllerDecl& k = program.controllers[0];
  ASSERT_EQ(k.parameters.size(), 1u);
  EXPECT_FALSE(k.parameters[0].defaultValue);

  const struct {
    const char* name;
    PortDecl::PortDirection direction;
    const char* kind;
    std::int64_t width;
    std::int64_t top;
  } ports[] = {
      {"o", PortDecl::PortDirection::Observe, "", 1, 0},
      {"g", PortDecl::PortDirection::Control, "gate", 1, 0},
      {"s", PortDecl::PortDirection::Control, "select", 4, 2},
      {"p", PortDecl::PortDirection::Control, "polarization", 2, 0},
      {"wide", PortDecl::PortDirection::Observe, "", 3, 0},
  };
  // ASSERT guards the loop below, which indexes k.ports with every one of the five table rows.
  ASSERT_EQ(k.ports.size(), std::size(ports));
  for (std::size_t i = 0; i < std::size(ports); ++i) {
    // Labels any failure inside the loop with the port name, since the assertions alone do not say
    // which row failed.
    SCOPED_TRACE(ports[i].name);
    EXPECT_EQ(k.ports[i].name, ports[i].name);
    EXPECT_EQ(k.ports[i].direction, ports[i].direction);
    EXPECT_EQ(k.ports[i].controlKind, ports[i].kind);
    EXPECT_EQ(k.ports[i].width, ports[i].width);
    EXPECT_EQ(k.ports[i].top, ports[i].top);
  }
  ASSERT_EQ(k.exposes.size(), 1u);
  ASSERT_EQ(k.neurons.size(), 1u);
  ASSERT_EQ(k.connects.size(), 1u);
  ASSERT_EQ(k.uses.size(), 1u);
  EXPECT_EQ(k.uses[0].level, UseLevel::Construct);
  // "Label[10]" is split into the target name and its bracketed dimension 10.
  EXPECT_EQ(k.target, "Label");
  EXPECT_EQ(k.targetDimension, 10);
  EXPECT_EQ(k.owns, "internal learnable");
}

// A second training block does not reset the first. Keys it sets overwrite, and keys it omits keep
// their earlier values, so loss stays "mse". Because target is written as "Other" without
// brackets, targetDimension goes from 10 back to 0.
TEST(ParserConstructs, TrainingLinesReplaceEarlierOnes) {
  const Program program = parse(
      "controller k { training { target: Label[10]; loss: mse; } training { target: Other; "
      "owns: external; objective: reinforcement; reset: never; } }");
  const ControllerDecl& k = program.controllers.at(0);
  EXPECT_EQ(k.target, "Other");
  EXPECT_EQ(k.targetDimension, 0);
  EXPECT_EQ(k.loss, "mse");
  EXPECT_EQ(k.owns, "external");  // no second word
  EXPECT_EQ(k.objective, "reinforcement");
  EXPECT_EQ(k.reset, "never");
}

TEST(ParserConstructs, Errors) {
  // Shared beginning of the unknown-statement message for construct bodies. The rows below append
  // the offending token in the usual "(u '...')" form.
  const std::string constructBody =
      "neznamy prvek tela constructu (parameter|interface|expose|neurons|connect|use|learning)";
  // Each row holds a label, the source, the expected message, and the line and column of the
  // offending token. For example, in "construct { }" the '{' sits after the ten characters of
  // "construct ", so its column is 11. At end of input, the token is shown as '<konec>' and the
  // column is one past the last character: "construct c {" is 13 characters, giving 14. In
  // "unknown training property", the message names 'mode', but the position is that of the next
  // statement's 'x' at column 39. loss accepts one word, owns accepts two, and a top clause must
  // follow the width brackets.
  const std::vector<ErrorRow> rows = {
      {"construct name", "construct { }", "ocekavan identifikator (nazev constructu) (u '{')", 1,
       11},
      {"controller name", "controller 5 { }", "ocekavan identifikator (nazev controlleru) (u '5')",
       1, 12},
      {"body brace", "construct c ;", "ocekavano '{' (u ';')", 1, 13},
      {"unclosed body", "construct c {", "ocekavano '}' (u '<konec>')", 1, 14},
      {"negative default", "construct c { parameter n : int = -4; }",
       "ocekavan literal (cislo/bool/retezec) (u '-')", 1, 35},
      {"parameter colon", "construct c { parameter n int; }", "ocekavano ':' (u 'int')", 1, 27},
      {"parameter type", "construct c { parameter n : 4; }", "ocekavan identifikator (typ) (u '4')",
       1, 29},
      {"parameter name", "construct c { parameter : int; }",
       "ocekavan identifikator (nazev parametru) (u ':')", 1, 25},
      {"parameter semicolon", "construct c { parameter n : int }", "ocekavano ';' (u '}')", 1, 33},
      {"construct port line", "construct c { interface { observe o; } }",
       "ocekavano 'input' nebo 'output' v interface (u 'observe')", 1, 27},
      {"construct port name", "construct c { interface { input ; } }",
       "ocekavan identifikator (nazev portu) (u ';')", 1, 33},
      {"construct port width", "construct c { interface { input x[2]; } }", "ocekavano ';' (u '[')",
       1, 34},
      {"controller port line", "controller k { interface { input x; } }",
       "ocekavano observe nebo control v interface controlleru (u 'input')", 1, 28},
      {"control kind missing", "controller k { interface { control 3 d; } }",
       "ocekavan identifikator (typ control portu (gate|select|polarization)) (u '3')", 1, 36},
      {"control kind unknown", "controller k { interface { control dimmer d; } }",
       "podporovane control porty: gate/select/polarization (u 'd')", 1, 43},
      {"top before width", "controller k { interface { control select s top 2 [4]; } }",
       "ocekavano ';' (u '[')", 1, 51},
      {"width not integer", "controller k { interface { control select s[2.5]; } }",
       "ocekavano cele cislo (sirka portu) (u '2.5')", 1, 45},
      {"width bracket", "controller k { interface { control select s[4 top 2; } }",
       "ocekavano ']' (u 'top')", 1, 47},
      {"top not integer", "controller k { interface { control select s[4] top x; } }",
       "ocekavano cele cislo (pocet aktivnich select vetvi) (u 'x')", 1, 52},
      {"expose group", "construct c { expose { -> o; } }",
       "ocekavan identifikator (vnitrni skupina) (u '->')", 1, 24},
      {"expose arrow", "construct c { expose { g o; } }", "ocekavano '->' (u 'o')", 1, 26},
      {"expose index bracket", "construct c { expose { g[1 -> o; } }", "ocekavano ']' (u '->')", 1,
       28},
      {"expose port", "construct c { expose { g -> ; } }", "ocekavan identifikator (port) (u ';')",
       1, 29},
      {"expose brace", "controller k { expose g -> o; }", "ocekavano '{' (u 'g')", 1, 23},
      {"forbidden", "construct c { learning : allowed; }",
       "ocekavano klicove slovo 'forbidden' (u 'allowed')", 1, 26},
      {"learning colon", "construct c { learning forbidden; }", "ocekavano ':' (u 'forbidden')", 1,
       24},
      {"learning in a controller", "controller k { learning: forbidden; }",
       "neznamy prvek tela controlleru (u 'learning')", 1, 16},
      {"training in a construct", "construct c { training { } }", constructBody + " (u 'training')",
       1, 15},
      {"unknown statement token", "construct c { ; }", constructBody + " (u ';')", 1, 15},
      {"training property", "controller k { training { : x; } }",
       "ocekavan identifikator (training property) (u ':')", 1, 27},
      {"training value", "controller k { training { loss: 3; } }",
       "ocekavan identifikator (training value) (u '3')", 1, 33},
      {"training colon", "controller k { training { loss x; } }", "ocekavano ':' (u 'x')", 1, 32},
      {"unknown training property", "controller k { training { mode: fast; x: y; } }",
       "neznama training property controlleru 'mode' (u 'x')", 1, 39},
      {"two-word loss", "controller k { training { loss: cross entropy; } }",
       "ocekavano ';' (u 'entropy')", 1, 39},
      {"three-word owns", "controller k { training { owns: a b c; } }", "ocekavano ';' (u 'c')", 1,
       37},
      {"target dimension", "controller k { training { target: L[x]; } }",
       "ocekavano cele cislo (rozmer training targetu) (u 'x')", 1, 37},
      {"target bracket", "controller k { training { target: L[3; } }", "ocekavano ']' (u ';')", 1,
       38},
      {"unclosed training", "controller k { training { loss: x; ", "ocekavano '}' (u '<konec>')", 1,
       36},
  };
  // The whole table goes to the support helper in one call, so a new error case is just one more
  // row.
  expectProgramErrors(rows);
}

}  // namespace
