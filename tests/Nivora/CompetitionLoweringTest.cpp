/*
 * Checks the lowering that turns the modules of a substrate's top layer into competition edges,
 * with positive recurrent edges inside each module and negative inhibitory edges to the other
 * non-empty modules. Each test builds a substrate by hand and runs lowerCompetition or
 * addCompetitionEdge. It then reads the new edges back as (source, target, weight) triples and
 * checks that all ten per-edge arrays still have the same length. The expected triples fix the
 * order edges are emitted in, the wrap-around choice of targets and how each strength is split
 * over its targets.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Core/Nivora/CompetitionLowering.h"

namespace Pelorin::Core::Nivora {
namespace {

using Edge = std::tuple<std::int32_t, std::int32_t, float>;

// A substrate whose top layer is [begin, begin + modules.size()) with the
// given module numbers; every other neuron carries the module count M.
NivoraSubstrate substrateWithModules(std::int32_t begin, const std::vector<std::int32_t>& modules,
                                     std::int32_t moduleCount) {
  NivoraSubstrate s;
  s.workspaceConfigured = true;
  s.workspaceModuleCount = moduleCount;
  s.topLayerBegin = begin;
  s.topLayerCount = static_cast<std::int32_t>(modules.size());
  s.neuronCount = begin + s.topLayerCount;
  // Neurons below begin get moduleCount, a value outside 0..M-1, so only the top layer carries
  // real module numbers.
  s.module.assign(static_cast<std::size_t>(begin), moduleCount);
  s.module.insert(s.module.end(), modules.begin(), modules.end());
  return s;
}

std::vector<Edge> edgesFrom(const NivoraSubstrate& s, std::size_t first) {
  std::vector<Edge> out;
  for (std::size_t i = first; i < s.edgeSource.size(); ++i) {
    out.emplace_back(s.edgeSource[i], s.edgeTarget[i], s.edgeWeight[i]);
  }
  return out;
}

// Every append must grow all ten arrays together, or one index would stop describing the same edge
// across them.
void expectParallelArrays(const NivoraSubstrate& s) {
  const std::size_t e = s.edgeSource.size();
  EXPECT_EQ(s.edgeTarget.size(), e);
  EXPECT_EQ(s.edgeName.size(), e);
  EXPECT_EQ(s.edgeWeight.size(), e);
  EXPECT_EQ(s.edgeDelay.size(), e);
  EXPECT_EQ(s.edgeGate.size(), e);
  EXPECT_EQ(s.edgeModulator.size(), e);
  EXPECT_EQ(s.edgeLearningRule.size(), e);
  EXPECT_EQ(s.edgeLearningRate.size(), e);
  EXPECT_EQ(s.edgeLearningModulator.size(), e);
  EXPECT_EQ(s.edgeAdapterScale.size(), e);
}

TEST(CompetitionLowering, AddedEdgeHasNoDelayGateModulationOrLearning) {
  NivoraSubstrate s;
  for (int i = 0; i < 10; ++i) {
    s.edgeSource.push_back(0);
    s.edgeTarget.push_back(1);
    s.edgeName.push_back("x");
    s.edgeWeight.push_back(0.1f);
    s.edgeDelay.push_back(2);
    s.edgeGate.push_back(3);
    s.edgeModulator.push_back(0);
    s.edgeLearningRule.push_back(1);
    s.edgeLearningRate.push_back(0.5f);
    s.edgeLearningModulator.push_back(0);
    s.edgeAdapterScale.push_back(1.0f);
  }
  addCompetitionEdge(s, 4, 5, -0.25f);
  expectParallelArrays(s);
  ASSERT_EQ(s.edgeSource.size(), 11u);
  EXPECT_EQ(s.edgeSource[10], 4);
  EXPECT_EQ(s.edgeTarget[10], 5);
  EXPECT_EQ(s.edgeWeight[10], -0.25f);
  // The name suffix is the edge count after the append, so ten existing edges make this
  // competition#11.
  EXPECT_EQ(s.edgeName[10], "competition#11");
  EXPECT_EQ(s.edgeDelay[10], 0);
  EXPECT_EQ(s.edgeGate[10], -1);
  EXPECT_EQ(s.edgeModulator[10], -1);
  EXPECT_EQ(s.edgeLearningRule[10], 0);
  EXPECT_EQ(s.edgeLearningRate[10], 0.0f);
  EXPECT_EQ(s.edgeLearningModulator[10], -1);
  EXPECT_EQ(s.edgeAdapterScale[10], 0.0f);
}

TEST(CompetitionLowering, EightModulesOfEightWithDefaults) {
  std::vector<std::int32_t> modules;
  // k * 8 / 64 is k / 8 in integer division, so neurons 100..107 form module 0, 108..115 module 1,
  // and so on.
  for (int k = 0; k < 64; ++k) {
    modules.push_back(k * 8 / 64);
  }
  NivoraSubstrate s = substrateWithModules(100, modules, 8);
  lowerCompetition(s);
  expectParallelArrays(s);
  // With the default fanout of two, each neuron gets two recurrent edges plus two edges to each of
  // seven rivals, 16 in all, and 64 neurons give 1024.
  EXPECT_EQ(s.competitionEdgeCount, 1024);
  ASSERT_EQ(s.edgeSource.size(), 1024u);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0],
            "competition: emergentni lowering, 1024 hran (rekurence 0.400000, inhibice 0.350000)");

  // The gain of 0.4 is split over two own-module targets, and the suppression of 0.35 over seven
  // rivals and then two targets in each: 0.35 / 7 / 2 = 0.025.
  const float recurrent = 0.4f / 2.0f;
  const float inhibit = -0.35f / 14.0f;
  const std::vector<Edge> edges = edgesFrom(s, 0);
  // Neuron 100 (group 0): next two of its own group, then two of each rival.
  std::vector<Edge> first = {{100, 101, recurrent}, {100, 102, recurrent}};
  for (int b = 1; b < 8; ++b) {
    first.emplace_back(100, 100 + 8 * b, inhibit);
    first.emplace_back(100, 101 + 8 * b, inhibit);
  }
  EXPECT_EQ(std::vector<Edge>(edges.begin(), edges.begin() + 16), first);
  // Neuron 107 (last of group 0) wraps around in its own group and in rivals.
  const std::vector<Edge> last = {
      {107, 100, recurrent}, {107, 101, recurrent}, {107, 115, inhibit}, {107, 108, inhibit}};
  // Each neuron emits 16 consecutive edges, so neuron 107's edges start at 7 * 16. Its rival
  // targets take the same position (7, neuron 115) and then wrap to position 0 (108).
  EXPECT_EQ(std::vector<Edge>(edges.begin() + 7 * 16, edges.begin() + 7 * 16 + 4), last);
  EXPECT_NEAR(recurrent, 0.2f, 1e-7f);
  EXPECT_NEAR(inhibit, -0.025f, 1e-7f);
  EXPECT_EQ(s.edgeName[0], "competition#1");
  EXPECT_EQ(s.edgeName[1023], "competition#1024");
}

TEST(CompetitionLowering, GainAndSuppressBoundTheInhibition) {
  NivoraSubstrate s = substrateWithModules(0, {0, 1}, 2);
  s.workspaceGain = 0.3f;
  s.workspaceSuppress = 0.5f;
  lowerCompetition(s);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0],
            "competition: emergentni lowering, 2 hran (rekurence 0.300000, inhibice 0.270000)");
  // One neuron per module means no recurrent edges, and inhibition is capped at 0.9 times the
  // gain: min(0.27, 0.5) = 0.27, undivided for a single one-neuron rival.
  const float h = std::min(0.9f * 0.3f, 0.5f);
  EXPECT_EQ(edgesFrom(s, 0), (std::vector<Edge>{{0, 1, -h}, {1, 0, -h}}));
}

TEST(CompetitionLowering, SingleNeuronGroupsOnlyInhibit) {
  // Modules 0, 0, 1, 2 (a top layer of 4 with M = 3).
  NivoraSubstrate s = substrateWithModules(5, {0, 0, 1, 2}, 3);
  lowerCompetition(s);
  // Module 0 has two neurons, so each has one recurrent target at the full 0.4. Two rivals give h
  // / 2 each, and module 0 as a rival splits its half again over two targets.
  const float g = 0.4f;
  const float h = 0.35f;
  const std::vector<Edge> expected = {
      {5, 6, g},         {5, 7, -h / 2.0f}, {5, 8, -h / 2.0f},  // group 0, neuron 5
      {6, 5, g},         {6, 7, -h / 2.0f}, {6, 8, -h / 2.0f},  // group 0, neuron 6
      {7, 5, -h / 4.0f}, {7, 6, -h / 4.0f}, {7, 8, -h / 2.0f},  // group 1
      {8, 5, -h / 4.0f}, {8, 6, -h / 4.0f}, {8, 7, -h / 2.0f},  // group 2
  };
  EXPECT_EQ(edgesFrom(s, 0), expected);
  EXPECT_EQ(s.competitionEdgeCount, 12);
}

TEST(CompetitionLowering, EmptyGroupsCountAsNoRival) {
  // Three modules but nobody in module 1; fanout 0 behaves as 1.
  NivoraSubstrate s = substrateWithModules(0, {0, 0, 0, 2}, 3);
  s.competitionFanout = 0;
  s.workspaceGain = 0.5f;
  s.workspaceSuppress = 0.2f;
  lowerCompetition(s);
  const float g = 0.5f;
  const float h = 0.2f;
  const std::vector<Edge> expected = {
      {0, 1, g}, {0, 3, -h}, {1, 2, g}, {1, 3, -h}, {2, 0, g}, {2, 3, -h}, {3, 0, -h},
  };
  // Module 1 is empty and is not counted as a rival, and a fanout of 0 gives one target per
  // module. Neuron 3, at position 0 of module 2, therefore targets position 0 of module 0 with the
  // whole h, and inhibition is min(0.45, 0.2) = 0.2.
  EXPECT_EQ(edgesFrom(s, 0), expected);
  EXPECT_EQ(s.competitionEdgeCount, 7);
  EXPECT_EQ(s.errors[0],
            "competition: emergentni lowering, 7 hran (rekurence 0.500000, inhibice 0.200000)");
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
