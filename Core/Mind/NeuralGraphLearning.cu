// Firing, learning, synaptic scaling and chemistry of the NeuralGraph. The
// rules inside the kernels are described in docs/network-dynamics.md.

#include <math.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Core/Device/Kernel.h"
#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/NeuralGraph.h"

namespace Pelorin::Core::Mind {
namespace {

constexpr const char* kTag = "NeuralGraph";

// Learned weights are kept within [-kWeightLimit, kWeightLimit].
constexpr float kWeightLimit = 1.0f;
// Synaptic scaling pulls a neuron's mean incoming weight magnitude down to
// this when it is above.
constexpr float kScaleMeanLimit = 0.5f;
// A learning chemical's level enters as a factor in [0, kModulationLimit].
constexpr float kModulationLimit = 2.0f;

// Learning rule codes of the per-synapse rules.
constexpr int kRuleDefault = 1;
constexpr int kRuleOja = 2;
constexpr int kRuleContrastive = 3;

PELORIN_HD float finiteOrZero(float x) { return Device::finiteOrZero(x); }

PELORIN_HD float clampTo(float x, float lo, float hi) { return Device::clampTo(x, lo, hi); }

PELORIN_HD bool inRange(int index, int count) { return index >= 0 && index < count; }

// One xorshift32 step. A zero state (which xorshift never leaves) is replaced
// by a fixed non-zero one first.
PELORIN_HD std::uint32_t nextFireState(std::uint32_t s) {
  if (s == 0u) s = 0x6D2B79F5u;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Uniform in [0, 1) from the top 24 bits of a state.
PELORIN_HD float uniformFromState(std::uint32_t s) {
  return static_cast<float>(s >> 8) * 5.9604645e-8f;
}

// Logistic function written so that neither branch overflows; NaN gives 0.
PELORIN_HD float logistic(float z) {
  if (!(z == z)) return 0.0f;
  if (z >= 0.0f) return 1.0f / (1.0f + expf(-z));
  const float e = expf(z);
  return e / (1.0f + e);
}

PELORIN_HD float boundedWeight(float w) {
  return clampTo(finiteOrZero(w), -kWeightLimit, kWeightLimit);
}

PELORIN_HD float decayFactor(float decay) { return clampTo(finiteOrZero(decay), 0.0f, 1.0f); }

PELORIN_KERNEL fireKernel(float* act, const float* acc, const float* indeg, const int* mode,
                          const float* threshold, const float* invTemp, const float* value,
                          std::uint32_t* rng, std::uint8_t* fired, float* probability, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(n)) return;
  const std::uint32_t state = nextFireState(rng[i]);
  rng[i] = state;
  if (mode[i] == 0) {
    fired[i] = 0;
    probability[i] = 0.0f;
    return;
  }
  const float deg = finiteOrZero(indeg[i]);
  const float drive = finiteOrZero(act[i]) + finiteOrZero(acc[i]) / (deg > 1.0f ? deg : 1.0f);
  const float p = logistic(finiteOrZero(invTemp[i]) * (drive - finiteOrZero(threshold[i])));
  probability[i] = p;
  const bool fires = uniformFromState(state) < p;
  fired[i] = fires ? 1 : 0;
  if (fires) act[i] = clampTo(finiteOrZero(value[i]), -1.0f, 1.0f);
}

// The activations learning reads, non-finite ones as 0: sanitised once per
// neuron here instead of twice per synapse.
PELORIN_KERNEL learningActivationKernel(const float* act, float* out, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i < static_cast<unsigned>(n)) out[i] = finiteOrZero(act[i]);
}

// `act` of the learning kernels is learningActivationKernel's output; what
// every synapse shares (rates, the decay factor) is settled by the host once
// per launch. The synapse kernels below take kCheck false when the host has
// proven that every source and target lies in 0 .. N-1; the checks then drop
// out.
template <bool kCheck>
PELORIN_KERNEL hebbKernel(const int* src, const int* dst, float* w, const float* act, int edges,
                          float eta, float decayRate, int neurons) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(edges)) return;
  const int s = src[i];
  const int t = dst[i];
  if (kCheck && (!inRange(s, neurons) || !inRange(t, neurons))) return;
  const float pre = act[s];
  const float post = act[t];
  const float old = finiteOrZero(w[i]);
  w[i] = boundedWeight(old + eta * pre * post - decayRate * old);
}

template <bool kCheck>
PELORIN_KERNEL learnKernel(const int* src, const int* dst, float* w, const float* act,
                           const int* rule, const float* rate, const int* lmod, const float* chem,
                           int chemCount, int edges, float decayRate, float scale, float signFactor,
                           bool contrastive, int neurons) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(edges)) return;
  const int r = rule[i];
  // Oja runs in ordinary updates only, the contrastive rule in the two phases
  // of a contrastive update only; unknown codes do not learn.
  const bool learns = r == kRuleDefault || (r == kRuleOja && !contrastive) ||
                      (r == kRuleContrastive && contrastive);
  if (!learns) return;
  const int s = src[i];
  const int t = dst[i];
  if (kCheck && (!inRange(s, neurons) || !inRange(t, neurons))) return;
  float modulation = 1.0f;
  const int m = lmod[i];
  if (chem != nullptr && inRange(m, chemCount)) {
    modulation = clampTo(finiteOrZero(chem[m]), 0.0f, kModulationLimit);
  }
  const float eta = finiteOrZero(rate[i] * scale * modulation);
  const float pre = act[s];
  const float post = act[t];
  const float old = finiteOrZero(w[i]);
  float change = 0.0f;
  if (r == kRuleOja) {
    change = eta * post * (pre - post * old);
  } else {
    change = signFactor * eta * pre * post;
  }
  w[i] = boundedWeight(old + change - decayRate * old);
}

