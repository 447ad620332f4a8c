// The kernels of one network step. The arithmetic is described in
// docs/network-dynamics.md; the host side is NeuralGraph::step below.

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

// Fan-in up to which a rate neuron sums its inputs as they come.
constexpr float kFanInKnee = 16.0f;
// Adaptation: rate per step and share of the activation it tracks.
constexpr float kAdaptRate = 0.05f;
constexpr float kAdaptShare = 0.2f;
// Inverse temperature of the select groups' softmax.
constexpr float kSelectInverseTemperature = 4.0f;
// Bounds of the polarization units' inertia.
constexpr float kPolarizationMaxMu = 0.95f;
// Passed to the polarization kernels: guards divisions and ignores silent
// controllers.
constexpr float kPolarizationEpsilon = 1.0e-4f;

constexpr int kLinearMode = NeuralGraph::kLinearActivationMode;

PELORIN_HD bool isFinite(float x) { return x == x && x - x == 0.0f; }

PELORIN_HD float finiteOr0(float x) { return Device::finiteOrZero(x); }

// Clamps to [lo, hi]; NaN passes through.
PELORIN_HD float clampTo(float x, float lo, float hi) { return Device::clampTo(x, lo, hi); }

PELORIN_HD bool inRange(int index, int count) { return index >= 0 && index < count; }

// Keeps (x, y) inside the unit disk.
PELORIN_HD void clipToUnitDisk(float& x, float& y) {
  const float length = sqrtf(x * x + y * y);
  if (length > 1.0f) {
    x /= length;
    y /= length;
  }
}

// --- Propagation -----------------------------------------------------------

// Transmission factor of synapse i's gate: 1 when ungated (no gate list, -1 or
// out of range), else the gate's activation limited to [0, 1].
PELORIN_DEVICE float gateFactor(const int* gate, const float* gateAct, int i, int n) {
  if (gate == nullptr) return 1.0f;
  const int g = gate[i];
  if (!inRange(g, n)) return 1.0f;
  const float v = gateAct[g];
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// The chemical level that scales synapse i, 1 when it has none in range.
PELORIN_DEVICE float chemicalFactor(const int* wmod, const float* chem, int chemCount, int i) {
  if (wmod == nullptr || chem == nullptr) return 1.0f;
  const int m = wmod[i];
  return inRange(m, chemCount) ? chem[m] : 1.0f;
}

// chemicalFactor for a launch whose lists the host has checked: with
// chemicals, the modulator list and the levels exist.
template <bool kPlain>
PELORIN_DEVICE float chemicalFactorOf(const int* wmod, const float* chem, int chemCount, int i) {
  if constexpr (!kPlain) {
    return chemicalFactor(wmod, chem, chemCount, i);
  } else {
    const int m = wmod[i];
    return inRange(m, chemCount) ? chem[m] : 1.0f;
  }
}

// The activation a synapse sees now: a select group's member passes its
// activation weighted by its selection.
PELORIN_DEVICE float currentSource(const float* act, const float* gateAct,
                                   const std::uint8_t* selectMask, int s) {
  const float a = act[s];
  return (selectMask != nullptr && selectMask[s] != 0) ? a * gateAct[s] : a;
}

// The activation with which the step `delay` steps ago began.
PELORIN_DEVICE float pastSource(const float* act, const float* hist, const int* delay, int i, int s,
                                int n, int cursor, int depth) {
  if (hist == nullptr || delay == nullptr || depth < 2) return act[s];
  int d = delay[i];
  if (d < 0) d = 0;
  if (d > depth - 1) d = depth - 1;
  int slot = cursor % depth;
  if (slot < 0) slot += depth;
  slot -= d;
  if (slot < 0) slot += depth;
  return hist[static_cast<std::size_t>(slot) * static_cast<std::size_t>(n) +
              static_cast<std::size_t>(s)];
}

// pastSource for a launch whose history the host has checked: the ring
// exists with depth >= 2, 0 <= cursor < depth and every delay lies in
// 0 .. depth-1, so the slot needs no clamp or remainder and the checks drop
// out of the loop.
template <bool kPlain>
PELORIN_DEVICE float pastSourceOf(const float* act, const float* hist, const int* delay, int i,
                                  int s, int n, int cursor, int depth) {
  if constexpr (!kPlain) {
    return pastSource(act, hist, delay, i, s, n, cursor, depth);
  } else {
    int slot = cursor - delay[i];
    if (slot < 0) slot += depth;
    return hist[static_cast<std::size_t>(slot) * static_cast<std::size_t>(n) +
                static_cast<std::size_t>(s)];
  }
}

// Adds synapse i's delivered value to its target's ordinary or adapter sum.
PELORIN_DEVICE void deliver(const float* adapterScale, int i, int t, float value, float* acc,
                            float* adapterAcc) {
  const float scale = adapterScale != nullptr ? adapterScale[i] : 0.0f;
  if (scale == 0.0f) {
    Device::deviceAtomicAdd(&acc[t], value);
  } else {
    Device::deviceAtomicAdd(&adapterAcc[t], value * scale);
  }
}

// The scatter kernels come in two forms. The plain one is launched when the
// host has proven that every source and target lies in 0 .. N-1, that no
// synapse is gated, no synapse is an adapter synapse and (undelayed) no
// neuron is in a select group, or (delayed) that the history ring is usable,
// and (modulated) that the modulator list and levels exist: it leaves those
// checks and factors out, which changes no result, since they would be 1,
// ordinary, unselected and in range.
template <bool kPlain>
PELORIN_KERNEL scatterKernel(const int* src, const int* dst, const float* w, const int* gate,
                             const float* adapterScale, const float* act, const float* gateAct,
                             const std::uint8_t* selectMask, float* acc, float* adapterAcc, int e,
                             int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(e)) return;
  const int k = static_cast<int>(i);
  const int s = src[k];
  const int t = dst[k];
  if constexpr (kPlain) {
    gate = nullptr;
    adapterScale = nullptr;
    selectMask = nullptr;
  } else {
    if (!inRange(s, n) || !inRange(t, n)) return;
  }
  const float value =
      w[k] * currentSource(act, gateAct, selectMask, s) * gateFactor(gate, gateAct, k, n);
  deliver(adapterScale, k, t, value, acc, adapterAcc);
}

