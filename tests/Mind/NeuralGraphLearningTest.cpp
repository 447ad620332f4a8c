// Firing, learning, synaptic scaling and chemistry of the NeuralGraph on the
// host backend. Expected values follow the rules of docs/network-dynamics.md,
// worked out here independently of the kernels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Mind/RandomContext.h"
#include "NeuralGraphTestAccess.h"

namespace Pelorin::Core::Mind {
namespace {

namespace faults = Device::faults;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class LearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults::clearFaults();
    (void)Device::getLastError();
  }
  void TearDown() override { faults::clearFaults(); }

  long long launchesDuring(const std::function<void()>& action) {
    faults::resetCallCounts();
    action();
    return faults::callCounts().launches;
  }
};

// --- Firing ----------------------------------------------------------------

// One xorshift32 step as the fire rule states it (13, 17, 5).
std::uint32_t xorshift(std::uint32_t s) {
  if (s == 0) s = 0x6D2B79F5u;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

TEST_F(LearningTest, FireIsSkippedWhenNoNeuronHasAFireMode) {
  NeuralGraph g(4, 1, 1, 8, 5);
  NeuralGraphTestAccess a{g};
  g.configureFire({0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, 5);
  const std::vector<std::uint32_t> before = a.fireRng();
  EXPECT_EQ(launchesDuring([&] { g.fire(); }), 0);
  EXPECT_EQ(a.fireRng(), before);
  // Without configureFire at all the flag is off too.
  NeuralGraph fresh(4, 1, 1, 8, 5);
  EXPECT_EQ(launchesDuring([&] { fresh.fire(); }), 0);
}

TEST_F(LearningTest, FireDecidesFromDriveThresholdAndTemperature) {
  // Neuron 0: mode 0 (never fires). Neuron 1: certain to fire, value 2 is
  // limited to the activation range. Neuron 2: cannot fire. Neuron 3: drive
  // act + acc / indeg with its three incoming synapses, threshold 0.1 and
  // inverse temperature 2: p = 1 / (1 + exp(-2 (drive - 0.1))).
  NeuralGraph g(4, 1, 1, 8, 77);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1, 2}, {3, 3, 3}, {0.3f, 0.3f, 0.3f});
  g.configureFire({0, 1, 1, 1}, {0.0f, -10.0f, 10.0f, 0.1f}, {1.0f, 1000.0f, 1000.0f, 2.0f},
                  {1.0f, 2.0f, -0.7f, -0.25f}, 77);
  // A step leaves the synaptic input of neuron 3 in the accumulator.
  a.setAct({0.5f, 0.5f, 0.5f, 0.0f});
  g.step(0.0f, false, false);
  const float acc3 = a.acc()[3];
  ASSERT_GT(acc3, 0.0f);
  ASSERT_EQ(a.indeg()[3], 3.0f);
  a.setAct({0.5f, 0.1f, 0.9f, 0.2f});

  const std::vector<std::uint32_t> start = a.fireRng();
  g.fire();

  std::vector<std::uint32_t> next(4);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(start[i], RandomContext::deriveSeed32(77, "spontaneous", i));
    next[i] = xorshift(start[i]);
  }
  EXPECT_EQ(a.fireRng(), next);  // every neuron's state advances, mode 0 too

  const double drive3 = 0.2 + static_cast<double>(acc3) / 3.0;
  const double p3 = 1.0 / (1.0 + std::exp(-2.0 * (drive3 - 0.1)));
  const std::vector<float> p = a.fireProbability();
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_FLOAT_EQ(p[1], 1.0f);
  EXPECT_FLOAT_EQ(p[2], 0.0f);
  EXPECT_NEAR(p[3], p3, 1e-6);

  const bool fires3 = static_cast<double>(next[3] >> 8) / 16777216.0 < p[3];
  const std::vector<std::uint8_t> fired = a.fired();
  EXPECT_EQ(fired, (std::vector<std::uint8_t>{0, 1, 0, static_cast<std::uint8_t>(fires3)}));
  const std::vector<float> act = a.act();
  EXPECT_EQ(act[0], 0.5f);
  EXPECT_EQ(act[1], 1.0f);
  EXPECT_EQ(act[2], 0.9f);
  EXPECT_EQ(act[3], fires3 ? -0.25f : 0.2f);
}