// With a rule array (kRules) only synapses with a learning rule (1 to 3) are
// admitted; without one every synapse takes part.
template <bool kRules>
PELORIN_HD bool admitted(const int* rule, unsigned i) {
  if constexpr (!kRules) {
    return true;
  } else {
    const int r = rule[i];
    return r == kRuleDefault || r == kRuleOja || r == kRuleContrastive;
  }
}

template <bool kCheck, bool kRules>
PELORIN_KERNEL accumInWKernel(const int* dst, const float* w, const int* rule, float* sumInW,
                              int edges, int neurons) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(edges) || !admitted<kRules>(rule, i)) return;
  const int t = dst[i];
  if (kCheck && !inRange(t, neurons)) return;
  Device::deviceAtomicAdd(&sumInW[t], fabsf(finiteOrZero(w[i])));
}

// Marks a neuron whose incoming weights stay as they are.
constexpr float kKeepWeights = -1.0f;

// One thread per neuron: turns its sum of incoming magnitudes into the factor
// its admitted incoming weights are multiplied by, or kKeepWeights. Computed
// once per neuron rather than once per synapse (the same operations, so the
// same factor).
PELORIN_KERNEL scaleFactorKernel(float* sumToFactor, const float* indeg, float strength,
                                 int neurons) {
  const float s = clampTo(finiteOrZero(strength), 0.0f, 1.0f);
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(neurons)) return;
  const float deg = finiteOrZero(indeg[i]);
  const float mean = finiteOrZero(sumToFactor[i]) / (deg > 1.0f ? deg : 1.0f);
  // The factor lies in [0, 1]: s and 0.5 / mean both do.
  sumToFactor[i] =
      mean > kScaleMeanLimit ? (1.0f - s) + s * (kScaleMeanLimit / mean) : kKeepWeights;
}

template <bool kCheck, bool kRules>
PELORIN_KERNEL scaleInWKernel(const int* dst, float* w, const int* rule, const float* factors,
                              int edges, int neurons) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(edges) || !admitted<kRules>(rule, i)) return;
  const int t = dst[i];
  if (kCheck && !inRange(t, neurons)) return;
  const float factor = factors[t];
  if (factor == kKeepWeights) return;
  w[i] = finiteOrZero(w[i]) * factor;
}

template <typename T>
bool holds(const DeviceBuffer<T>& buffer, std::size_t count) {
  return buffer.data() != nullptr && buffer.size() >= count;
}

}  // namespace

void NeuralGraph::fire() {
  if (!fireEnabled_ || neurons_ <= 0) return;
  const auto n = static_cast<std::size_t>(neurons_);
  // Arrays whose allocation failed were reported then; firing waits for them.
  if (!holds(dAct_, n) || !holds(dAcc_, n) || !holds(dIndeg_, n) || !holds(dFireMode_, n) ||
      !holds(dFireThreshold_, n) || !holds(dFireInvTemp_, n) || !holds(dFireValue_, n) ||
      !holds(dFireRng_, n) || !holds(dFired_, n) || !holds(dFireProbability_, n)) {
    return;
  }
  // The launch returns its own error only, never one an earlier call left
  // pending, so the thread's last error is neither read nor cleared here: an
  // earlier failure was printed by the call that failed and stays pending.
  checkDevice(Device::launch<fireKernel>(Device::linearLaunch(n), dAct_.data(), dAcc_.data(),
                                         dIndeg_.data(), dFireMode_.data(), dFireThreshold_.data(),
                                         dFireInvTemp_.data(), dFireValue_.data(), dFireRng_.data(),
                                         dFired_.data(), dFireProbability_.data(), neurons_),
              kTag, "fire kernel");
}