template <bool kPlain>
PELORIN_KERNEL scatterKernelMod(const int* src, const int* dst, const float* w, const int* wmod,
                                const int* gate, const float* adapterScale, const float* chem,
                                int chemCount, const float* act, const float* gateAct,
                                const std::uint8_t* selectMask, float* acc, float* adapterAcc,
                                int e, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(e)) return;
  const int k = static_cast<int>(i);
  const int s = src[k];
  const int t = dst[k];
  if constexpr (kPlain) {
    gate = nullptr;
    adapterScale = nullptr;
    selectMask = nullptr;
  } else {
    if (!inRange(s, n) || !inRange(t, n)) return;
  }
  const float value = w[k] * currentSource(act, gateAct, selectMask, s) *
                      gateFactor(gate, gateAct, k, n) *
                      chemicalFactorOf<kPlain>(wmod, chem, chemCount, k);
  deliver(adapterScale, k, t, value, acc, adapterAcc);
}

template <bool kPlain>
PELORIN_KERNEL scatterKernelDelay(const int* src, const int* dst, const float* w, const int* delay,
                                  const int* gate, const float* adapterScale, const float* act,
                                  const float* gateAct, const float* hist, int n, int cursor,
                                  int depth, float* acc, float* adapterAcc, int e) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(e)) return;
  const int k = static_cast<int>(i);
  const int s = src[k];
  const int t = dst[k];
  if constexpr (kPlain) {
    gate = nullptr;
    adapterScale = nullptr;
  } else {
    if (!inRange(s, n) || !inRange(t, n)) return;
  }
  const float value = w[k] * pastSourceOf<kPlain>(act, hist, delay, k, s, n, cursor, depth) *
                      gateFactor(gate, gateAct, k, n);
  deliver(adapterScale, k, t, value, acc, adapterAcc);
}