TEST_F(LearningTest, FireStreamIsReproducibleOverManyCalls) {
  // p = 0.5 for every neuron (inverse temperature 0): a neuron fires exactly
  // when the top bit of its new state is clear.
  NeuralGraph g(3, 1, 1, 8, 9);
  NeuralGraphTestAccess a{g};
  g.configureFire({1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0.75f, 0.75f, 0.75f}, 9);
  std::vector<std::uint32_t> state = a.fireRng();
  int firings = 0;
  for (int call = 0; call < 50; ++call) {
    a.setAct({0.0f, 0.0f, 0.0f});
    g.fire();
    const std::vector<std::uint8_t> fired = a.fired();
    const std::vector<float> act = a.act();
    for (std::size_t i = 0; i < 3; ++i) {
      state[i] = xorshift(state[i]);
      const bool expected = (state[i] >> 31) == 0;
      ASSERT_EQ(fired[i], expected ? 1 : 0) << "call " << call << " neuron " << i;
      ASSERT_EQ(act[i], expected ? 0.75f : 0.0f);
      firings += expected ? 1 : 0;
    }
  }
  EXPECT_GT(firings, 0);
  EXPECT_LT(firings, 150);
}

TEST_F(LearningTest, FireReportsALaunchFailure) {
  NeuralGraph g(2, 1, 1, 8, 1);
  g.configureFire({1, 1}, {0, 0}, {1, 1}, {1, 1}, 1);
  // An earlier failure, printed where it happened, is not blamed on firing,
  // nor cleared by it.
  faults::injectFault(faults::Op::Copy, 1, Device::Error::InvalidValue);
  GraphStats stats;
  ::testing::internal::CaptureStdout();
  g.activationMean(stats);
  (void)::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  g.fire();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Device::getLastError(), Device::Error::InvalidValue);

  faults::injectFault(faults::Op::Launch, 1, Device::Error::LaunchFailure);
  ::testing::internal::CaptureStdout();
  g.fire();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("[NeuralGraph] CUDA chyba (fire kernel): ") +
                     Device::errorString(Device::Error::LaunchFailure) + "\n");
}

// --- Learning --------------------------------------------------------------

// The default update of one synapse, written out as the rule states it.
float hebbian(float w, float pre, float post, float rate, float decay, float sign) {
  const float next = w + sign * rate * pre * post - decay * w;
  return std::fmin(1.0f, std::fmax(-1.0f, next));
}

TEST_F(LearningTest, LearnWithoutSynapsesLaunchesNothing) {
  NeuralGraph g(4, 1, 1, 8, 1);
  EXPECT_EQ(launchesDuring([&] { g.learn(0.02f, 0.0005f, 1.0f, 1.0f, false); }), 0);
  g.setLearningRules({}, {}, {});
  EXPECT_EQ(launchesDuring([&] { g.learn(0.02f, 0.0005f, 1.0f, 1.0f, true); }), 0);
}

TEST_F(LearningTest, DefaultRuleFollowsCorrelationSignAndBound) {
  NeuralGraph g(4, 1, 1, 16, 3);
  NeuralGraphTestAccess a{g};
  const std::vector<float> act{0.8f, -0.6f, 0.5f, 1.0f};
  // (src, dst, w): correlated, anti-correlated, at the bound, negative, and a
  // synapse from a neuron that does not exist (left alone).
  g.seedWeights({0, 1, 3, 1, 4}, {2, 2, 3, 3, 2}, {0.1f, 0.1f, 0.995f, -0.3f, 0.4f});
  a.setAct(act);

  struct Case {
    const char* name;
    float sign;
  };
  for (const Case c : {Case{"plain", 1.0f}, Case{"reversed", -1.0f}}) {
    const std::vector<float> before = a.w();
    g.learn(0.02f, 0.0005f, 1.0f, c.sign, false);
    const std::vector<float> w = a.w();
    EXPECT_FLOAT_EQ(w[0], hebbian(before[0], 0.8f, 0.5f, 0.02f, 0.0005f, c.sign)) << c.name;
    EXPECT_FLOAT_EQ(w[1], hebbian(before[1], -0.6f, 0.5f, 0.02f, 0.0005f, c.sign)) << c.name;
    EXPECT_FLOAT_EQ(w[2], hebbian(before[2], 1.0f, 1.0f, 0.02f, 0.0005f, c.sign)) << c.name;
    EXPECT_FLOAT_EQ(w[3], hebbian(before[3], -0.6f, 1.0f, 0.02f, 0.0005f, c.sign)) << c.name;
    EXPECT_EQ(w[4], 0.4f) << c.name;
  }
}

