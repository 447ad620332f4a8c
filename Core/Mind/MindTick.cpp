// The Mind's tick: steps and competitions, focus, habituation and hunger,
// learning, growth and the neuromodulator pulses.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {
namespace {

// Driven steps per tick, each followed by a competition outside training mode.
constexpr int kStepsPerTick = 4;
constexpr float kLearnRate = 0.02f;
constexpr float kTraceDecay = 0.0005f;
constexpr float kLearnScale = 1.0f;
constexpr float kScalingStrength = 0.5f;
constexpr std::uint64_t kGrowthPeriod = 15;
constexpr std::uint64_t kReportPeriod = 30;
constexpr float kReleaseStrength = 0.85f;
constexpr std::int32_t kReleaseTicks = 25;
constexpr float kBoredomDecay = 0.5f;
constexpr float kWinnerHungerDecay = 0.8f;
constexpr float kHungerGrowth = 0.02f;
constexpr float kHungerCeiling = 0.25f;
constexpr float kAcetylcholinePulse = 0.03f;
constexpr float kDopaminePulse = 0.02f;

// round-half-away-from-zero of rate x 10000, taken as 0 unless positive.
std::int32_t attemptsFromRate(double rate) {
  // A rate of 0.02 gives 200 attempts, while 0.00004 gives 0.4, which rounds to 0.
  const double r = std::round(rate * 10000.0);
  // The negated test also turns NaN into 0.
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace

void Mind::compete() {
  // lastResult_ is overwritten on every competition. step reads its broadcastGain, so each step
  // runs with the gain of the competition before it.
  lastResult_ = workspace_->compete(graph_->activationsDevice(), graph_->modulesDevice(),
                                    topLayerBegin_, topLayerCount_);
}

void Mind::step(bool drive) { graph_->step(lastResult_.broadcastGain, drive, false); }

void Mind::releaseModule(std::int32_t module) {
  workspace_->suppressModule(graph_->activationsDevice(), graph_->modulesDevice(), topLayerBegin_,
                             topLayerCount_, module, kReleaseStrength);
  compete();
}

void Mind::tick() {
  // In the normal mode every driven step is followed by a competition. After fire() a further
  // competition runs, then focus and habituation, and only then learning with sign +1 and scaling
  // of incoming weights.
  if (!trainingMode_) {
    for (int i = 0; i < kStepsPerTick; ++i) {
      step(true);
      compete();
    }
    graph_->fire();
    compete();
    focusAndHabituate();
    graph_->learn(kLearnRate, kTraceDecay, kLearnScale, +1.0f, false);
    graph_->scaleIncomingWeights(kScalingStrength);
  } else {
    // Free phase without competitions, then the driven phase.
    for (int i = 0; i < kStepsPerTick; ++i) step(false);
    // The free phase's traces are learned with sign -1 and the driven phase's below with +1, so
    // the two phases' updates oppose each other. Fire and focus are skipped in this mode.
    graph_->learn(kLearnRate, kTraceDecay, kLearnScale, -1.0f, true);
    for (int i = 0; i < kStepsPerTick; ++i) {
      step(true);
      compete();
    }
    graph_->learn(kLearnRate, kTraceDecay, kLearnScale, +1.0f, true);
  }

  growIfDue();
  // The pulses scale with the last salience. Salience 0.6 adds 0.018 acetylcholine every tick, and
  // 0.012 dopamine only on ignition.
  if (acetylcholineIndex_ >= 0) {
    graph_->pulseChemical(acetylcholineIndex_, lastResult_.salience * kAcetylcholinePulse);
  }
  if (dopamineIndex_ >= 0 && lastResult_.ignited) {
    graph_->pulseChemical(dopamineIndex_, lastResult_.salience * kDopaminePulse);
  }
  graph_->stepChemistry();
  // The count rises last, so growIfDue and the focus report in this tick see the old count, and
  // tick 0 is a growth tick.
  ++tickCount_;
}

double Mind::chemicalLevel(std::int32_t chemical) const {
  const std::vector<float>& levels = graph_->chemicalLevels();
  // An index out of range, including the -1 of a chemical the model lacks, reads as level 0.
  if (chemical < 0 || static_cast<std::size_t>(chemical) >= levels.size()) return 0.0;
  return static_cast<double>(levels[static_cast<std::size_t>(chemical)]);
}

GrowthParams Mind::growthParams() const {
  GrowthParams params;  // pruneBelow 0.01, threshold 0.3, 200 attempts, weight 0.05
  params.adjacentLayersOnly = true;
  params.protectInputs = true;
  params.maxSynapses = 0;
  // With growth inactive the GrowthParams defaults stay, adjusted to adjacent layers only,
  // protected inputs and maxSynapses 0.
  if (!growthActive_) return params;

  const Nivora::LinearForm& prune = growth_.pruneRate;
  const Nivora::LinearForm& grow = growth_.growRate;
  // The chemical term is clamped at 0 before the fixed pruneBelow is added. Constant 0.01,
  // coefficient -0.05 and level 0.4 give max(-0.01, 0) = 0, so only growth_.pruneBelow remains.
  params.pruneBelow =
      static_cast<float>(
          std::max(prune.constant + prune.coefficient * chemicalLevel(prune.chemical), 0.0)) +
      growth_.pruneBelow;
  params.activityThreshold = growth_.activityThreshold;
  params.initialWeight = growth_.initialWeight;
  params.maxAttempts =
      attemptsFromRate(grow.constant + grow.coefficient * chemicalLevel(grow.chemical));
  params.adjacentLayersOnly = growth_.adjacentLayersOnly;
  params.protectInputs = growth_.protectInputRegion;
  params.maxSynapses = growth_.maxSynapses;
  return params;
}

void Mind::growIfDue() {
  if (tickCount_ % kGrowthPeriod != 0) return;
  // Without a loaded model the graph grows with the default parameters; a loaded model grows only
  // when its growth is enabled.
  if (modelLoaded_ && !growthActive_) return;
  graph_->grow(growthParams(), stats_);
}

void Mind::focusAndHabituate() {
  // An emergent selector turns off release, focus, habituation and hunger altogether.
  if (workspace_->emergentSelector()) return;

  // A released module is suppressed again on each tick of its countdown, each time followed by a
  // fresh competition.
  if (releaseCountdown_ > 0 && releasedModule_ >= 0) {
    releaseModule(releasedModule_);
    --releaseCountdown_;
  }
  if (!focusConfigured_) return;

  if (lastResult_.ignited) {
    graph_->activationMean(stats_);
    float prev = stats_.meanActivity;
    std::int32_t i = 0;
    const char* reason = "max_steps";
    // The loop takes at most focusMaxSteps_ extra driven steps (none when it is 0). It stops early
    // when salience exceeds focusPreempt_, or when mean activity changes by less than focusUntil_
    // between steps.
    while (true) {
      if (i >= focusMaxSteps_) {
        reason = "max_steps";
        break;
      }
      step(true);
      compete();
      ++i;
      if (lastResult_.salience > focusPreempt_) {
        reason = "preempt";
        break;
      }
      graph_->activationMean(stats_);
      const float mean = stats_.meanActivity;
      if (focusUntil_ > std::fabs(mean - prev)) {
        reason = "settled";
        break;
      }
      prev = mean;
    }
    if (tickCount_ % kReportPeriod == 0) {
      std::printf("[Mind] FOCUS modul %d: %d kroku (%s), salience %.3f\n", lastResult_.winner, i,
                  reason, static_cast<double>(lastResult_.salience));
    }
  }

  const auto modules = static_cast<std::int32_t>(boredom_.size());
  const std::int32_t w = lastResult_.winner;
  if (focusReleaseAfter_ > 0 && lastResult_.ignited && w >= 0 && w < modules) {
    const float salience = lastResult_.salience;
    // A new winner counts as a full change of 1, which resets its boredom. The same winner with
    // salience moving less than focusUntil_ gains 1 boredom.
    const float change = (w == lastWinner_) ? std::fabs(salience - lastSalience_) : 1.0f;
    for (std::int32_t m = 0; m < modules; ++m) {
      // Every other module's boredom halves on each ignited tick.
      if (m != w) boredom_[static_cast<std::size_t>(m)] *= kBoredomDecay;
    }
    float& bored = boredom_[static_cast<std::size_t>(w)];
    if (change < focusUntil_) {
      bored += 1.0f;
    } else {
      bored = 0.0f;
    }
    lastWinner_ = w;
    lastSalience_ = salience;
    // With focusReleaseAfter_ 3, a module that wins three ignited ticks in a row with steady
    // salience is suppressed. Its boredom is zeroed, and it is suppressed again for kReleaseTicks
    // further ticks.
    if (bored >= static_cast<float>(focusReleaseAfter_)) {
      releaseModule(w);
      boredom_[static_cast<std::size_t>(w)] = 0.0f;
      releasedModule_ = w;
      releaseCountdown_ = kReleaseTicks;
      std::printf("[Mind] HABITUACE tik %llu: modul %d pusten (nuda) -> vitez %d salience %.3f\n",
                  static_cast<unsigned long long>(tickCount_), w, lastResult_.winner,
                  static_cast<double>(lastResult_.salience));
    }
  }

  if (focusReleaseAfter_ > 0 && !hunger_.empty() && lastResult_.ignited) {
    const std::int32_t winner = lastResult_.winner;
    for (std::size_t m = 0; m < hunger_.size(); ++m) {
      if (static_cast<std::int32_t>(m) == winner) {
        hunger_[m] *= kWinnerHungerDecay;
      } else {
        // A loser's hunger grows by 0.02 per ignited tick up to 0.25, while the winner's shrinks
        // to 0.8 of itself. A module losing 13 ticks in a row from 0 reaches the cap.
        hunger_[m] = std::min(hunger_[m] + kHungerGrowth, kHungerCeiling);
      }
    }
    // Excitability has one value per top-layer neuron, taken from its module's hunger. Neurons
    // whose module is out of range get 0.
    std::vector<float> excitability(static_cast<std::size_t>(std::max(topLayerCount_, 0)), 0.0f);
    for (std::size_t j = 0; j < excitability.size() && j < topModule_.size(); ++j) {
      const std::int32_t m = topModule_[j];
      if (m >= 0 && static_cast<std::size_t>(m) < hunger_.size()) {
        excitability[j] = hunger_[static_cast<std::size_t>(m)];
      }
    }
    graph_->setExcitability(excitability, topLayerBegin_);
  }
}

}  // namespace Pelorin::Core::Mind
