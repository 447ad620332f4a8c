// The Mind's construction on the built-in substrate.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Core/Mind/Mind.h"
#include "MindTestAccess.h"
#include "NeuralGraphTestAccess.h"

namespace Pelorin::Core::Mind {
namespace {

// The built-in synapses drawn straight from the description: the standard
// library's MT19937 seeded 2024, 8000 attempts.
struct ReferenceSynapses {
  // The three vectors run in parallel, so entry i is one synapse from src[i] to dst[i] with weight
  // w[i], stored in the order the draws produce them.
  std::vector<std::int32_t> src;
  std::vector<std::int32_t> dst;
  std::vector<float> w;
};

// Replays the generator's draws: each of 8000 attempts picks a row by weight, then a source and a
// target uniformly inside that row's ranges, and then a weight. A self-connection is dropped
// before its weight is drawn, so it uses no weight draw, and 7989 synapses remain.
ReferenceSynapses referenceSynapses() {
  // Each row is one block of synapses: sources in [s0, s1), targets in [t0, t1). A row is picked
  // with probability weight / total.
  struct Row {
    int s0, s1, t0, t1;
    float weight;
  };
  const Row rows[12] = {{0, 384, 768, 896, 3.0f},       {384, 768, 896, 1024, 3.0f},
                        {768, 896, 1024, 1216, 3.0f},   {896, 1024, 1024, 1216, 3.0f},
                        {1024, 1216, 1216, 1280, 3.0f}, {768, 896, 768, 896, 1.0f},
                        {896, 1024, 896, 1024, 1.0f},   {1024, 1216, 1024, 1216, 1.5f},
                        {1216, 1280, 1216, 1280, 1.5f}, {1024, 1216, 768, 896, 0.5f},
                        {1024, 1216, 896, 1024, 0.5f},  {1216, 1280, 1024, 1216, 0.5f}};
  // The total is 21.5: five rows of 3.0, two of 1.0, two of 1.5 and three of 0.5.
  float total = 0.0f;
  for (const Row& r : rows) total += r.weight;
  std::mt19937 gen(2024);
  // Returns a uniform value in [0, n) as the high 32 bits of gen() * n. When the low 32 bits fall
  // below (2^32 - n) % n it redraws, which removes the bias. That threshold is always below n, so
  // it is only computed when the low bits are under n. For n = 384 the threshold is 256.
  auto below = [&gen](std::uint32_t n) {
    std::uint64_t m = std::uint64_t{gen()} * n;
    if (std::uint32_t(m) < n) {
      const std::uint32_t t = std::uint32_t((std::uint64_t{1} << 32) - n) % n;
      while (std::uint32_t(m) < t) m = std::uint64_t{gen()} * n;
    }
    return std::uint32_t(m >> 32);
  };
  const float twoToMinus24 = 1.0f / 16777216.0f;
  ReferenceSynapses out;
  for (int attempt = 0; attempt < 8000; ++attempt) {
    // The top 24 bits of one draw are scaled to [0, 1) and then by the total, so u lies in [0,
    // 21.5).
    float u = float(gen() >> 8) * twoToMinus24 * total;
    int row = 0;
    while (row < 12 && u > rows[row].weight) u -= rows[row++].weight;
    // Catches the case where float rounding leaves u above every remaining weight; the draw then
    // falls back to row 0.
    if (row == 12) row = 0;
    const Row& r = rows[row];
    const int s = r.s0 + int(below(std::uint32_t(r.s1 - r.s0)));
    const int t = r.t0 + int(below(std::uint32_t(r.t1 - r.t0)));
    // Only rows whose source and target ranges overlap (rows 5–8) can yield s == t.
    if (s == t) continue;
    out.src.push_back(s);
    out.dst.push_back(t);
    // A fresh 24-bit draw is mapped to a weight in [-0.2, 0.2).
    out.w.push_back(float(gen() >> 8) * twoToMinus24 * 0.4f - 0.2f);
  }
  return out;
}

// The path cannot be opened, so construction must report the failure and fall back to the built-in
// substrate. The test then checks the default state and the neuron layout.
TEST(MindBuiltin, ConstructionPrintsItsLinesAndSetsUpTheLayout) {
  testing::internal::CaptureStdout();
  Mind mind("no/such/model.nivora", "main");
  const std::string printed = testing::internal::GetCapturedStdout();
  // The missing model is reported first. 7989 synapses: counted by an
  // independent MT19937 of the same draws (python, no standard library
  // generator).
  EXPECT_EQ(printed,
            "[Mind] self-supervised trenink pri startu: NE (prepinac 'g')\n"
            "[Mind] Nivora substrat nedostupny (no/such/model.nivora):\n"
            "        nelze otevrit no/such/model.nivora\n"
            "[Mind] zabudovany substrat: 1280 neuronu (senzory vis 384 + aud 384), 4 vrstvy, 8 "
            "workspace modulu (vrchol), 7989 synapsi\n");

  MindTestAccess access{mind};
  EXPECT_EQ(mind.modelPath(), "no/such/model.nivora");
  EXPECT_EQ(mind.networkName(), "main");
  EXPECT_FALSE(mind.modelLoaded());
  EXPECT_FALSE(mind.trainingMode());
  EXPECT_FALSE(access.growthActive());
  EXPECT_FALSE(access.focusConfigured());
  EXPECT_TRUE(mind.outputs().empty());
  EXPECT_TRUE(access.chemistryNames().empty());
  EXPECT_EQ(access.acetylcholineIndex(), -1);
  EXPECT_EQ(access.dopamineIndex(), -1);
  EXPECT_EQ(mind.tickCount(), 0u);
  EXPECT_EQ(mind.lastResult().winner, -1);

  // The 768 input neurons are the two sensor regions of 384 each.
  EXPECT_EQ(mind.graph().neuronCount(), 1280);
  EXPECT_EQ(mind.graph().inputNeuronCount(), 768);
  EXPECT_EQ(mind.graph().edgeCount(), 7989);
  // The top layer is the last 64 neurons, 1216..1279.
  EXPECT_EQ(mind.topLayerBegin(), 1216);
  EXPECT_EQ(mind.topLayerCount(), 64);
  EXPECT_EQ(mind.workspace().modules(), 8);
  EXPECT_FLOAT_EQ(mind.workspace().threshold(), 0.25f);
  EXPECT_FLOAT_EQ(mind.workspace().gain(), 0.4f);
  EXPECT_EQ(access.boredom(), std::vector<float>(8, 0.0f));
  EXPECT_EQ(access.hunger(), std::vector<float>(8, 0.0f));

  // Region r starts at 384 * r, and its 24 × 16 grid covers its 384 neurons.
  ASSERT_EQ(mind.regions().size(), 2u);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(mind.regions()[r].begin, 384 * r);
    EXPECT_EQ(mind.regions()[r].count, 384);
    EXPECT_EQ(mind.regions()[r].width, 24);
    EXPECT_EQ(mind.regions()[r].height, 16);
  }
  EXPECT_EQ(access.pooled().size(), 768u);
  // The pooled input buffer starts at zero.
  EXPECT_EQ(NeuralGraphTestAccess::read(access.pooled(), 768), std::vector<float>(768, 0.0f));

