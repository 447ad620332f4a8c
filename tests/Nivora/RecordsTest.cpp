/*
 * Pins down the default values of the topology, substrate and growth records, and the conversion
 * of Runtime2Field trees into runtime config fields. The static_asserts check copy and move
 * properties at compile time, so a member that breaks them stops the build rather than a test.
 * expectDefaultGrowth is shared because RuntimeTopology and NivoraSubstrate both embed a
 * GrowthSettings that must start from the same defaults.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "Core/Nivora/NivoraSubstrate.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/RuntimeTopology.h"

using namespace Pelorin::Core::Nivora;

namespace {

static_assert(std::is_copy_constructible_v<TopologyNode>);
static_assert(std::is_nothrow_move_constructible_v<RuntimeTopology>);
static_assert(std::is_move_assignable_v<Program>);

// Growth starts disabled; growRate has only a 0.02 constant while pruneRate is zero in both parts,
// and both forms keep chemical at -1, as LinearForm{} does.
void expectDefaultGrowth(const GrowthSettings& g) {
  EXPECT_FALSE(g.enabled);
  EXPECT_FLOAT_EQ(g.pruneBelow, 0.01f);
  EXPECT_FLOAT_EQ(g.activityThreshold, 0.3f);
  EXPECT_FLOAT_EQ(g.initialWeight, 0.05f);
  EXPECT_DOUBLE_EQ(g.growRate.constant, 0.02);
  EXPECT_DOUBLE_EQ(g.growRate.coefficient, 0.0);
  EXPECT_EQ(g.growRate.chemical, -1);
  EXPECT_DOUBLE_EQ(g.pruneRate.constant, 0.0);
  EXPECT_DOUBLE_EQ(g.pruneRate.coefficient, 0.0);
  EXPECT_EQ(g.pruneRate.chemical, -1);
  EXPECT_FALSE(g.adjacentLayersOnly);
  EXPECT_FALSE(g.protectInputRegion);
  EXPECT_EQ(g.maxSynapses, 0);
}

TEST(TopologyRecords, Defaults) {
  const RuntimeTopology topology;
  EXPECT_TRUE(topology.nodes.empty());
  EXPECT_TRUE(topology.edges.empty());
  EXPECT_TRUE(topology.layers.empty());
  EXPECT_TRUE(topology.runtimeBlocks.empty());
  EXPECT_TRUE(topology.neuronDynamics.empty());
  EXPECT_EQ(topology.polarizationUnitCount, 0);
  expectDefaultGrowth(topology.growth);

  // Value-initialised records must still carry their non-zero member defaults, such as gain 1.0,
  // polarizationEta 0.15 and fireValue 1.0.
  const TopologyNode node{};
  EXPECT_EQ(node.gain, 1.0);
  EXPECT_EQ(node.leak, 0.0);
  EXPECT_EQ(node.polarizationEta, 0.15);
  EXPECT_EQ(node.fireInverseTemperature, 1.0);
  EXPECT_EQ(node.fireValue, 1.0);
  EXPECT_EQ(node.fireMode, 0);
  EXPECT_EQ(node.activationMode, 0);

  const TopologyEdge edge{};
  // modulator, learningModulator and gate default to -1 rather than 0.
  EXPECT_EQ(edge.modulator, -1);
  EXPECT_EQ(edge.learningModulator, -1);
  EXPECT_EQ(edge.gate, -1);
  EXPECT_EQ(edge.learningRule, 0);
  EXPECT_EQ(edge.learningRate, 0.0);
  EXPECT_TRUE(edge.owner.empty());
  EXPECT_EQ(edge.adapterScale, 0.0f);

  EXPECT_EQ(TopologyAdapter{}.alpha, 1.0f);
  EXPECT_EQ(TopologyAdapter{}.rank, 0);
  EXPECT_EQ(LinearForm{}.chemical, -1);
}

TEST(SubstrateRecords, Defaults) {
  // A default substrate is not ok and has neither workspace nor focus configured, yet it still
  // holds preset workspace, competition and focus values.
  const NivoraSubstrate s;
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.neuronCount, 0);
  EXPECT_EQ(s.seed, 0);
  EXPECT_FALSE(s.workspaceConfigured);
  EXPECT_FLOAT_EQ(s.workspaceThreshold, 0.25f);
  EXPECT_FLOAT_EQ(s.workspaceGain, 0.4f);
  EXPECT_EQ(s.workspaceSuppress, 0.0f);
  EXPECT_TRUE(s.winnerIsMax);
  EXPECT_TRUE(s.emergentSelector);
  EXPECT_EQ(s.competitionEdgeCount, 0);
  EXPECT_EQ(s.competitionFanout, 2);
  EXPECT_FALSE(s.focusConfigured);
  EXPECT_FLOAT_EQ(s.focusUntil, 0.01f);
  EXPECT_EQ(s.focusMaxSteps, 20);
  EXPECT_FLOAT_EQ(s.focusPreempt, 2.0f);
  EXPECT_EQ(s.focusReleaseAfter, 0);
  expectDefaultGrowth(s.growth);
  EXPECT_TRUE(s.layer.empty());
  EXPECT_TRUE(s.edgeSource.empty());
  EXPECT_TRUE(s.polarizationEta.empty());
  EXPECT_TRUE(s.sensorRegions.empty());
  EXPECT_TRUE(s.outputs.empty());
  EXPECT_TRUE(s.chemistryNames.empty());
  EXPECT_TRUE(s.controllers.empty());
  EXPECT_TRUE(s.errors.empty());

  EXPECT_EQ(SubstrateAdapter{}.alpha, 1.0f);
  EXPECT_EQ(SubstrateAdapter{}.rank, 0);
  EXPECT_EQ(SubstrateOutput{}.count, 0);
  EXPECT_EQ(NeuronRange{}.begin, 0);
}

TEST(TopologyRecords, RuntimeConfigFieldsCopyTheTree) {
  // A two-level tree: block holds deep and an empty-valued leaf. Conversion must keep names,
  // values, line numbers and order at every depth, and an empty input gives an empty result.
  Runtime2Field leaf{"deep", {"x", "-", "1"}, {}, 7};
  Runtime2Field block{"block", {"a"}, {leaf, Runtime2Field{"empty", {}, {}, 8}}, 6};
  const std::vector<Runtime2Field> fields = {Runtime2Field{"top", {"1"}, {}, 5}, block};

  const auto converted = toRuntimeConfigFields(fields);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].name, "top");
  EXPECT_EQ(converted[0].values, std::vector<std::string>{"1"});
  EXPECT_EQ(converted[0].line, 5);
  EXPECT_TRUE(converted[0].fields.empty());
  EXPECT_EQ(converted[1].name, "block");
  EXPECT_EQ(converted[1].line, 6);
  ASSERT_EQ(converted[1].fields.size(), 2u);
  EXPECT_EQ(converted[1].fields[0].name, "deep");
  EXPECT_EQ(converted[1].fields[0].values, (std::vector<std::string>{"x", "-", "1"}));
  EXPECT_EQ(converted[1].fields[0].line, 7);
  EXPECT_EQ(converted[1].fields[1].name, "empty");
  EXPECT_EQ(converted[1].fields[1].line, 8);
  EXPECT_TRUE(toRuntimeConfigFields({}).empty());
}

}  // namespace
