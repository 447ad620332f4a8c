/*
 * Tests the per-group and growth parts of TopologyBuilder by calling them directly in the middle
 * of a build, without building a network. The Build fixture parses source, creates a builder with
 * an optional model folder, and calls beginBuild. This lets buildNeuronGroup append nodes and
 * warnings to the fixture's topology at once. The tests cover state defaults copied onto nodes,
 * naming and polarization, detection of stochastic firing, group sizes from literals, vocabulary
 * files and parameters, and the node and vocabulary limits that stop a build. The last test maps
 * growth declarations to GrowthSettings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/Nivora/TopologyBuilder.h"
#include "Core/Nivora/VocabularyFile.h"
#include "GrammarTestSupport.h"
#include "tests/Support/ScratchFolder.h"

namespace {

using namespace Pelorin::Core::Nivora;
using grammar_test::parse;
using grammar_test::parserFor;

// Fills only name, type and count. Tests set vocabFile or parameter on the returned copy when they
// need them.
NeuronGroupDecl groupDecl(const std::string& name, const std::string& type, std::int64_t count) {
  NeuronGroupDecl decl;
  decl.name = name;
  decl.type = type;
  decl.count = count;
  return decl;
}

// A builder in the middle of a build of `source`.
struct Build {
  // Members initialize in declaration order, so program is parsed before the builder is created
  // from it. topology and warnings also exist before beginBuild receives them.
  explicit Build(const std::string& source, std::string modelFolder = "")
      : program(parse(source)),
        builder(std::make_unique<TopologyBuilder>(program, 0, std::move(modelFolder))) {
    // Starting the build here lets each test call buildNeuronGroup right away.
    builder->beginBuild(topology, warnings);
  }
  Program program;
  RuntimeTopology topology;
  std::vector<std::string> warnings;
  std::unique_ptr<TopologyBuilder> builder;
};

TEST(TopologyGroups, NodesCarryStateDefaultsNamesAndPolarization) {
  Build b(
      "neuron cell { state { threshold : float = 0.5; gain : float; leak : float = 0.2;"
      " bias : float = 0.1; inverseTemp : float = 2; leak : float = 0.9; } }\n"
      "neuron odd { state { gain : text = \"x\"; bias : flag = true; } }\n");
  // Arguments are alpha, eta and mu, matching the node fields checked below. The values apply to
  // groups built after this call.
  b.builder->setPolarization(0.7, 0.3, 0.05);
  // The second argument becomes the node name prefix, with [i] appended. The third is the
  // polarization unit. An undeclared type builds default nodes without a warning.
  const NeuronRange first = b.builder->buildNeuronGroup(groupDecl("g", "missing", 2), "g", 0);
  const NeuronRange cells =
      b.builder->buildNeuronGroup(groupDecl("cells", "cell", 3), "a.cells", 4);
  const NeuronRange odd = b.builder->buildNeuronGroup(groupDecl("o", "odd", 1), "o", 1);
  EXPECT_TRUE(b.warnings.empty());

  // Ranges are contiguous in build order: 0..1, then 2..4, then 5.
  EXPECT_EQ(first.begin, 0);
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(cells.begin, 2);
  EXPECT_EQ(cells.count, 3);
  EXPECT_EQ(odd.begin, 5);
  EXPECT_EQ(b.builder->nodeCount(), 6);
  ASSERT_EQ(b.topology.nodes.size(), 6u);

  // An undeclared type gets the defaults.
  const TopologyNode& plain = b.topology.nodes[0];
  EXPECT_EQ(plain.type, "missing");
  EXPECT_EQ(plain.name, "g[0]");
  EXPECT_EQ(plain.leak, 0.0);
  EXPECT_EQ(plain.bias, 0.0);
  EXPECT_EQ(plain.gain, 1.0);
  EXPECT_EQ(plain.fireThreshold, 0.0);
  EXPECT_EQ(plain.fireInverseTemperature, 1.0);
  EXPECT_EQ(plain.fireMode, 0);
  EXPECT_EQ(plain.fireValue, 1.0);

  const std::vector<std::string> names{"a.cells[0]", "a.cells[1]", "a.cells[2]"};
  for (int i = 0; i < 3; ++i) {
    const TopologyNode& node = b.topology.nodes[static_cast<std::size_t>(2 + i)];
    EXPECT_EQ(node.name, names[static_cast<std::size_t>(i)]);
    EXPECT_EQ(node.type, "cell");
    EXPECT_EQ(node.fireThreshold, 0.5);
    EXPECT_EQ(node.gain, 1.0);  // declared without a default
    EXPECT_EQ(node.leak, 0.2);  // the first declaration of a variable decides
    EXPECT_EQ(node.bias, 0.1);
    EXPECT_EQ(node.fireInverseTemperature, 2.0);
    EXPECT_EQ(node.polarizationUnit, 4);
    EXPECT_EQ(node.polarizationAlpha, 0.7);
    EXPECT_EQ(node.polarizationEta, 0.3);
    EXPECT_EQ(node.polarizationMu, 0.05);
    EXPECT_EQ(node.activationMode, 0);
  }
  // gain is a text value and bias is a flag value in 'odd'. Only numeric and boolean constants are
  // taken.
  EXPECT_EQ(b.topology.nodes[5].gain, 1.0);  // a string default is not constant
  EXPECT_EQ(b.topology.nodes[5].bias, 1.0);  // true counts as 1
}

TEST(TopologyGroups, StochasticFiringDetection) {
  // Firing is stochastic only with this exact shape: the output assigns probability = sigmoid(x),
  // the fire condition is random(...) < probability, and on fire sets a constant activation.
  const std::string sigmoid = "output { probability = sigmoid(x); } ";
  const std::string stochastic = "fire when random() < probability; ";
  const struct {
    const char* name;
    std::string body;
    int fireMode;
    double fireValue;
    bool warns;
  } rows[] = {
      {"supported", sigmoid + stochastic + "on fire { activation = 2; }", 1, 2.0, false},
      {"random with arguments",
       sigmoid + "fire when random(1, 2) < probability;"
                 " on fire { activation = 0.5; }",
       1, 0.5, false},
      {"last constant activation wins",
       sigmoid + stochastic + "on fire { activation = 2; activation = x; activation = 3; }", 1, 3.0,
       false},
      {"no on fire statement", sigmoid + stochastic, 0, 1.0, true},
      {"compound activation", sigmoid + stochastic + "on fire { activation += 2; }", 0, 1.0, true},
      {"non-constant activation", sigmoid + stochastic + "on fire { activation = x; }", 0, 1.0,
       true},
      {"threshold condition", sigmoid + "fire when x > 1; on fire { activation = 2; }", 0, 2.0,
       true},
      {"other output function",
       "output { probability = tanh(x); } " + stochastic + "on fire { activation = 2; }", 0, 2.0,
       true},
      {"output assigns elsewhere",
       "output { p = sigmoid(x); } " + stochastic + "on fire { activation = 2; }", 0, 2.0, true},
      {"less or equal", sigmoid + "fire when random() <= probability; on fire { activation = 2; }",
       0, 2.0, true},
      {"other right operand", sigmoid + "fire when random() < p; on fire { activation = 2; }", 0,
       2.0, true},
      {"no fire condition", sigmoid + "on fire { activation = 3; }", 0, 1.0, false},
  };
  for (const auto& row : rows) {
    Build b("neuron spiking { " + row.body + " }");
    // Two instances of the same type warn twice.
    b.builder->buildNeuronGroup(groupDecl("g", "spiking", 1), "a.g", 0);
    // The warning is issued for each group built, so two instances of the same type give two
    // identical warnings.
    b.builder->buildNeuronGroup(groupDecl("g", "spiking", 1), "b.g", 1);
    ASSERT_EQ(b.topology.nodes.size(), 2u) << row.name;
    EXPECT_EQ(b.topology.nodes[0].fireMode, row.fireMode) << row.name;
    EXPECT_EQ(b.topology.nodes[0].fireValue, row.fireValue) << row.name;
    const std::vector<std::string> expected =
        row.warns
            ? std::vector<std::string>(2, "nepodporovany runtime fire when u neuronu 'spiking'")
            : std::vector<std::string>{};
    EXPECT_EQ(b.warnings, expected) << row.name;
  }
}

TEST(TopologyGroups, SizesFromEachSource) {
  ScratchFolder scratch;
  scratch.write("vocab/five.txt", "a\nb\nc\nd\ne\n");

  Build b("neuron n { }", scratch.folder());
  // Two scopes are pushed. 'nan' is found in the inner scope and the other names fall through to
  // the outer one. 'huge' is not used in this test.
  b.builder->pushParameterScope({{"n", 7.9}, {"negative", -2.5}, {"huge", 1e12}});
  b.builder->pushParameterScope({{"nan", std::numeric_limits<double>::quiet_NaN()}});

  NeuronGroupDecl fromFile = groupDecl("words", "n", 3);
  // A vocabulary file overrides the literal count 3. Its path is relative to the model folder, and
  // each of the 5 lines gives one neuron.
  fromFile.vocabFile = "vocab/five.txt";
  NeuronGroupDecl missingFile = groupDecl("gone", "n", 3);
  // An unreadable file gives an empty group, with no warning and no stop.
  missingFile.vocabFile = "vocab/none.txt";
  NeuronGroupDecl byParameter = groupDecl("p", "n", 0);
  byParameter.parameter = "n";
  NeuronGroupDecl negative = groupDecl("neg", "n", 0);
  negative.parameter = "negative";
  NeuronGroupDecl notANumber = groupDecl("nan", "n", 0);
  notANumber.parameter = "nan";
  NeuronGroupDecl unknown = groupDecl("cells", "n", 2);
  unknown.parameter = "k";

  const NeuronGroupDecl literal = groupDecl("lit", "n", 4);
  const struct {
    const char* name;
    const NeuronGroupDecl& decl;
    int count;
  } rows[] = {
      {"literal", literal, 4},
      {"vocabulary file, relative to the model folder", fromFile, 5},
      {"unreadable vocabulary file", missingFile, 0},
      {"parameter truncated toward zero", byParameter, 7},
      {"negative parameter", negative, 0},
      {"NaN parameter", notANumber, 0},
      {"unknown parameter keeps the literal", unknown, 2},
  };
  // Every group is built with unit 0. next tracks the running node count, so each range must begin
  // where the previous one ended.
  std::int32_t next = 0;
  for (const auto& row : rows) {
    const NeuronRange range = b.builder->buildNeuronGroup(row.decl, row.decl.name, 0);
    EXPECT_EQ(range.begin, next) << row.name;
    EXPECT_EQ(range.count, row.count) << row.name;
    next += row.count;
    EXPECT_EQ(b.builder->nodeCount(), next) << row.name;
    EXPECT_EQ(static_cast<std::int32_t>(b.topology.nodes.size()), next) << row.name;
  }
  // The unknown parameter 'k' is the only row that warns. The group keeps its literal count 2.
  EXPECT_EQ(b.warnings, std::vector<std::string>{"neznamy parametr 'k' u skupiny 'cells' -> 0"});
  EXPECT_FALSE(b.builder->buildStopped());
}

TEST(TopologyGroups, OversizedGroupsStopTheBuild) {
  {
    Build b("neuron n { }");
    b.builder->buildNeuronGroup(groupDecl("a", "n", 5), "a", 0);
    EXPECT_FALSE(b.builder->buildStopped());
    // Together with the first group this one passes the limit by one.
    const NeuronRange second =
        b.builder->buildNeuronGroup(groupDecl("b", "n", TopologyBuilder::kMaxNodes - 4), "m.b", 0);
    EXPECT_TRUE(b.builder->buildStopped());
    EXPECT_EQ(second.count, 0);
    EXPECT_EQ(b.builder->nodeCount(), 5);
    EXPECT_EQ(b.topology.nodes.size(), 5u);
    EXPECT_EQ(b.warnings,
              std::vector<std::string>{
                  "skupina 'm.b' s 4194300 neurony by prekrocila limit 4194304 neuronu"});
    // Nothing more is built.
    EXPECT_EQ(b.builder->buildNeuronGroup(groupDecl("c", "n", 1), "c", 0).count, 0);
    EXPECT_EQ(b.warnings.size(), 1u);
  }
  {
    Build b("neuron n { }");
    NeuronGroupDecl big = groupDecl("big", "n", 0);
    big.parameter = "size";
    b.builder->pushParameterScope({{"size", 1e12}});
    b.builder->buildNeuronGroup(big, "big", 0);
    // The parameter value 1e12 is reported as a whole number and nothing is built.
    EXPECT_EQ(b.warnings, std::vector<std::string>{"skupina 'big' s 1000000000000 neurony by "
                                                   "prekrocila limit 4194304 neuronu"});
    EXPECT_TRUE(b.topology.nodes.empty());
  }
  {
    Build b("neuron n { }");
    // 2^40 as a literal count also stops the build before any node is added.
    b.builder->buildNeuronGroup(groupDecl("huge", "n", std::int64_t{1} << 40), "huge", 0);
    EXPECT_TRUE(b.builder->buildStopped());
    EXPECT_TRUE(b.topology.nodes.empty());
  }
}

TEST(TopologyGroups, OversizedVocabularyStopsTheBuild) {
  ScratchFolder scratch;
  std::string lines;
  // Each token line is two bytes ("t" plus a newline). The loop writes one line more than
  // kMaxVocabularyTokens.
  lines.reserve(2 * (kMaxVocabularyTokens + 1));
  for (std::size_t i = 0; i <= kMaxVocabularyTokens; ++i) lines += "t\n";
  scratch.write("big.txt", lines);

  Build b("neuron n { }", scratch.folder());
  NeuronGroupDecl decl = groupDecl("words", "n", 0);
  decl.vocabFile = "big.txt";
  const NeuronRange range = b.builder->buildNeuronGroup(decl, "m.words", 0);
  EXPECT_EQ(range.count, 0);
  EXPECT_TRUE(b.builder->buildStopped());
  // An oversized vocabulary file stops the build, unlike an unreadable one, which only yields an
  // empty group.
  EXPECT_EQ(b.warnings, std::vector<std::string>{
                            "skupina 'words': vocab_file 'big.txt' prekracuje limit slovniku"});
}

TEST(TopologyGroups, GrowthSettings) {
  // dopamine is the first declared chemical and ach the second, which is where the chemical
  // indices 0 and 1 below come from.
  const Program program = parse("chemistry { dopamine : level = 0.3; ach : level; }");
  TopologyBuilder builder(program, 0, "");
  const struct {
    const char* name;
    const char* text;
    float pruneBelow;
    float activityThreshold;
    float initialWeight;
    LinearForm growRate;
    LinearForm pruneRate;
  } rows[] = {
      {"empty block", "growth { }", 0.01f, 0.3f, 0.05f, {0.02, 0, -1}, {0, 0, -1}},
      {"thresholds",
       "growth { prune when w < 0.02; grow when a > 0.25; }",
       0.02f,
       0.5f,
       0.05f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"inclusive comparisons",
       "growth { prune when w <= 0.1; grow when a >= 0.09; }",
       0.1f,
       static_cast<float>(std::sqrt(0.09)),
       0.05f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"wrong comparisons",
       "growth { prune when w > 0.1; grow when a < 0.5; }",
       0.01f,
       0.3f,
       0.05f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"negative literal is not a number",
       "growth { prune when w < -0.1; grow when a > -1; }",
       0.01f,
       0.3f,
       0.05f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"right operand not a number",
       "growth { prune when w < limit; grow when 0.5 > a; }",
       0.01f,
       0.3f,
       0.05f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"constant weight",
       "growth { grow weight: 0.1 * 2; }",
       0.01f,
       0.3f,
       0.2f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"non-constant weight",
       "growth { grow weight: eta; }",
       0.01f,
       0.3f,
       0.05f,
       {0.02, 0, -1},
       {0, 0, -1}},
      {"modulated rates",
       "growth { grow rate: 0.5 * chemistry.dopamine; prune rate: 0.1 + chemistry.ach; }",
       0.01f,
       0.3f,
       0.05f,
       {0, 0.5, 0},
       {0.1, 1, 1}},
      {"parameter rate",
       "growth { grow rate: eta; prune rate: 0.2; }",
       0.01f,
       0.3f,
       0.05f,
       {0, 0, -1},
       {0.2, 0, -1}},
  };
  for (const auto& row : rows) {
    const GrowthSettings s = builder.buildGrowthSettings(parserFor(row.text).parseGrowth());
    EXPECT_TRUE(s.enabled) << row.name;
    EXPECT_EQ(s.pruneBelow, row.pruneBelow) << row.name;
    EXPECT_EQ(s.activityThreshold, row.activityThreshold) << row.name;
    EXPECT_EQ(s.initialWeight, row.initialWeight) << row.name;
    EXPECT_EQ(s.growRate.constant, row.growRate.constant) << row.name;
    EXPECT_EQ(s.growRate.coefficient, row.growRate.coefficient) << row.name;
    EXPECT_EQ(s.growRate.chemical, row.growRate.chemical) << row.name;
    EXPECT_EQ(s.pruneRate.constant, row.pruneRate.constant) << row.name;
    EXPECT_EQ(s.pruneRate.coefficient, row.pruneRate.coefficient) << row.name;
    EXPECT_EQ(s.pruneRate.chemical, row.pruneRate.chemical) << row.name;
    EXPECT_FALSE(s.adjacentLayersOnly) << row.name;
    EXPECT_FALSE(s.protectInputRegion) << row.name;
    EXPECT_EQ(s.maxSynapses, 0) << row.name;
  }

  // Statements the builder does not map, such as grow delay, max_degree, min_synapses and protect
  // core, are accepted and leave no trace in the settings.
  const GrowthSettings flags = builder.buildGrowthSettings(
      parserFor("growth { adjacent layers only; protect sensory; max_synapses 1000; grow delay: 3;"
                " max_degree 4; min_synapses 2; protect core; }")
          .parseGrowth());
  EXPECT_TRUE(flags.adjacentLayersOnly);
  EXPECT_TRUE(flags.protectInputRegion);
  EXPECT_EQ(flags.maxSynapses, 1000);

  // max_synapses keeps its low 32 bits.
  GrowthDecl wide;
  // 2^32 + 5 keeps 5. 2^31 wraps to the smallest int32.
  wide.maxSynapses = (std::int64_t{1} << 32) + 5;
  EXPECT_EQ(builder.buildGrowthSettings(wide).maxSynapses, 5);
  wide.maxSynapses = std::int64_t{1} << 31;
  EXPECT_EQ(builder.buildGrowthSettings(wide).maxSynapses,
            std::numeric_limits<std::int32_t>::min());

  // A negative or NaN number in a hand-made condition gives a threshold of 0.
  for (const double n : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    GrowthDecl decl;
    ExprPtr number = makeExpr();
    number->number = n;
    ExprPtr left = makeExpr();
    left->kind = ExprKind::Path;
    left->path = {"a"};
    // The condition is built by hand to reach a negative or NaN number, which parsed source cannot
    // produce as a plain literal.
    decl.growWhen = makeBinary(">", std::move(left), std::move(number));
    EXPECT_EQ(builder.buildGrowthSettings(decl).activityThreshold, 0.0f) << n;
  }
}

}  // namespace
