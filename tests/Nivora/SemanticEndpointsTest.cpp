/*
 * Tests how the semantic pass resolves connection endpoints, along with the rules on low-rank
 * adapters and polarization controls. An endpoint is a dotted path that starts at a group or use
 * instance of its container and descends through instance types. In most rows the final number
 * tallies the endpoints that resolve to a neuron group or neuron instance. A path that stops at a
 * container instance, or hits an unknown segment, adds nothing. One test builds a Program by hand,
 * to reach adapter settings the grammar cannot write, and calls analyze directly.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// Declarations the rows build on: a neuron type, a module with one group,
// a module that nests it, and a construct exposing a group as a port.
const std::string kTypes =
    "neuron X { }\n"
    "module M { neurons { g : X [2]; } }\n"
    "module Outer { use module M as vis; }\n"
    "construct K { interface { output out; output inner; } neurons { o : X [1]; }\n"
    "  use neuron X as cell;\n"
    "  expose { o -> out; cell -> inner; } }\n";

// 'connect m.g -> m.g' resolves both ends, giving 2, while 'connect m -> m.g' stops the source at
// instance m, giving 1. Descending switches to the instance type's names, so r.m.g fails even
// though the network has an m. Construct instances offer their interface ports and their own
// groups, but a port exposed from a use instance (inner) does not resolve. An undeclared construct
// type reports the use first, then each endpoint through it. A gate is a third endpoint, counted
// and labelled connect(gate).
TEST(SemanticEndpoints, PathsFromANetwork) {
  // Label prefixes for the source and destination ends of a connect in network N. Each expected
  // message appends the path and the reason.
  const std::string src = "network 'N' connect(src): endpoint ";
  const std::string dst = "network 'N' connect(dst): endpoint ";
  // Puts a network body after kTypes so each row can use M, Outer and K.
  auto net = [&](const std::string& body) { return kTypes + "network N { " + body + " }"; };
  expectRows({
      {"group of a module instance", net("use module M as m; connect m.g -> m.g;"), {}, {}, 2},
      {"path ends at an instance",
       net("use module M as m; connect m -> m.g;"),
       {src + "'m' konci u instance 'm' (module M), ne u skupiny neuronu"},
       {},
       1},
      {"unknown segment inside the instance",
       net("use module M as m; connect m.q -> m.g;"),
       {src + "'m.q' — neznamy segment 'q'"},
       {},
       1},
      {"nothing goes on after a group",
       net("use module M as m; connect m.g.x -> m.g;"),
       {src + "'m.g.x' — za skupinou neuronu 'g' nelze pokracovat"},
       {},
       1},
      {"unknown first segment",
       net("use module M as m; connect z -> m.g;"),
       {src + "'z' — neznamy segment 'z'"},
       {},
       1},
      {"neuron instance ends a path",
       net("use neuron X as n; connect n -> n.x;"),
       {dst + "'n.x' — za neuronem 'n' nelze pokracovat"},
       {},
       1},
      {"undeclared construct type",
       net("use construct Q as k; connect k.out -> k;"),
       {"network 'N': 'use construct Q as k' — neznamy typ 'Q'",
        src + "'k.out' — nelze sestoupit do 'k' (neznamy typ 'Q')",
        dst + "'k' konci u instance 'k' (construct Q), ne u skupiny neuronu"},
       {},
       0},
      {"two descents", net("use module Outer as r; connect r.vis.g -> r.vis.g;"), {}, {}, 2},
      {"descending leaves the outer names behind",
       net("use module Outer as r; use module M as m; connect r.m.g -> r.vis.m;"),
       {src + "'r.m.g' — neznamy segment 'm'", dst + "'r.vis.m' — neznamy segment 'm'"},
       {},
       0},
      {"exposed port and own group of a construct instance",
       net("use construct K as k; connect k.out -> k.o;"),
       {},
       {},
       2},
      {"an expose of an instance adds no port; the instance itself stays visible",
       net("use construct K as k; connect k.inner -> k.cell;"),
       {src + "'k.inner' — neznamy segment 'inner'"},
       {},
       1},
      {"instance of a network, circuit and population",
       kTypes + "population P { neurons { px : X [4]; } }\n"
                "circuit C { use population P as p; }\n"
                "network Inner { use circuit C as c; }\n"
                "network N { use network Inner as i; connect i.c.p.px -> i.c.p; }",
       {dst + "'i.c.p' konci u instance 'p' (population P), ne u skupiny neuronu"},
       {},
       1},
      {"gate: resolved and counted",
       net("use module M as m; connect m.g -> m.g { gate: m.g; }"),
       {},
       {},
       3},
      {"gate: reported with its own label",
       net("use module M as m; connect m.g -> m.g { gate: m.x; }"),
       {"network 'N' connect(gate): endpoint 'm.x' — neznamy segment 'x'"},
       {},
       2},
  });
}

// Population connects name their own groups, and a group wins over an instance of the same name.
// Clamp targets count like connect ends. A repeated container name is reported, then the second
// body is checked against the first declaration's groups, where b is unknown and a resolves.
// Containers are walked population, circuit, construct, controller, module, network, brain,
// whatever the source order. bind m.g -> m.z and control m.y with m.g both report their failing
// end as connect(dst).
TEST(SemanticEndpoints, ContainersAndClamps) {
  expectRows({
      {"population connect from a to b",
       "neuron X { } population P { neurons { a : X [1]; b : X [1]; } connect a -> b; }",
       {},
       {},
       2},
      {"population connect with a gate",
       "neuron X { } population P { neurons { a : X [1]; b : X [1]; } connect a -> b { gate: b; "
       "} }",
       {},
       {},
       3},
      {"a group wins over an instance of the same name",
       kTypes + "module Both { neurons { a : X [1]; } use module M as a; connect a -> a; }",
       {},
       {},
       2},
      {"clamp targets",
       "neuron X { } source S { publish c: signal; }\n"
       "population P { neurons { a : X [1]; } clamp a to c; clamp z to c; clamp a.b to c; }",
       {"population 'P' clamp: endpoint 'z' — neznamy segment 'z'",
        "population 'P' clamp: endpoint 'a.b' — za skupinou neuronu 'a' nelze pokracovat"},
       {},
       1},
      {"a repeated container name is checked against the first declaration",
       "neuron X { } population P { neurons { a : X [1]; } }\n"
       "population P { neurons { b : X [1]; } connect b -> a; }",
       {"duplicitni population 'P'",
        "population 'P' connect(src): endpoint 'b' — neznamy segment 'b'"},
       {},
       1},
      {"every container kind, in the fixed order",
       "neuron X { }\n"
       "brain B { connect q -> q; }\n"
       "network N { connect q -> q; }\n"
       "module M { connect q -> q; }\n"
       "controller R { interface { control gate g; } neurons { h : X [1]; } expose { h -> g; }\n"
       "  training { target: T[1]; } connect q -> h; }\n"
       "construct K { connect q -> q; }\n"
       "circuit C { connect q -> q; clamp q to q; }\n"
       "population P { connect q -> q; }\n"
       "source S { publish q: signal; }\n",
       {"population 'P' connect(src): endpoint 'q' — neznamy segment 'q'",
        "population 'P' connect(dst): endpoint 'q' — neznamy segment 'q'",
        "circuit 'C' connect(src): endpoint 'q' — neznamy segment 'q'",
        "circuit 'C' connect(dst): endpoint 'q' — neznamy segment 'q'",
        "circuit 'C' clamp: endpoint 'q' — neznamy segment 'q'",
        "construct 'K' connect(src): endpoint 'q' — neznamy segment 'q'",
        "construct 'K' connect(dst): endpoint 'q' — neznamy segment 'q'",
        "controller 'R' connect(src): endpoint 'q' — neznamy segment 'q'",
        "module 'M' connect(src): endpoint 'q' — neznamy segment 'q'",
        "module 'M' connect(dst): endpoint 'q' — neznamy segment 'q'",
        "network 'N' connect(src): endpoint 'q' — neznamy segment 'q'",
        "network 'N' connect(dst): endpoint 'q' — neznamy segment 'q'",
        "brain 'B' connect(src): endpoint 'q' — neznamy segment 'q'",
        "brain 'B' connect(dst): endpoint 'q' — neznamy segment 'q'"},
       {},
       1},
      {"bind and control connections of a network are checked like connects",
       kTypes + "network N { use module M as m; bind m.g -> m.z; control m.y with m.g; }",
       {"network 'N' connect(dst): endpoint 'm.z' — neznamy segment 'z'",
        "network 'N' connect(dst): endpoint 'm.y' — neznamy segment 'y'"},
       {},
       2},
  });
}

// Brain connects reach groups through network instances, so n.m.g resolves while n and n.m stop at
// instances. The gate named nothing gives no message and no count, so the row totals 4: x three
// times plus n.m.g. With two uses named x, the endpoints see the first one, the neuron.
TEST(SemanticEndpoints, BrainConnects) {
  // Net wraps an instance of M, giving brains a two-level path to group g.
  const std::string model = kTypes + "network Net { use module M as m; }\n";
  expectRows({
      {"brain instances",
       model + "brain B { use network Net as n; use neuron X as x;\n"
               "  connect x -> n; connect n.m -> x; connect n.m.g -> x { gate: nothing; } }",
       {"brain 'B' connect(dst): endpoint 'n' konci u instance 'n' (network Net), ne u skupiny "
        "neuronu",
        "brain 'B' connect(src): endpoint 'n.m' konci u instance 'm' (module M), ne u skupiny "
        "neuronu"},
       {},
       4},
      {"the first instance of a name wins",
       model + "brain B { use neuron X as x; use network Net as x; connect x -> x; }",
       {},
       {},
       2},
  });
}

// Adapter rules run in a fixed order: rank must be positive, with a missing rank failing, then
// alpha, activation, learning, init_a, init_b, and last the frozen base path. No plasticity,
// fixed, none or frozen count as frozen, while stdp and hebbian do not. The label follows the
// container, so a network connect's adapter is reported under network 'N'.
TEST(SemanticEndpoints, LowRankAdapters) {
  // Leaves the connect block open so each row can append its settings and close both blocks.
  const std::string base = "neuron X { } population P { neurons { a : X [1]; } connect a -> a { ";
  const std::string rank = "population 'P': low_rank adapter rank musi byt kladny";
  const std::string frozen = "population 'P': base path low_rank adapteru musi byt zmrazena";
  expectRows({
      {"only a name: rank missing", base + "adapter low_rank as ad { } } }", {rank}, {}, 2},
      {"a valid adapter", base + "adapter low_rank as ad { rank: 8; alpha: 16; } } }", {}, {}, 2},
      {"learned base path",
       base + "plasticity: stdp; adapter low_rank as ad { } } }",
       {rank, frozen}},
      {"frozen base paths",
       base + "plasticity: fixed; adapter low_rank as ad { rank: 1; } }\n"
              "connect a -> a { plasticity: none; adapter low_rank as ad { rank: 1; } }\n"
              "connect a -> a { plasticity: frozen; adapter low_rank as ad { rank: 1; } } }",
       {}},
      {"every setting wrong, in the order of the rules",
       base + "plasticity: hebbian; adapter low_rank as ad { rank: 0; alpha: 0;\n"
              "activation: relu; learning: sgd; init_a: normal; init_b: ones; } } }",
       {rank, "population 'P': low_rank adapter alpha musi byt konecne kladne cislo",
        "population 'P': low_rank adapter podporuje pouze activation: linear",
        "population 'P': low_rank adapter podporuje pouze learning: eligibility",
        "population 'P': low_rank adapter podporuje pouze init_a: kaiming_uniform",
        "population 'P': low_rank adapter vyzaduje init_b: zero", frozen}},
      {"negative alpha",
       base + "adapter low_rank as ad { rank: 2; alpha: -1; } } }",
       {"population 'P': low_rank adapter alpha musi byt konecne kladne cislo"}},
      {"adapter of a network connect",
       kTypes +
           "network N { use module M as m; connect m.g -> m.g { adapter low_rank as ad { } } }",
       {"network 'N': low_rank adapter rank musi byt kladny"}},
  });
}

// Settings the grammar cannot write: an empty name, an empty plasticity
// text and alphas that are not finite.
TEST(SemanticEndpoints, AdapterSettingsOutsideTheGrammar) {
  // One hand-built case. The adapter name, alpha and the connect's plasticity vary, while rank
  // stays at 4.
  struct Case {
    const char* name;
    std::string adapterName;
    double alpha;
    std::optional<std::string> plasticity;
    Messages errors;
  };
  const std::string alpha = "module 'M': low_rank adapter alpha musi byt konecne kladne cislo";
  // Infinite and NaN alpha fail the same rule that 0 and -1 fail in the grammar rows. An empty
  // plasticity string counts as a frozen base path, so that case expects nothing.
  const std::vector<Case> cases = {
      {"empty name", "", 1.0, std::nullopt, {"module 'M': low_rank adapter musi mit jmeno"}},
      {"infinite alpha", "ad", std::numeric_limits<double>::infinity(), std::nullopt, {alpha}},
      {"NaN alpha", "ad", std::nan(""), std::nullopt, {alpha}},
      {"empty plasticity text", "ad", 0.5, std::string(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    ModuleDecl module;
    module.name = "M";
    // The connect keeps its default endpoint paths; only the adapter and the plasticity are set.
    ConnectDecl connect;
    LowRankAdapterSpec adapter;
    adapter.name = c.adapterName;
    // A positive rank keeps the rank rule quiet, so each case tests only the name, alpha or
    // plasticity rule.
    adapter.rank = 4;
    adapter.alpha = c.alpha;
    connect.adapter = adapter;
    connect.plasticity = c.plasticity;
    module.connects.push_back(std::move(connect));
    program.modules.push_back(std::move(module));
    const SemanticResult result = analyze(program);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.resolvedEndpoints, 0);  // empty paths count nothing and say nothing
  }
}

// For each control, the order is: target and source endpoints, then the 'by' rule, then the source
// rule, then the target rule. by must be a literal from 0 to 1 inclusive, so 1.5, -0.2, 0.25 * 2
// and a name all fail. The source must be a width-2 control polarization port of a controller. The
// target must sit in a module with a polarize block. A unit with two controllers in one network is
// reported once, after that network's controls. These messages come after the network's own
// connect messages and before the next network's.
TEST(SemanticEndpoints, PolarizationControls) {
  const std::string model =
      "neuron X { }\n"
      "module Pol { neurons { u : X [2]; } polarize { dim: 2; } }\n"
      "module Plain { neurons { u : X [2]; } }\n"
      "controller C { interface { control polarization pol[2]; observe o; }\n"
      "  neurons { h : X [2]; } expose { h -> pol; h -> o; } training { target: T[2]; } }\n";
  // Each body runs in a network that already holds the polarizable module m and controller c.
  auto net = [&](const std::string& body) {
    return model + "network N { use module Pol as m; use controller C as c; " + body + " }";
  };
  // All rule messages share this label; endpoint messages add (target) or (source) to it.
  const std::string label = "network 'N' polarization control";
  const std::string by = label + ": 'by' musi byt konstantni cislo v rozsahu 0..1";
  const std::string source = label + ": source musi byt control polarization port sirky 2";
  const std::string target = label + ": target musi lezet v modulu s blokem polarize";
  const std::string twice = label + ": jedna polarizacni jednotka smi mit jen jeden controller";
  // Reported for controller Thin itself, after the network's source rule message.
  const std::string thin = "controller 'Thin': polarization port musi mit sirku presne 2";
  expectRows({
      {"accepted", net("control polarization of m.u with c.pol by 0.5;"), {}, {}, 2},
      {"by at both ends of the range",
       net("use module Pol as m2; control polarization of m.u with c.pol by 0;\n"
           "control polarization of m2.u with c.pol by 1;"),
       {},
       {},
       4},
      {"by above 1", net("control polarization of m.u with c.pol by 1.5;"), {by}, {}, 2},
      {"by negated", net("control polarization of m.u with c.pol by -0.2;"), {by}, {}, 2},
      {"by computed", net("control polarization of m.u with c.pol by 0.25 * 2;"), {by}, {}, 2},
      {"by a name", net("control polarization of m.u with c.pol by k;"), {by}, {}, 2},
      {"two controls of one unit",
       net("use controller C as d; control polarization of m.u with c.pol by 0.5;\n"
           "control polarization of m.u with d.pol by 0.5;"),
       {twice},
       {},
       4},
      {"the same unit in two networks",
       net("control polarization of m.u with c.pol by 0.5;") +
           "\nnetwork N2 { use module Pol as m; use controller C as c;\n"
           "control polarization of m.u with c.pol by 0.5; }",
       {},
       {},
       4},
      {"source port of width 1",
       net("use controller Thin as t; control polarization of m.u with t.p by 0.5;") +
           "\ncontroller Thin { interface { control polarization p[1]; }\n"
           "  neurons { h : X [1]; } expose { h -> p; } training { target: T[2]; } }",
       {source, thin},
       {},
       2},
      {"source with three segments",
       net("control polarization of m.u with c.pol.x by 0.5;"),
       {label + "(source): endpoint 'c.pol.x' — za skupinou neuronu 'pol' nelze pokracovat",
        source},
       {},
       1},
      {"source is an observe port",
       net("control polarization of m.u with c.o by 0.5;"),
       {source},
       {},
       2},
      {"source is not a controller instance",
       net("control polarization of m.u with m.u by 0.5;"),
       {source},
       {},
       2},
      {"target module without polarize",
       net("use module Plain as p; control polarization of p.u with c.pol by 0.5;"),
       {target},
       {},
       2},
      {"unknown target and source, every rule in order",
       net("control polarization of q.u with z by 2;\n"
           "control polarization of q.v with c.pol by 0.5;"),
       {label + "(target): endpoint 'q.u' — neznamy segment 'q'",
        label + "(source): endpoint 'z' — neznamy segment 'z'", by, source, target,
        label + "(target): endpoint 'q.v' — neznamy segment 'q'", target, twice},
       {},
       1},
      // Endpoints see the first instance of a name, the rules the last one.
      {"last instance of a name decides the target rule",
       model + "network N { use module Plain as m; use module Pol as m; use controller C as c;\n"
               "control polarization of m.u with c.pol by 0.5; }",
       {},
       {},
       2},
      {"last instance of a name decides the target rule (the other way)",
       model + "network N { use module Pol as m; use module Plain as m; use controller C as c;\n"
               "control polarization of m.u with c.pol by 0.5; }",
       {target},
       {},
       2},
      {"right after the network's own connects, before the next network",
       model + "network A { use module Pol as m; use controller C as c; connect m.z -> m.u;\n"
               "control polarization of m.u with c.pol by 3; }\n"
               "network B { connect z -> z; }",
       {"network 'A' connect(src): endpoint 'm.z' — neznamy segment 'z'",
        "network 'A' polarization control: 'by' musi byt konstantni cislo v rozsahu 0..1",
        "network 'B' connect(src): endpoint 'z' — neznamy segment 'z'",
        "network 'B' connect(dst): endpoint 'z' — neznamy segment 'z'"},
       {},
       3},
  });
}

}  // namespace