void NeuralGraph::learn(float rate, float decay, float scale, float sign, bool contrastive) {
  if (edges_ <= 0) return;
  const auto e = static_cast<std::size_t>(edges_);
  const auto n = static_cast<std::size_t>(neurons_);
  if (!holds(dSrc_, e) || !holds(dDst_, e) || !holds(dW_, e) || !holds(dAct_, n) ||
      !holds(dLearnAct_, n) || n == 0) {
    return;
  }
  // Learning from activations that were not copied would read stale ones.
  if (!checkDevice(Device::launch<learningActivationKernel>(Device::linearLaunch(n),
                                                            static_cast<const float*>(dAct_.data()),
                                                            dLearnAct_.data(), neurons_),
                   kTag, "learning activation kernel")) {
    return;
  }
  const float* act = dLearnAct_.data();
  const float decayRate = decayFactor(decay);
  if (hasLearningRules_ && (!holds(dLrule_, e) || !holds(dLrate_, e) || !holds(dLmod_, e))) return;
  // The launches' results are checked out here: a check inside the variants
  // would change how the compiler lays out their loops.
  auto update = [&](auto checked) {
    constexpr bool kCheck = decltype(checked)::value;
    if (hasLearningRules_) {
      const float* chem = holds(dChem_, static_cast<std::size_t>(chemCount_)) && chemCount_ > 0
                              ? dChem_.data()
                              : nullptr;
      return Device::launch<learnKernel<kCheck>>(Device::linearLaunch(e), dSrc_.data(), dDst_.data(),
                                                 dW_.data(), act, dLrule_.data(), dLrate_.data(),
                                                 dLmod_.data(), chem, chemCount_, edges_, decayRate,
                                                 scale, finiteOrZero(sign), contrastive, neurons_);
    }
    return Device::launch<hebbKernel<kCheck>>(Device::linearLaunch(e), dSrc_.data(), dDst_.data(),
                                              dW_.data(), act, edges_,
                                              finiteOrZero(sign * rate * scale), decayRate,
                                              neurons_);
  };
  checkDevice(uncheckedSynapses() ? update(std::false_type{}) : update(std::true_type{}), kTag,
              hasLearningRules_ ? "learn kernel" : "hebb kernel");
}

void NeuralGraph::scaleIncomingWeights(float strength) {
  // A NaN strength is no strength; without neurons no synapse has a target.
  if (edges_ <= 0 || neurons_ <= 0 || !(strength > 0.0f)) return;
  const auto e = static_cast<std::size_t>(edges_);
  const auto n = static_cast<std::size_t>(neurons_);
  // Scaling from sums that were not cleared would act on stale values.
  if (!zeroChecked(dSumInW_, n, kTag, "memset sumInW")) return;
  if (!holds(dDst_, e) || !holds(dW_, e) || !holds(dIndeg_, n)) return;
  const std::int32_t* rule = nullptr;
  if (hasLearningRules_) {
    if (!holds(dLrule_, e)) return;
    rule = dLrule_.data();
  }
  // The launches' results are checked out here, as in learn.
  struct Launches {
    Device::Error accumulate = Device::Error::Success;
    Device::Error factors = Device::Error::Success;
    Device::Error scale = Device::Error::Success;
  };
  auto scaling = [&](auto checked, auto rules) {
    constexpr bool kCheck = decltype(checked)::value;
    constexpr bool kRules = decltype(rules)::value;
    Launches launched;
    launched.accumulate = Device::launch<accumInWKernel<kCheck, kRules>>(
        Device::linearLaunch(e), dDst_.data(), dW_.data(), rule, dSumInW_.data(), edges_, neurons_);
    launched.factors = Device::launch<scaleFactorKernel>(
        Device::linearLaunch(n), dSumInW_.data(), static_cast<const float*>(dIndeg_.data()),
        strength, neurons_);
    // Sums that were not turned into factors must not be applied as factors.
    if (launched.factors == Device::Error::Success) {
      launched.scale = Device::launch<scaleInWKernel<kCheck, kRules>>(
          Device::linearLaunch(e), dDst_.data(), dW_.data(), rule,
          static_cast<const float*>(dSumInW_.data()), edges_, neurons_);
    }
    return launched;
  };
  auto withRules = [&](auto checked) {
    return rule != nullptr ? scaling(checked, std::true_type{})
                           : scaling(checked, std::false_type{});
  };
  const Launches launched =
      uncheckedSynapses() ? withRules(std::false_type{}) : withRules(std::true_type{});
  checkDevice(launched.accumulate, kTag, "accum inW kernel");
  checkDevice(launched.factors, kTag, "scale factor kernel");
  checkDevice(launched.scale, kTag, "scale inW kernel");
}

void NeuralGraph::pulseChemical(std::int32_t index, float amount) {
  if (index < 0 || index >= chemCount_ || static_cast<std::size_t>(index) >= chemLevel_.size()) {
    return;
  }
  const float sum = chemLevel_[static_cast<std::size_t>(index)] + amount;
  float level = sum;
  if (sum == sum) level = sum < 0.0f ? 0.0f : (sum > 2.0f ? 2.0f : sum);
  chemLevel_[static_cast<std::size_t>(index)] = level;
}

void NeuralGraph::stepChemistry() {
  if (chemCount_ <= 0) return;
  const auto c = static_cast<std::size_t>(chemCount_);
  if (chemLevel_.size() < c) return;
  for (std::size_t i = 0; i < c; ++i) {
    const float baseline = i < chemBaseline_.size() ? chemBaseline_[i] : 0.0f;
    const float rate = i < chemRate_.size() ? chemRate_[i] : 0.0f;
    const float level = chemLevel_[i];
    chemLevel_[i] = (baseline - level) * rate + level;
  }
  uploadChecked(dChem_, chemLevel_.data(), c, kTag, "step chem");
}

}  // namespace Pelorin::Core::Mind