TEST_F(LearningTest, RepeatedHebbianUpdatesStayBounded) {
  NeuralGraph g(2, 0, 1, 4, 3);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1}, {1, 0}, {0.5f, -0.5f});
  a.setAct({1.0f, 1.0f});
  for (int i = 0; i < 500; ++i) g.learn(0.5f, 0.0f, 4.0f, 1.0f, false);
  EXPECT_EQ(a.w(), (std::vector<float>{1.0f, 1.0f}));
  a.setAct({1.0f, -1.0f});
  for (int i = 0; i < 500; ++i) g.learn(0.5f, 0.0f, 4.0f, 1.0f, false);
  EXPECT_EQ(a.w(), (std::vector<float>{-1.0f, -1.0f}));
}

TEST_F(LearningTest, SteppedNetworkLearnsTowardItsCorrelations) {
  // A driven input neuron feeds a neuron that its bias keeps positive and
  // one that its bias keeps negative: the first synapse strengthens, the
  // second turns inhibitory, as ticks of steps and learning alternate.
  NeuralGraph g(3, 1, 1, 8, 6);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 0}, {1, 2}, {0.3f, 0.3f});
  g.setBias({0.0f, 0.5f, -1.5f});
  a.setInput({1.0f});
  for (int tick = 0; tick < 40; ++tick) {
    for (int s = 0; s < 4; ++s) g.step(0.0f, true, false);
    g.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
  }
  const std::vector<float> act = a.act();
  ASSERT_GT(act[0], 0.9f);
  ASSERT_GT(act[1], 0.3f);
  ASSERT_LT(act[2], -0.3f);
  const std::vector<float> w = a.w();
  EXPECT_GT(w[0], 0.5f);
  EXPECT_LT(w[1], 0.0f);
}

TEST_F(LearningTest, InstalledRulesReplaceTheDefaultUpdateEvenWhenAllAreZero) {
  NeuralGraph g(3, 1, 1, 8, 3);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1}, {2, 2}, {0.2f, -0.2f});
  g.setLearningRules({0, 0}, {0.5f, 0.5f}, {-1, -1});
  a.setAct({0.9f, 0.9f, 0.9f});
  g.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
  g.learn(0.02f, 0.0005f, 1.0f, 1.0f, true);
  EXPECT_EQ(a.w(), (std::vector<float>{0.2f, -0.2f}));
}