template <bool kPlain>
PELORIN_KERNEL scatterKernelModDelay(const int* src, const int* dst, const float* w,
                                     const int* wmod, const int* delay, const int* gate,
                                     const float* adapterScale, const float* chem, int chemCount,
                                     const float* act, const float* gateAct, const float* hist,
                                     int n, int cursor, int depth, float* acc, float* adapterAcc,
                                     int e) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(e)) return;
  const int k = static_cast<int>(i);
  const int s = src[k];
  const int t = dst[k];
  if constexpr (kPlain) {
    gate = nullptr;
    adapterScale = nullptr;
  } else {
    if (!inRange(s, n) || !inRange(t, n)) return;
  }
  const float value = w[k] * pastSourceOf<kPlain>(act, hist, delay, k, s, n, cursor, depth) *
                      gateFactor(gate, gateAct, k, n) *
                      chemicalFactorOf<kPlain>(wmod, chem, chemCount, k);
  deliver(adapterScale, k, t, value, acc, adapterAcc);
}

// --- Activation ------------------------------------------------------------

// The plain form is launched when the host knows that no neuron is a linear
// unit and the step is not clamped: those branches drop out and the rate
// neurons' arithmetic stays. Coupling to the polarization units is left out
// too unless kCoupled, which the host sets only with the units' vectors given.
// Neurons 0 .. driven-1 take their input; `broadcast` is the gain that counts.
template <bool kPlain, bool kCoupled>
PELORIN_KERNEL activateKernel(float* act, const float* acc, const float* adapterAcc,
                              const float* bias, const float* input, const float* leak,
                              const float* gain, float* adapt, const float* excite,
                              const float* indeg, const float* adapterIndeg, const int* mode,
                              const float* dirX, const float* dirY, const int* polUnit,
                              const float* polAlpha, const float* polX, const float* polY,
                              int driven, int n, float broadcast, int clampFirst, int clampCount,
                              const float* clampValues, bool clamp, int polUnits) {
  const unsigned idx = PELORIN_GLOBAL_X;
  if (idx >= static_cast<unsigned>(n)) return;
  const int i = static_cast<int>(idx);
  const bool linear = !kPlain && mode[i] == kLinearMode;
  const float prev = finiteOr0(act[i]);
  const float adaptation = finiteOr0(adapt[i]);

  const long long clampIndex = static_cast<long long>(i) - clampFirst;
  const bool clamped =
      !kPlain && clamp && clampValues != nullptr && clampIndex >= 0 && clampIndex < clampCount;

  float next = 0.0f;
  if (clamped) {
    next = clampTo(finiteOr0(clampValues[clampIndex]), -1.0f, 1.0f);
  } else if (i < driven) {
    next = clampTo(finiteOr0(input[i]), -1.0f, 1.0f);
  } else {
    float synaptic = 0.0f;
    if (linear) {
      const float d = indeg[i] > 1.0f ? indeg[i] : 1.0f;
      synaptic = acc[i] / d + adapterAcc[i];
    } else {
      const float fanIn = indeg[i] + adapterIndeg[i];
      const float norm = fanIn > kFanInKnee ? 1.0f / sqrtf(fanIn / kFanInKnee) : 1.0f;
      synaptic = (acc[i] + adapterAcc[i]) * norm;
    }
    float u = gain[i] * synaptic + bias[i] + excite[i] + broadcast * prev;
    if constexpr (!kPlain || kCoupled) {
      const float alpha = finiteOr0(polAlpha[i]);
      const int unit = polUnit[i];
      const bool unitsGiven = kPlain || (polX != nullptr && polY != nullptr);
      if (alpha != 0.0f && unitsGiven && inRange(unit, polUnits)) {
        u += alpha * (dirX[i] * polX[unit] + dirY[i] * polY[unit]);
      }
    }
    if (!linear) u -= adaptation;
    const float target = finiteOr0(linear ? clampTo(u, -1.0f, 1.0f) : tanhf(u));
    const float lambda = clampTo(finiteOr0(leak[i]), 0.0f, 1.0f);
    next = lambda * prev + (1.0f - lambda) * target;
  }
  act[i] = next;
  adapt[i] = linear ? 0.0f : adaptation + kAdaptRate * (kAdaptShare * next - adaptation);
}