  // Top neuron 1216 + i belongs to module i / 8, eight neurons per module.
  ASSERT_EQ(access.topModule().size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(access.topModule()[i], i / 8) << i;

  NeuralGraphTestAccess g{access.graph()};
  EXPECT_EQ(g.clampFirst(), 1216);
  EXPECT_EQ(g.clampCount(), 64);
  struct Band {
    int first, end, layer, module;
    float leak;
  };
  // Each band gives the layer and leak for a range of neurons. Only the top band carries modules,
  // and those are computed per neuron as (n - 1216) / 8.
  const Band bands[] = {{0, 768, 0, -1, 0.0f},
                        {768, 1024, 1, -1, 0.25f},
                        {1024, 1216, 2, -1, 0.5f},
                        {1216, 1280, 3, 0, 0.75f}};
  // The module list is checked on both the host and the device copy, so the two must agree.
  const std::vector<std::int32_t> deviceModule = g.module();
  for (const Band& b : bands) {
    for (int n = b.first; n < b.end; ++n) {
      const int module = b.module < 0 ? -1 : (n - 1216) / 8;
      EXPECT_EQ(g.layerList()[n], b.layer) << n;
      EXPECT_EQ(g.moduleList()[n], module) << n;
      EXPECT_EQ(deviceModule[n], module) << n;
      EXPECT_EQ(g.leakList()[n], b.leak) << n;
    }
  }

  // Six streams with index 0 under master seed 0.
  EXPECT_EQ(mind.random().masterSeed(), 0u);
  EXPECT_EQ(mind.random().streams().size(), 6u);
  for (const char* name :
       {"init", "growth", "spontaneous", "stimulus", "synaptic_noise", "learning"}) {
    EXPECT_EQ(mind.random().streams().count(StreamKey{name, 0}), 1u) << name;
  }
}

// Compares both the host and the device edge lists, and the weights bit for bit, with the
// reference replay. Any change in draw order or float arithmetic breaks equality.
TEST(MindBuiltin, SynapsesAreTheDrawsOfTheSeed2024Generator) {
  testing::internal::CaptureStdout();
  Mind mind("", "");
  testing::internal::GetCapturedStdout();
  NeuralGraphTestAccess g{MindTestAccess{mind}.graph()};

  const ReferenceSynapses ref = referenceSynapses();
  EXPECT_EQ(g.srcList(), ref.src);
  EXPECT_EQ(g.dstList(), ref.dst);
  EXPECT_EQ(g.src(), ref.src);
  EXPECT_EQ(g.dst(), ref.dst);
  const std::vector<float> w = g.w();
  ASSERT_EQ(w.size(), ref.w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w[i]), std::bit_cast<std::uint32_t>(ref.w[i])) << i;
  }