TEST_F(LearningTest, PerSynapseRulesTable) {
  // Activations: pre 0.5 (neuron 0), post 0.9 (neuron 1); chemical 0 at 1.5.
  constexpr float pre = 0.5f;
  constexpr float post = 0.9f;
  constexpr float decay = 0.001f;
  NeuralGraph g(2, 0, 1, 16, 3);
  NeuralGraphTestAccess a{g};
  struct Synapse {
    const char* name;
    std::int32_t rule;
    float rate;
    std::int32_t mod;
    float w;
  };
  const std::vector<Synapse> synapses{
      {"default", 1, 0.1f, -1, 0.2f},
      {"default modulated", 1, 0.1f, 0, 0.2f},
      {"default bad chemical", 1, 0.1f, 5, 0.2f},
      {"oja", 2, 0.1f, -1, 0.2f},
      {"chl", 3, 0.1f, -1, 0.2f},
      {"chl modulated", 3, 0.1f, 0, -0.2f},
      {"none", 0, 0.1f, -1, 0.2f},
      {"unknown code", 9, 0.1f, -1, 0.2f},
  };
  std::vector<std::int32_t> src, dst, rules, mods;
  std::vector<float> w, rates;
  for (const Synapse& s : synapses) {
    src.push_back(0);
    dst.push_back(1);
    w.push_back(s.w);
    rules.push_back(s.rule);
    rates.push_back(s.rate);
    mods.push_back(s.mod);
  }
  g.seedWeights(src, dst, w);
  g.configureChemistry({1.5f}, {1.5f}, {0.0f});
  g.setLearningRules(rules, rates, mods);

  // Expected change of each synapse in an ordinary (non-contrastive) update
  // with sign +1, and in a contrastive update with the given sign.
  auto expected = [&](const Synapse& s, float w0, bool contrastive, float sign) {
    const float m = (s.mod == 0) ? 1.5f : 1.0f;
    const float eta = s.rate * 1.0f * m;
    switch (s.rule) {
      case 1: return w0 + sign * eta * pre * post - decay * w0;
      case 2: return contrastive ? w0 : w0 + eta * post * (pre - post * w0) - decay * w0;
      case 3: return contrastive ? w0 + sign * eta * pre * post - decay * w0 : w0;
      default: return w0;
    }
  };

  struct Call {
    const char* name;
    bool contrastive;
    float sign;
  };
  for (const Call call : {Call{"ordinary", false, 1.0f}, Call{"free phase", true, -1.0f},
                          Call{"driven phase", true, 1.0f}}) {
    a.setAct({pre, post});
    const std::vector<float> before = a.w();
    g.learn(0.02f, decay, 1.0f, call.sign, call.contrastive);
    const std::vector<float> after = a.w();
    for (std::size_t i = 0; i < synapses.size(); ++i) {
      EXPECT_NEAR(after[i], expected(synapses[i], before[i], call.contrastive, call.sign), 1e-6)
          << call.name << ": " << synapses[i].name;
    }
  }
}

TEST_F(LearningTest, ContrastivePhasesMoveWeightsTowardTheDrivenCorrelation) {
  // Two CHL synapses into neuron 2. In the free phase both sources agree with
  // the target; in the driven phase only source 0 does. One training tick
  // (free learn with sign -1, driven learn with sign +1) must strengthen
  // synapse 0 relative to synapse 1.
  NeuralGraph g(3, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1}, {2, 2}, {0.1f, 0.1f});
  g.setLearningRules({3, 3}, {0.05f, 0.05f}, {-1, -1});
  for (int tick = 0; tick < 20; ++tick) {
    a.setAct({0.6f, 0.6f, 0.5f});  // free
    g.learn(0.02f, 0.0f, 1.0f, -1.0f, true);
    a.setAct({0.6f, -0.6f, 0.9f});  // driven
    g.learn(0.02f, 0.0f, 1.0f, 1.0f, true);
  }
  const std::vector<float> w = a.w();
  // Per tick: synapse 0 gains 0.05 * (0.6 * 0.9 - 0.6 * 0.5) = 0.012,
  // synapse 1 loses 0.05 * (0.6 * 0.9 + 0.6 * 0.5) = 0.042.
  EXPECT_NEAR(w[0], 0.1f + 20 * 0.012f, 1e-4);
  EXPECT_NEAR(w[1], 0.1f - 20 * 0.042f, 1e-4);
  // Ordinary updates leave CHL synapses alone.
  a.setAct({1.0f, 1.0f, 1.0f});
  const std::vector<float> before = a.w();
  g.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
  EXPECT_EQ(a.w(), before);
}

