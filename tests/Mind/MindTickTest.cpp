// The Mind's tick (growth, chemistry pulses, focus, habituation, hunger) and
// its input, readout, status line and view.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Core/Device/FaultInjection.h"
#include "Core/Mind/Mind.h"
#include "MindTestAccess.h"
#include "MindTestSupport.h"
#include "NeuralGraphTestAccess.h"

namespace Pelorin::Core::Mind {
namespace {

// The top layer: module m owns neurons 1216 + 8m .. 1216 + 8m + 7.
void setTopActivations(NeuralGraphTestAccess& g, const std::vector<float>& perModule) {
  // The whole activation vector is read first so that every neuron below 1216 keeps its value when
  // setAct writes the array back.
  std::vector<float> act = g.act();
  // Neuron 1216 + i belongs to module i / 8, so i = 19 takes perModule[2]; perModule needs at
  // least 8 entries.
  for (int i = 0; i < 64; ++i) act[1216 + i] = perModule[i / 8];
  g.setAct(act);
}

// Growth runs when the tick count before the step is a multiple of 15. The first call (count 0)
// grows, the next 14 (counts 1 to 14) do not, and the sixteenth (count 15) grows again, which
// leaves tickCount at 16.
TEST(MindTick, BuiltinGrowsOnEveryFifteenthTickWithTheDefaultParameters) {
  auto mind = quietMind();
  MindTestAccess access{*mind};

  // With no model loaded, growthParams returns these fixed values; the prune check below depends
  // on pruneBelow being 0.01.
  const GrowthParams p = access.growthParams();
  EXPECT_FLOAT_EQ(p.pruneBelow, 0.01f);
  EXPECT_FLOAT_EQ(p.activityThreshold, 0.3f);
  EXPECT_EQ(p.maxAttempts, 200);
  EXPECT_FLOAT_EQ(p.initialWeight, 0.05f);
  EXPECT_TRUE(p.adjacentLayersOnly);
  EXPECT_TRUE(p.protectInputs);
  EXPECT_EQ(p.maxSynapses, 0);

  // Tick 0 grows: weights below 0.01 in magnitude are pruned.
  NeuralGraphTestAccess g{access.graph()};
  // Counts the seeded weights under the prune cutoff before the first tick; ASSERT_GT makes sure
  // the prune check that follows is not vacuous.
  int weak = 0;
  for (float w : g.w()) weak += std::fabs(w) < 0.01f ? 1 : 0;
  ASSERT_GT(weak, 0);
  ticks(*mind, 1);
  EXPECT_EQ(mind->tickCount(), 1u);
  // Pruned must equal the weak count taken before the tick. The edge count is then the built-in
  // 7989, minus the pruned edges, plus whatever growth added.
  EXPECT_EQ(mind->stats().pruned, weak);
  EXPECT_EQ(mind->stats().synapses, mind->graph().edgeCount());
  EXPECT_EQ(mind->graph().edgeCount(), 7989 - weak + mind->stats().added);

  // Ticks 1 to 14 leave the synapse set alone; tick 15 grows again.
  access.stats().added = -1;
  access.stats().pruned = -1;
  // The source list is compared whole, so any add or prune during ticks 1 to 14 would show up as a
  // difference.
  const std::vector<std::int32_t> srcBefore = g.srcList();
  ticks(*mind, 14);
  EXPECT_EQ(g.srcList(), srcBefore);
  EXPECT_EQ(mind->stats().added, -1);
  ticks(*mind, 1);
  EXPECT_EQ(mind->tickCount(), 16u);
  // The growth tick at count 15 overwrites both sentinels with counts, and counts are never
  // negative.
  EXPECT_GE(mind->stats().added, 0);
  EXPECT_GE(mind->stats().pruned, 0);
}

// With a model loaded but growth switched off, 16 ticks cover both growth slots (counts 0 and 15).
// They still keep the built-in 7989 edges and never write the stats.
TEST(MindTick, AModelWithoutGrowthNeverGrows) {
  auto mind = quietMind();
  MindTestAccess access{*mind};
  access.modelLoaded() = true;
  access.growthActive() = false;
  access.stats().added = -1;
  ticks(*mind, 16);
  EXPECT_EQ(mind->graph().edgeCount(), 7989);
  EXPECT_EQ(mind->stats().added, -1);
}

TEST(MindTick, GrowthParametersFollowTheModelAndTheChemicalLevels) {
  auto mind = quietMind();
  MindTestAccess access{*mind};
  access.modelLoaded() = true;
  access.growthActive() = true;
  // Chemical 0 at 0.5, chemical 1 at 2.0.
  access.graph().configureChemistry({0.5f, 2.0f}, {0.5f, 2.0f}, {0.0f, 0.0f});

  // grow and prune are read as {base, slope, chemical index}, giving the rate base + slope × level
  // of that chemical. An index of -1 or one past the two configured chemicals counts as level 0.
  struct Row {
    const char* name;
    Nivora::LinearForm grow;
    Nivora::LinearForm prune;
    float pruneBelow;
    std::int32_t attempts;
    float expectedPrune;
  };
  // maxAttempts is the grow rate times 10000, rounded, with a negative rate giving 0: 0.02 gives
  // 200, 0.00004 gives 0, 0.00005 gives 1, and the unknown-chemical row gives 0.01 → 100.
  // expectedPrune is the prune rate, cut at 0, plus pruneBelow.
  const Row rows[] = {
      {"default rate", {0.02, 0.0, -1}, {0.0, 0.0, -1}, 0.01f, 200, 0.01f},
      {"0.00004 rounds to 0", {0.00004, 0.0, -1}, {0.0, 0.0, -1}, 0.0f, 0, 0.0f},
      {"0.00005 rounds to 1", {0.00005, 0.0, -1}, {0.0, 0.0, -1}, 0.0f, 1, 0.0f},
      {"negative rate", {-0.5, 0.0, -1}, {0.0, 0.0, -1}, 0.0f, 0, 0.0f},
      // 0.01 + 0.02 x 0.5 = 0.02 -> 200; prune 0.001 + 0.002 x 2.0 = 0.005.
      {"chemical levels",
       {0.01, 0.02, 0},
       {0.001, 0.002, 1},
       0.01f,
       200,
       static_cast<float>(0.001 + 0.002 * 2.0) + 0.01f},
      {"unknown chemical counts 0", {0.01, 5.0, 7}, {0.0, 1.0, -3}, 0.0f, 100, 0.0f},
      {"negative prune rate is cut at 0", {0.0, 0.0, -1}, {-1.0, 0.0, -1}, 0.25f, 0, 0.25f},
  };
  // One Mind serves every row, so each row rewrites all of the settings; no row inherits values
  // from the previous one.
  for (const Row& row : rows) {
    Nivora::GrowthSettings& s = access.growth();
    s.growRate = row.grow;
    s.pruneRate = row.prune;
    s.pruneBelow = row.pruneBelow;
    // These five settings pass straight through to GrowthParams, whatever the rates are.
    s.activityThreshold = 0.7f;
    s.initialWeight = 0.125f;
    s.adjacentLayersOnly = false;
    s.protectInputRegion = false;
    s.maxSynapses = 9000;
    const GrowthParams p = access.growthParams();
    EXPECT_EQ(p.maxAttempts, row.attempts) << row.name;
    // EXPECT_EQ rather than FLOAT_EQ: the prune threshold must equal the float sum exactly as the
    // row computes it.
    EXPECT_EQ(p.pruneBelow, row.expectedPrune) << row.name;
    EXPECT_EQ(p.activityThreshold, 0.7f) << row.name;
    EXPECT_EQ(p.initialWeight, 0.125f) << row.name;
    EXPECT_FALSE(p.adjacentLayersOnly) << row.name;
    EXPECT_FALSE(p.protectInputs) << row.name;
    EXPECT_EQ(p.maxSynapses, 9000) << row.name;
  }
}

// Runs one tick under each workspace threshold. Acetylcholine rises by salience × 0.03 on every
// tick. Dopamine rises by salience × 0.02 only on ignition. Both are clamped to [0, 2].
TEST(MindTick, ChemistryPulsesFollowTheLastCompetition) {
  struct Row {
    const char* name;
    float threshold;  // -1: every competition with a winner ignites
    bool ignites;
  };
  for (const Row& row : {Row{"silent", 100.0f, false}, Row{"ignited", -1.0f, true}}) {
    auto mind = quietMind();
    MindTestAccess access{*mind};
    access.workspace().configure(row.threshold, 0.4f, 0.0f, true);
    // Rate 0 keeps the pulsed level through the chemistry step.
    access.graph().configureChemistry({0.5f, 0.5f}, {0.0f, 0.0f}, {0.0f, 0.0f});
    // Acetylcholine is put on chemical 1 and dopamine on chemical 0, and each level is checked at
    // its own index.
    access.acetylcholineIndex() = 1;
    access.dopamineIndex() = 0;
    ticks(*mind, 1);
    const WorkspaceResult& r = mind->lastResult();
    ASSERT_EQ(r.ignited, row.ignites) << row.name;
    const std::vector<float>& levels = mind->graph().chemicalLevels();
    // Recomputes the expected pulse from the salience of this tick; for example, salience 10 gives
    // 0.5 + 0.3 = 0.8 for acetylcholine.
    const float ach = std::fmin(2.0f, std::fmax(0.0f, 0.5f + r.salience * 0.03f));
    const float dopamine =
        row.ignites ? std::fmin(2.0f, std::fmax(0.0f, 0.5f + r.salience * 0.02f)) : 0.5f;
    EXPECT_EQ(levels[1], ach) << row.name;
    EXPECT_EQ(levels[0], dopamine) << row.name;
  }
}

// In training mode a tick changes weights, so after two ticks at least one weight must differ from
// the seeded ones.
TEST(MindTick, TrainingTicksLearnAndCount) {
  auto mind = quietMind();
  mind->setTrainingMode(true);
  NeuralGraphTestAccess g{MindTestAccess{*mind}.graph()};
  const std::vector<float> before = g.w();
  ticks(*mind, 2);
  EXPECT_EQ(mind->tickCount(), 2u);
  EXPECT_NE(g.w(), before);
}

// Two Minds built the same way and ticked 31 times cover growth at counts 0, 15 and 30. They must
// agree exactly in topology, weights, activations and winner.
TEST(MindTick, TickingIsReproducible) {
  auto a = quietMind();
  auto b = quietMind();
  ticks(*a, 31);
  ticks(*b, 31);
  NeuralGraphTestAccess ga{MindTestAccess{*a}.graph()};
  NeuralGraphTestAccess gb{MindTestAccess{*b}.graph()};
  EXPECT_EQ(ga.srcList(), gb.srcList());
  EXPECT_EQ(ga.w(), gb.w());
  EXPECT_EQ(ga.act(), gb.act());
  EXPECT_EQ(a->lastResult().winner, b->lastResult().winner);
}

// --- Focus, habituation, hunger --------------------------------------------

struct FocusFixture : testing::Test {
  // Each test gets a fresh Mind. focusConfigured is forced on so that focusAndHabituate takes its
  // focus path.
  void SetUp() override {
    mind = quietMind();
    access = std::make_unique<MindTestAccess>(MindTestAccess{*mind});
    graph = std::make_unique<NeuralGraphTestAccess>(NeuralGraphTestAccess{access->graph()});
    access->focusConfigured() = true;
  }
  // Returns everything focusAndHabituate prints, so the report lines can be compared exactly.
  std::string focus() {
    testing::internal::CaptureStdout();
    access->focusAndHabituate();
    return testing::internal::GetCapturedStdout();
  }
  // Competes over the 64 top-layer neurons starting at 1216 and stores the result as lastResult,
  // which focusAndHabituate then reads.
  void competeNow() {
    access->lastResult() = access->workspace().compete(access->graph().activationsDevice(),
                                                       access->graph().modulesDevice(), 1216, 64);
  }