// --- Select groups ---------------------------------------------------------

// Ordering key of an activation: NaN and anything below -2 count as -2.
PELORIN_DEVICE float selectionKey(float a) { return a >= -2.0f ? (a > 2.0f ? 2.0f : a) : -2.0f; }

// One thread: softmax weights of the top k activations of the range into
// `out`, 0 for the other members.
PELORIN_KERNEL topKSoftmaxActivationRangeKernel(const float* act, float* out, int begin, int count,
                                                int k) {
  if (PELORIN_GLOBAL_X != 0) return;
  if (begin < 0 || count <= 0) return;
  if (k > count) k = count;
  const float* a = act + begin;
  float* o = out + begin;
  for (int j = 0; j < count; ++j) o[j] = 0.0f;
  // Selected members are marked with -1 until their weights are written.
  float top = 0.0f;
  for (int r = 0; r < k; ++r) {
    int best = -1;
    float bestKey = 0.0f;
    for (int j = 0; j < count; ++j) {
      if (o[j] != 0.0f) continue;
      const float key = selectionKey(a[j]);
      if (best < 0 || key > bestKey) {
        best = j;
        bestKey = key;
      }
    }
    o[best] = -1.0f;
    if (r == 0) top = bestKey;
  }
  float sum = 0.0f;
  for (int j = 0; j < count; ++j) {
    if (o[j] < 0.0f) {
      o[j] = expf(kSelectInverseTemperature * (selectionKey(a[j]) - top));
      sum += o[j];
    }
  }
  // The top member contributes exp(0) = 1, so sum >= 1.
  for (int j = 0; j < count; ++j) {
    if (o[j] > 0.0f) o[j] /= sum;
  }
}

// --- Polarization ----------------------------------------------------------

PELORIN_KERNEL polarizeReduceKernel(const float* act, const int* polUnit, const float* dirX,
                                    const float* dirY, float* sumX, float* sumY, float* sumW, int n,
                                    int polUnits) {
  const unsigned idx = PELORIN_GLOBAL_X;
  if (idx >= static_cast<unsigned>(n)) return;
  const int i = static_cast<int>(idx);
  const int unit = polUnit[i];
  if (!inRange(unit, polUnits)) return;
  const float a = finiteOr0(act[i]);
  Device::deviceAtomicAdd(&sumX[unit], a * dirX[i]);
  Device::deviceAtomicAdd(&sumY[unit], a * dirY[i]);
  Device::deviceAtomicAdd(&sumW[unit], a < 0.0f ? -a : a);
}

PELORIN_KERNEL polarizeIntegrateKernel(float* polX, float* polY, float* polVX, float* polVY,
                                       const float* sumX, const float* sumY, const float* sumW,
                                       const float* eta, const float* mu, float epsilon,
                                       int polUnits) {
  const unsigned idx = PELORIN_GLOBAL_X;
  if (idx >= static_cast<unsigned>(polUnits)) return;
  const int u = static_cast<int>(idx);
  const float weight = finiteOr0(sumW[u]) + epsilon;
  const float tx = finiteOr0(sumX[u]) / weight;
  const float ty = finiteOr0(sumY[u]) / weight;
  const float pull = clampTo(finiteOr0(eta[u]), 0.0f, 1.0f);
  const float inertia = clampTo(finiteOr0(mu[u]), 0.0f, kPolarizationMaxMu);
  float x = finiteOr0(polX[u]);
  float y = finiteOr0(polY[u]);
  const float vx = inertia * finiteOr0(polVX[u]) + pull * (tx - x);
  const float vy = inertia * finiteOr0(polVY[u]) + pull * (ty - y);
  x += vx;
  y += vy;
  clipToUnitDisk(x, y);
  polX[u] = x;
  polY[u] = y;
  polVX[u] = vx;
  polVY[u] = vy;
}