TEST_F(LearningTest, OjaSettlesWhereTheDefaultRuleSaturates) {
  // With fixed activations Oja's rule settles at
  // w* = eta * post * pre / (eta * post^2 + decay); the default rule on the
  // same pair runs into the weight bound.
  constexpr float pre = 0.5f;
  constexpr float post = 0.9f;
  NeuralGraph g(2, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 0}, {1, 1}, {0.05f, 0.05f});
  g.setLearningRules({2, 1}, {0.05f, 0.05f}, {-1, -1});
  a.setAct({pre, post});
  for (int i = 0; i < 3000; ++i) g.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
  const double eta = 0.05;
  const double settled = eta * post * pre / (eta * post * post + 0.0005);
  const std::vector<float> w = a.w();
  EXPECT_NEAR(w[0], settled, 1e-4);
  EXPECT_LT(w[0], 1.0f);
  EXPECT_EQ(w[1], 1.0f);
}

TEST_F(LearningTest, NonFiniteValuesNeverSpreadIntoWeights) {
  NeuralGraph g(3, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1, 2}, {1, 2, 0}, {0.3f, kNaN, 0.3f});
  a.setAct({kNaN, 0.5f, 0.5f});
  g.learn(kNaN, 0.0f, 1.0f, 1.0f, false);  // a NaN rate learns nothing
  const std::vector<float> w = a.w();
  EXPECT_EQ(w[0], 0.3f);
  EXPECT_EQ(w[1], 0.0f);  // a NaN weight becomes 0 and is then pruned
  EXPECT_EQ(w[2], 0.3f);
}

TEST_F(LearningTest, BadIndicesInLearningAndScaling) {
  // Sources and targets outside the network, and learning chemicals outside
  // 0 .. C-1 (which count as unmodulated), in learning and in scaling.
  NeuralGraph g(3, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 7, -3, 1, 0}, {1, 1, 2, 99, -1}, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f});
  g.configureChemistry({2.0f}, {2.0f}, {0.0f});
  g.setLearningRules({1, 1, 1, 1, 1}, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {1000, 0, 0, 0, 0});
  a.setAct({0.5f, 0.5f, 0.5f});
  g.learn(0.02f, 0.0f, 1.0f, 1.0f, false);
  const float learned = 0.9f + 0.1f * 0.5f * 0.5f;  // unmodulated
  EXPECT_EQ(a.w(), (std::vector<float>{learned, 0.9f, 0.9f, 0.9f, 0.9f}));

  // Scaling goes by target only: neuron 1 holds synapses 0 and 1, neuron 2
  // synapse 2; the last two have no valid target and stay.
  g.scaleIncomingWeights(1.0f);
  const float mean1 = (learned + 0.9f) / 2.0f;
  const std::vector<float> w = a.w();
  EXPECT_NEAR(w[0], learned * (0.5f / mean1), 1e-6);
  EXPECT_NEAR(w[1], 0.9f * (0.5f / mean1), 1e-6);
  EXPECT_NEAR(w[2], 0.5f, 1e-6);
  EXPECT_EQ(w[3], 0.9f);
  EXPECT_EQ(w[4], 0.9f);
}

TEST_F(LearningTest, ScalingDoesNothingWithoutAPositiveStrengthOrSynapses) {
  NeuralGraph g(3, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  EXPECT_EQ(launchesDuring([&] { g.scaleIncomingWeights(0.5f); }), 0);
  g.seedWeights({0, 1}, {2, 2}, {0.9f, 0.9f});
  for (float strength : {0.0f, -1.0f, kNaN}) {
    faults::resetCallCounts();
    g.scaleIncomingWeights(strength);
    EXPECT_EQ(faults::callCounts().launches, 0) << strength;
    EXPECT_EQ(faults::callCounts().fills, 0) << strength;
  }
  EXPECT_EQ(a.w(), (std::vector<float>{0.9f, 0.9f}));
}

TEST_F(LearningTest, ScalingPullsLargeMeanIncomingMagnitudeDown) {
  // Neuron 3 receives 0.9 and -0.9 (mean magnitude 0.9 > 0.5); neuron 2
  // receives 0.4 and 0.2 (mean 0.3, untouched).
  NeuralGraph g(4, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1, 0, 1}, {3, 3, 2, 2}, {0.9f, -0.9f, 0.4f, 0.2f});
  std::vector<float> w{0.9f, -0.9f, 0.4f, 0.2f};
  for (int call = 0; call < 3; ++call) {
    // Sums start from zero on every call.
    const float mean = (std::fabs(w[0]) + std::fabs(w[1])) / 2.0f;
    if (mean > 0.5f) {
      const float factor = 0.5f + 0.5f * (0.5f / mean);
      w[0] *= factor;
      w[1] *= factor;
    }
    g.scaleIncomingWeights(0.5f);
    const std::vector<float> got = a.w();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], w[i], 1e-6) << call << " " << i;
  }
  // Strength above 1 acts as 1: the mean lands on the limit at once.
  g.seedWeights({0, 1}, {3, 3}, {1.0f, 1.0f});
  g.scaleIncomingWeights(7.0f);
  EXPECT_EQ(a.w(), (std::vector<float>{0.5f, 0.5f}));
}