  // Figures of the python MT19937 of the same draws.
  ASSERT_EQ(w.size(), 7989u);
  // The index sums act as a fingerprint of the whole edge list.
  long long sumSrc = 0;
  long long sumDst = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    sumSrc += g.srcList()[i];
    sumDst += g.dstList()[i];
  }
  EXPECT_EQ(sumSrc, 6768449);
  EXPECT_EQ(sumDst, 8416480);
  EXPECT_EQ(g.srcList()[0], 1169);
  EXPECT_EQ(g.dstList()[0], 1260);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(w[0]), 1036227822u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(w[2]), 3191701503u);
  EXPECT_EQ(g.srcList().back(), 110);
  EXPECT_EQ(g.dstList().back(), 829);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(w.back()), 1032681602u);

  // Every synapse lies in one of the twelve rows, none is a self-connection,
  // and every weight is in [-0.2, 0.2).
  struct Row {
    int s0, s1, t0, t1;
  };
  const Row rows[12] = {
      {0, 384, 768, 896},      {384, 768, 896, 1024},    {768, 896, 1024, 1216},
      {896, 1024, 1024, 1216}, {1024, 1216, 1216, 1280}, {768, 896, 768, 896},
      {896, 1024, 896, 1024},  {1024, 1216, 1024, 1216}, {1216, 1280, 1216, 1280},
      {1024, 1216, 768, 896},  {1024, 1216, 896, 1024},  {1216, 1280, 1024, 1216}};
  // These checks need only the row table, not the reference generator.
  for (std::size_t i = 0; i < w.size(); ++i) {
    const int s = g.srcList()[i];
    const int t = g.dstList()[i];
    EXPECT_NE(s, t) << i;
    bool inRow = false;
    for (const Row& r : rows) inRow = inRow || (s >= r.s0 && s < r.s1 && t >= r.t0 && t < r.t1);
    EXPECT_TRUE(inRow) << i;
    EXPECT_GE(w[i], -0.2f) << i;
    EXPECT_LT(w[i], 0.2f) << i;
  }
}

// Construction must be deterministic: edges, weights, biases and the serialized random state all
// match between two Minds.
TEST(MindBuiltin, TwoConstructionsAreIdentical) {
  testing::internal::CaptureStdout();
  Mind a("", "");
  Mind b("", "");
  testing::internal::GetCapturedStdout();
  NeuralGraphTestAccess ga{MindTestAccess{a}.graph()};
  NeuralGraphTestAccess gb{MindTestAccess{b}.graph()};
  EXPECT_EQ(ga.srcList(), gb.srcList());
  EXPECT_EQ(ga.dstList(), gb.dstList());
  EXPECT_EQ(ga.w(), gb.w());
  EXPECT_EQ(ga.bias(), gb.bias());
  EXPECT_EQ(a.random().serialize(), b.random().serialize());
}

}  // namespace
}  // namespace Pelorin::Core::Mind
