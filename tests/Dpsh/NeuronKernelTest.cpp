/*
 * Tests the per-neuron kernel: exponential decay of V and W, the capped hazard rate, candidate
 * spike times drawn against an upper bound and then tried, and integrateNeuronWindow, which walks
 * a work item's inputs and its candidate up to a window end. Each test starts from one of two
 * helpers, one held at the hazard cap and one with zero base rate. It then checks spike and trial
 * counts, flags, the rng state and the final state against hand-worked values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Core/Dpsh/DeterministicMath.h"
#include "Core/Dpsh/NeuronKernel.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;

namespace {

// A horizon far past every window used here, so it cuts nothing short except where a test passes
// its own.
constexpr ModelTime kHorizon = 1000000000000LL;

// A neuron whose hazard sits at the cap whatever happens: V is reset to a
// huge value, adaptation adds nothing and there is no refractory period.
NeuronWorkItem saturatedNeuron() {
  NeuronWorkItem item;
  item.parameters.refractoryEnabled = 0;
  item.parameters.resetValue = 1000.0;
  item.parameters.adaptationIncrement = 0.0;
  item.parameters.holdV = 1;
  item.state.v = 1000.0;
  // A fixed seed, so each draw sequence repeats.
  item.rngState = 0x1234;
  return item;
}

// A zero base rate means no hazard, so no candidate is ever drawn.
NeuronWorkItem silentNeuron() {
  NeuronWorkItem item;
  item.hazard.baseRate = 0.0;
  item.rngState = 99;
  return item;
}

}  // namespace

TEST(NeuronKernelTest, DecayFlushesTinyValuesAndSkipsZeroSteps) {
  // The arguments read as value, elapsed, tau and flush threshold; a result under 1e-15 flushes to
  // 0.
  EXPECT_EQ(decayValue(1e-16, 1.0, 10, 1e-15), 0.0);
  // Zero elapsed time returns the value untouched, however tiny it is.
  EXPECT_EQ(decayValue(1e-16, 0.0, 10, 1e-15), 1e-16);
  EXPECT_EQ(decayValue(0.0, 5.0, 10, 1e-15), 0.0);
  // An elapsed time of 5 over tau 10 gives exp(-0.5).
  EXPECT_EQ(decayValue(2.0, 5.0, 10, 1e-15), dpshExp(-0.5) * 2.0);

  NeuronParameters p;
  p.holdV = 1;
  p.tauW = 100;
  NeuronState s;
  s.v = 3.0;
  s.w = 2.0;
  s.lastUpdate = 10;
  // 50 ticks (10 to 60) over tauW 100 gives exp(-0.5) for W; holdV keeps V at 3.0.
  advanceState(s, p, 60);
  EXPECT_EQ(s.v, 3.0);
  EXPECT_EQ(s.w, dpshExp(-0.5) * 2.0);
  EXPECT_EQ(s.lastUpdate, 60);
}

TEST(NeuronKernelTest, HazardIsCappedAndZeroWithoutARateFactor) {
  HazardParameters h;
  // 0.5 * exp(log(2e6)) with the engine's own exp and log, from the python
  // transcription of both routines: 999999.9999999997, a hair under 1e6.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(hazardRate(h, 1e6)), 0x412e847ffffffffdULL);
  // A NaN drive yields the same capped rate as a huge one.
  EXPECT_EQ(hazardRate(h, std::nan("")), hazardRate(h, 1e6));
  EXPECT_EQ(hazardRate(h, 0.0), 0.5 * dpshExp(0.0));
  h.rateGain = 0.0;
  // A rateGain of 0 makes the rate zero even at a huge drive.
  EXPECT_EQ(hazardRate(h, 1e6), 0.0);
}

TEST(NeuronKernelTest, SilentNeuronNeverGetsACandidateAndOnlyTakesInputs) {
  NeuronWorkItem item = silentNeuron();
  std::uint64_t rng = item.rngState;
  const Candidate c =
      drawCandidate(item.state, item.parameters, item.hazard, 0, kHorizon, 0.0, rng);
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.bound, 0.0);
  // rng is passed by reference; an unchanged value shows no draw was consumed.
  EXPECT_EQ(rng, item.rngState);  // nothing drawn

  // Inputs read as time, value and kind; the kind-1 entry at 200 changes neither the point count
  // nor V.
  const KernelInput inputs[] = {{100, 0.5, 0}, {200, 7.0, 1}, {300, 0.25, 0}};
  item.inputCount = 3;
  const NeuronWindowResult r = integrateNeuronWindow(item, inputs, 1000, kHorizon);
  EXPECT_EQ(r.spikeCount, 0);
  EXPECT_EQ(r.points, 2);  // the marker is not an input
  EXPECT_EQ(r.trials, 0);
  EXPECT_EQ(r.nextCandidateTime, -1);
  EXPECT_EQ(r.rngState, item.rngState);
  // The state advances only to the last input time, 300, not to the window end of 1000.
  EXPECT_EQ(r.state.lastUpdate, 300);
  // The 0.5 input from t=100 decays over 200 ticks with tau 1e7, the marker adds nothing, and 0.25
  // lands at 300 undecayed.
  const double v200 = dpshExp(-200.0 / 10000000.0) * 0.5;
  EXPECT_EQ(r.state.v, v200 + 0.25);
}

TEST(NeuronKernelTest, SaturatedCandidatesComeEveryThousandTicksOnAverage) {
  const NeuronWorkItem item = saturatedNeuron();
  std::uint64_t rng = 42;
  double sum = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const Candidate c =
        drawCandidate(item.state, item.parameters, item.hazard, 0, kHorizon, 0.0, rng);
    ASSERT_TRUE(c.found);
    ASSERT_EQ(c.bound, hazardRate(item.hazard, 1e6));
    sum += static_cast<double>(c.time);
  }
  // Gaps with mean 1000 over 20000 draws have a standard error near 1000/sqrt(20000) ≈ 7, so ±30
  // is about four of them.
  EXPECT_NEAR(sum / n, 1000.0, 30.0);
}

TEST(NeuronKernelTest, EightSpikesPassAndANinthFails) {
  NeuronWorkItem item = saturatedNeuron();
  std::uint64_t rng = item.rngState;
  const Candidate first =
      drawCandidate(item.state, item.parameters, item.hazard, 0, kHorizon, 0.0, rng);
  ASSERT_TRUE(first.found);
  // The kernel continues from the rng state left after the first draw, together with that
  // candidate's time and bound.
  item.rngState = rng;
  item.candidateTime = first.time;
  item.candidateBound = first.bound;

  // A window of 1e6 ticks holds far more than eight spikes at this rate; the ninth acceptance sets
  // tooManySpikes and stops the run.
  const NeuronWindowResult many = integrateNeuronWindow(item, {}, 1000000, kHorizon);
  EXPECT_EQ(many.tooManySpikes, 1);
  EXPECT_EQ(many.accepted, 9);
  EXPECT_EQ(many.spikeCount, 8);
  EXPECT_EQ(many.nextCandidateTime, -1);  // candidate fields stay unwritten
  EXPECT_EQ(many.spikeTimes[0], first.time);

  // A window that ends just after the eighth spike holds exactly eight.
  const NeuronWindowResult eight =
      integrateNeuronWindow(item, {}, many.spikeTimes[7] + 1, kHorizon);
  EXPECT_EQ(eight.tooManySpikes, 0);
  EXPECT_EQ(eight.spikeCount, 8);
  EXPECT_EQ(eight.spikeTimes, many.spikeTimes);
  // After the eighth spike the kernel draws a next candidate past it and stores that candidate's
  // bound in state.lastBound as well.
  EXPECT_GT(eight.nextCandidateTime, many.spikeTimes[7]);
  EXPECT_EQ(eight.state.lastBound, eight.nextCandidateBound);
  // Each spike resets V and starts nothing (refractory off).
  EXPECT_EQ(eight.state.v, 1000.0);
  EXPECT_EQ(eight.trials, 8);
  EXPECT_EQ(eight.points, 8);
}

TEST(NeuronKernelTest, AnInputAtTheCandidateTimeComesFirst) {
  NeuronWorkItem item = silentNeuron();
  item.candidateTime = 50;
  item.candidateBound = 1.0;
  const KernelInput inputs[] = {{50, 0.5, 0}};
  item.inputCount = 1;
  const NeuronWindowResult r = integrateNeuronWindow(item, inputs, 100, kHorizon);
  // Had the candidate come first it would have been a trial.
  EXPECT_EQ(r.trials, 0);
  EXPECT_EQ(r.points, 1);
  EXPECT_EQ(r.state.v, 0.5);
  EXPECT_EQ(r.nextCandidateTime, -1);

  // Without the input the candidate is tried (hazard 0: no spike).
  item.inputCount = 0;
  const NeuronWindowResult alone = integrateNeuronWindow(item, {}, 100, kHorizon);
  EXPECT_EQ(alone.trials, 1);
  EXPECT_EQ(alone.accepted, 0);
}

TEST(NeuronKernelTest, AnUnderestimatedBoundStopsTheKernel) {
  NeuronWorkItem item = saturatedNeuron();
  item.candidateTime = 10;
  item.candidateBound = 1.0;
  // A bound of 1.0 lies far below the capped hazard; the kernel reports this at the trial instead
  // of spiking.
  const NeuronWindowResult r = integrateNeuronWindow(item, {}, 100, kHorizon);
  EXPECT_EQ(r.boundViolated, 1);
  EXPECT_EQ(r.spikeCount, 0);
  EXPECT_EQ(r.nextCandidateTime, -1);
}

TEST(NeuronKernelTest, ADrivenNeuronWithoutACandidateWakesAtTheNextWindow) {
  NeuronWorkItem item = silentNeuron();
  item.drive.termCount = 1;
  const KernelInput inputs[] = {{10, 0.5, 0}};
  item.inputCount = 1;
  const NeuronWindowResult r = integrateNeuronWindow(item, inputs, 100, kHorizon);
  // With drive terms but no candidate, the kernel asks to be woken at the window end, with bound
  // -1.0.
  EXPECT_EQ(r.nextCandidateTime, 100);
  EXPECT_EQ(r.nextCandidateBound, -1.0);
  // At the horizon there is no next window to wake in.
  const NeuronWindowResult last = integrateNeuronWindow(item, inputs, 100, 100);
  EXPECT_EQ(last.nextCandidateTime, -1);
  EXPECT_EQ(last.nextCandidateBound, 0.0);
}

TEST(NeuronKernelTest, HazardBoundCoversEveryTickOfItsInterval) {
  // States whose drive V - W has an interior extremum as well as monotone ones.
  const double vs[] = {-5.0, -1.0, 0.0, 0.5, 3.0};
  const double ws[] = {-4.0, -0.3, 0.0, 0.2, 2.5};
  NeuronParameters p;
  p.tauV = 10;
  p.tauW = 100;
  p.refractoryEnabled = 0;
  HazardParameters h;
  // A huge maxRate keeps the cap out of the way, so the bound's shape is what gets tested.
  h.maxRate = 1e300;
  for (double v : vs) {
    for (double w : ws) {
      NeuronState s;
      s.v = v;
      s.w = w;
      const double bound = hazardUpperBound(s, p, h, 0, 150, 0.0);
      // Checks every tick from 0 to 150 inclusive.
      for (ModelTime t = 0; t <= 150; ++t) {
        const double u = driveWithoutInput(s, p, h, t);
        ASSERT_LE(hazardRate(h, u - h.threshold), bound) << "v " << v << " w " << w << " t " << t;
      }
    }
  }
}

TEST(NeuronKernelTest, RefractoryPeriodDelaysTheNextCandidate) {
  NeuronWorkItem item = saturatedNeuron();
  item.parameters.refractoryEnabled = 1;
  item.parameters.refractoryPeriod = 500;
  // refractoryUntil is already 700, so the draw must land after it.
  item.state.refractoryUntil = 700;
  std::uint64_t rng = 5;
  const Candidate c =
      drawCandidate(item.state, item.parameters, item.hazard, 0, kHorizon, 0.0, rng);
  ASSERT_TRUE(c.found);
  EXPECT_GT(c.time, 700);
  std::uint64_t rng2 = 5;
  // A horizon of 700 leaves no time past refractoryUntil, so there is no candidate and no rng use.
  EXPECT_FALSE(drawCandidate(item.state, item.parameters, item.hazard, 0, 700, 0.0, rng2).found);
  EXPECT_EQ(rng2, 5u);

  item.candidateTime = c.time;
  item.candidateBound = c.bound;
  item.rngState = rng;
  const NeuronWindowResult r = integrateNeuronWindow(item, {}, c.time + 400, kHorizon);
  ASSERT_EQ(r.spikeCount, 1);
  // A spike sets refractoryUntil to its own time plus the 500-tick period.
  EXPECT_EQ(r.state.refractoryUntil, c.time + 500);
  EXPECT_TRUE(r.nextCandidateTime == -1 || r.nextCandidateTime > c.time + 500);
}

TEST(NeuronKernelTest, ResultsDependOnlyOnTheWorkItem) {
  NeuronWorkItem item = saturatedNeuron();
  item.parameters.holdV = 0;
  item.parameters.tauV = 3000;
  item.state.v = 2.0;
  item.candidateTime = 3;
  // The bound is computed from the same state, so the candidate starts out consistent for the
  // kernel.
  item.candidateBound = hazardUpperBound(item.state, item.parameters, item.hazard, 3, kHorizon, 0);
  const KernelInput inputs[] = {{5, 1.0, 0}, {40, -0.5, 0}, {90, 2.0, 0}};
  item.inputCount = 3;
  const NeuronWindowResult a = integrateNeuronWindow(item, inputs, 5000, kHorizon);
  const NeuronWindowResult b = integrateNeuronWindow(item, inputs, 5000, kHorizon);
  // Two calls on one item agree bit for bit, so nothing carries over between calls.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.state.v), std::bit_cast<std::uint64_t>(b.state.v));
  EXPECT_EQ(a.rngState, b.rngState);
  EXPECT_EQ(a.spikeTimes, b.spikeTimes);
  EXPECT_EQ(a.nextCandidateTime, b.nextCandidateTime);
}
