/*
 * Tests the Nivora semantic analyzer and its helper functions. Programs are either lexed and
 * parsed from source text or built directly as AST structs, then analyzed under a chosen runtime
 * kind, and the exact error and warning lists are compared, order and repeats included.
 * Table-driven cases go through expectErrors, which also requires that no warnings appear.
 * afterAnalyze runs a full analyze first so the analyzer's name tables are filled, then calls one
 * check method and keeps only the messages that call added. The helper tests pin channel
 * bookkeeping, iterative controller cycle search, and the order in which expression walkers visit
 * a tree or a whole program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"
#include "Core/Nivora/SemanticHelpers.h"

using namespace Pelorin::Core::Nivora;

namespace {

using Messages = std::vector<std::string>;

// Lexes the whole text into tokens and parses them into a Program in one expression, so the Lexer
// and Parser temporaries live only until the Program is returned.
Program parse(const std::string& text) { return Parser(Lexer(text).tokenize()).parseProgram(); }

// A new analyzer is built for every call, so no state carries over between analyses. The runtime
// defaults to sync, which lacks some capabilities, such as the one experiments need.
SemanticResult analyze(const Program& program, RuntimeKind kind = RuntimeKind::sync) {
  return SemanticAnalyzer(program, kind).analyze();
}

// A Path node with the given segments.
ExprPtr pathExpr(std::vector<std::string> segments) {
  // Only kind and path are set. Every other field keeps whatever makeExpr gives it, which is
  // enough for the path walkers.
  ExprPtr node = makeExpr();
  node->kind = ExprKind::Path;
  node->path = std::move(segments);
  return node;
}

// Sets only the number and leaves the kind as makeExpr gives it. The deep-expression test uses it
// as a right operand that must add no path.
ExprPtr numberExpr(double value) {
  ExprPtr node = makeExpr();
  node->number = value;
  return node;
}

// One table-driven case. name labels a failing expectation, text is the source to parse, and
// errors is the exact ordered list the analyzer must produce.
struct Row {
  const char* name;
  std::string text;
  Messages errors;
};

// What the controller check says of a controller without ports or training
// target; the checks after the type checks run whatever those found.
Messages bareController(const std::string& name) {
  // Both messages carry the same prefix. For example, name "R" gives "controller 'R': " before
  // each one. Rows that declare an empty controller must append this pair, because the controller
  // check runs even after the type checks have reported problems.
  const std::string owner = "controller '" + name + "': ";
  return {owner + "chybi ridici vystup control",
          owner + "training target musi deklarovat rozmer jako target: Name[N]"};
}

// Takes left by value, so chained sums such as a + b + c build a new list and never change the
// caller's. Left stays ahead of right, which matters because errors are compared as an ordered
// vector.
Messages operator+(Messages left, const Messages& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Each row gets a fresh parse and a fresh analyzer. Errors must match exactly, count and order
// included, and warnings must stay empty. The row name is streamed into both expectations so a
// failure shows which case broke.
void expectErrors(const std::vector<Row>& rows, RuntimeKind kind = RuntimeKind::sync) {
  for (const Row& row : rows) {
    const Program program = parse(row.text);
    const SemanticResult result = analyze(program, kind);
    EXPECT_EQ(result.errors, row.errors) << row.name;
    EXPECT_TRUE(result.warnings.empty()) << row.name;
  }
}

TEST(SemanticAnalyzer, EmptyProgram) {
  // A default-constructed Program bypasses the parser entirely, so this pins the analyzer's
  // behaviour on a program with no declarations: no messages and zero resolved endpoints.
  const Program program;
  const SemanticResult result = analyze(program);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.resolvedEndpoints, 0);
}

// Three modules named M yield two messages, because the first declaration is kept and each later
// one is reported. The same name across eight different kinds causes no duplicate at all. The
// ordered row shows the reports follow the kind order neuron through brain, not the source order.
// Both R controllers still get the controller check, hence two bareController pairs.
TEST(SemanticAnalyzer, DuplicateNames) {
  expectErrors({
      {"three modules",
       "module M { } module M { } module M { }",
       {"duplicitni module 'M'", "duplicitni module 'M'"}},
      {"kinds have separate tables",
       "neuron X { } network X { } population X { } circuit X { } construct X { } controller X { } "
       "module X { } brain X { }",
       bareController("X")},
      {"every kind, in list order",
       "brain B { } brain B { } network N { } network N { } module M { } module M { } "
       "controller R { } controller R { } construct K { } construct K { } circuit C { } circuit C "
       "{ } "
       "population P { } population P { } neuron X { } neuron X { }",
       Messages{"duplicitni neuron 'X'", "duplicitni population 'P'", "duplicitni circuit 'C'",
                "duplicitni construct 'K'", "duplicitni controller 'R'", "duplicitni module 'M'",
                "duplicitni network 'N'", "duplicitni brain 'B'"} +
           bareController("R") + bareController("R")},
  });
}

// Each group with an unknown neuron type is reported separately. A use is looked up only in the
// table of its own level, so a module named C does not satisfy 'use circuit C'. The last row
// declares everything in reverse, so the expected list shows the checker's walk order, not the
// source's.
TEST(SemanticAnalyzer, GroupAndUseTypes) {
  expectErrors({
      {"unknown neuron type of a population group",
       "population P { neurons { g : Cell [4]; h : Cell [2]; } }",
       {"population 'P': skupina 'g' ma neznamy typ neuronu 'Cell'",
        "population 'P': skupina 'h' ma neznamy typ neuronu 'Cell'"}},
      {"declared neuron type", "neuron Cell { } population P { neurons { g : Cell [4]; } }", {}},
      {"unknown circuit in a network",
       "network N { use circuit C as c; }",
       {"network 'N': 'use circuit C as c' — neznamy typ 'C'"}},
      {"declared circuit", "circuit C { } network N { use circuit C as c; }", {}},
      {"type of another kind does not count",
       "module C { } network N { use circuit C as c; }",
       {"network 'N': 'use circuit C as c' — neznamy typ 'C'"}},
      {"every level",
       "neuron n { } population p { } circuit c { } module m { } network w { } construct k { } "
       "controller r { } "
       "brain B { use neuron n as a; use population p as b; use circuit c as d; use module m as e; "
       "use network w as f; use construct k as g; use controller r as h; "
       "use neuron x1 as i; use population x2 as j; use circuit x3 as l; use module x4 as o; "
       "use network x5 as q; use construct x6 as s; use controller x7 as t; }",
       Messages{"brain 'B': 'use neuron x1 as i' — neznamy typ 'x1'",
                "brain 'B': 'use population x2 as j' — neznamy typ 'x2'",
                "brain 'B': 'use circuit x3 as l' — neznamy typ 'x3'",
                "brain 'B': 'use module x4 as o' — neznamy typ 'x4'",
                "brain 'B': 'use network x5 as q' — neznamy typ 'x5'",
                "brain 'B': 'use construct x6 as s' — neznamy typ 'x6'",
                "brain 'B': 'use controller x7 as t' — neznamy typ 'x7'"} +
           bareController("r")},
      {"walk order: populations, modules (groups then uses), circuits, constructs, controllers, "
       "networks, brains",
       "brain B { use module Q as b; }\n"
       "network N { use module Q as n; }\n"
       "controller R { use module Q as r; neurons { rg : Z [1]; } }\n"
       "construct K { use module Q as k; neurons { kg : Z [1]; } }\n"
       "circuit C { use module Q as c; }\n"
       "module M { use module Q as m; neurons { mg : Z [1]; } }\n"
       "population P { neurons { pg : Z [1]; } }\n",
       Messages{"population 'P': skupina 'pg' ma neznamy typ neuronu 'Z'",
                "module 'M': skupina 'mg' ma neznamy typ neuronu 'Z'",
                "module 'M': 'use module Q as m' — neznamy typ 'Q'",
                "circuit 'C': 'use module Q as c' — neznamy typ 'Q'",
                "construct 'K': skupina 'kg' ma neznamy typ neuronu 'Z'",
                "construct 'K': 'use module Q as k' — neznamy typ 'Q'",
                "controller 'R': skupina 'rg' ma neznamy typ neuronu 'Z'",
                "controller 'R': 'use module Q as r' — neznamy typ 'Q'",
                "network 'N': 'use module Q as n' — neznamy typ 'Q'",
                "brain 'B': 'use module Q as b' — neznamy typ 'Q'"} +
           bareController("R")},
  });
}

// Built by hand, because the parser cannot produce a level outside the enumeration. Such a level
// prints as "?" (see SmallHelpers) and matches no table, so type N is unknown even though network
// N is declared.
TEST(SemanticAnalyzer, UseLevelOutsideTheEnumerationIsAlwaysUnknown) {
  Program program;
  NetworkDecl network;
  network.name = "N";
  UseDecl use;
  use.level = static_cast<UseLevel>(7);
  use.type = "N";
  use.name = "x";
  network.uses.push_back(std::move(use));
  program.networks.push_back(std::move(network));
  EXPECT_EQ(analyze(program).errors, Messages{"network 'N': 'use ? N as x' — neznamy typ 'N'"});
}

TEST(SemanticAnalyzer, CapabilitiesComeFirst) {
  // Under sync, synapse needs a missing capability, and the runtime 2 surface needs a version
  // header. Both messages come before the duplicate module, which the source declares first.
  const Program program = parse("module M { } module M { }\nsynapse S { }\n");
  EXPECT_EQ(
      analyze(program).errors,
      (Messages{"radek 2: konstrukt 'synapse' pozaduje capability 'realtime_delay', kterou "
                "runtime 'sync' nema",
                "jazykovy povrch runtime 2 vyzaduje 'nivora \"2.0\";'", "duplicitni module 'M'"}));
  // One capability message for both experiments, ahead of what the
  // experiment check says of their empty bodies.
  const Messages experiments =
      analyze(parse("experiment E { }\nexperiment F { }\n"), RuntimeKind::sync).errors;
  const std::string capability =
      "konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'sync' nema";
  // ASSERT stops the test on an empty list, so front() is never read from an empty vector.
  ASSERT_FALSE(experiments.empty());
  EXPECT_EQ(experiments.front(), capability);
  // Exactly one copy means the capability is reported once per construct kind, not once per
  // declaration.
  EXPECT_EQ(std::count(experiments.begin(), experiments.end(), capability), 1);
}

// One problem for every check, declared in an order unlike the checks':
// the messages come grouped by check, in the driver's fixed order.
TEST(SemanticAnalyzer, ChecksRunInTheirFixedOrder) {
  // Every declaration here carries one problem. The source order roughly reverses the check order,
  // so any ordering in the result must come from the driver.
  const Program program = parse(
      "experiment E { }\n"
      "plasticity p { when zz > 0 { } }\n"
      "event e when chemistry.nope > 0;\n"
      "competition c { participants { ghost; } }\n"
      "network N { use controller R as r; use controller R as s;\n"
      "  connect r.g -> s.o; connect s.g -> r.o; }\n"
      "controller R { interface { control gate g; observe o; } neurons { h : X [1]; }\n"
      "  expose { h -> g; h -> o; } training { target: T[1]; owns: external; } }\n"
      "construct K { interface { input a; input a; } }\n"
      "population P { neurons { g : Nope [1]; } subscribe { nothing; } connect q -> q; }\n"
      "module M { } module M { }\n"
      "neuron X { }\n");
  // The network's two connects have four endpoints between them: r.g, s.o, s.g and r.o. Both
  // endpoints of the population's 'connect q -> q' fail to resolve.
  const SemanticResult result = analyze(program);
  // An empty experiment body misses every required part, giving one message per part. These come
  // last because the experiment check is the final check.
  const Messages experiment = {
      "experiment 'E': chybi 'hypothesis'",
      "experiment 'E': chybi 'stimulus'",
      "experiment 'E': chybi 'seed' (ani globalni neni deklarovany)",
      "experiment 'E': chybi kontrolni vetev (vetev bez zasahu)",
      "experiment 'E': chybi intervencni vetev nebo sweep; neni co srovnavat",
      "experiment 'E': zadna metrika; prvni deklarovana je primarni",
      "experiment 'E': chybi 'prediction' (pre-registrace)",
      "experiment 'E': chybi 'null' (pre-registrace)",
      "experiment 'E': chybi 'falsification' (pre-registrace)",
      "experiment 'E': chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu"};
  // Grouped by check: capability, duplicates, types, endpoints, ports, controller training,
  // controller cycles, dangling subscriptions, competitions, plasticity symbols, neuromodulators,
  // experiments. The cycle is reported as 's' -> 'r': the search goes from r to s, and the edge s
  // -> r closes it.
  const Messages expected =
      Messages{
          "konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'sync' nema",
          "duplicitni module 'M'",
          "population 'P': skupina 'g' ma neznamy typ neuronu 'Nope'",
          "population 'P' connect(src): endpoint 'q' — neznamy segment 'q'",
          "population 'P' connect(dst): endpoint 'q' — neznamy segment 'q'",
          "construct 'K': duplicitni port 'a'",
          "controller 'R': MVP podporuje pouze 'owns: internal learnable', zadano 'external'",
          "network 'N': cyklus mezi controllery 's' -> 'r' bez delay/stavoveho prvku",
          "population 'P': kanal 'nothing' nikdo nepublikuje (visici subscribe/clamp)",
          "competition 'c': participant 'ghost' neni deklarovana instance (use ... as ghost)",
          "plasticity 'p': neznamy symbol 'zz' (dovoleno: pre, post, weight, chemistry, kanaly)",
          "neznamy neuromodulator 'chemistry.nope'"} +
      experiment;
  EXPECT_EQ(result.errors, expected);
  // Event e publishes channel e and nothing subscribes to it. That is a warning, not an error.
  EXPECT_EQ(result.warnings, Messages{"event 'e': kanal 'e' nikdo neodebira (mrtvy publish)"});
  EXPECT_EQ(result.resolvedEndpoints, 4);
}

// Every declaration family of the language in one model, all names declared
// and used consistently.
TEST(SemanticAnalyzer, WholeLanguageModel) {
  // The raw string covers every declaration family of the language, with all names declared and
  // used consistently, so only runtime capabilities can produce errors.
  const Program program = parse(R"(nivora "3.0";
runtime "sync";
seed 42;
neuron Sensor { input max; emit x; }
neuron Unit { state { v : float = 0; } input sum(weighted); fire when v > 1; }
chemistry { dopamine : level = 0.1; }
plasticity hebb { limit weight between 0 and 1; when pre > 0 { weight += 0.01; } }
event surprise when chemistry.dopamine > 0.5;
source cam { kind: external; publish frames: signal; }
competition focusgate { participants { lg; } winner takes max(salience); }
population retina { neurons { px : Sensor [64]; } clamp px to frames; }
construct Filter {
  parameter gain : float = 1.0;
  parameter size : int;
  interface { input in; output out; }
  neurons { core : Unit [size]; }
  expose { core -> in; core -> out; }
  learning : forbidden;
}
controller Router {
  interface { observe seen; control select pick[4] top 1; }
  neurons { h : Unit [4]; }
  expose { h -> seen; h -> pick; }
  training { target: Label[4]; }
}
module lang {
  neurons { hid : Unit [32]; }
  use construct Filter(size = 8) as f;
  connect f.out -> hid;
}
network main {
  use population retina as r;
  use module lang as lg;
  use controller Router as k;
  connect r.px -> lg.hid { pattern: full; }
  compete focusgate;
}
brain whole { use network main as m; subscribe { frames; } }
transformer Tiny { layers 2; }
stimulus Tone { blank from 0 ms to 100 ms; beep from 100 ms to 300 ms; }
experiment E {
  hypothesis: H1; stimulus: Tone; seed: 1; fork at 50 ms;
  branches { control { } lesion { silence(lg); } }
  controls { match firing_rate tolerance 5 percent; }
  metrics { accuracy; }
  prediction: "a"; null: "b"; falsification: "c";
}
)");
  // Counts the parsed declarations so a silent parse loss cannot make the analyzer results below
  // pass vacuously.
  EXPECT_EQ(program.constructs.size(), 1u);
  EXPECT_EQ(program.controllers.size(), 1u);
  EXPECT_EQ(program.stimuli.size(), 1u);
  EXPECT_EQ(program.experiments.size(), 1u);
  // The same program is clean under dpsh. Under sync and transformer the only complaint is the
  // missing experiment capability, and the runtime name in that message changes with the runtime.
  EXPECT_EQ(analyze(program, RuntimeKind::dpsh).errors, Messages{});
  EXPECT_EQ(
      analyze(program, RuntimeKind::sync).errors,
      Messages{
          "konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'sync' nema"});
  EXPECT_EQ(analyze(program, RuntimeKind::transformer).errors,
            Messages{"konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime "
                     "'transformer' nema"});
}

// Runs analyze() to fill the name tables, then one shared operation.
template <typename Operation>
Messages afterAnalyze(const Program& program, Operation&& operation) {
  // The full analyze runs first so the name tables are filled. Its error count marks where the
  // operation's own messages start in the shared list.
  SemanticAnalyzer analyzer(program, RuntimeKind::sync);
  const std::size_t before = analyzer.analyze().errors.size();
  operation(analyzer);
  // The ptrdiff_t cast turns the size_t count into an iterator offset. The result is the tail of
  // errors() that only the operation appended.
  return Messages(analyzer.errors().begin() + static_cast<std::ptrdiff_t>(before),
                  analyzer.errors().end());
}

TEST(SemanticAnalyzer, ConstructUseBinding) {
  // The second K is a duplicate, and binding uses the first one, with parameters a, b and c2. That
  // is why k3 passes without ever supplying z. The controller parameter p is never demanded,
  // because controller uses are not bound.
  const Program program = parse(
      "construct K { parameter a : int = 1; parameter b : int; parameter c2 : float; }\n"
      "construct K { parameter z : int; }\n"
      "controller R { parameter p : int; }\n"
      "module M {\n"
      "  use construct K(c = 1) as k;\n"
      "  use construct K(c = 1, b = 2) as k2;\n"
      "  use construct K(a = 1, b = 2, c2 = 3) as k3;\n"
      "  use construct K(x = 1, b = 1, y = 2, x = 3, c2 = 0) as k4;\n"
      "  use construct Unknown(q = 1) as u;\n"
      "  use controller R as r;\n"
      "}\n");
  const std::vector<UseDecl>& uses = program.modules.at(0).uses;
  const std::string owner = "module 'M'";
  // Each call makes a fresh analyzer through afterAnalyze, so the message lists for different uses
  // never mix.
  auto bind = [&](std::size_t index) {
    return afterAnalyze(program,
                        [&](SemanticAnalyzer& a) { a.checkConstructUse(uses.at(index), owner); });
  };
  // Unknown arguments come first, in argument order. Then come the parameters that have no default
  // and were not passed, in declaration order. Parameter a has a default, so it is not reported.
  EXPECT_EQ(
      bind(0),
      (Messages{"module 'M': 'use construct K as k' — neznamy parametr 'c'",
                "module 'M': 'use construct K as k' — parametr 'b' nema default a neni predan",
                "module 'M': 'use construct K as k' — parametr 'c2' nema default a neni predan"}));
  EXPECT_EQ(
      bind(1),
      (Messages{"module 'M': 'use construct K as k2' — neznamy parametr 'c'",
                "module 'M': 'use construct K as k2' — parametr 'c2' nema default a neni predan"}));
  EXPECT_EQ(bind(2), Messages{});
  // Each unknown argument is reported where it stands, repeats included.
  EXPECT_EQ(bind(3), (Messages{"module 'M': 'use construct K as k4' — neznamy parametr 'x'",
                               "module 'M': 'use construct K as k4' — neznamy parametr 'y'",
                               "module 'M': 'use construct K as k4' — neznamy parametr 'x'"}));
  EXPECT_EQ(bind(4), Messages{});  // unknown type: reported by the type check only
  EXPECT_EQ(bind(5), Messages{});  // controller uses are not bound

  const Messages all =
      afterAnalyze(program, [&](SemanticAnalyzer& a) { a.checkConstructUses(uses, owner); });
  // The list-wide check is the per-use checks in sequence: 3, 2, 0, 3, and nothing for the unknown
  // type or the controller.
  EXPECT_EQ(all.size(), 3u + 2u + 0u + 3u);
}

TEST(SemanticAnalyzer, CompeteReferences) {
  const Program program = parse(
      "competition focus { participants { a; } }\n"
      "network main { compete focus; compete other; compete focus every 3 ticks; compete other; "
      "}\n");
  // The known set is passed in explicitly, so only "focus" counts, whatever the program declares.
  const std::unordered_set<std::string> known = {"focus"};
  const Messages messages = afterAnalyze(program, [&](SemanticAnalyzer& a) {
    a.checkCompeteRefs(program.networks.at(0).competes, known, "network 'main'");
  });
  // Each unknown compete is reported where it stands, so the repeat of 'other' gives a second
  // message. The 'every 3 ticks' form of focus resolves like the plain one.
  EXPECT_EQ(messages, (Messages{"network 'main': 'compete other' — neznama competition 'other'",
                                "network 'main': 'compete other' — neznama competition 'other'"}));
}

// Adds one adjacency entry per edge, in the order given, which fixes the order the search tries
// neighbours. A node with no outgoing edges gets no key.
ControllerCycleSearch graph(std::vector<std::pair<std::string, std::string>> edges) {
  ControllerCycleSearch search;
  search.network = "N";
  for (auto& [from, to] : edges) search.adjacency[from].push_back(to);
  return search;
}

// One search object is shared across all the starts, so nodes finished by an earlier start keep
// their colour. The program is empty because findControllerCycle needs only an analyzer to collect
// errors.
Messages cycles(ControllerCycleSearch& search, const std::vector<std::string>& starts) {
  const Program program;
  SemanticAnalyzer analyzer(program, RuntimeKind::sync);
  for (const std::string& start : starts) analyzer.findControllerCycle(start, search);
  return analyzer.errors();
}

TEST(SemanticAnalyzer, ControllerCycleSearch) {
  const std::string tail = " bez delay/stavoveho prvku";
  {
    // The search goes from a to b, and the edge b -> a finds a still on the path, so b -> a is
    // reported. The later start at b adds nothing.
    ControllerCycleSearch search = graph({{"a", "b"}, {"b", "a"}});
    EXPECT_EQ(cycles(search, {"a", "b"}),
              Messages{"network 'N': cyklus mezi controllery 'b' -> 'a'" + tail});
    EXPECT_TRUE(search.cycleFound);
  }
  {
    // A diamond meets a finished node twice but closes no cycle.
    ControllerCycleSearch search = graph({{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
    // d is reached through both b and c. The second time it is already Black (finished) rather
    // than on the current path, so no cycle is closed.
    EXPECT_EQ(cycles(search, {"a", "b", "c", "d"}), Messages{});
    EXPECT_FALSE(search.cycleFound);
    // path holds only the current search chain, so it is empty once every start has finished.
    EXPECT_TRUE(search.path.empty());
    for (const char* node : {"a", "b", "c", "d"}) {
      EXPECT_EQ(search.colours.at(node), ControllerCycleSearch::Colour::Black) << node;
    }
  }
  {
    // Only the first cycle is reported: the edge that closed it, d -> b.
    ControllerCycleSearch search =
        graph({{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}, {"d", "a"}, {"e", "e"}});
    // From a, the search goes a, b, c, d. The first edge out of d, d -> b, closes the cycle. The
    // later d -> a and the self loop at e, found from a separate start, are not reported.
    EXPECT_EQ(cycles(search, {"a", "e"}),
              Messages{"network 'N': cyklus mezi controllery 'd' -> 'b'" + tail});
  }
  {
    // A self loop.
    ControllerCycleSearch search = graph({{"x", "y"}, {"y", "y"}});
    // y meets itself while still on the path, so the edge y -> y closes the cycle on one node.
    EXPECT_EQ(cycles(search, {"x"}),
              Messages{"network 'N': cyklus mezi controllery 'y' -> 'y'" + tail});
  }
  {
    // A chain far longer than any call stack would allow, closed at the end.
    std::vector<std::pair<std::string, std::string>> edges;
    // There are 100001 nodes, n0 through n100000. A recursive search would need one frame per node
    // before reaching the closing edge n100000 -> n0.
    const int length = 100000;
    for (int i = 0; i < length; ++i)
      edges.emplace_back("n" + std::to_string(i), "n" + std::to_string(i + 1));
    edges.emplace_back("n" + std::to_string(length), "n0");
    ControllerCycleSearch search = graph(std::move(edges));
    EXPECT_EQ(cycles(search, {"n0"}), Messages{"network 'N': cyklus mezi controllery 'n" +
                                               std::to_string(length) + "' -> 'n0'" + tail});
  }
}

TEST(SemanticHelpers, SmallHelpers) {
  // The empty string passes, because no character fails the test.
  EXPECT_TRUE(isAllDigits(""));
  EXPECT_TRUE(isAllDigits("0123456789"));
  EXPECT_FALSE(isAllDigits("12a"));
  // A minus sign is not a digit, so negative numbers are rejected.
  EXPECT_FALSE(isAllDigits("-1"));
  EXPECT_FALSE(isAllDigits("\xD9\xA1"));  // a non-ASCII digit

  const std::vector<std::pair<UseLevel, std::string>> levels = {
      {UseLevel::Neuron, "neuron"},         {UseLevel::Population, "population"},
      {UseLevel::Circuit, "circuit"},       {UseLevel::Module, "module"},
      {UseLevel::Network, "network"},       {UseLevel::Construct, "construct"},
      {UseLevel::Controller, "controller"}, {static_cast<UseLevel>(7), "?"},
      {static_cast<UseLevel>(-1), "?"}};
  // Levels both above and below the enumeration print as "?", not just the one past the end.
  for (const auto& [level, name] : levels) EXPECT_EQ(useLevelName(level), name);

  // Segments are joined with dots. No segments give an empty string, and one segment gives itself.
  EXPECT_EQ(joinPath({}), "");
  EXPECT_EQ(joinPath({"r"}), "r");
  EXPECT_EQ(joinPath({"r", "vis", "exc"}), "r.vis.exc");
}

TEST(SemanticHelpers, ChannelBookkeeping) {
  ChannelTables tables;
  std::vector<PublishDecl> publishes = {
      {"c", FlowKind::Signal}, {"d", FlowKind::State}, {"c", FlowKind::Event}};
  // Channel c is published twice, with Signal and with Event. The two flows are recorded as 0 and
  // 1, d's State as 2, and the raw 1 from registerPublisher is appended to d.
  registerPublishes(tables, publishes, "source 'S'");
  registerPublisher(tables, "d", 1, "event 'd'");
  registerPublisher(tables, "e", 1, "event 'e'");
  // Each channel appears once, in first-seen order, however many times it is published.
  EXPECT_EQ(tables.publishedOrder, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(tables.flows.at("c"), (std::vector<int>{0, 1}));
  EXPECT_EQ(tables.flows.at("d"), (std::vector<int>{2, 1}));
  // d keeps the source as its first owner even though the event later publishes d as well.
  EXPECT_EQ(tables.firstOwner.at("d"), "source 'S'");
  EXPECT_EQ(tables.firstOwner.at("e"), "event 'e'");

  // Subscriptions are not deduplicated, so both x entries stay. Clamp channels get their owner
  // with " clamp" appended.
  collectSubscriptions(tables, {"x", "x"}, "module 'M'");
  std::vector<ClampDecl> clamps(1);
  clamps[0].channel = "y";
  collectClampChannels(tables, clamps, "population 'P'");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(
      tables.subscriptions,
      (std::vector<Pair>{{"x", "module 'M'"}, {"x", "module 'M'"}, {"y", "population 'P' clamp"}}));
}

TEST(SemanticHelpers, ExpressionWalkers) {
  // The tree is f(x.y + 2, -z) and (not (w > chemistry.da)). The callee f and the number 2 are not
  // paths.
  const Program program = parse("event E when f(x.y + 2, -z) and not w > chemistry.da;");
  const Expr* when = program.events.at(0).when.get();
  std::vector<const Expr*> paths;
  // Paths are collected left to right in source order, including z inside the unary minus and the
  // dotted chemistry.da.
  collectPathExprs(when, paths);
  std::vector<std::string> joined;
  for (const Expr* path : paths) joined.push_back(joinPath(path->path));
  EXPECT_EQ(joined, (std::vector<std::string>{"x.y", "z", "w", "chemistry.da"}));

  std::unordered_set<std::string> heads;
  // Walks only the left operand of 'and', the call, so only the heads x and z are collected. Heads
  // are first segments, so x.y contributes x.
  collectPathHeads(program.events.at(0).when->left.get(), heads);
  EXPECT_EQ(heads, (std::unordered_set<std::string>{"x", "z"}));

  std::vector<const Expr*> none;
  // A null root is ignored and adds nothing.
  collectPathExprs(static_cast<const Expr*>(nullptr), none);
  EXPECT_TRUE(none.empty());

  // A path without segments is collected but adds no head.
  ExprPtr empty = pathExpr({});
  collectPathExprs(empty.get(), none);
  EXPECT_EQ(none.size(), 1u);
  collectPathHeads(empty.get(), heads);
  EXPECT_EQ(heads.size(), 2u);
}

TEST(SemanticHelpers, DeepExpressionsAreWalkedWithoutRecursion) {
  ExprPtr root = pathExpr({"leaf"});
  // Each round wraps the tree in a unary minus and then a binary plus, 400000 nested nodes in all,
  // with the only Path node at the bottom.
  for (int i = 0; i < 200000; ++i) {
    ExprPtr unary = makeExpr();
    unary->kind = ExprKind::Unary;
    unary->op = "-";
    unary->operand = std::move(root);
    root = makeBinary("+", std::move(unary), numberExpr(1));
  }
  std::vector<const Expr*> paths;
  // Must finish without a stack overflow and find the single leaf under all the numbers.
  collectPathExprs(root.get(), paths);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0]->path.front(), "leaf");
}

// Builds one declaration of every kind whose expressions are Path nodes
// named after their place in the walk, members filled out of order, and
// checks that the whole-program walk visits them in the documented order and
// skips what it must not walk.
TEST(SemanticHelpers, ProgramWalkOrder) {
  // Every walked expression is a two-segment path whose head is its expected label. Heads starting
  // with skip_ mark places the walk must not visit.
  auto p = [](const std::string& head) { return pathExpr({head, "v"}); };
  auto assign = [&](const std::string& head) {
    Statement statement;
    statement.target = {"t"};
    statement.op = "=";
    statement.value = p(head);
    return statement;
  };
  // The callee name is not a path, but each call argument is walked.
  auto call = [&](const std::string& head) {
    Statement statement;
    statement.kind = StatementKind::Call;
    statement.call = makeExpr();
    statement.call->kind = ExprKind::Call;
    statement.call->callee = "skip_callee";
    statement.call->args.push_back(p(head));
    return statement;
  };
  // The source endpoint is a segment list, not an expression, so only the weight is walked.
  auto connect = [&](const std::string& head) {
    ConnectDecl decl;
    decl.source = {"skip_src"};
    decl.weight = p(head);
    return decl;
  };
  // The channel name is not walked, only the when condition.
  auto clamp = [&](const std::string& head) {
    ClampDecl decl;
    decl.channel = "skip_channel";
    decl.when = p(head);
    return decl;
  };
  // The expected order puts rate before enabled, for example "prate" before "penabled".
  auto learning = [&](const std::string& prefix) {
    LearningDecl decl;
    decl.enabled = p(prefix + "enabled");
    decl.rate = p(prefix + "rate");
    return decl;
  };
  // The fields are filled in reverse, so the expected g1..g5 shows the walk order: pruneWhen,
  // pruneRate, growWhen, growRate, growWeight.
  auto growth = [&](const std::string& prefix) {
    GrowthDecl decl;
    decl.growWeight = p(prefix + "g5");
    decl.growRate = p(prefix + "g4");
    decl.growWhen = p(prefix + "g3");
    decl.pruneRate = p(prefix + "g2");
    decl.pruneWhen = p(prefix + "g1");
    return decl;
  };
  // The walk order is score, threshold, fireWhen, so i1, i2, i3.
  auto ignition = [&](const std::string& prefix) {
    IgnitionDecl decl;
    decl.fireWhen = p(prefix + "i3");
    decl.threshold = p(prefix + "i2");
    decl.score = p(prefix + "i1");
    return decl;
  };
  // The walk order is until, suppressOthersBy, preemptWhen, so f1, f2, f3.
  auto focus = [&](const std::string& prefix) {
    FocusDecl decl;
    decl.preemptWhen = p(prefix + "f3");
    decl.suppressOthersBy = p(prefix + "f2");
    decl.until = p(prefix + "f1");
    return decl;
  };
  auto parameter = [&](const std::string& head) {
    ParameterDecl decl;
    decl.name = "x";
    decl.defaultValue = p(head);
    return decl;
  };
  auto use = [&](const std::string& head) {
    UseDecl decl;
    decl.arguments.push_back(UseArgument{"a", p(head)});
    return decl;
  };
  auto decay = [&](const std::string& head) {
    DecayDecl decl;
    decl.by = p(head);
    return decl;
  };

  Program program;
  {
    NeuronDecl neuron;
    // A neuron is walked as state, output statements, emit, fireWhen, onFire statements, decays:
    // n1 through n8.
    neuron.decays.push_back(decay("n8"));
    neuron.onFire.push_back(assign("n6"));
    neuron.onFire.push_back(call("n7"));
    neuron.fireWhen = p("n5");
    neuron.emit = p("n4");
    neuron.output.push_back(assign("n2"));
    neuron.output.push_back(call("n3"));
    neuron.state.push_back(parameter("n1"));
    program.neurons.push_back(std::move(neuron));
  }
  {
    PopulationDecl population;
    population.growthBlocks.push_back(growth("p"));
    population.learningBlocks.push_back(learning("p"));
    population.clamps.push_back(clamp("p2"));
    population.connects.push_back(connect("p1"));
    program.populations.push_back(std::move(population));
  }
  {
    CircuitDecl circuit;
    // Circuit use arguments are skipped, while construct and controller use arguments below are
    // walked.
    circuit.uses.push_back(use("skip_circuit_use"));
    circuit.growthBlocks.push_back(growth("c"));
    circuit.focusBlocks.push_back(focus("c"));
    circuit.ignitionBlocks.push_back(ignition("c"));
    circuit.learningBlocks.push_back(learning("c"));
    circuit.clamps.push_back(clamp("c2"));
    circuit.connects.push_back(connect("c1"));
    program.circuits.push_back(std::move(circuit));
  }
  {
    ConstructDecl construct;
    construct.uses.push_back(use("k3"));
    construct.parameters.push_back(parameter("k2"));
    construct.connects.push_back(connect("k1"));
    // Expose expressions are never walked.
    construct.exposes.push_back(ExposeDecl{"g", "o", p("skip_expose")});
    program.constructs.push_back(std::move(construct));
  }
  {
    ControllerDecl controller;
    controller.uses.push_back(use("r3"));
    controller.parameters.push_back(parameter("r2"));
    controller.connects.push_back(connect("r1"));
    program.controllers.push_back(std::move(controller));
  }
  {
    ModuleDecl module;
    module.uses.push_back(use("skip_module_use"));
    PolarizeDecl polarize;
    // The polarize alpha is skipped. The module's walked members run from connects (m1) to event
    // handlers (m18, m19).
    polarize.alpha = p("skip_polarize");
    module.polarize = std::move(polarize);
    EventHandlerDecl handler;
    handler.body.push_back(assign("m18"));
    handler.body.push_back(call("m19"));
    module.eventHandlers.push_back(std::move(handler));
    module.decays.push_back(decay("m17"));
    module.growthBlocks.push_back(growth("m"));
    module.focusBlocks.push_back(focus("m"));
    module.learningBlocks.push_back(learning("m"));
    MemoryDecl memory;
    memory.decay = p("m6");
    module.memoryBlocks.push_back(std::move(memory));
    module.ignitionBlocks.push_back(ignition("m"));
    module.clamps.push_back(clamp("m2"));
    module.connects.push_back(connect("m1"));
    program.modules.push_back(std::move(module));
  }
  {
    NetworkDecl network;
    network.uses.push_back(use("skip_network_use"));
    PolarizationControlDecl control;
    // The polarization control comes after growth, as w7 follows wg5.
    control.by = p("w7");
    network.polarizationControls.push_back(std::move(control));
    network.growthBlocks.push_back(growth("w"));
    network.connects.push_back(connect("w1"));
    program.networks.push_back(std::move(network));
  }
  {
    BrainDecl brain;
    brain.uses.push_back(use("skip_brain_use"));
    brain.growthBlocks.push_back(growth("b"));
    brain.connects.push_back(connect("b1"));
    program.brains.push_back(std::move(brain));
  }
  {
    PlasticityDecl plasticity;
    PlasticityWhen block;
    block.body.push_back(assign("q2"));
    block.body.push_back(call("q3"));
    block.when = p("q1");
    plasticity.whenBlocks.push_back(std::move(block));
    program.plasticities.push_back(std::move(plasticity));
  }
  {
    CompetitionDecl competition;
    WinnerAction boost;
    boost.kind = WinnerActionKind::Boost;
    boost.by = p("x2");
    // For a Boost action only by is walked and its statement is ignored. A Custom action walks its
    // statement.
    boost.statement = assign("skip_boost_statement");
    competition.onWinner.push_back(std::move(boost));
    WinnerAction custom;
    custom.kind = WinnerActionKind::Custom;
    custom.statement = assign("x3");
    competition.onWinner.push_back(std::move(custom));
    WinnerCriterion winner;
    winner.expr = p("x1");
    competition.winner = std::move(winner);
    program.competitions.push_back(std::move(competition));
  }
  {
    ChemistryDecl chemistry;
    // Chemistry entries and events come last, after competitions.
    chemistry.entries.push_back(parameter("h1"));
    program.chemistry.push_back(std::move(chemistry));
  }
  {
    EventDecl event;
    event.when = p("e1");
    program.events.push_back(std::move(event));
  }

  const std::vector<std::string> expected = {
      "n1",       "n2",       "n3",  "n4",  "n5",    "n6",       "n7",  "n8",  "p1",  "p2",
      "prate",    "penabled", "pg1", "pg2", "pg3",   "pg4",      "pg5", "c1",  "c2",  "crate",
      "cenabled", "ci1",      "ci2", "ci3", "cf1",   "cf2",      "cf3", "cg1", "cg2", "cg3",
      "cg4",      "cg5",      "k1",  "k2",  "k3",    "r1",       "r2",  "r3",  "m1",  "m2",
      "mi1",      "mi2",      "mi3", "m6",  "mrate", "menabled", "mf1", "mf2", "mf3", "mg1",
      "mg2",      "mg3",      "mg4", "mg5", "m17",   "m18",      "m19", "w1",  "wg1", "wg2",
      "wg3",      "wg4",      "wg5", "w7",  "b1",    "bg1",      "bg2", "bg3", "bg4", "bg5",
      "q1",       "q2",       "q3",  "x1",  "x2",    "x3",       "h1",  "e1"};

  std::vector<const Expr*> paths;
  // Declaration kinds are walked in a fixed order: neurons, populations, circuits, constructs,
  // controllers, modules, networks, brains, plasticities, competitions, chemistry, events.
  collectPathExprs(program, paths);
  std::vector<std::string> heads;
  for (const Expr* path : paths) heads.push_back(path->path.front());
  EXPECT_EQ(heads, expected);

  std::unordered_set<std::string> headSet;
  collectPathHeads(program, headSet);
  // The head walk over the whole program visits the same places, so no skip_ head leaks into the
  // set either.
  EXPECT_EQ(headSet, std::unordered_set<std::string>(expected.begin(), expected.end()));
}

}  // namespace