TEST_F(LearningTest, ScalingWithRulesLeavesFixedSynapsesOutOfSumAndScaling) {
  // Neuron 2 has a fixed synapse of 2.0 and a learned one of 0.4; in-degree
  // 2, admitted sum 0.4, mean 0.2: nothing changes. Without rules the same
  // graph would scale both.
  NeuralGraph withRules(3, 0, 1, 8, 4);
  NeuralGraphTestAccess a{withRules};
  withRules.seedWeights({0, 1}, {2, 2}, {2.0f, 0.4f});
  withRules.setLearningRules({0, 1}, {0.02f, 0.02f}, {-1, -1});
  withRules.scaleIncomingWeights(0.5f);
  EXPECT_EQ(a.w(), (std::vector<float>{2.0f, 0.4f}));

  NeuralGraph plain(3, 0, 1, 8, 4);
  NeuralGraphTestAccess b{plain};
  plain.seedWeights({0, 1}, {2, 2}, {2.0f, 0.4f});
  plain.scaleIncomingWeights(0.5f);
  const float factor = 0.5f + 0.5f * (0.5f / 1.2f);
  const std::vector<float> w = b.w();
  EXPECT_NEAR(w[0], 2.0f * factor, 1e-6);
  EXPECT_NEAR(w[1], 0.4f * factor, 1e-6);
}

TEST_F(LearningTest, ScalingSkipsWhenTheSumsCannotBeCleared) {
  NeuralGraph g(3, 0, 1, 8, 4);
  NeuralGraphTestAccess a{g};
  g.seedWeights({0, 1}, {2, 2}, {0.9f, 0.9f});
  faults::injectFault(faults::Op::Fill, 1, Device::Error::InvalidValue);
  ::testing::internal::CaptureStdout();
  g.scaleIncomingWeights(0.5f);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("[NeuralGraph] CUDA chyba (memset sumInW): ") +
                     Device::errorString(Device::Error::InvalidValue) + "\n");
  EXPECT_EQ(a.w(), (std::vector<float>{0.9f, 0.9f}));
}

// A launch that fails before the synapse pass (the activations learning
// reads, the per-neuron scaling factors) is printed and must leave every
// weight as it was: the pass would otherwise read stale activations or apply
// sums as factors.
TEST_F(LearningTest, AFailedPerNeuronPassChangesNoWeight) {
  struct Row {
    const char* name;
    bool scaling;
    int launch;  // the failing launch of the call
  };
  const std::vector<Row> rows = {
      {"learning activation kernel", false, 1},
      {"scale factor kernel", true, 2},
  };
  for (const Row& row : rows) {
    NeuralGraph g(3, 0, 1, 8, 4);
    NeuralGraphTestAccess a{g};
    // Strongly correlated activations and a mean magnitude of 0.9: both
    // calls would change the weights.
    g.seedWeights({0, 1}, {2, 2}, {0.9f, 0.9f});
    a.setAct({1.0f, 1.0f, 1.0f});
    faults::injectFault(faults::Op::Launch, row.launch, Device::Error::InvalidConfiguration);
    ::testing::internal::CaptureStdout();
    if (row.scaling) {
      g.scaleIncomingWeights(0.5f);
    } else {
      g.learn(0.5f, 0.1f, 1.0f, 1.0f, false);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("[NeuralGraph] CUDA chyba (") + row.name + "): " +
                  Device::errorString(Device::Error::InvalidConfiguration) + "\n");
    EXPECT_EQ(a.w(), (std::vector<float>{0.9f, 0.9f})) << row.name;
    (void)Device::getLastError();
    faults::clearFaults();
  }
}