// One thread per binding; the thread of a unit's first binding applies all of
// that unit's bindings in list order, so no two threads write one unit.
PELORIN_KERNEL polarizationControlKernel(float* polX, float* polY, const float* act,
                                         const int* ctlUnit, const int* ctlX, const int* ctlY,
                                         const float* strength, float epsilon, int count,
                                         int polUnits, int n) {
  const unsigned idx = PELORIN_GLOBAL_X;
  if (idx >= static_cast<unsigned>(count)) return;
  const int b = static_cast<int>(idx);
  const int unit = ctlUnit[b];
  if (!inRange(unit, polUnits)) return;
  for (int j = 0; j < b; ++j) {
    if (ctlUnit[j] == unit) return;
  }
  float x = finiteOr0(polX[unit]);
  float y = finiteOr0(polY[unit]);
  for (int j = b; j < count; ++j) {
    if (ctlUnit[j] != unit || !inRange(ctlX[j], n) || !inRange(ctlY[j], n)) continue;
    float dx = finiteOr0(act[ctlX[j]]);
    float dy = finiteOr0(act[ctlY[j]]);
    if (sqrtf(dx * dx + dy * dy) < epsilon) continue;
    clipToUnitDisk(dx, dy);
    const float s = clampTo(finiteOr0(strength[j]), 0.0f, 1.0f);
    x += s * (dx - x);
    y += s * (dy - y);
    clipToUnitDisk(x, y);
  }
  polX[unit] = x;
  polY[unit] = y;
}

// The buffer's data when it holds at least `count` elements, else null.
template <typename T>
T* dataIfHolds(const DeviceBuffer<T>& buffer, std::size_t count) {
  return buffer.size() >= count ? buffer.data() : nullptr;
}

Device::LaunchConfig threadsOver(std::int32_t count) {
  return Device::linearLaunch(static_cast<std::size_t>(count));
}

}  // namespace

Device::Error NeuralGraph::launchSelectGroup(const SelectGroup& group) {
  const std::int64_t end = static_cast<std::int64_t>(group.begin) + group.count;
  if (group.begin < 0 || group.count <= 0 || end > neurons_ ||
      dAct_.size() < static_cast<std::uint64_t>(end) ||
      dGateAct_.size() < static_cast<std::uint64_t>(end)) {
    return Device::Error::InvalidValue;
  }
  const Device::LaunchConfig single{Device::Dim3{1, 1, 1}, Device::Dim3{1, 1, 1}, nullptr};
  return Device::launch<topKSoftmaxActivationRangeKernel>(
      single, static_cast<const float*>(dAct_.data()), dGateAct_.data(), group.begin, group.count,
      group.k);
}

