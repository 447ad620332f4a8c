/*
 * Checks how TopologyBuilder::connect turns a pattern name and a weight expression into
 * TopologyEdge records between neuron ranges, and that its random draws follow a fixed order from
 * a seeded std::mt19937. The Connect fixture makes a fresh builder and topology for each case via
 * start, adds groups of an undeclared type, and connects them; pairs maps the edges back to
 * offsets within the two ranges. ReferenceDraws replays the same generator so that tests can
 * predict every random weight. A single uniform01 call afterwards then shows how many draws a
 * connection used. Cases cover constant and modulated weights, pattern layouts and warnings,
 * convolution kernels, the random pattern, learning settings and owners, and the synapse limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/Nivora/TopologyBuilder.h"
#include "GrammarTestSupport.h"

namespace {

using namespace Pelorin::Core::Nivora;
using grammar_test::parse;
using grammar_test::parserFor;

// Parses a standalone expression; the caller keeps the returned ExprPtr alive for as long as the
// builder reads the tree.
ExprPtr expr(const std::string& text) { return parserFor(text).parseExpression(); }

// The build's uniform numbers, formed in floating point from the same two
// generator outputs: (g2 * 2^21 + floor(g1 / 2^11)) / 2^53, all steps exact.
class ReferenceDraws {
 public:
  // Takes the same seed as the builder so the two output streams coincide.
  explicit ReferenceDraws(std::uint32_t seed) : gen_(seed) {}
  double next() {
    // g1 and g2 are read in separate statements so that the first generator output is always g1;
    // within a single expression the two calls would have no fixed order.
    const double g1 = static_cast<double>(gen_());
    const double g2 = static_cast<double>(gen_());
    // g1 / 2^11 keeps g1's top 21 bits, and g2 * 2^21 supplies the upper 32, giving a 53-bit
    // integer. Dividing by 2^53 yields a value in [0, 1) with no rounding.
    return (g2 * 2097152.0 + std::floor(g1 / 2048.0)) / 9007199254740992.0;
  }
  // Tests compare the results with EXPECT_EQ, so this scaling must stay bit-identical to the
  // builder's. When lo == hi every draw yields lo but still uses up generator outputs.
  double between(double lo, double hi) { return next() * (hi - lo) + lo; }

 private:
  std::mt19937 gen_;
};

// Every Connect case uses this model: dopamine is chemical 0 at level 0.4, ach is chemical 1 at
// 0.25, and hebb's update gives rate 0.05 with ach as modulator.
const char* const kModel =
    "chemistry { dopamine : level = 0.4; ach : level = 0.25; }\n"
    "plasticity hebb { when post > 0 { weight += 0.05 * chemistry.ach * pre * post; } }\n";

using Pairs = std::vector<std::pair<int, int>>;

class Connect : public ::testing::Test {
 protected:
  // A new builder restarts the generator at seed, so each row's draws begin from the same point;
  // beginBuild is called before any group or connect call.
  void start(std::uint32_t seed = 0) {
    topology_ = RuntimeTopology{};
    warnings_.clear();
    builder_ = std::make_unique<TopologyBuilder>(program_, seed, "");
    builder_->beginBuild(topology_, warnings_);
  }
  NeuronRange group(const std::string& name, std::int64_t count) {
    NeuronGroupDecl decl;
    decl.name = name;
    // "missing" names no neuron declaration in kModel; only the count matters for these tests.
    decl.type = "missing";
    decl.count = count;
    return builder_->buildNeuronGroup(decl, name, 0);
  }
  void connect(const std::string& pattern, const std::string& weight, NeuronRange s, NeuronRange t,
               const std::string& plasticity = "") {
    // Empty text passes a null expression, which gives the default weight 0.1. w must outlive the
    // connect call, which here passes delay 0, no synapse name and gate -1.
    const ExprPtr w = weight.empty() ? nullptr : expr(weight);
    builder_->connect(pattern, w.get(), 0, plasticity, "", -1, s, t);
  }
  // Synapses as (source offset, target offset) pairs.
  Pairs pairs(NeuronRange s, NeuronRange t) const {
    Pairs out;
    for (const TopologyEdge& e : topology_.edges) {
      // Edges hold absolute node indices; subtracting each range's begin gives local offsets. This
      // is meaningful only when every edge joins s to t, as in these cases.
      out.emplace_back(e.source - s.begin, e.target - t.begin);
    }
    return out;
  }

  Program program_ = parse(kModel);
  std::unique_ptr<TopologyBuilder> builder_;
  RuntimeTopology topology_;
  std::vector<std::string> warnings_;
};

TEST_F(Connect, ConstantWeightsAndModulators) {
  // The rows show that a constant times one chemical keeps the constant as the weight and uses
  // that chemical as modulator. With two chemicals the first becomes the modulator and the other
  // is folded in at its level: "chemistry.dopamine * chemistry.ach" gives 0.25 with modulator 0. A
  // sum is evaluated at initial levels (0.4 + 1 = 1.4) with no modulator. Unknown names and
  // malformed random() calls fall back to 0.1, and malformed calls also add one warning.
  const struct {
    const char* weight;
    double value;
    int modulator;
    const char* warning;
  } rows[] = {
      {"", 0.1, -1, nullptr},
      {"0.25", 0.25, -1, nullptr},
      {"0.2 * chemistry.dopamine", 0.2, 0, nullptr},
      {"chemistry.ach * 0.3", 0.3, 1, nullptr},
      {"chemistry.dopamine", 1.0, 0, nullptr},
      {"chemistry.dopamine * chemistry.ach", 0.25, 0, nullptr},
      {"chemistry.dopamine + 1", 1.4, -1, nullptr},  // initial level, no modulator
      {"chemistry.serotonin", 0.1, -1, nullptr},
      {"0.5 * gain", 0.1, -1, nullptr},
      {"random(0.5, 0.1)", 0.1, -1,
       "random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi"},
      {"uniform()", 0.1, -1,
       "random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi"},
      {"random(1, 2, 3)", 0.1, -1,
       "random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi"},
      {"random(x)", 0.1, -1,
       "random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi"},
      {"random(0, sqrt(-1))", 0.1, -1,
       "random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi"},
  };
  for (const auto& row : rows) {
    // Seed 5 for every row lets the check after the connection confirm that constant weights take
    // no draws.
    start(5);
    const NeuronRange a = group("a", 2);
    const NeuronRange b = group("b", 2);
    connect("full", row.weight, a, b);
    ASSERT_EQ(topology_.edges.size(), 4u) << row.weight;
    for (const TopologyEdge& e : topology_.edges) {
      EXPECT_EQ(e.weight, row.value) << row.weight;
      EXPECT_EQ(e.modulator, row.modulator) << row.weight;
    }
    if (row.warning == nullptr) {
      EXPECT_TRUE(warnings_.empty()) << row.weight;
    } else {
      EXPECT_EQ(warnings_, std::vector<std::string>{row.warning}) << row.weight;
    }
    // Constant weights draw nothing.
    EXPECT_EQ(builder_->uniform01(), ReferenceDraws(5).next()) << row.weight;
  }
}

TEST_F(Connect, RandomWeightsFollowTheDrawOrder) {
  start(42);
  const NeuronRange a = group("a", 3);
  const NeuronRange b = group("b", 2);
  connect("full", "random(-0.3)", a, b);       // six draws between -0.3 and 0.3
  connect("full", "uniform(0.1, 0.5)", b, a);  // six more between 0.1 and 0.5
  // A full connection of a onto itself skips the three self-pairs, which leaves 3 * 2 = 6 edges.
  // In total 6 + 6 + 6 = 18.
  connect("full", "random(0.2, 0.2)", a, a);   // lo == hi is allowed; self-pairs draw nothing
  ASSERT_EQ(topology_.edges.size(), 18u);
  EXPECT_TRUE(warnings_.empty());

  // Replaying seed 42 shows that each edge uses exactly one draw, in the order the edges were
  // created.
  ReferenceDraws ref(42);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(topology_.edges[k].weight, ref.between(-0.3, 0.3)) << k;
    EXPECT_EQ(topology_.edges[k].modulator, -1);
  }
  for (std::size_t k = 6; k < 12; ++k) EXPECT_EQ(topology_.edges[k].weight, ref.between(0.1, 0.5));
  for (std::size_t k = 12; k < 18; ++k) EXPECT_EQ(topology_.edges[k].weight, ref.between(0.2, 0.2));
  // The next builder number is the 19th reference draw, so nothing extra was drawn.
  EXPECT_EQ(builder_->uniform01(), ref.next());
}

TEST_F(Connect, UniformUsesTwoOutputsPerNumber) {
  start(1234);
  std::mt19937 gen(1234);
  for (int k = 0; k < 1000; ++k) {
    const std::uint64_t g1 = gen();
    const std::uint64_t g2 = gen();
    // uint64 keeps g2 * 2^21 (up to 53 bits) from overflowing. The sum fits in a double exactly,
    // so ldexp by -53 matches the builder's value bit for bit.
    const double expected = std::ldexp(static_cast<double>(g2 * 2097152u + g1 / 2048u), -53);
    const double u = builder_->uniform01();
    ASSERT_EQ(u, expected) << k;
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST_F(Connect, PatternLayouts) {
  // Expected banded layout. Source i centres on c = i * t / s (integer division) and reaches
  // targets c-2..c+2, clipped to [0, t). For s=4, t=6: i=1 gives c=1, which yields 0..3, and i=3
  // gives c=4, which yields 2..5.
  const auto band = [](int s, int t) {
    Pairs out;
    for (int i = 0; i < s; ++i) {
      const int c = i * t / s;
      for (int j = c - 2; j <= c + 2; ++j) {
        if (j >= 0 && j < t) out.emplace_back(i, j);
      }
    }
    return out;
  };
  Pairs all2x3;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) all2x3.emplace_back(i, j);
  }
  Pairs all4x4;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) all4x4.emplace_back(i, j);
  }
  const std::string convolutionWarning =
      "convolution vyzaduje stejne velke ctvercove oblasti; pouzivam local";
  // The rows show how each pattern behaves. broadcast and unknown names act as full, and an
  // unknown name also adds a warning. one_to_one pairs up to the shorter range and warns on
  // unequal sizes. chain links i to i+1 while both exist. local on a square count such as 4 (a 2x2
  // grid) links every grid neighbour and otherwise uses the band. convolution on sizes that are
  // unequal or not square warns and falls back to the local band. Self rows drop every pair whose
  // source equals its target.
  const struct {
    const char* name;
    const char* pattern;
    int sourceCount, targetCount;
    bool self;
    Pairs expected;
    std::vector<std::string> warnings;
  } rows[] = {
      {"full", "full", 2, 3, false, all2x3, {}},
      {"broadcast", "broadcast", 2, 3, false, all2x3, {}},
      {"full onto itself",
       "full",
       3,
       3,
       true,
       {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}},
       {}},
      {"unknown pattern", "ring", 2, 3, false, all2x3, {"neznamy pattern 'ring' -> full"}},
      {"one_to_one shorter target",
       "one_to_one",
       5,
       3,
       false,
       {{0, 0}, {1, 1}, {2, 2}},
       {"one_to_one nestejne velikosti (5 vs 3)"}},
      {"one_to_one shorter source",
       "one_to_one",
       2,
       4,
       false,
       {{0, 0}, {1, 1}},
       {"one_to_one nestejne velikosti (2 vs 4)"}},
      {"one_to_one onto itself", "one_to_one", 3, 3, true, {}, {}},
      {"chain", "chain", 4, 4, false, {{0, 1}, {1, 2}, {2, 3}}, {}},
      {"chain unequal", "chain", 3, 6, false, {{0, 1}, {1, 2}}, {}},
      {"chain of one", "chain", 1, 1, false, {}, {}},
      {"local banded",
       "local",
       4,
       6,
       false,
       {{0, 0},
        {0, 1},
        {0, 2},
        {1, 0},
        {1, 1},
        {1, 2},
        {1, 3},
        {2, 1},
        {2, 2},
        {2, 3},
        {2, 4},
        {2, 5},
        {3, 2},
        {3, 3},
        {3, 4},
        {3, 5}},
       {}},
      {"local 2x2 grid", "local", 4, 4, false, all4x4, {}},
      {"local banded 8", "local", 8, 8, false, band(8, 8), {}},
      {"convolution not square", "convolution", 8, 8, false, band(8, 8), {convolutionWarning}},
      {"convolution unequal", "convolution", 9, 4, false, band(9, 4), {convolutionWarning}},
      {"local empty", "local", 0, 0, false, {}, {}},
  };
  for (const auto& row : rows) {
    start();
    const NeuronRange s = group("s", row.sourceCount);
    // Self rows reuse the source range, so the builder sees identical ranges and drops self-pairs.
    const NeuronRange t = row.self ? s : group("t", row.targetCount);
    connect(row.pattern, "", s, t);
    EXPECT_EQ(pairs(s, t), row.expected) << row.name;
    EXPECT_EQ(warnings_, row.warnings) << row.name;
  }
}

// Every 3x3 neighbourhood of a target cell, weighted by the kernel entry of
// the source's offset from the target.
TEST_F(Connect, ConvolutionSharesNineDrawnKernelValues) {
  for (const bool self : {false, true}) {
    // Both passes restart at seed 9, so the kernel values match a fresh ReferenceDraws(9).
    start(9);
    const NeuronRange s = group("s", 9);
    const NeuronRange t = self ? s : group("t", 9);
    connect("convolution", "random(1)", s, t);
    EXPECT_TRUE(warnings_.empty());

    ReferenceDraws ref(9);
    double kernel[9];
    // random(1) yields kernel entries in [-1, 1), drawn in (dy, dx) row-major order.
    for (double& w : kernel) w = ref.between(-1.0, 1.0);
    EXPECT_EQ(builder_->uniform01(), ref.next()) << "exactly nine draws";

    // On a 3x3 grid, each cell's neighbourhood (itself included) has 4 cells at a corner, 6 at an
    // edge and 9 at the centre, so 4*4 + 4*6 + 9 = 49. Dropping the nine self-pairs leaves 40.
    ASSERT_EQ(topology_.edges.size(), self ? 40u : 49u);
    int previousTarget = -1;
    for (const TopologyEdge& e : topology_.edges) {
      const int sc = e.source - s.begin;
      const int tc = e.target - t.begin;
      // Cell c sits at column c % 3 and row c / 3; dx and dy are the source's offsets from the
      // target.
      const int dx = sc % 3 - tc % 3;
      const int dy = sc / 3 - tc / 3;
      ASSERT_LE(std::abs(dx), 1);
      ASSERT_LE(std::abs(dy), 1);
      EXPECT_NE(e.source, e.target);
      // The source is used to pick the entry; for example, a source one row above in the same
      // column has dy = -1, dx = 0 and takes kernel[1].
      EXPECT_EQ(e.weight, kernel[(dy + 1) * 3 + (dx + 1)]);
      EXPECT_GE(tc, previousTarget);  // made target cell by target cell
      previousTarget = tc;
    }
  }

  // An empty grid still draws its kernel; a constant kernel draws nothing.
  start(3);
  const NeuronRange none = group("none", 0);
  connect("convolution", "random(1)", none, none);
  ReferenceDraws ref(3);
  // Skips the nine kernel draws, so the next reference value is the builder's next number.
  for (int k = 0; k < 9; ++k) ref.next();
  EXPECT_EQ(builder_->uniform01(), ref.next());
  EXPECT_TRUE(topology_.edges.empty());

  start(3);
  const NeuronRange grid = group("grid", 4);
  connect("convolution", "0.5", grid, grid);
  // Four cells form a 2x2 grid where every cell neighbours every other, so 4 * 4 - 4 self-pairs =
  // 12 edges.
  EXPECT_EQ(topology_.edges.size(), 12u);
  EXPECT_EQ(builder_->uniform01(), ReferenceDraws(3).next());
}

// For each source i (outer) and target j (inner), the builder draws a test number and connects
// when it is below 0.1 and i != j; only then does it draw the weight. Self-pairs therefore use a
// test draw but never a weight draw, which the expected loop reproduces by calling next() before
// checking i != j.
TEST_F(Connect, RandomPatternDrawsTestThenWeight) {
  start(2024);
  const NeuronRange g = group("g", 20);
  connect("random", "random(-0.5, 0.5)", g, g);
  EXPECT_TRUE(warnings_.empty());

  ReferenceDraws ref(2024);
  std::vector<std::tuple<int, int, double>> expected;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      if (ref.next() < 0.1 && i != j) expected.emplace_back(i, j, ref.between(-0.5, 0.5));
    }
  }
  // Guards against a vacuous comparison by requiring that this seed actually yields some edges.
  ASSERT_FALSE(expected.empty());
  std::vector<std::tuple<int, int, double>> made;
  for (const TopologyEdge& e : topology_.edges) {
    made.emplace_back(e.source - g.begin, e.target - g.begin, e.weight);
  }
  EXPECT_EQ(made, expected);
  EXPECT_EQ(builder_->uniform01(), ref.next());
}

TEST_F(Connect, SeedsMakeBuildsReproducible) {
  // Each call restarts the builder, so equal seeds must give identical weight lists and these two
  // different seeds different ones.
  const auto weights = [this](std::uint32_t seed) {
    start(seed);
    const NeuronRange a = group("a", 6);
    const NeuronRange b = group("b", 6);
    connect("random", "random(1)", a, b);
    connect("full", "uniform(0, 2)", b, a);
    std::vector<double> out;
    for (const TopologyEdge& e : topology_.edges) out.push_back(e.weight);
    return out;
  };
  EXPECT_EQ(weights(11), weights(11));
  EXPECT_NE(weights(11), weights(12));
}

TEST_F(Connect, LearningSettingsAndOwners) {
  start();
  const NeuronRange a = group("a", 1);
  const NeuronRange b = group("b", 1);
  const ExprPtr w = expr("0.3");
  // The current controller becomes the owner of learning edges made afterwards, until it is reset
  // to an empty string.
  builder_->setCurrentController("x.ctl");
  builder_->connect("full", w.get(), 4, "hebb", "ampa", 7, a, b);
  builder_->connect("full", w.get(), 0, "my_oja", "", -1, a, b);
  builder_->connect("full", w.get(), 0, "frozen", "", -1, a, b);
  builder_->connect("full", w.get(), 0, "", "", -1, a, b);
  builder_->setCurrentController("");
  builder_->connect("full", w.get(), 0, "hebb", "", -1, a, b);
  ASSERT_EQ(topology_.edges.size(), 5u);

  const TopologyEdge& known = topology_.edges[0];
  EXPECT_EQ(known.source, a.begin);
  EXPECT_EQ(known.target, b.begin);
  EXPECT_EQ(known.weight, 0.3);
  EXPECT_EQ(known.delay, 4);
  EXPECT_EQ(known.plasticity, "hebb");
  EXPECT_EQ(known.synapse, "ampa");
  EXPECT_EQ(known.gate, 7);
  EXPECT_EQ(known.learningRule, 1);
  // Rate 0.05 and modulator 1 (ach) come from the declared hebb plasticity in kModel.
  EXPECT_EQ(known.learningRate, 0.05);
  EXPECT_EQ(known.learningModulator, 1);
  EXPECT_EQ(known.owner, "x.ctl");
  EXPECT_EQ(known.adapterScale, 0.0f);
  EXPECT_EQ(known.adapter, "");

  const TopologyEdge& unknown = topology_.edges[1];
  EXPECT_EQ(unknown.plasticity, "my_oja");
  // my_oja is not declared: the rule comes from the name (2), the rate defaults to 0.02, and there
  // is no modulator.
  EXPECT_EQ(unknown.learningRule, 2);
  EXPECT_EQ(unknown.learningRate, 0.02);
  EXPECT_EQ(unknown.learningModulator, -1);
  EXPECT_EQ(unknown.owner, "x.ctl");

  const TopologyEdge& frozen = topology_.edges[2];
  EXPECT_EQ(frozen.learningRule, 0);
  EXPECT_EQ(frozen.learningRate, 0.02);
  EXPECT_EQ(frozen.owner, "");  // no learning, no owner

  const TopologyEdge& plain = topology_.edges[3];
  EXPECT_EQ(plain.plasticity, "");
  EXPECT_EQ(plain.learningRule, 0);
  // An edge without plasticity gets rule 0 and rate 0, not the 0.02 default.
  EXPECT_EQ(plain.learningRate, 0.0);
  EXPECT_EQ(plain.learningModulator, -1);
  EXPECT_EQ(plain.owner, "");

  EXPECT_EQ(topology_.edges[4].owner, "");  // outside any controller
}

TEST_F(Connect, OversizedConnectionStopsTheBuild) {
  start();
  const NeuronRange a = group("a", 3000);
  const NeuronRange b = group("b", 3000);
  // 3000 * 3000 = 9,000,000 exceeds the limit named in the warning, so the connection is refused
  // before any edge is added and the build is stopped.
  connect("full", "", a, b);  // 9,000,000 synapses
  EXPECT_TRUE(builder_->buildStopped());
  EXPECT_TRUE(topology_.edges.empty());
  EXPECT_EQ(warnings_, std::vector<std::string>{"spojeni 3000 x 3000 neuronu by prekrocilo limit "
                                                "8388608 synapsi"});

  // Nothing more is built once stopped.
  connect("one_to_one", "", a, b);
  EXPECT_TRUE(topology_.edges.empty());
  // After the stop, groups get count 0 and neither connect nor group adds a warning.
  EXPECT_EQ(group("c", 5).count, 0);
  EXPECT_EQ(warnings_.size(), 1u);

  // Self-pairs do not count: 2897 * 2896 = 8,389,712 is still over the limit.
  start();
  const NeuronRange g = group("g", 2897);
  connect("full", "", g, g);
  EXPECT_TRUE(builder_->buildStopped());
  EXPECT_EQ(warnings_, std::vector<std::string>{"spojeni 2897 x 2897 neuronu by prekrocilo limit "
                                                "8388608 synapsi"});
}

}  // namespace