  // Both accessors refer to this Mind; because it is declared first, it is destroyed after them.
  std::unique_ptr<Mind> mind;
  std::unique_ptr<MindTestAccess> access;
  std::unique_ptr<NeuralGraphTestAccess> graph;
};

TEST_F(FocusFixture, FocusStopsForEachReasonAndReportsOnEveryThirtiethTick) {
  struct Row {
    const char* name;
    std::int32_t maxSteps;
    float preempt;
    float until;
    std::uint64_t tick;
    const char* reason;  // nullptr: nothing printed
    int steps;
  };
  // Stop reasons by row: maxSteps 0 stops before any step; preempt -10 stops after the first step;
  // until 1e9 settles after one step; until -1 is never met, so all 3 steps run. A line prints
  // only on tick counts that are multiples of 30 (0, 30, 60 and 90, but not 31).
  const Row rows[] = {
      {"max_steps with 0 steps", 0, 2.0f, 0.01f, 30, "max_steps", 0},
      {"preempt after one step", 5, -10.0f, 0.01f, 60, "preempt", 1},
      {"settled after one step", 5, 2.0f, 1.0e9f, 0, "settled", 1},
      {"never settles", 3, 2.0f, -1.0f, 90, "max_steps", 3},
      {"silent off the thirtieth tick", 0, 2.0f, 0.01f, 31, nullptr, 0},
  };
  for (const Row& row : rows) {
    // Every competition with a winner ignites.
    access->workspace().configure(-1.0f, 0.4f, 0.0f, true);
    access->focusMaxSteps() = row.maxSteps;
    access->focusPreempt() = row.preempt;
    access->focusUntil() = row.until;
    // The tick count decides only whether the line is printed; the focus steps run either way.
    access->tickCount() = row.tick;
    competeNow();
    // Focus acts only on an ignited competition, so each row first makes sure that it ignited.
    ASSERT_TRUE(access->lastResult().ignited) << row.name;
    const std::vector<float> before = graph->act();
    const std::string printed = focus();
    const WorkspaceResult& r = access->lastResult();
    if (row.reason == nullptr) {
      EXPECT_EQ(printed, "") << row.name;
    } else {
      EXPECT_EQ(printed, format("[Mind] FOCUS modul %d: %d kroku (%s), salience %.3f\n", r.winner,
                                row.steps, row.reason, static_cast<double>(r.salience)))
          << row.name;
    }
    // Activations must change exactly when at least one focus step ran.
    EXPECT_EQ(graph->act() == before, row.steps == 0) << row.name;
  }
}

TEST_F(FocusFixture, NoFocusWithoutIgnition) {
  // Threshold 100 keeps the competition from igniting, so even with 5 steps allowed nothing prints
  // and the activations stay as they were.
  access->workspace().configure(100.0f, 0.4f, 0.0f, true);
  access->focusMaxSteps() = 5;
  access->tickCount() = 0;
  competeNow();
  const std::vector<float> before = graph->act();
  EXPECT_EQ(focus(), "");
  EXPECT_EQ(graph->act(), before);
}

TEST_F(FocusFixture, AModuleThatKeepsWinningIsReleasedAndHeldDown) {
  access->focusMaxSteps() = 0;  // no focus steps: the activations stay as set
  access->focusUntil() = 0.01f;
  access->focusReleaseAfter() = 3;
  // Tick 7 is the number that appears in the printed release line.
  access->tickCount() = 7;
  // A non-winner's boredom decays: after the four focus calls the check at the end expects 4 ×
  // 0.5⁴ = 0.25.
  access->boredom()[5] = 4.0f;
  // Module 2 leads; the rest are equal, so module 0 wins once 2 is held down.
  setTopActivations(*graph, {0.5f, 0.5f, 0.9f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
  competeNow();
  ASSERT_EQ(access->lastResult().winner, 2);

  // Boredom of module 2: reset on the first win (a new winner), then +1 per
  // unchanged win until it reaches 3 on the fourth.
  const float expectedBoredom[] = {0.0f, 1.0f, 2.0f};
  // With release after 3, the first three calls print nothing and keep module 2 as the last
  // winner; the fourth call triggers the release.
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(focus(), "");
    EXPECT_EQ(access->boredom()[2], expectedBoredom[call]) << call;
    EXPECT_EQ(access->lastWinner(), 2);
  }
  const std::string printed = focus();
  // After the release the competition is decided without module 2. The others tie at 0.5, and
  // module 0 takes the win with salience 0.500.
  EXPECT_EQ(printed, "[Mind] HABITUACE tik 7: modul 2 pusten (nuda) -> vitez 0 salience 0.500\n");
  EXPECT_EQ(access->lastResult().winner, 0);
  EXPECT_EQ(access->releasedModule(), 2);
  // The released module is held for 25 calls and its boredom returns to 0.
  EXPECT_EQ(access->releaseCountdown(), 25);
  EXPECT_EQ(access->boredom()[2], 0.0f);
  EXPECT_EQ(access->boredom()[5], 4.0f * 0.5f * 0.5f * 0.5f * 0.5f);

  // Hunger: three wins of module 2, then one of module 0.
  std::vector<float> hunger(8, 0.0f);
  for (int winner : {2, 2, 2, 0}) {
    for (int m = 0; m < 8; ++m) {
      hunger[m] = m == winner ? hunger[m] * 0.8f : std::fmin(hunger[m] + 0.02f, 0.25f);
    }
  }
  EXPECT_EQ(access->hunger(), hunger);
  const std::vector<float> excite = graph->excite();
  // Each module's hunger becomes the excitability of its eight top-layer neurons, while all 1216
  // lower neurons keep excitability 0.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(excite[1216 + i], hunger[i / 8]) << i;
  for (int i = 0; i < 1216; ++i) ASSERT_EQ(excite[i], 0.0f) << i;

  // The release holds module 2 down on each of the next 25 calls, also with
  // focus off (which keeps further releases out of the way).
  access->focusConfigured() = false;
  // Neuron 1216 + 16 is the first neuron of module 2.
  const float held = graph->act()[1216 + 16];
  // The 25 calls use up the countdown and lower module 2's activation. The 26th call finds the
  // countdown at 0 and leaves the neuron alone.
  for (int call = 0; call < 25; ++call) focus();
  EXPECT_EQ(access->releaseCountdown(), 0);
  EXPECT_LT(graph->act()[1216 + 16], held);
  const float afterRelease = graph->act()[1216 + 16];
  focus();
  EXPECT_EQ(graph->act()[1216 + 16], afterRelease);

  MindViewSnapshot view;
  mind->viewSnapshot(view);
  // Once the countdown is 0 the view reports no released module, even though releasedModule still
  // holds 2.
  EXPECT_EQ(view.releasedModule, -1);
  EXPECT_EQ(view.releaseCountdown, 0);
  EXPECT_EQ(access->releasedModule(), 2);
}

TEST_F(FocusFixture, TheEmergentSelectorTurnsFocusReleaseAndHungerOff) {
  // With the emergent selector on, an igniting competition with 5 focus steps and release after 1
  // prints nothing. It also changes no activation, keeps the countdown at 4, and leaves boredom
  // and hunger at 0.
  access->workspace().configure(-1.0f, 0.4f, 0.0f, true);
  access->workspace().setEmergentSelector(true);
  access->focusMaxSteps() = 5;
  access->focusReleaseAfter() = 1;
  access->releasedModule() = 3;
  access->releaseCountdown() = 4;
  access->tickCount() = 0;
  competeNow();
  ASSERT_TRUE(access->lastResult().ignited);
  const std::vector<float> before = graph->act();
  EXPECT_EQ(focus(), "");
  EXPECT_EQ(graph->act(), before);
  EXPECT_EQ(access->releaseCountdown(), 4);
  EXPECT_EQ(access->boredom(), std::vector<float>(8, 0.0f));
  EXPECT_EQ(access->hunger(), std::vector<float>(8, 0.0f));
}

// --- Input, readout, status, view ---------------------------------------

TEST(MindIo, InjectPoolsIntoTheRegionOfTheModality) {
  auto mind = quietMind();
  MindTestAccess access{*mind};
  NeuralGraphTestAccess g{access.graph()};

  // A 48 x 32 field, value x + 100 y: each cell of a 24 x 16 region averages
  // a 2 x 2 block.
  DeviceBuffer<float> field(48 * 32);
  // Cell (cx, cy) averages x = 2cx, 2cx + 1 and y = 2cy, 2cy + 1, giving 2cx + 0.5 + 100 (2cy +
  // 0.5); for example, cell (1, 0) is 2.5 + 50 = 52.5.
  std::vector<float> values(48 * 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x) values[y * 48 + x] = float(x + 100 * y);
  }
  NeuralGraphTestAccess::write(field, values);

  mind->inject(7, field.data(), 48, 32);  // any other modality is vision
  std::vector<float> pooled = NeuralGraphTestAccess::read(access.pooled(), 768);
  for (int cy = 0; cy < 16; ++cy) {
    for (int cx = 0; cx < 24; ++cx) {
      const float expected = float(2 * cx) + 0.5f + 100.0f * (float(2 * cy) + 0.5f);
      ASSERT_EQ(pooled[cy * 24 + cx], expected) << cx << "," << cy;
    }
  }
  // Vision fills only its 384 cells (24 × 16), leaving the text region 384..767 at 0.
  for (int i = 384; i < 768; ++i) ASSERT_EQ(pooled[i], 0.0f) << i;
  // inject also copies all 768 pooled values into the graph's input.
  EXPECT_EQ(g.input(), pooled);

  // Text (modality 2) lands on the last region; vision stays.
  NeuralGraphTestAccess::write(field, std::vector<float>(48 * 32, 5.0f));
  mind->inject(2, field.data(), 48, 32);
  pooled = NeuralGraphTestAccess::read(access.pooled(), 768);
  // Cell (0, 0) of vision keeps 0.5 + 100 × 0.5 = 50.5; the uniform text field of 5 pools to 5
  // everywhere.
  EXPECT_EQ(pooled[0], 50.5f);
  for (int i = 384; i < 768; ++i) ASSERT_EQ(pooled[i], 5.0f) << i;
  EXPECT_EQ(g.input(), pooled);

  // A region without a grid takes nothing.
  access.regions()[1].width = 0;
  NeuralGraphTestAccess::write(field, std::vector<float>(48 * 32, 9.0f));
  mind->inject(1, field.data(), 48, 32);
  EXPECT_EQ(NeuralGraphTestAccess::read(access.pooled(), 768), pooled);
}

TEST(MindIo, AFailedPoolingIsPrintedAndTheInputHandedOver) {
  auto mind = quietMind();
  MindTestAccess access{*mind};
  NeuralGraphTestAccess g{access.graph()};
  DeviceBuffer<float> field(48 * 32);
  NeuralGraphTestAccess::write(field, std::vector<float>(48 * 32, 0.5f));
  // The first kernel launch fails. inject prints the error under the step name "pool kernel" and
  // still hands the pooled buffer to the graph input.
  Device::faults::injectFault(Device::faults::Op::Launch, 1, Device::Error::LaunchFailure);
  testing::internal::CaptureStdout();
  mind->inject(0, field.data(), 48, 32);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            format("[Mind] CUDA chyba (pool kernel): %s\n",
                   Device::errorString(Device::Error::LaunchFailure)));
  EXPECT_EQ(g.input(), NeuralGraphTestAccess::read(access.pooled(), 768));
  // After the faults are cleared, the pending device error is fetched and discarded.
  Device::faults::clearFaults();
  (void)Device::getLastError();
}

TEST(MindIo, ReadActivationsClipsToTheNetwork) {
  auto mind = quietMind();
  NeuralGraphTestAccess g{MindTestAccess{*mind}.graph()};
  std::vector<float> act(1280);
  for (int i = 0; i < 1280; ++i) act[i] = float(i) * 0.001f;
  g.setAct(act);

  struct Row {
    int first, count;
    std::vector<float> expected;
  };
  // Each row expects count entries when count > 0: indices inside 0..1279 are copied, and any
  // index outside gives 0. Count 0 or below gives an empty vector.
  const Row rows[] = {
      {1278, 5, {act[1278], act[1279], 0.0f, 0.0f, 0.0f}},
      {-1, 5, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {0, 0, {}},
      {0, -3, {}},
      {1280, 2, {0.0f, 0.0f}},
      {10, 3, {act[10], act[11], act[12]}},
  };
  for (const Row& row : rows) {
    // Starting from 7 copies of 42 exposes a stale entry or a missing resize.
    std::vector<float> out(7, 42.0f);
    mind->readActivations(row.first, row.count, out);
    EXPECT_EQ(out, row.expected) << row.first << "," << row.count;
  }

  // A failed copy prints the step name "read activation" and leaves the 2 requested entries at 0.
  Device::faults::injectFault(Device::faults::Op::Copy, 1, Device::Error::InvalidValue);
  testing::internal::CaptureStdout();
  std::vector<float> out;
  mind->readActivations(0, 2, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            format("[Mind] CUDA chyba (read activation): %s\n",
                   Device::errorString(Device::Error::InvalidValue)));
  EXPECT_EQ(out, std::vector<float>(2, 0.0f));
  Device::faults::clearFaults();
}

TEST(MindIo, StatusLineEveryThirtiethTick) {
  auto mind = quietMind();
  MindTestAccess access{*mind};
  NeuralGraphTestAccess g{access.graph()};
  // Thirty ticks bring the count to 30, which is a multiple of the print period.
  ticks(*mind, 30);

  // Tick 30: the line, nothing more on the built-in substrate.
  testing::internal::CaptureStdout();
  mind->printStatus();
  std::string printed = testing::internal::GetCapturedStdout();
  // The expected mean is the average absolute activation over all 1280 neurons, summed in double
  // and cast to float.
  double sum = 0.0;
  for (float a : g.act()) sum += std::fabs(double(a));
  const float mean = float(sum / 1280.0);
  const WorkspaceResult& r = mind->lastResult();
  std::string expected = format(
      "[Mind] tik 30 | neuronu 1280 | synapsi %d | prum.akt %.4f | workspace: modul %d "
      "salience %.3f %s | +%d/-%d synapsi\n",
      mind->graph().edgeCount(), double(mean), r.winner, double(r.salience),
      r.ignited ? "[IGNITED]" : "[tise]", mind->stats().added, mind->stats().pruned);
  EXPECT_EQ(printed, expected);

  // Off the period nothing is printed.
  access.tickCount() = 31;
  testing::internal::CaptureStdout();
  mind->printStatus();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Chemicals as far as the graph has levels, and the training line.
  access.tickCount() = 60;
  access.lastResult() = WorkspaceResult{3, 0.75f, true, 0.3f};
  access.stats().added = 4;
  access.stats().pruned = 2;
  // There are three names but only two levels, so the chemistry line lists just the first two,
  // each with two decimals.
  access.chemistryNames() = {"dopamine", "acetylcholine", "serotonin"};
  access.graph().configureChemistry({0.5f, 1.25f}, {}, {});
  mind->setTrainingMode(true);
  testing::internal::CaptureStdout();
  mind->printStatus();
  printed = testing::internal::GetCapturedStdout();
  // The edge count and mean in the first line depend on the run, so only its head and its tail are
  // checked.
  const std::string first = printed.substr(0, printed.find('\n') + 1);
  EXPECT_EQ(first.substr(0, 31), "[Mind] tik 60 | neuronu 1280 | ");
  EXPECT_NE(first.find("| workspace: modul 3 salience 0.750 [IGNITED] | +4/-2 synapsi\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(printed.substr(first.size()),
            "        chemie: dopamine=0.50 acetylcholine=1.25\n"
            "        [TRENINK: self-supervised kontrastivni CHL]\n");
}

TEST(MindIo, ViewSnapshotCarriesTheMindsState) {
  auto mind = quietMind();
  MindTestAccess access{*mind};
  ticks(*mind, 1);
  access.boredom()[1] = 2.0f;
  access.hunger()[4] = 0.125f;
  access.releasedModule() = 6;
  access.releaseCountdown() = 3;
  Nivora::SubstrateOutput output;
  output.name = "slova";
  // The output spans the first 16 top-layer neurons.
  output.first = 1216;
  output.count = 16;
  access.outputs().push_back(output);

  MindViewSnapshot view;
  // The view is sized larger than needed, so viewSnapshot must shrink regions to 2 and outputs to
  // 1.
  view.regions.resize(5);
  view.outputs.resize(3);
  mind->viewSnapshot(view);
  EXPECT_EQ(view.neurons, 1280);
  EXPECT_EQ(view.inputNeurons, 768);
  EXPECT_EQ(view.edges, mind->graph().edgeCount());
  EXPECT_EQ(view.winner, mind->lastResult().winner);
  EXPECT_EQ(view.ignited, mind->lastResult().ignited);
  EXPECT_EQ(view.salience, mind->lastResult().salience);
  EXPECT_EQ(view.threshold, 0.25f);
  EXPECT_EQ(view.modules, 8);
  EXPECT_EQ(view.topLayerBegin, 1216);
  EXPECT_EQ(view.topLayerCount, 64);
  EXPECT_EQ(view.moduleMeans, mind->workspace().means());
  EXPECT_EQ(view.moduleMeans.size(), 8u);
  EXPECT_EQ(view.boredom, access.boredom());
  EXPECT_EQ(view.hunger, access.hunger());
  EXPECT_EQ(view.releasedModule, 6);
  EXPECT_EQ(view.releaseCountdown, 3);
  ASSERT_EQ(view.regions.size(), 2u);
  EXPECT_EQ(view.regions[1].begin, 384);
  EXPECT_EQ(view.regions[1].width, 24);
  ASSERT_EQ(view.outputs.size(), 1u);
  EXPECT_EQ(view.outputs[0].name, "slova");
  EXPECT_EQ(view.outputs[0].first, 1216);
  EXPECT_EQ(view.outputs[0].count, 16);
}

}  // namespace
}  // namespace Pelorin::Core::Mind
