/*
 * Checks the parser's five statement containers: population, circuit, module, network and brain.
 * sizesOf reduces a parsed container to a map from list name to size, so any test can compare
 * every list at once. AcceptanceMatrix pairs each statement kind with each container. A statement
 * must either land in exactly one list or be rejected at its first word with that container's
 * message. Other tests cover source-order wiring in networks, use statements parsed directly
 * through parserFor and parseUse, repetition rules inside a module, a model touching all
 * declaration families, and a table of error messages with positions.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

using Strings = std::vector<std::string>;
using Sizes = std::map<std::string, std::size_t>;

// The size of every statement list of the first container of the given
// kind; the module's polarize counts 1 when present.
Sizes sizesOf(const Program& p, const std::string& container) {
  // Each branch reads only the first declaration through at(0), so a program without one of that
  // kind throws instead of reading past the end.
  if (container == "population") {
    const PopulationDecl& d = p.populations.at(0);
    return {{"neurons", d.neurons.size()},
            {"connects", d.connects.size()},
            {"learningBlocks", d.learningBlocks.size()},
            {"growthBlocks", d.growthBlocks.size()},
            {"clamps", d.clamps.size()},
            {"publishes", d.publishes.size()},
            {"subscribes", d.subscribes.size()}};
  }
  if (container == "circuit") {
    const CircuitDecl& d = p.circuits.at(0);
    return {{"uses", d.uses.size()},
            {"connects", d.connects.size()},
            {"learningBlocks", d.learningBlocks.size()},
            {"growthBlocks", d.growthBlocks.size()},
            {"ignitionBlocks", d.ignitionBlocks.size()},
            {"focusBlocks", d.focusBlocks.size()},
            {"clamps", d.clamps.size()},
            {"publishes", d.publishes.size()},
            {"subscribes", d.subscribes.size()}};
  }
  if (container == "module") {
    const ModuleDecl& d = p.modules.at(0);
    return {{"neurons", d.neurons.size()},
            {"connects", d.connects.size()},
            {"ignitionBlocks", d.ignitionBlocks.size()},
            {"memoryBlocks", d.memoryBlocks.size()},
            {"learningBlocks", d.learningBlocks.size()},
            {"focusBlocks", d.focusBlocks.size()},
            {"growthBlocks", d.growthBlocks.size()},
            {"eventHandlers", d.eventHandlers.size()},
            {"publishes", d.publishes.size()},
            {"subscribes", d.subscribes.size()},
            {"clamps", d.clamps.size()},
            {"decays", d.decays.size()},
            {"uses", d.uses.size()},
            {"polarize", d.polarize.has_value() ? 1u : 0u}};
  }
  if (container == "network") {
    const NetworkDecl& d = p.networks.at(0);
    return {
        {"uses", d.uses.size()},         {"connects", d.connects.size()},
        {"competes", d.competes.size()}, {"growthBlocks", d.growthBlocks.size()},
        {"outputs", d.outputs.size()},   {"polarizationControls", d.polarizationControls.size()}};
  }
  // Any container name other than the four above is treated as a brain.
  const BrainDecl& d = p.brains.at(0);
  return {{"uses", d.uses.size()},           {"connects", d.connects.size()},
          {"competes", d.competes.size()},   {"growthBlocks", d.growthBlocks.size()},
          {"publishes", d.publishes.size()}, {"subscribes", d.subscribes.size()}};
}

TEST(ParserContainers, AcceptanceMatrix) {
  const std::string containers[] = {"population", "circuit", "module", "network", "brain"};
  // The word each container's unknown-statement message uses, looked up when building the expected
  // rejection text.
  const std::map<std::string, std::string> bodyWord = {{"population", "populace"},
                                                       {"circuit", "circuitu"},
                                                       {"module", "modulu"},
                                                       {"network", "site"},
                                                       {"brain", "mozku"}};
  // One statement per kind and the list that receives it in each container
  // ("" where the container rejects it), in container order.
  const struct {
    const char* statement;
    // Indexed by the same position as containers, so column c belongs to containers[c]. Each
    // non-empty entry must match a key that sizesOf returns for that container.
    const char* fields[5];
  } rows[] = {
      {"neurons { g : T [2]; }", {"neurons", "", "neurons", "", ""}},
      {"connect a -> b;", {"connects", "connects", "connects", "connects", "connects"}},
      {"bind a -> b;", {"", "", "", "connects", ""}},
      {"control a with b;", {"", "", "", "connects", ""}},
      {"control polarization of a with b by 1;", {"", "", "", "polarizationControls", ""}},
      {"compete c;", {"", "", "", "competes", "competes"}},
      {"learning { rate: 1; }", {"learningBlocks", "learningBlocks", "learningBlocks", "", ""}},
      {"growth { max_degree 2; }",
       {"growthBlocks", "growthBlocks", "growthBlocks", "growthBlocks", "growthBlocks"}},
      {"ignition { window = 1; }", {"", "ignitionBlocks", "ignitionBlocks", "", ""}},
      {"focus { mode: sync; }", {"", "focusBlocks", "focusBlocks", "", ""}},
      {"memory { capacity: 1; }", {"", "", "memoryBlocks", "", ""}},
      {"polarize { dim: 1; }", {"", "", "polarize", "", ""}},
      {"on reward { x = 1; }", {"", "", "eventHandlers", "", ""}},
      {"clamp a to c;", {"clamps", "clamps", "clamps", "", ""}},
      {"decay v by 0.5;", {"", "", "decays", "", ""}},
      {"publish x: signal;", {"publishes", "publishes", "publishes", "", "publishes"}},
      {"subscribe { x; }", {"subscribes", "subscribes", "subscribes", "", "subscribes"}},
      {"use population P as p;", {"", "uses", "uses", "uses", "uses"}},
      {"output signal from a as o;", {"", "", "", "outputs", ""}},
  };
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < 5; ++c) {
      // The prefix sets the column where the statement starts. For example, "population c { " is
      // 15 characters, so a rejected first word is reported at column 16, matching the "use in a
      // population" row in Errors.
      const std::string prefix = containers[c] + " c { ";
      const std::string text = prefix + row.statement + " }";
      SCOPED_TRACE(text);
      const std::string field = row.fields[c];
      if (field.empty()) {
        // Rejected at the statement's first word, with the container's message.
        const std::string statement = row.statement;
        // The first word runs up to the first space: "neurons", "on" or "control". This works
        // because every statement in the table has a space after its first word.
        const std::string word = statement.substr(0, statement.find(' '));
        // The lambda performs the parse, so the support helper can observe the failure it raises.
        // The expected message combines the container's body word with the statement's first word.
        expectError({"rejected", text,
                     "neznamy prvek tela " + bodyWord.at(containers[c]) + " (u '" + word + "')", 1,
                     static_cast<int>(prefix.size()) + 1},
                    [&] { parse(text); });
        continue;
      }
      const Program program = parse(text);
      for (const auto& [name, size] : sizesOf(program, containers[c])) {
        // Every list of the container is checked, not only the target one: the named list must
        // hold exactly one entry and all others none. A statement stored twice or in the wrong
        // list fails, and name tells which list.
        EXPECT_EQ(size, name == field ? 1u : 0u) << name;
      }
    }
  }
}

TEST(ParserContainers, EmptyBodies) {
  const Program program =
      parse("population p { } circuit c { } module m { } network n { } brain b { }");
  ASSERT_EQ(program.populations.size(), 1u);
  ASSERT_EQ(program.circuits.size(), 1u);
  ASSERT_EQ(program.modules.size(), 1u);
  ASSERT_EQ(program.networks.size(), 1u);
  ASSERT_EQ(program.brains.size(), 1u);
  EXPECT_EQ(program.populations[0].name, "p");
  EXPECT_EQ(program.circuits[0].name, "c");
  EXPECT_EQ(program.modules[0].name, "m");
  EXPECT_EQ(program.networks[0].name, "n");
  EXPECT_EQ(program.brains[0].name, "b");
  for (const char* kind : {"population", "circuit", "module", "network", "brain"}) {
    for (const auto& [name, size] : sizesOf(program, kind)) {
      EXPECT_EQ(size, 0u) << kind << " " << name;
    }
  }
}

// In a network, bind and plain control become entries of connects, interleaved with connect in
// source order. connect leaves pattern unset, bind gets "one_to_one" and control gets "full".
// control also reverses the written order: "control gate_in with ctl.out" stores ctl.out as source
// and gate_in as target. Polarization controls go to their own list instead.
TEST(ParserContainers, NetworkWiringKeepsSourceOrder) {
  const Program program = parse(
      "network n {\n"
      "  connect a -> b { weight: 0.5; }\n"
      "  control polarization of m.units with ctl.pol by 0.5;\n"
      "  bind c -> d;\n"
      "  control gate_in with ctl.out;\n"
      "  connect e -> f;\n"
      "  control polarization of x with y by k;\n"
      "}\n");
  const NetworkDecl& n = program.networks.at(0);
  ASSERT_EQ(n.connects.size(), 4u);
  const struct {
    const char* source;
    const char* target;
    const char* pattern;
  } rows[] = {
      {"a", "b", ""}, {"c", "d", "one_to_one"}, {"ctl.out", "gate_in", "full"}, {"e", "f", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // joinPath renders a dotted endpoint such as ctl.out back into text for comparison.
    EXPECT_EQ(joinPath(n.connects[i].source), rows[i].source);
    EXPECT_EQ(joinPath(n.connects[i].target), rows[i].target);
    EXPECT_EQ(n.connects[i].pattern.value_or(""), rows[i].pattern);
  }
  ASSERT_EQ(n.polarizationControls.size(), 2u);
  EXPECT_EQ(joinPath(n.polarizationControls[0].target), "m.units");
  EXPECT_EQ(joinPath(n.polarizationControls[1].source), "y");
  // The by clause keeps an expression, so an identifier like k is accepted as well as a number.
  EXPECT_EQ(show(n.polarizationControls[1].by), "k");
}

TEST(ParserContainers, UseStatements) {
  const struct {
    const char* text;
    UseLevel level;
    const char* type;
    const char* name;
    // Each argument is rendered through show, which prints an integer 3 as "3i", 0.5 * k as "(*
    // 0.5 k)" and -1 as "(-1 1i)".
    Strings arguments;  // "name=expr"
  } rows[] = {
      {"use population P as p;", UseLevel::Population, "P", "p", {}},
      {"use population P() as p;", UseLevel::Population, "P", "p", {}},
      {"use module M(n = 3, g = 0.5 * k) as m;",
       UseLevel::Module,
       "M",
       "m",
       {"n=3i", "g=(* 0.5 k)"}},
      {"use neuron N as n;", UseLevel::Neuron, "N", "n", {}},
      {"use circuit C(x = \"s\") as c;", UseLevel::Circuit, "C", "c", {"x=\"s\""}},
      {"use construct K as k;", UseLevel::Construct, "K", "k", {}},
      {"use controller Q(gain = -1) as q;", UseLevel::Controller, "Q", "q", {"gain=(-1 1i)"}},
      {"use network W as w;", UseLevel::Network, "W", "w", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The parser is driven straight to parseUse, without a surrounding container, so only the use
    // statement itself is exercised.
    Parser parser = parserFor(row.text);
    const UseDecl use = parser.parseUse();
    EXPECT_EQ(use.level, row.level);
    EXPECT_EQ(use.type, row.type);
    EXPECT_EQ(use.name, row.name);
    Strings arguments;
    for (const auto& a : use.arguments) arguments.push_back(a.name + "=" + show(a.value));
    EXPECT_EQ(arguments, row.arguments);
    // After parseUse, the current token must be end of input, which proves the trailing ';' was
    // consumed.
    EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
  }
}

TEST(ParserContainers, RepeatedModuleStatements) {
  const Program program = parse(
      "module m {\n"
      "  polarize { alpha: 0.5; eta: 0.1; }\n"
      "  subscribe { a; b; }\n"
      "  neurons { x : T [1]; y : T [2]; }\n"
      "  polarize { dim: 3; }\n"
      "  subscribe { c; }\n"
      "  neurons { z : T [3]; }\n"
      "  decay v by 0.5;\n"
      "  decay w.u by 0.25;\n"
      "}\n");
  const ModuleDecl& m = program.modules.at(0);
  // The second polarize block replaces the first whole.
  ASSERT_TRUE(m.polarize.has_value());
  EXPECT_EQ(m.polarize->alpha, nullptr);
  EXPECT_EQ(m.polarize->eta, nullptr);
  EXPECT_EQ(m.polarize->dim, 3);
  // Unlike polarize, subscribe, neurons and decay statements append across repeats.
  EXPECT_EQ(m.subscribes, (Strings{"a", "b", "c"}));
  ASSERT_EQ(m.neurons.size(), 3u);
  EXPECT_EQ(m.neurons[0].name, "x");
  EXPECT_EQ(m.neurons[2].name, "z");
  EXPECT_EQ(m.neurons[2].count, 3);
  ASSERT_EQ(m.decays.size(), 2u);
  EXPECT_EQ(joinPath(m.decays[1].target), "w.u");
  EXPECT_EQ(show(m.decays[1].by), "0.25");
}

// An ordinary model touching every declaration family of the front end.
TEST(ParserContainers, WholeModel) {
  // Among other forms, the model uses a neuron count given by vocab_file, a compete with "every 2
  // ticks", an output block with options, and nested dotted endpoints such as l.r.px.
  const Program program = parse(R"(nivora "2.0";
runtime "sync";
seed 42;
neuron Sensor { input max; emit x; }
neuron Unit {
  state { v : float = 0; }
  input sum(weighted);
  fire when v > 1;
}
chemistry { dopamine : level = 0.1; }
plasticity hebb { limit weight between 0 and 1; when pre > 0 { weight += 0.01; } }
event surprise when dopamine > 0.5;
source cam { kind: external; publish frames: signal; }
competition focusgate {
  participants { vis; lang; }
  winner takes max(salience);
  on winner { boost vis by 0.1; }
  selector: argmax;
}
population retina {
  neurons { px : Sensor [64]; }
  connect px -> px { pattern: local; plasticity: hebb; }
  clamp px to frames;
}
circuit loop { use population retina as r; focus { mode: sync; } }
module lang {
  neurons { words : Unit [vocab_file "vocab.json"]; hid : Unit [32]; }
  connect words -> hid { weight: random(0, 0.1); }
  ignition { threshold = 0.5; }
  memory { type: working; capacity: 8; }
  learning { rule: oja; }
  on surprise { gain *= 2; }
  polarize { dim: 4; }
}
network main {
  use circuit loop as l;
  use module lang as lg;
  connect l.r.px -> lg.hid { pattern: full; delay: 1; }
  compete focusgate every 2 ticks;
  growth { protect sensory; max_synapses 5000; }
  output text from lg.words as speech { vocab_file: "vocab.json"; }
  control polarization of lg.hid with l.r.px by 0.2;
}
brain whole { use network main as m; subscribe { frames; } }
)");
  EXPECT_EQ(program.version, "2.0");
  EXPECT_EQ(program.runtime, "sync");
  EXPECT_EQ(program.seed, 42);
  ASSERT_EQ(program.neurons.size(), 2u);
  EXPECT_EQ(program.neurons[1].name, "Unit");
  EXPECT_EQ(program.chemistry.size(), 1u);
  EXPECT_EQ(program.plasticities.size(), 1u);
  EXPECT_EQ(program.events.size(), 1u);
  EXPECT_EQ(program.sources.size(), 1u);
  EXPECT_EQ(program.competitions.size(), 1u);
  EXPECT_EQ(program.populations.size(), 1u);
  EXPECT_EQ(program.circuits.size(), 1u);
  EXPECT_EQ(program.modules.size(), 1u);
  ASSERT_EQ(program.networks.size(), 1u);
  EXPECT_EQ(program.brains.size(), 1u);
  // Nothing in this model fills these two lists.
  EXPECT_TRUE(program.capabilityUses.empty());
  EXPECT_TRUE(program.runtime2Constructs.empty());

  const NetworkDecl& n = program.networks[0];
  ASSERT_EQ(n.uses.size(), 2u);
  EXPECT_EQ(n.uses[1].level, UseLevel::Module);
  ASSERT_EQ(n.connects.size(), 1u);
  EXPECT_EQ(joinPath(n.connects[0].source), "l.r.px");
  EXPECT_EQ(n.connects[0].delay, 1);
  ASSERT_EQ(n.competes.size(), 1u);
  EXPECT_EQ(n.competes[0].everyTicks, 2);
  ASSERT_EQ(n.outputs.size(), 1u);
  EXPECT_EQ(n.outputs[0].vocabFile, "vocab.json");
  EXPECT_EQ(n.growthBlocks.size(), 1u);
  EXPECT_EQ(n.polarizationControls.size(), 1u);

  const ModuleDecl& lang = program.modules[0];
  ASSERT_EQ(lang.neurons.size(), 2u);
  // A count written as vocab_file "..." stores the file name in vocabFile, while a numeric count
  // such as [32] goes to count.
  EXPECT_EQ(lang.neurons[0].vocabFile, "vocab.json");
  EXPECT_EQ(lang.neurons[1].count, 32);
  EXPECT_EQ(lang.memoryBlocks.at(0).capacity, 8);
  EXPECT_EQ(lang.eventHandlers.at(0).event, "surprise");
  EXPECT_EQ(lang.polarize->dim, 4);
}

TEST(ParserContainers, Errors) {
  expectProgramErrors({
      {"population name", "population { }", "ocekavan identifikator (nazev populace) (u '{')", 1,
       12},
      {"circuit name", "circuit 1 { }", "ocekavan identifikator (nazev circuitu) (u '1')", 1, 9},
      {"module name", "module { }", "ocekavan identifikator (nazev modulu) (u '{')", 1, 8},
      {"network name", "network \"n\" { }", "ocekavan identifikator (nazev site) (u 'n')", 1, 9},
      {"brain name", "brain ; ", "ocekavan identifikator (nazev mozku) (u ';')", 1, 7},
      {"population brace", "population p neurons { }", "ocekavano '{' (u 'neurons')", 1, 14},
      {"network brace", "network n", "ocekavano '{' (u '<konec>')", 1, 10},
      {"module unclosed", "module m {\n  neurons { a : T [1]; }\n", "ocekavano '}' (u '<konec>')",
       3, 1},
      {"brain unclosed", "brain b { use module M as m;", "ocekavano '}' (u '<konec>')", 1, 29},
      {"use in a population", "population p { use population P as q; }",
       "neznamy prvek tela populace (u 'use')", 1, 16},
      {"output in a brain", "brain b { output text from a as b; }",
       "neznamy prvek tela mozku (u 'output')", 1, 11},
      {"publish in a network", "network n { publish x: signal; }",
       "neznamy prvek tela site (u 'publish')", 1, 13},
      {"number in a circuit", "circuit c { 3; }", "neznamy prvek tela circuitu (u '3')", 1, 13},
      {"semicolon in a module", "module m { ; }", "neznamy prvek tela modulu (u ';')", 1, 12},
      {"semicolon after a module", "module m { };",
       "neocekavana deklarace na nejvyssi urovni (u ';')", 1, 13},
      {"semicolon after an event handler", "module m { on reward { }; }",
       "neznamy prvek tela modulu (u ';')", 1, 25},
      {"output block then semicolon", "network n { output text from a as b { }; }",
       "neznamy prvek tela site (u ';')", 1, 40},
      {"polarization control in a brain", "brain b { control polarization of a with b by 1; }",
       "neznamy prvek tela mozku (u 'control')", 1, 11},
      {"use level", "network n { use layer L as l; }",
       "ocekavana uroven use (neuron|population|circuit|construct|controller|module|network) (u "
       "'layer')",
       1, 17},
      {"use level not a word", "network n { use 1 L as l; }",
       "ocekavana uroven use (neuron|population|circuit|construct|controller|module|network) (u "
       "'1')",
       1, 17},
      {"use type", "network n { use module (n = 1) as m; }",
       "ocekavan identifikator (typ instance) (u '(')", 1, 24},
      {"use argument name", "network n { use module M(1) as m; }",
       "ocekavan identifikator (jmeno parametru) (u '1')", 1, 26},
      {"use trailing comma", "network n { use module M(n = 3,) as m; }",
       "ocekavan identifikator (jmeno parametru) (u ')')", 1, 32},
      {"use argument assign", "network n { use module M(n : 3) as m; }", "ocekavano '=' (u ':')", 1,
       28},
      {"use argument expression", "network n { use module M(n = ) as m; }",
       "ocekavan vyraz (u ')')", 1, 30},
      {"use close parenthesis", "network n { use module M(n = 3 g = 2) as m; }",
       "ocekavano ')' (u 'g')", 1, 32},
      {"use as", "network n { use module M m; }", "ocekavano klicove slovo 'as' (u 'm')", 1, 26},
      {"use instance name", "network n { use module M as ; }",
       "ocekavan identifikator (nazev instance) (u ';')", 1, 29},
      {"use semicolon", "network n { use module M as m }", "ocekavano ';' (u '}')", 1, 31},
      {"control at the end of input", "network n { control",
       "ocekavan identifikator (endpoint) (u '<konec>')", 1, 20},
      {"control polarization at the end of input", "network n { control polarization",
       "ocekavano klicove slovo 'of' (u '<konec>')", 1, 33},
      {"control named polarization needs of", "network n { control polarization with b; }",
       "ocekavano klicove slovo 'of' (u 'with')", 1, 34},
      {"statement error inside a container", "module m {\n  memory { capacity: 1.5; }\n}",
       "ocekavano cele cislo (capacity) (u '1.5')", 2, 22},
  });
}

}  // namespace