void NeuralGraph::step(float broadcastGain, bool drive, bool clamp) {
  // A per-neuron array that could not be allocated was reported then; the
  // kernels must not run on it.
  if (!neuronStateReady()) return;
  const std::int32_t n = neurons_;
  const auto neurons = static_cast<std::size_t>(n);
  float* act = dAct_.data();
  float* gateAct = dGateAct_.data();

  // 1. Accumulators.
  (void)zeroChecked(dAcc_, neurons, kTag, "memset acc");
  (void)zeroChecked(dAdapterAcc_, neurons, kTag, "memset adapterAcc");

  // 2. History snapshot into the cursor's slot.
  if (hasDelays_) {
    copyOnDeviceChecked(dActHist_, static_cast<std::size_t>(histCursor_) * neurons,
                        static_cast<const float*>(act), neurons, kTag, "hist snapshot");
  }

  // 3. Propagation; the variant follows the presence of delays and chemicals.
  // Lists that carry nothing (no gate names a neuron, no adapter scale, no
  // select group) are not handed over, and indices proven at upload are not
  // checked again, so the loop over the synapses does only the arithmetic.
  const auto e = static_cast<std::size_t>(edges_);
  const bool synapsesReady = e > 0 && dSrc_.size() >= e && dDst_.size() >= e && dW_.size() >= e &&
                             dAdapterScale_.size() >= e;
  if (synapsesReady) {
    const int* gate = (fastPaths_ && !anyGate_) ? nullptr : dataIfHolds(dGate_, e);
    const float* adapterScale = (fastPaths_ && !anyAdapter_) ? nullptr : dAdapterScale_.data();
    const std::uint8_t* selectMask =
        (fastPaths_ && selectGroups_.empty()) ? nullptr : dSelectMask_.data();
    const float* hist = dataIfHolds(dActHist_, static_cast<std::size_t>(histDepth_) * neurons);
    const int* delay = dataIfHolds(dDelay_, e);
    const int* wmod = dataIfHolds(dWmod_, e);
    const float* chem = dataIfHolds(dChem_, static_cast<std::size_t>(chemCount_));
    const Device::LaunchConfig config = threadsOver(edges_);
    auto propagate = [&](auto plain) {
      constexpr bool kPlain = decltype(plain)::value;
      if (!hasDelays_ && chemCount_ == 0) {
        return Device::launch<scatterKernel<kPlain>>(config, dSrc_.data(), dDst_.data(), dW_.data(),
                                                     gate, adapterScale, act, gateAct, selectMask,
                                                     dAcc_.data(), dAdapterAcc_.data(), edges_, n);
      }
      if (!hasDelays_) {
        return Device::launch<scatterKernelMod<kPlain>>(
            config, dSrc_.data(), dDst_.data(), dW_.data(), wmod, gate, adapterScale, chem,
            chemCount_, act, gateAct, selectMask, dAcc_.data(), dAdapterAcc_.data(), edges_, n);
      }
      if (chemCount_ == 0) {
        return Device::launch<scatterKernelDelay<kPlain>>(
            config, dSrc_.data(), dDst_.data(), dW_.data(), delay, gate, adapterScale, act, gateAct,
            hist, n, histCursor_, histDepth_, dAcc_.data(), dAdapterAcc_.data(), edges_);
      }
      return Device::launch<scatterKernelModDelay<kPlain>>(
          config, dSrc_.data(), dDst_.data(), dW_.data(), wmod, delay, gate, adapterScale, chem,
          chemCount_, act, gateAct, hist, n, histCursor_, histDepth_, dAcc_.data(),
          dAdapterAcc_.data(), edges_);
    };
    // The delayed variants know nothing of select groups; theirs is plain only
    // with a usable history ring, a cursor inside it and delays that fit it.
    const bool historyReady = hist != nullptr && delay != nullptr && histDepth_ >= 2 &&
                              histCursor_ >= 0 && histCursor_ < histDepth_ &&
                              delaysFitHistory_;
    const bool chemistryReady = chemCount_ == 0 || (wmod != nullptr && chem != nullptr);
    const bool plain = uncheckedSynapses() && gate == nullptr && adapterScale == nullptr &&
                       chemistryReady && (hasDelays_ ? historyReady : selectMask == nullptr);
    // A failed scatter leaves the sums undefined; the step goes on with them
    // (see docs/device-kernels.md).
    checkDevice(plain ? propagate(std::true_type{}) : propagate(std::false_type{}), kTag,
                "scatter kernel");
  }

  // 4. Activation. The unit arrays are handed over only when they hold P
  // units; the kernel reads them only for a coupled neuron of a valid unit.
  const auto units = static_cast<std::size_t>(polUnits_ > 0 ? polUnits_ : 0);
  const float* polX = dataIfHolds(dPolX_, units);
  const float* polY = dataIfHolds(dPolY_, units);
  const std::int32_t activeUnits = (polX != nullptr && polY != nullptr) ? polUnits_ : 0;
  const float* clampValues =
      dataIfHolds(dClamp_, static_cast<std::size_t>(clampCount_ > 0 ? clampCount_ : 0));
  if (n > 0) {
    // What every neuron shares is settled here once: the broadcast gain that
    // counts (a negative or non-finite one counts as 0) and how many input
    // neurons take their input.
    const float broadcast =
        (isFinite(broadcastGain) && broadcastGain > 0.0f) ? broadcastGain : 0.0f;
    const std::int32_t driven = (drive && dInput_.data() != nullptr) ? inputNeurons_ : 0;
    auto activate = [&](auto plain, auto coupled) {
      return Device::launch<activateKernel<decltype(plain)::value, decltype(coupled)::value>>(
          threadsOver(n), act, dAcc_.data(), dAdapterAcc_.data(), dBias_.data(), dInput_.data(),
          dLeak_.data(), dGain_.data(), dAdapt_.data(), dExcite_.data(), dIndeg_.data(),
          dAdapterIndeg_.data(), dActivationMode_.data(), dDirX_.data(), dDirY_.data(),
          dPolUnit_.data(), dPolAlpha_.data(), polX, polY, driven, n, broadcast, clampFirst_,
          clampCount_, clampValues, clamp, activeUnits);
    };
    // Without coupling (every alpha 0) the kernel would add nothing.
    const bool coupled = polEnabled_ && activeUnits > 0;
    Device::Error activated = Device::Error::Success;
    if (!fastPaths_ || clamp || anyLinear_) {
      activated = activate(std::false_type{}, std::true_type{});
    } else if (coupled) {
      activated = activate(std::true_type{}, std::true_type{});
    } else {
      activated = activate(std::true_type{}, std::false_type{});
    }
    checkDevice(activated, kTag, "activate kernel");
  }

  // 5. Gate activations follow the new activations ...
  copyOnDeviceChecked(dGateAct_, 0, static_cast<const float*>(act), neurons, kTag,
                      "refresh gate activations");
  // 6. ... except inside the select groups.
  for (const SelectGroup& group : selectGroups_) {
    checkDevice(launchSelectGroup(group), kTag, "select group kernel");
  }

  // 7. Polarization units.
  if (polEnabled_ && polUnits_ > 0) {
    const bool sumsCleared = zeroChecked(dPolSumX_, units, kTag, "memset polSumX") &
                             zeroChecked(dPolSumY_, units, kTag, "memset polSumY") &
                             zeroChecked(dPolSumW_, units, kTag, "memset polSumW");
    const bool unitsReady = sumsCleared && activeUnits > 0 && dPolVX_.size() >= units &&
                            dPolVY_.size() >= units && dPolEta_.size() >= units &&
                            dPolMu_.size() >= units;
    if (unitsReady) {
      if (n > 0) {
        checkDevice(
            Device::launch<polarizeReduceKernel>(
                threadsOver(n), static_cast<const float*>(act), dPolUnit_.data(), dDirX_.data(),
                dDirY_.data(), dPolSumX_.data(), dPolSumY_.data(), dPolSumW_.data(), n, polUnits_),
            kTag, "polarize reduce kernel");
      }
      checkDevice(Device::launch<polarizeIntegrateKernel>(
                      threadsOver(polUnits_), dPolX_.data(), dPolY_.data(), dPolVX_.data(),
                      dPolVY_.data(), dPolSumX_.data(), dPolSumY_.data(), dPolSumW_.data(),
                      dPolEta_.data(), dPolMu_.data(), kPolarizationEpsilon, polUnits_),
                  kTag, "polarize integrate kernel");
      const auto bindings = static_cast<std::size_t>(polCtlCount_);
      if (polCtlCount_ > 0 && dPolCtlUnit_.size() >= bindings && dPolCtlX_.size() >= bindings &&
          dPolCtlY_.size() >= bindings && dPolCtlStrength_.size() >= bindings) {
        checkDevice(Device::launch<polarizationControlKernel>(
                        threadsOver(polCtlCount_), dPolX_.data(), dPolY_.data(),
                        static_cast<const float*>(act), dPolCtlUnit_.data(), dPolCtlX_.data(),
                        dPolCtlY_.data(), dPolCtlStrength_.data(), kPolarizationEpsilon,
                        polCtlCount_, polUnits_, n),
                    kTag, "polarization control kernel");
      }
    }
  }

  // 8. The next step writes the following history slot.
  if (hasDelays_) histCursor_ = (histCursor_ + 1) % histDepth_;
}

}  // namespace Pelorin::Core::Mind
