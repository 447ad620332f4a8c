/*
 * Tests how TopologyBuilder expands a parsed Nivora program into a RuntimeTopology. The tests
 * cover node naming and order, polarization units, edge order, construct and controller records,
 * low-rank adapters, expose, gate and polarize handling, polarization controls, runtime blocks,
 * growth, and the limits that stop a build. Most tests parse source text with parse and build one
 * named network with build. They then compare node names, edge endpoints and warnings against
 * indices traced by hand from the declaration order. One test calls beginBuild, instantiate and
 * endBuild directly so it can read the name table that instantiate returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/TopologyBuilder.h"

namespace Pelorin::Core::Nivora {
namespace {

using Strings = std::vector<std::string>;
using Ints = std::vector<std::int32_t>;

// Lexes the whole text into tokens and hands them to Parser, so each test starts from the same
// Program the builder would read.
Program parse(const std::string& text) {
  Lexer lexer(text);
  Parser parser(lexer.tokenize());
  return parser.parseProgram();
}

// Holds the three results of one build so a test can inspect them after the builder itself has
// gone out of scope.
struct Build {
  RuntimeTopology topology;
  Strings warnings;
  bool stopped = false;
};

// Uses an empty model folder, so nothing here depends on files. buildStopped is read only after
// buildNetwork returns, so stopped reflects this one build.
Build build(const Program& program, const std::string& network, std::uint32_t seed = 0) {
  TopologyBuilder builder(program, seed, "");
  Build out;
  out.topology = builder.buildNetwork(network, out.warnings);
  out.stopped = builder.buildStopped();
  return out;
}

Strings nodeNames(const RuntimeTopology& t) {
  Strings names;
  for (const TopologyNode& node : t.nodes) names.push_back(node.name);
  return names;
}

// Keeps only source and target, so tests can check wiring order without comparing weights.
std::vector<std::pair<std::int32_t, std::int32_t>> edgePairs(const RuntimeTopology& t) {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  for (const TopologyEdge& edge : t.edges) pairs.emplace_back(edge.source, edge.target);
  return pairs;
}

// The builder's uniform number, formed independently from two outputs.
double uniformFrom(std::mt19937& g) {
  // The first output becomes the low bits and the second becomes the high bits. Swapping the two
  // calls would no longer match the builder's draws.
  const std::uint64_t g1 = g();
  const std::uint64_t g2 = g();
  // g2 times 2^21 plus the top 21 bits of g1 gives a 53-bit integer, and the -53 exponent scales
  // it into [0, 1). For example, g1 = 2048 and g2 = 0 give 2^-53.
  return std::ldexp(static_cast<double>(g2 * 2097152u + g1 / 2048u), -53);
}

TEST(TopologyExpansion, InstancesAreNamedAndGetOneUnitPerNetworkUse) {
  const Program program = parse(R"(
neuron T { }
module M {
  neurons { cells : T [4]; }
  connect cells -> cells { pattern: chain; }
}
network N {
  use neuron T as lone;
  use module M as a;
  use module M as b;
  connect a.cells -> b.cells { pattern: one_to_one; }
}
)");
  // Only a and b create nodes. a fills 0..3 and b fills 4..7, so the node indices below follow use
  // order.
  const Build b = build(program, "N");
  EXPECT_TRUE(b.warnings.empty());
  EXPECT_EQ(nodeNames(b.topology),
            (Strings{"a.cells[0]", "a.cells[1]", "a.cells[2]", "a.cells[3]", "b.cells[0]",
                     "b.cells[1]", "b.cells[2]", "b.cells[3]"}));
  // The neuron-level use builds nothing but still takes unit 0.
  for (std::size_t i = 0; i < 8; ++i) {
    // Each network-level use takes the next polarization unit, so lone takes 0, a takes 1 and b
    // takes 2.
    EXPECT_EQ(b.topology.nodes[i].polarizationUnit, i < 4 ? 1 : 2) << i;
  }
  // The count is 3, one per use, even though only two of the uses produced nodes.
  EXPECT_EQ(b.topology.polarizationUnitCount, 3);
  // a's chain, b's chain, then the network's one-to-one.
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
      {0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {6, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  // Each module's internal connects are emitted while that module is instantiated, so the
  // network-level connect is appended after both chains.
  EXPECT_EQ(edgePairs(b.topology), expected);
}

TEST(TopologyExpansion, NetworkTableReachesThroughEveryLevel) {
  const Program program = parse(R"(
neuron T { }
population P { neurons { px : T [2]; } }
circuit C { use population P as p; }
module M { use circuit C as c; neurons { own : T [1]; } }
network N { use module M as m; }
)");
  TopologyBuilder builder(program, 0, "");
  RuntimeTopology topology;
  Strings warnings;
  // beginBuild must run before instantiate so there is a topology and warning list to append to.
  // endBuild closes the build afterwards.
  builder.beginBuild(topology, warnings);
  const TopologyBuilder::NameTable table =
      builder.instantiate(UseLevel::Network, "N", "", -1, true);
  builder.endBuild();
  // The table holds only groups that own nodes, keyed by full dotted path. The circuit and
  // population uses add no entries of their own.
  ASSERT_EQ(table.size(), 2u);
  // m's own group is built before its nested circuit even though the use is written first, so own
  // takes node 0 and px takes 1..2.
  EXPECT_EQ(table.at("m.own").begin, 0);
  EXPECT_EQ(table.at("m.own").count, 1);
  EXPECT_EQ(table.at("m.c.p.px").begin, 1);
  EXPECT_EQ(table.at("m.c.p.px").count, 2);
  EXPECT_EQ(nodeNames(topology), (Strings{"m.own[0]", "m.c.p.px[0]", "m.c.p.px[1]"}));
}

TEST(TopologyExpansion, ConstructParametersAndRecords) {
  const Program program = parse(R"(
neuron T { }
construct K {
  parameter n : int = 3;
  interface { input in; output out; }
  neurons { cells : T [n]; }
  connect cells -> cells { pattern: chain; }
  expose { cells -> in; cells -> out; }
}
network N {
  use construct K(n = 5) as five;
  use construct K(n = q) as three;
  connect five.out -> three.in { pattern: one_to_one; }
}
)");
  // n = q is not constant, so 'three' warns and falls back to the declared default 3. The 5-to-3
  // one_to_one still warns but is built.
  const Build b = build(program, "N");
  EXPECT_EQ(b.warnings, (Strings{"nekonstantni argument 'n' u instance 'three'",
                                 "one_to_one nestejne velikosti (5 vs 3)"}));
  // 5 nodes for five plus 3 for three.
  ASSERT_EQ(b.topology.nodes.size(), 8u);
  EXPECT_EQ(b.topology.nodes[4].name, "five.cells[4]");
  EXPECT_EQ(b.topology.nodes[5].name, "three.cells[0]");
  ASSERT_EQ(b.topology.constructs.size(), 2u);
  EXPECT_EQ(b.topology.constructs[0].type, "K");
  EXPECT_EQ(b.topology.constructs[0].name, "five");
  EXPECT_EQ(b.topology.constructs[0].nodes, (Ints{0, 1, 2, 3, 4}));
  // five's chain over 5 cells gives 4 edges (0..3). three's chain over 3 cells gives 2 edges
  // (4..5).
  EXPECT_EQ(b.topology.constructs[0].edges, (Ints{0, 1, 2, 3}));
  EXPECT_EQ(b.topology.constructs[1].name, "three");
  EXPECT_EQ(b.topology.constructs[1].nodes, (Ints{5, 6, 7}));
  EXPECT_EQ(b.topology.constructs[1].edges, (Ints{4, 5}));
  // The network's one-to-one comes last and belongs to no construct.
  EXPECT_EQ(b.topology.edges.size(), 9u);
  // Edge 6 is the first network edge. It joins five.cells[0] (node 0) to three.cells[0] (node 5).
  EXPECT_EQ(b.topology.edges[6].source, 0);
  EXPECT_EQ(b.topology.edges[6].target, 5);
}

TEST(TopologyExpansion, NestedControllersOwnTheirLearningSynapses) {
  const Program program = parse(R"(
neuron T { }
plasticity hebb { when pre > 0 { weight = weight + 0.01 * pre * post; } }
controller Inner {
  interface { observe seen; control select pick[2] top 1; control gate g[1]; }
  neurons { h : T [2]; o : T [1]; }
  connect h -> o { plasticity: hebb; }
  connect o -> h;
  expose { h -> seen; h -> pick; o -> g; }
}
controller Outer {
  interface { control select sel[3]; }
  neurons { x : T [3]; }
  use controller Inner as in;
  connect x -> in.h { plasticity: hebb; }
  expose { x -> sel; }
}
network N { use controller Outer as k; }
)");
  // Inner is recorded before Outer because the nested instance finishes first, which is why
  // controllers[0] is the inner one.
  const Build b = build(program, "N");
  EXPECT_TRUE(b.warnings.empty());
  // Nodes: k.x[0..2] = 0..2, k.in.h[0..1] = 3..4, k.in.o[0] = 5.
  ASSERT_EQ(b.topology.controllers.size(), 2u);
  const TopologyController& inner = b.topology.controllers[0];
  EXPECT_EQ(inner.type, "Inner");
  EXPECT_EQ(inner.name, "k.in");
  // Own groups and ports by first node: h, pick, seen (3, 4 each), then g and o (5).
  EXPECT_EQ(inner.nodes, (Ints{3, 4, 3, 4, 3, 4, 5, 5}));
  // Only control ports count here: pick gives 3 and 4, and g gives 5. The observe port seen is not
  // included.
  EXPECT_EQ(inner.controlNodes, (Ints{3, 4, 5}));
  EXPECT_EQ(inner.selectGroups, (std::vector<Ints>{{3, 4}}));
  // pick is declared with top 1, so that value is kept as written.
  EXPECT_EQ(inner.selectTop, (Ints{1}));
  // Edges: h->o (0, 1, learning), o->h (2, 3), then Outer's x->in.h (4..9).
  EXPECT_EQ(inner.edges, (Ints{0, 1}));
  // Only edges with a plasticity rule get an owner, so the plain o->h edges 2 and 3 have no owner
  // and rule 0.
  EXPECT_EQ(b.topology.edges[0].owner, "k.in");
  EXPECT_EQ(b.topology.edges[2].owner, "");
  EXPECT_EQ(b.topology.edges[2].learningRule, 0);

  const TopologyController& outer = b.topology.controllers[1];
  EXPECT_EQ(outer.name, "k");
  EXPECT_EQ(outer.nodes, (Ints{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(outer.controlNodes, (Ints{0, 1, 2}));
  EXPECT_EQ(outer.selectGroups, (std::vector<Ints>{{0, 1, 2}}));
  // sel declares no top, so the recorded top is the group width, 3.
  EXPECT_EQ(outer.selectTop, (Ints{3}));
  // Outer's x -> in.h connect runs from 3 sources to 2 targets, giving 6 edges (4..9) owned by the
  // outer controller.
  EXPECT_EQ(outer.edges, (Ints{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(b.topology.edges[4].owner, "k");
}

TEST(TopologyExpansion, LowRankAdapterNodesEdgesAndDraws) {
  const Program program = parse(R"(
neuron Slow { state { leak : float = 0.2; } }
neuron Fast { state { leak : float = 0.6; } }
module M {
  neurons { src : Slow [4]; dst : Fast [3]; }
  connect src -> dst { weight: random(0.5); adapter low_rank as ad { rank: 2; alpha: 3; } }
}
network N { use module M as a; use module M as m; }
)");
  // Seed 77 is shared with the std::mt19937 below, so the test can replay each draw in the same
  // order as the builder.
  const Build b = build(program, "N", 77);
  EXPECT_TRUE(b.warnings.empty());
  // Per instance: 7 group nodes, 12 connect synapses, 2 bottleneck nodes, 14 adapter synapses.
  ASSERT_EQ(b.topology.nodes.size(), 18u);
  ASSERT_EQ(b.topology.edges.size(), 52u);
  ASSERT_EQ(b.topology.adapters.size(), 2u);

  std::mt19937 g(77);
  // Instance a: 12 connect weights between -0.5 and 0.5, then 8 down-projection draws.
  for (int i = 0; i < 12; ++i) {
    const double u = uniformFrom(g);
    // random(0.5) maps u in [0, 1) to u × 1.0 − 0.5, giving a range of [−0.5, 0.5).
    EXPECT_EQ(b.topology.edges[static_cast<std::size_t>(i)].weight, u * 1.0 - 0.5) << i;
  }
  // Down-projection weights are drawn uniformly from [−bound, bound). Here bound = sqrt(6/4) ≈
  // 1.2247.
  const double bound = std::sqrt(6.0 / 4.0);
  const TopologyAdapter& ad = b.topology.adapters[0];
  EXPECT_EQ(ad.name, "a._adapter.ad");
  EXPECT_EQ(ad.rank, 2);
  EXPECT_EQ(ad.alpha, 3.0f);
  // The bottleneck nodes come right after instance a's 7 group nodes.
  EXPECT_EQ(ad.nodes, (Ints{7, 8}));
  ASSERT_EQ(ad.edges.size(), 14u);
  for (std::size_t k = 0; k < 14; ++k) EXPECT_EQ(ad.edges[k], static_cast<std::int32_t>(12 + k));
  for (std::int32_t k = 0; k < 4; ++k) {
    for (std::int32_t j = 0; j < 2; ++j) {
      // Down edges run source-major: each of the 4 source nodes connects to bottleneck 7 and then
      // 8. These are edges 12..19.
      const TopologyEdge& e = b.topology.edges[static_cast<std::size_t>(12 + k * 2 + j)];
      const double u = uniformFrom(g);
      EXPECT_EQ(e.source, k);
      EXPECT_EQ(e.target, 7 + j);
      EXPECT_EQ(e.weight, -bound + u * 2.0 * bound);
      // Down edges have adapter scale 0. Only the up projection carries the scale alpha / rank.
      EXPECT_EQ(e.adapterScale, 0.0f);
      EXPECT_EQ(e.plasticity, "chl");
      EXPECT_EQ(e.learningRule, 3);
      EXPECT_EQ(e.learningRate, 0.02);
      EXPECT_EQ(e.owner, "a._adapter.ad");
      EXPECT_EQ(e.adapter, "a._adapter.ad");
    }
  }
  for (std::int32_t j = 0; j < 2; ++j) {
    for (std::int32_t i = 0; i < 3; ++i) {
      // Up edges 20..25 run from each bottleneck node to the 3 targets (nodes 4..6). They start at
      // weight 0 and draw nothing from the generator.
      const TopologyEdge& e = b.topology.edges[static_cast<std::size_t>(20 + j * 3 + i)];
      EXPECT_EQ(e.source, 7 + j);
      EXPECT_EQ(e.target, 4 + i);
      EXPECT_EQ(e.weight, 0.0);
      // alpha 3 divided by rank 2 gives 1.5.
      EXPECT_EQ(e.adapterScale, 1.5f);
    }
  }
  const TopologyNode& bottleneck = b.topology.nodes[8];
  EXPECT_EQ(bottleneck.name, "a._adapter.ad.bottleneck[1]");
  EXPECT_EQ(bottleneck.type, "_low_rank_linear");
  // The bottleneck leak is the midpoint of source leak 0.2 and target leak 0.6, which is 0.4.
  EXPECT_EQ(bottleneck.leak, 0.2 + (0.6 - 0.2) * 0.5);
  EXPECT_EQ(bottleneck.gain, 4.0);
  EXPECT_EQ(bottleneck.activationMode, 1);
  EXPECT_EQ(bottleneck.polarizationUnit, 0);
  // The second instance continues the same generator and has its own unit.
  EXPECT_EQ(b.topology.adapters[1].name, "m._adapter.ad");
  EXPECT_EQ(b.topology.adapters[1].nodes, (Ints{16, 17}));
  EXPECT_EQ(b.topology.nodes[16].polarizationUnit, 1);
  // Edge 26 is m's first connect weight. It is drawn right after a's 8 down-projection draws,
  // because up edges consume no draws.
  EXPECT_EQ(b.topology.edges[26].weight, uniformFrom(g) - 0.5);
}

TEST(TopologyExpansion, AdapterLeakAndRankChecks) {
  const Program program = parse(R"(
neuron Slow { state { leak : float = 0.2; } }
neuron Fast { state { leak : float = 0.6; } }
network N {
  use population P as p;
}
population P {
  neurons { fast : Fast [4]; slow : Slow [3]; }
  connect fast -> slow { adapter low_rank as down { rank: 1; } }
  connect fast -> slow { adapter low_rank as big { rank: 3; } }
}
)");
  // The network is declared before population P, so declaration order does not matter. The rank 3
  // adapter is rejected because 3 is not below the target width 3, but its connect is still built.
  const Build b = build(program, "N");
  EXPECT_EQ(b.warnings, (Strings{"adapter 'big': rank musi byt mensi nez source i target"}));
  ASSERT_EQ(b.topology.adapters.size(), 1u);
  // Named after the declared adapter, with the instance prefix; the target
  // leak is lower, so the source leak is kept.
  EXPECT_EQ(b.topology.adapters[0].name, "p._adapter.down");
  // Node 7 is the single bottleneck after fast (0..3) and slow (4..6).
  EXPECT_EQ(b.topology.nodes[7].leak, 0.6);
  EXPECT_EQ(b.topology.nodes.size(), 8u);
  // 12 + 4 + 3 adapter synapses, then the second connect's 12.
  EXPECT_EQ(b.topology.edges.size(), 31u);
}

TEST(TopologyExpansion, ExposeIndexGateAndPolarizeWarnings) {
  const Program program = parse(R"(
neuron T { }
population Pad { neurons { x : T [10]; } }
construct K {
  interface { output one; output all; }
  neurons { cells : T [4]; }
  expose { cells[2] -> one; cells[4] -> all; }
}
module Pol {
  polarize { eta: 0.3; mu: 0.2; }
  neurons { p : T [1]; }
  use population Pad as inner;
}
network N {
  use population Pad as pad;
  use construct K as k;
  use module Pol as pol;
  connect k.one -> pad.x { pattern: one_to_one; gate: pad.x; }
  connect k.all -> pad.x { pattern: one_to_one; gate: nowhere.g; }
}
)");
  // Warnings appear in build order. First comes the expose check when k is instantiated. Then
  // comes the first connect's size check. For the second connect, the gate lookup warns before the
  // size check.
  const Build b = build(program, "N");
  EXPECT_EQ(b.warnings,
            (Strings{"expose 'cells[...]' -> 'all': index mimo rozsah nebo nekonstantni",
                     "one_to_one nestejne velikosti (1 vs 10)",
                     "gate endpoint 'nowhere.g' nenalezen -> bez hradla",
                     "one_to_one nestejne velikosti (4 vs 10)"}));
  // pad.x = 0..9, k.cells = 10..13, pol.p = 14, pol.inner.x = 15..24.
  ASSERT_EQ(b.topology.nodes.size(), 25u);
  ASSERT_EQ(b.topology.edges.size(), 5u);
  // cells[2] is node 12 (cells start at 10), so the indexed expose narrows 'one' to a single node.
  EXPECT_EQ(b.topology.edges[0].source, 12);
  // Gate 0 is pad.x's first node.
  EXPECT_EQ(b.topology.edges[0].gate, 0);
  // The out-of-range index leaves 'all' covering the whole cells group, starting at node 10. That
  // group has 4 nodes, matching the '4 vs 10' warning.
  EXPECT_EQ(b.topology.edges[1].source, 10);
  // An unresolved gate endpoint leaves the edge ungated, shown as −1.
  EXPECT_EQ(b.topology.edges[1].gate, -1);
  // The module's own group takes its polarize values (alpha 0.5 when not
  // written); its nested instance does not.
  EXPECT_EQ(b.topology.nodes[14].polarizationAlpha, 0.5);
  EXPECT_EQ(b.topology.nodes[14].polarizationEta, 0.3);
  EXPECT_EQ(b.topology.nodes[14].polarizationMu, 0.2);
  EXPECT_EQ(b.topology.nodes[15].polarizationAlpha, 0.0);
  // The nested instance gets eta 0.15 and alpha 0, not the module's polarize values.
  EXPECT_EQ(b.topology.nodes[15].polarizationEta, 0.15);
  EXPECT_EQ(b.topology.nodes[0].polarizationAlpha, 0.0);
}

TEST(NetworkBuild, PolarizationControls) {
  // a.out takes nodes 0..11 in unit 0, and b.xy takes nodes 12..13. Every case below expects these
  // indices.
  const std::string declarations = R"(
neuron T { }
module A { neurons { out : T [12]; } }
module B { neurons { xy : T [2]; three : T [3]; } }
)";
  struct Case {
    std::string statement;
    Strings warnings;
    std::size_t controls;
  };
  // Each case lists the expected warnings and how many controls are kept. A rejected statement
  // warns and records nothing.
  const std::vector<Case> cases = {
      {"control polarization of a.out with b.xy by 0.5;", {}, 1},
      {"control polarization of a.out with b.xy by 1.5;",
       {"polarization control: target musi byt v jedne jednotce a by v rozsahu 0..1"},
       0},
      {"control polarization of a.out with b.xy by k;",
       {"polarization control: target musi byt v jedne jednotce a by v rozsahu 0..1"},
       0},
      {"control polarization of a.out with b.three by 0.5;",
       {"polarization control: target nenalezen nebo source nema sirku 2"},
       0},
      {"control polarization of a.nothing with b.xy by 0.5;",
       {"polarization control: target nenalezen nebo source nema sirku 2"},
       0},
  };
  for (const Case& c : cases) {
    const Program program = parse(
        declarations + "network N { use module A as a; use module B as b; " + c.statement + " }");
    const Build b = build(program, "N");
    EXPECT_EQ(b.warnings, c.warnings) << c.statement;
    ASSERT_EQ(b.topology.polarizationControls.size(), c.controls) << c.statement;
    if (c.controls == 1) {
      const PolarizationControl& p = b.topology.polarizationControls[0];
      // The target a.out lies in the first use's unit 0. x and y are b.xy's two nodes, 12 and 13.
      EXPECT_EQ(p.unit, 0);
      EXPECT_EQ(p.xNeuron, 12);
      EXPECT_EQ(p.yNeuron, 13);
      EXPECT_EQ(p.strength, 0.5f);
    }
  }
}

TEST(NetworkBuild, ConfigurationBlocksGrowthAndUnknownNetwork) {
  const Program program = parse(R"(
neuron T { }
plasticity p1 { rule stdp; tau_pre 20 ms; }
transformer Tiny { layers 2; }
plasticity p2 { when pre > 0 { weight += 0.1; } }
plasticity p3 { rule stdp; }
module M { neurons { c : T [2]; } }
network N {
  use module M as m;
  growth { prune when w < 0.02; grow when a > 0.25; }
  growth { prune when w < 0.5; }
}
)");
  const Build b = build(program, "N");
  // Only rule-based plasticity blocks and transformers become runtime blocks, so p2, with its when
  // block, is left out. The transformer comes first even though p1 is declared before it.
  ASSERT_EQ(b.topology.runtimeBlocks.size(), 3u);
  EXPECT_EQ(b.topology.runtimeBlocks[0].kind, "transformer");
  EXPECT_EQ(b.topology.runtimeBlocks[0].name, "Tiny");
  EXPECT_EQ(b.topology.runtimeBlocks[0].line, 4);
  EXPECT_EQ(b.topology.runtimeBlocks[1].kind, "plasticity");
  EXPECT_EQ(b.topology.runtimeBlocks[1].name, "p1");
  EXPECT_EQ(b.topology.runtimeBlocks[1].fields.size(), 2u);
  EXPECT_EQ(b.topology.runtimeBlocks[1].line, 3);
  EXPECT_EQ(b.topology.runtimeBlocks[2].name, "p3");
  EXPECT_TRUE(b.topology.growth.enabled);
  // The first growth block decides. The second block's 'prune when w < 0.5' is not applied.
  EXPECT_EQ(b.topology.growth.pruneBelow, 0.02f);
  // 'grow when a > 0.25' becomes sqrt(0.25) = 0.5.
  EXPECT_EQ(b.topology.growth.activityThreshold, 0.5f);

  // An unknown network name builds nothing and does not warn. It still collects the program's
  // runtime blocks.
  const Build unknown = build(program, "Missing");
  EXPECT_TRUE(unknown.warnings.empty());
  EXPECT_FALSE(unknown.stopped);
  EXPECT_TRUE(unknown.topology.nodes.empty());
  EXPECT_EQ(unknown.topology.polarizationUnitCount, 0);
  EXPECT_FALSE(unknown.topology.growth.enabled);
  EXPECT_EQ(unknown.topology.runtimeBlocks.size(), 3u);
}

TEST(NetworkBuild, SelfContainingDeclarationsStopTheBuild) {
  const Program program = parse(R"(
neuron T { }
module Loop { neurons { c : T [1]; } use module Loop as again; }
circuit A { use circuit B as b; }
circuit B { use circuit A as a; }
network One { use module Loop as l; }
network Two { use circuit A as x; }
)");
  const Build one = build(program, "One");
  EXPECT_TRUE(one.stopped);
  // The warning names the instance path where the repeat is found. For the direct self-use that is
  // l.again.
  EXPECT_EQ(one.warnings,
            (Strings{"instance 'l.again': module 'Loop' obsahuje sam sebe (rekurzivni use)"}));
  const Build two = build(program, "Two");
  EXPECT_TRUE(two.stopped);
  // For two circuits that use each other, the repeat is found one level deeper, at x.b.a.
  EXPECT_EQ(two.warnings,
            (Strings{"instance 'x.b.a': circuit 'A' obsahuje sam sebe (rekurzivni use)"}));
}

TEST(NetworkBuild, InstanceDepthAndCountAreBounded) {
  // A chain of 300 circuits, each using the next: deeper than the limit.
  std::string chain = "neuron T { }\n";
  // C0 through C299 each use the next circuit, so nesting goes far past the depth limit of 256.
  for (int i = 0; i < 300; ++i) {
    chain +=
        "circuit C" + std::to_string(i) + " { use circuit C" + std::to_string(i + 1) + " as n; }\n";
  }
  chain += "network N { use circuit C0 as c; }\n";
  const Build deep = build(parse(chain), "N");
  EXPECT_TRUE(deep.stopped);
  ASSERT_EQ(deep.warnings.size(), 1u);
  EXPECT_NE(deep.warnings[0].find("instance vnorene hloubeji nez 256"), std::string::npos);

  // Each level uses the next one four times: 4^11 instances pass the limit.
  std::string wide = "neuron T { }\n";
  // C0 through C10 each use the next circuit four times and C11 is empty. That gives 4^11 =
  // 4194304 leaf instances, four times the limit of 1048576 = 4^10.
  for (int i = 0; i < 11; ++i) {
    const std::string next = "C" + std::to_string(i + 1);
    wide += "circuit C" + std::to_string(i) + " { use circuit " + next + " as a; use circuit " +
            next + " as b; use circuit " + next + " as c; use circuit " + next + " as d; }\n";
  }
  wide += "circuit C11 { }\nnetwork N { use circuit C0 as c; }\n";
  const Build many = build(parse(wide), "N");
  EXPECT_TRUE(many.stopped);
  EXPECT_EQ(many.warnings, (Strings{"sit ma vic nez 1048576 instanci"}));
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