// --- Chemistry -------------------------------------------------------------

TEST_F(LearningTest, PulseChemicalClampsToZeroToTwo) {
  struct Case {
    const char* name;
    float level;
    std::int32_t index;
    float amount;
    float expected;
  };
  const std::vector<Case> cases{
      {"capped at 2", 1.9f, 0, 0.5f, 2.0f}, {"floored at 0", 0.1f, 0, -0.5f, 0.0f},
      {"inside", 0.5f, 0, 0.25f, 0.75f},    {"index C", 0.5f, 1, 0.25f, 0.5f},
      {"index -1", 0.5f, -1, 0.25f, 0.5f},  {"huge", 0.5f, 0, 1e30f, 2.0f},
  };
  for (const Case& c : cases) {
    NeuralGraph g(2, 0, 1, 4, 1);
    NeuralGraphTestAccess a{g};
    g.configureChemistry({c.level}, {0.0f}, {0.1f});
    faults::resetCallCounts();
    g.pulseChemical(c.index, c.amount);
    EXPECT_EQ(g.chemicalLevels(), std::vector<float>{c.expected}) << c.name;
    // Host only: the device copy follows at the next stepChemistry.
    EXPECT_EQ(faults::callCounts().copies, 0) << c.name;
    EXPECT_EQ(a.chem(), std::vector<float>{c.level}) << c.name;
  }
  NeuralGraph g(2, 0, 1, 4, 1);
  g.configureChemistry({0.5f}, {0.0f}, {0.1f});
  g.pulseChemical(0, kNaN);
  EXPECT_TRUE(std::isnan(g.chemicalLevels()[0]));
}

TEST_F(LearningTest, StepChemistryRelaxesTowardBaselineAndUploads) {
  NeuralGraph g(2, 0, 1, 4, 1);
  NeuralGraphTestAccess a{g};
  g.configureChemistry({1.0f, 0.3f, 1.9f}, {0.0f, 1.0f, 1.0f}, {0.1f, 0.0f, 0.5f});
  g.pulseChemical(2, 0.5f);  // 2.0 on the host until the step uploads it
  std::vector<float> level{1.0f, 0.3f, 2.0f};
  const std::vector<float> baseline{0.0f, 1.0f, 1.0f};
  const std::vector<float> rate{0.1f, 0.0f, 0.5f};
  for (int step = 0; step < 2; ++step) {
    for (std::size_t i = 0; i < 3; ++i) level[i] = (baseline[i] - level[i]) * rate[i] + level[i];
    g.stepChemistry();
    EXPECT_EQ(g.chemicalLevels(), level) << step;
    EXPECT_EQ(a.chem(), level) << step;
  }
  EXPECT_FLOAT_EQ(level[0], 0.81f);
  EXPECT_EQ(level[1], 0.3f);
  EXPECT_EQ(level[2], 1.25f);
}

TEST_F(LearningTest, StepChemistryWithoutChemicalsAndAFailedUpload) {
  NeuralGraph none(2, 0, 1, 4, 1);
  faults::resetCallCounts();
  none.stepChemistry();
  EXPECT_EQ(faults::callCounts().copies, 0);

  NeuralGraph g(2, 0, 1, 4, 1);
  g.configureChemistry({1.0f}, {0.0f}, {0.5f});
  faults::injectFault(faults::Op::Copy, 1, Device::Error::InvalidValue);
  ::testing::internal::CaptureStdout();
  g.stepChemistry();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("[NeuralGraph] CUDA chyba (step chem): ") +
                     Device::errorString(Device::Error::InvalidValue) + "\n");
  EXPECT_EQ(g.chemicalLevels(), std::vector<float>{0.5f});
}

}  // namespace
}  // namespace Pelorin::Core::Mind
