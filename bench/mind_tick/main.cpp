// Throughput of the Mind's network step on the host backend, beside a floor.
//
// Networks: the Mind's built-in substrate, the hierarchy example (or the
// model given as the first argument), and random networks of 1,280/8,000,
// 10,000/1,000,000 and 100,000/10,000,000 neurons/synapses. For each:
//
//   step     synaptic updates per second of NeuralGraph::step alone (one
//            synapse visited by one step's propagation is one update);
//   floor    the same count for plain loops written below (see Floor): the
//            step's whole arithmetic on a copy of the graph's state, with
//            exactly the features that network uses (delays, chemicals,
//            gates, adapter synapses, select groups, linear units,
//            polarization), each loop chosen once for that feature set;
//   ratio    step / floor;
//   tick     the whole tick's cost in nanoseconds per synapse on one core
//            (Mind::tick, or for the random networks the same sequence of
//            graph calls): the median of kRounds rounds of a fixed number of
//            ticks, run first, so that every build measures the same ticks.
//
// Then, per network, the host pool: the whole tick's rate on one core and on
// all cores (the pool's threads: one per processor unless
// PELORIN_DEVICE_POOL says otherwise), timed alternately in kRounds rounds,
// in one line
//
//   tick 10000/1000000: 1 core 41.2 ticks/s, 8 cores 150.3 ticks/s, speed-up 3.65
//
// and a check: the network built afresh twice and run kIdentityTicks ticks on
// one core and on all cores, whose arrays (everything the step state below
// holds, and for a Mind its snapshot file) must agree bit for bit:
//
//   all cores 10000/1000000: arrays identical to the one-core run
//
// For the two large random networks (the tiny one with --tiny), the memory
// the pool keeps for atomic adds (Device::hostPoolKeptBytes) after the first
// all-core tick from none and after kPoolMemoryTicks:
//
//   pool memory 10000/1000000: 3.02 MiB after 1 tick, 3.02 MiB after 20 ticks
//
// The machine may be shared, so step and floor are timed alternately in
// kRounds short rounds (step, floor, step, floor, ...) and each column is
// the median of its rounds' rates: both see the same load.
//
// Before timing, the graph and a floor started from the graph's state run
// kCheckSteps steps side by side and must agree bit for bit in every array a
// step writes; the program prints "floor check: <network> identical", or the
// first differing array and index and then exits with 1. The timed floor is a
// fresh copy of the state the graph has after the check. Two small graphs
// with every feature (one with delays) are checked the same way, untimed, so
// the check also covers the loops the timed networks do not use.
//
// Everything is seeded, so every run measures the same work. --tiny runs each
// network once at a tiny size (the check still runs in full).

#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Device/HostPool.h"
#include "Core/Device/Kernel.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/Mind.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Platform/Clock.h"

namespace Pelorin::Core::Mind {

// What one step starts from, copied out of a NeuralGraph: its sizes, the
// feature flags the step chooses its kernels by and every array the step
// reads or writes (empty where the graph has none of that feature).
struct StepState {
  std::int32_t neurons = 0;
  std::int32_t inputs = 0;
  bool anyGate = false;
  bool anyAdapter = false;
  bool hasDelays = false;
  std::int32_t histDepth = 1;
  std::int32_t histCursor = 0;
  std::int32_t chemCount = 0;
  bool polarization = false;  // the units move every step
  std::int32_t polUnits = 0;
  std::vector<SelectGroup> selectGroups;

  // Per neuron (the input list has `inputs` entries).
  std::vector<float> act, gateAct, acc, adapterAcc, bias, input, leak, gain, adapt, excite, indeg,
      adapterIndeg, dirX, dirY, polAlpha;
  std::vector<std::int32_t> mode, polUnit;
  std::vector<std::uint8_t> selectMask;

  // Per synapse; wmod, gate, adapter scales and delays only with the feature.
  std::vector<std::int32_t> src, dst, wmod, gate, delay;
  std::vector<float> w, adapterScale;

  std::vector<float> hist;  // histDepth x neurons, with delays
  std::vector<float> chem;  // chemCount levels, empty when none reach a synapse

  // Polarization units and their control bindings.
  std::vector<float> polX, polY, polVX, polVY, polEta, polMu, polSumX, polSumY, polSumW;
  std::vector<std::int32_t> ctlUnit, ctlX, ctlY;
  std::vector<float> ctlStrength;

  // Why the floor cannot follow this graph's step (a path the step takes only
  // for a graph whose arrays are missing or unproven); empty when it can.
  std::string unsupported;
};

struct NeuralGraphBenchAccess {
  template <typename T>
  static std::vector<T> copy(const DeviceBuffer<T>& buffer, std::size_t count) {
    std::vector<T> out(count);
    if (count == 0) return out;
    if (buffer.size() < count ||
        Device::copyToHost(out.data(), buffer.data(), count) != Device::Error::Success) {
      throw std::runtime_error("bench: reading the graph's state failed");
    }
    return out;
  }

  static bool holds(std::uint64_t size, std::size_t count) { return size >= count; }

  static StepState state(const NeuralGraph& g) {
    StepState s;
    const auto n = static_cast<std::size_t>(g.neurons_);
    const auto e = static_cast<std::size_t>(g.edges_);
    s.neurons = g.neurons_;
    s.inputs = std::min(g.inputNeurons_, g.neurons_);
    if (!g.neuronStateReady()) {
      s.unsupported = "per-neuron arrays missing";
      return s;
    }
    s.act = copy(g.dAct_, n);
    s.gateAct = copy(g.dGateAct_, n);
    s.acc = copy(g.dAcc_, n);
    s.adapterAcc = copy(g.dAdapterAcc_, n);
    s.bias = copy(g.dBias_, n);
    s.input = copy(g.dInput_, static_cast<std::size_t>(s.inputs));
    s.leak = copy(g.dLeak_, n);
    s.gain = copy(g.dGain_, n);
    s.adapt = copy(g.dAdapt_, n);
    s.excite = copy(g.dExcite_, n);
    s.indeg = copy(g.dIndeg_, n);
    s.adapterIndeg = copy(g.dAdapterIndeg_, n);
    s.dirX = copy(g.dDirX_, n);
    s.dirY = copy(g.dDirY_, n);
    s.polAlpha = copy(g.dPolAlpha_, n);
    s.mode = copy(g.dActivationMode_, n);
    s.polUnit = copy(g.dPolUnit_, n);
    s.selectMask = copy(g.dSelectMask_, n);
    s.selectGroups = g.selectGroups_;

    if (e > 0) {
      if (!holds(g.dSrc_.size(), e) || !holds(g.dDst_.size(), e) || !holds(g.dW_.size(), e) ||
          !holds(g.dAdapterScale_.size(), e)) {
        s.unsupported = "synapse arrays missing";
        return s;
      }
      if (!g.uncheckedSynapses()) {
        s.unsupported = "synapse indices not proven";
        return s;
      }
      s.src = copy(g.dSrc_, e);
      s.dst = copy(g.dDst_, e);
      s.w = copy(g.dW_, e);
      // The step hands a gate list over only when it holds E entries.
      s.anyGate = g.anyGate_ && holds(g.dGate_.size(), e);
      if (s.anyGate) s.gate = copy(g.dGate_, e);
      s.anyAdapter = g.anyAdapter_;
      if (s.anyAdapter) s.adapterScale = copy(g.dAdapterScale_, e);
      s.chemCount = g.chemCount_;
      if (g.chemCount_ > 0 && holds(g.dWmod_.size(), e) &&
          holds(g.dChem_.size(), static_cast<std::size_t>(g.chemCount_))) {
        s.wmod = copy(g.dWmod_, e);
        s.chem = copy(g.dChem_, static_cast<std::size_t>(g.chemCount_));
      }
    }
    s.hasDelays = g.hasDelays_;
    s.histDepth = g.histDepth_;
    s.histCursor = g.histCursor_;
    if (g.hasDelays_) {
      const std::size_t slots = static_cast<std::size_t>(std::max(g.histDepth_, 0)) * n;
      if (g.histDepth_ < 2 || g.histCursor_ < 0 || g.histCursor_ >= g.histDepth_ ||
          !holds(g.dActHist_.size(), slots) || !holds(g.dDelay_.size(), e)) {
        s.unsupported = "history ring not usable";
        return s;
      }
      s.hist = copy(g.dActHist_, slots);
      if (e > 0) s.delay = copy(g.dDelay_, e);
    }

    s.polarization = g.polEnabled_ && g.polUnits_ > 0;
    if (s.polarization) {
      const auto p = static_cast<std::size_t>(g.polUnits_);
      for (const DeviceBuffer<float>* b :
           {&g.dPolX_, &g.dPolY_, &g.dPolVX_, &g.dPolVY_, &g.dPolEta_, &g.dPolMu_, &g.dPolSumX_,
            &g.dPolSumY_, &g.dPolSumW_}) {
        if (!holds(b->size(), p)) {
          s.unsupported = "polarization arrays missing";
          return s;
        }
      }
      s.polUnits = g.polUnits_;
      s.polX = copy(g.dPolX_, p);
      s.polY = copy(g.dPolY_, p);
      s.polVX = copy(g.dPolVX_, p);
      s.polVY = copy(g.dPolVY_, p);
      s.polEta = copy(g.dPolEta_, p);
      s.polMu = copy(g.dPolMu_, p);
      s.polSumX = copy(g.dPolSumX_, p);
      s.polSumY = copy(g.dPolSumY_, p);
      s.polSumW = copy(g.dPolSumW_, p);
      const auto bindings = static_cast<std::size_t>(std::max(g.polCtlCount_, 0));
      if (bindings > 0) {
        if (!holds(g.dPolCtlUnit_.size(), bindings) || !holds(g.dPolCtlX_.size(), bindings) ||
            !holds(g.dPolCtlY_.size(), bindings) || !holds(g.dPolCtlStrength_.size(), bindings)) {
          s.unsupported = "polarization control arrays missing";
          return s;
        }
        s.ctlUnit = copy(g.dPolCtlUnit_, bindings);
        s.ctlX = copy(g.dPolCtlX_, bindings);
        s.ctlY = copy(g.dPolCtlY_, bindings);
        s.ctlStrength = copy(g.dPolCtlStrength_, bindings);
        // Checked when they were set; the unit count may have changed since.
        for (std::size_t b = 0; b < bindings; ++b) {
          if (s.ctlUnit[b] < 0 || s.ctlUnit[b] >= g.polUnits_ || s.ctlX[b] < 0 ||
              s.ctlX[b] >= g.neurons_ || s.ctlY[b] < 0 || s.ctlY[b] >= g.neurons_) {
            s.unsupported = "polarization control binding out of range";
            return s;
          }
        }
      }
    }
    return s;
  }
};

}  // namespace Pelorin::Core::Mind

using namespace Pelorin::Core;
using namespace Pelorin::Core::Mind;

namespace {

constexpr int kStepsPerTick = 4;
constexpr int kCheckSteps = 8;
constexpr int kRounds = 7;

// The step's constants.
constexpr float kFanInKnee = 16.0f;
constexpr float kAdaptRate = 0.05f;
constexpr float kAdaptShare = 0.2f;
constexpr float kSelectInverseTemperature = 4.0f;
constexpr float kPolarizationMaxMu = 0.95f;
constexpr float kPolarizationEpsilon = 1.0e-4f;

constexpr int kIdentityTicks = 3;
// Ticks after which the pool's kept memory is read a second time.
constexpr int kPoolMemoryTicks = 20;

bool gTiny = false;
// Result lines, printed as one table at the end (the Mind prints while it is
// built), and the pool's lines after it.
std::vector<std::string> gRows;
std::vector<std::string> gPoolRows;
// The pool of the all-core runs, as the environment (or its absence) sets it.
Device::HostPoolSettings gAllCores;

Device::HostPoolSettings oneCore() { return Device::HostPoolSettings{1, gAllCores.minimumLaunch}; }

// Ticks per timed round: a fixed count for the network's size, so that every
// build does the same work from the same state (growth, for one, depends on
// how many ticks ran).
int ticksPerRound(double synapses) {
  if (gTiny) return 1;
  return synapses > 5.0e6 ? 2 : (synapses > 5.0e5 ? 6 : 60);
}

inline bool isFinite(float x) { return x == x && x - x == 0.0f; }
inline float finiteOr0(float x) { return Device::finiteOrZero(x); }
inline float clampTo(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
inline bool inRange(std::int32_t index, std::int32_t count) { return index >= 0 && index < count; }

inline void clipToUnitDisk(float& x, float& y) {
  const float length = sqrtf(x * x + y * y);
  if (length > 1.0f) {
    x /= length;
    y /= length;
  }
}

// Calls f.template operator()<b...>() with the run-time flags as constants.
template <bool... kSet, typename F>
auto withFlags(F&& f) {
  return f.template operator()<kSet...>();
}
template <bool... kSet, typename F, typename... Bools>
auto withFlags(F&& f, bool next, Bools... rest) {
  return next ? withFlags<kSet..., true>(f, rest...) : withFlags<kSet..., false>(f, rest...);
}

// The network step as plain loops over host arrays: per step the same float
// operations in the same order as the step's kernels (so the results agree
// bit for bit), without what the launches add (thread coordinates, index
// guards) and without checks of indices the graph has validated. The loops
// for propagation and activation are instantiated for the network's features
// and picked once, so a network without gates, say, has no gate work in its
// synapse loop.
class Floor {
 public:
  explicit Floor(StepState s)
      : n_(static_cast<std::size_t>(s.neurons)),
        inputs_(static_cast<std::size_t>(s.inputs)),
        s_(std::move(s)) {
    const bool modulated =
        !s_.chem.empty() && std::any_of(s_.wmod.begin(), s_.wmod.end(), [this](std::int32_t m) {
          return inRange(m, s_.chemCount);
        });
    const bool select = !s_.hasDelays && !s_.selectGroups.empty();
    propagate_ = withFlags(
        []<bool kDelay, bool kChem, bool kGate, bool kAdapter, bool kSelect>() {
          return &Floor::propagate<kDelay, kChem, kGate, kAdapter, kSelect>;
        },
        s_.hasDelays, modulated, s_.anyGate, s_.anyAdapter, select);

    const bool linear = std::any_of(s_.mode.begin(), s_.mode.end(), [](std::int32_t m) {
      return m == NeuralGraph::kLinearActivationMode;
    });
    const std::int32_t units = s_.polarization ? s_.polUnits : 0;
    bool coupled = false;
    for (std::size_t i = 0; i < n_; ++i) {
      coupled = coupled || (finiteOr0(s_.polAlpha[i]) != 0.0f && inRange(s_.polUnit[i], units));
    }
    activate_ = withFlags(
        []<bool kLinear, bool kPol>() { return &Floor::activate<kLinear, kPol>; }, linear,
        coupled);
  }

  void step(float broadcastGain) {
    std::fill_n(s_.acc.data(), n_, 0.0f);
    std::fill_n(s_.adapterAcc.data(), n_, 0.0f);
    if (s_.hasDelays) {
      std::copy_n(s_.act.data(), n_, s_.hist.data() + static_cast<std::size_t>(s_.histCursor) * n_);
    }
    (this->*propagate_)();
    (this->*activate_)((isFinite(broadcastGain) && broadcastGain > 0.0f) ? broadcastGain : 0.0f);
    std::copy_n(s_.act.data(), n_, s_.gateAct.data());
    for (const SelectGroup& group : s_.selectGroups) selectTopK(group);
    if (s_.polarization) polarize();
    if (s_.hasDelays) s_.histCursor = (s_.histCursor + 1) % s_.histDepth;
  }

  // The state the step writes, for the check.
  const StepState& state() const { return s_; }
  std::size_t synapses() const { return s_.src.size(); }

 private:
  template <bool kDelay, bool kChem, bool kGate, bool kAdapter, bool kSelect>
  void propagate() {
    const std::size_t e = s_.src.size();
    const std::size_t n = n_;
    const std::int32_t* src = s_.src.data();
    const std::int32_t* dst = s_.dst.data();
    const float* w = s_.w.data();
    const float* act = s_.act.data();
    const float* gateAct = s_.gateAct.data();
    const std::uint8_t* selected = s_.selectMask.data();
    const std::int32_t* gate = s_.gate.data();
    const std::int32_t* wmod = s_.wmod.data();
    const float* chem = s_.chem.data();
    const std::int32_t neurons = s_.neurons;
    const std::int32_t chemCount = s_.chemCount;
    const float* scale = s_.adapterScale.data();
    const std::int32_t* delay = s_.delay.data();
    const float* hist = s_.hist.data();
    const std::int32_t cursor = s_.histCursor;
    const std::int32_t depth = s_.histDepth;
    float* acc = s_.acc.data();
    float* adapterAcc = s_.adapterAcc.data();
    for (std::size_t i = 0; i < e; ++i) {
      const std::int32_t source = src[i];
      float x;
      if constexpr (kDelay) {
        std::int32_t d = delay[i];
        if (d < 0) d = 0;
        if (d > depth - 1) d = depth - 1;
        std::int32_t slot = cursor - d;
        if (slot < 0) slot += depth;
        x = hist[static_cast<std::size_t>(slot) * n + static_cast<std::size_t>(source)];
      } else if constexpr (kSelect) {
        const float a = act[source];
        x = selected[source] != 0 ? a * gateAct[source] : a;
      } else {
        x = act[source];
      }
      float value = w[i] * x;
      if constexpr (kGate) {
        const std::int32_t g = gate[i];
        float factor = 1.0f;
        if (inRange(g, neurons)) {
          const float v = gateAct[g];
          factor = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        }
        value = value * factor;
      }
      if constexpr (kChem) {
        const std::int32_t m = wmod[i];
        value = value * (inRange(m, chemCount) ? chem[m] : 1.0f);
      }
      if constexpr (kAdapter) {
        const float sc = scale[i];
        if (sc == 0.0f) {
          acc[dst[i]] += value;
        } else {
          adapterAcc[dst[i]] += value * sc;
        }
      } else {
        acc[dst[i]] += value;
      }
    }
  }

  // Input neurons are driven; the clamp is off in the bench.
  template <bool kLinear, bool kPol>
  void activate(float broadcast) {
    constexpr std::int32_t kLinearMode = NeuralGraph::kLinearActivationMode;
    float* act = s_.act.data();
    float* adapt = s_.adapt.data();
    const std::int32_t* mode = s_.mode.data();
    for (std::size_t i = 0; i < inputs_; ++i) {
      const float adaptation = finiteOr0(adapt[i]);
      const float next = clampTo(finiteOr0(s_.input[i]), -1.0f, 1.0f);
      act[i] = next;
      if (kLinear && mode[i] == kLinearMode) {
        adapt[i] = 0.0f;
      } else {
        adapt[i] = adaptation + kAdaptRate * (kAdaptShare * next - adaptation);
      }
    }
    const float* acc = s_.acc.data();
    const float* adapterAcc = s_.adapterAcc.data();
    const float* gain = s_.gain.data();
    const float* bias = s_.bias.data();
    const float* excite = s_.excite.data();
    const float* indeg = s_.indeg.data();
    const float* adapterIndeg = s_.adapterIndeg.data();
    const float* leak = s_.leak.data();
    const float* polAlpha = s_.polAlpha.data();
    const std::int32_t* polUnit = s_.polUnit.data();
    const std::int32_t units = s_.polUnits;
    const float* dirX = s_.dirX.data();
    const float* dirY = s_.dirY.data();
    const float* polX = s_.polX.data();
    const float* polY = s_.polY.data();
    for (std::size_t i = inputs_; i < n_; ++i) {
      const float prev = finiteOr0(act[i]);
      const float adaptation = finiteOr0(adapt[i]);
      const bool linear = kLinear && mode[i] == kLinearMode;
      float synaptic;
      if (linear) {
        const float d = indeg[i] > 1.0f ? indeg[i] : 1.0f;
        synaptic = acc[i] / d + adapterAcc[i];
      } else {
        const float fanIn = indeg[i] + adapterIndeg[i];
        const float norm = fanIn > kFanInKnee ? 1.0f / sqrtf(fanIn / kFanInKnee) : 1.0f;
        synaptic = (acc[i] + adapterAcc[i]) * norm;
      }
      float u = gain[i] * synaptic + bias[i] + excite[i] + broadcast * prev;
      if constexpr (kPol) {
        const float alpha = finiteOr0(polAlpha[i]);
        const std::int32_t unit = polUnit[i];
        if (alpha != 0.0f && inRange(unit, units)) {
          u += alpha * (dirX[i] * polX[unit] + dirY[i] * polY[unit]);
        }
      }
      float target;
      if (linear) {
        target = finiteOr0(clampTo(u, -1.0f, 1.0f));
      } else {
        u -= adaptation;
        target = finiteOr0(tanhf(u));
      }
      const float lambda = clampTo(finiteOr0(leak[i]), 0.0f, 1.0f);
      const float next = lambda * prev + (1.0f - lambda) * target;
      act[i] = next;
      adapt[i] = linear ? 0.0f : adaptation + kAdaptRate * (kAdaptShare * next - adaptation);
    }
  }

  // Softmax weights of the group's top k activations into the gate
  // activations (ties to the lower neuron, NaN lowest), 0 for the rest.
  void selectTopK(const SelectGroup& group) {
    const float* a = s_.act.data() + group.begin;
    float* o = s_.gateAct.data() + group.begin;
    const std::int32_t count = group.count;
    auto key = [](float v) { return v >= -2.0f ? (v > 2.0f ? 2.0f : v) : -2.0f; };
    std::fill_n(o, count, 0.0f);
    // Selected members are marked with -1 until their weights are written.
    float top = 0.0f;
    for (std::int32_t r = 0; r < group.k; ++r) {
      std::int32_t best = -1;
      float bestKey = 0.0f;
      for (std::int32_t j = 0; j < count; ++j) {
        if (o[j] != 0.0f) continue;
        const float k = key(a[j]);
        if (best < 0 || k > bestKey) {
          best = j;
          bestKey = k;
        }
      }
      o[best] = -1.0f;
      if (r == 0) top = bestKey;
    }
    float sum = 0.0f;
    for (std::int32_t j = 0; j < count; ++j) {
      if (o[j] < 0.0f) {
        o[j] = expf(kSelectInverseTemperature * (key(a[j]) - top));
        sum += o[j];
      }
    }
    for (std::int32_t j = 0; j < count; ++j) {
      if (o[j] > 0.0f) o[j] /= sum;
    }
  }

  void polarize() {
    const auto p = static_cast<std::size_t>(s_.polUnits);
    float* sumX = s_.polSumX.data();
    float* sumY = s_.polSumY.data();
    float* sumW = s_.polSumW.data();
    std::fill_n(sumX, p, 0.0f);
    std::fill_n(sumY, p, 0.0f);
    std::fill_n(sumW, p, 0.0f);
    const float* act = s_.act.data();
    const float* dirX = s_.dirX.data();
    const float* dirY = s_.dirY.data();
    const std::int32_t* polUnit = s_.polUnit.data();
    const std::int32_t units = s_.polUnits;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::int32_t unit = polUnit[i];
      if (!inRange(unit, units)) continue;
      const float a = finiteOr0(act[i]);
      sumX[unit] += a * dirX[i];
      sumY[unit] += a * dirY[i];
      sumW[unit] += a < 0.0f ? -a : a;
    }
    float* polX = s_.polX.data();
    float* polY = s_.polY.data();
    float* polVX = s_.polVX.data();
    float* polVY = s_.polVY.data();
    for (std::size_t u = 0; u < p; ++u) {
      const float weight = finiteOr0(sumW[u]) + kPolarizationEpsilon;
      const float tx = finiteOr0(sumX[u]) / weight;
      const float ty = finiteOr0(sumY[u]) / weight;
      float x = finiteOr0(polX[u]);
      float y = finiteOr0(polY[u]);
      const float pull = clampTo(finiteOr0(s_.polEta[u]), 0.0f, 1.0f);
      const float inertia = clampTo(finiteOr0(s_.polMu[u]), 0.0f, kPolarizationMaxMu);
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
    // Bindings in list order; each starts from its unit's current vector.
    const std::size_t bindings = s_.ctlUnit.size();
    for (std::size_t b = 0; b < bindings; ++b) {
      const std::int32_t unit = s_.ctlUnit[b];
      float x = finiteOr0(polX[unit]);
      float y = finiteOr0(polY[unit]);
      float dx = finiteOr0(act[s_.ctlX[b]]);
      float dy = finiteOr0(act[s_.ctlY[b]]);
      if (sqrtf(dx * dx + dy * dy) >= kPolarizationEpsilon) {
        clipToUnitDisk(dx, dy);
        const float strength = clampTo(finiteOr0(s_.ctlStrength[b]), 0.0f, 1.0f);
        x += strength * (dx - x);
        y += strength * (dy - y);
        clipToUnitDisk(x, y);
      }
      polX[unit] = x;
      polY[unit] = y;
    }
  }

  std::size_t n_;
  std::size_t inputs_;
  StepState s_;
  void (Floor::*propagate_)() = nullptr;
  void (Floor::*activate_)(float) = nullptr;
};

// The features a state uses, for the check's line.
std::string featuresOf(const StepState& s) {
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    out += out.empty() ? "" : ", ";
    out += name;
  };
  const bool modulated =
      !s.chem.empty() && std::any_of(s.wmod.begin(), s.wmod.end(),
                                     [&s](std::int32_t m) { return inRange(m, s.chemCount); });
  add(s.hasDelays, "delays");
  add(modulated, "chemicals");
  add(s.anyGate, "gates");
  add(s.anyAdapter, "adapter synapses");
  add(!s.selectGroups.empty(), "select groups");
  add(std::any_of(s.mode.begin(), s.mode.end(),
                  [](std::int32_t m) { return m == NeuralGraph::kLinearActivationMode; }),
      "linear units");
  add(s.polarization, "polarization");
  add(!s.ctlUnit.empty(), "polarization control");
  return out.empty() ? "plain" : out;
}

// The first index where the first `count` elements differ bit for bit, or -1.
template <typename T>
long long firstDifference(const std::vector<T>& a, const std::vector<T>& b, std::size_t count) {
  if (a.size() < count || b.size() < count) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long long>(i);
  }
  return -1;
}

// Runs kCheckSteps steps of the graph and of a floor from the graph's state
// and compares everything a step writes after each; prints the verdict.
bool checkFloor(const char* name, NeuralGraph& graph) {
  StepState start = NeuralGraphBenchAccess::state(graph);
  if (!start.unsupported.empty()) {
    std::printf("floor check: %s cannot be followed (%s)\n", name, start.unsupported.c_str());
    return false;
  }
  const std::string features = featuresOf(start);
  Floor floor(std::move(start));
  for (int step = 1; step <= kCheckSteps; ++step) {
    graph.step(0.0f, true, false);
    floor.step(0.0f);
    const StepState g = NeuralGraphBenchAccess::state(graph);
    const StepState& f = floor.state();
    const auto n = static_cast<std::size_t>(g.neurons);
    const auto p = static_cast<std::size_t>(g.polUnits);
    struct Compared {
      const char* array;
      long long index;
    };
    const Compared compared[] = {
        {"act", firstDifference(g.act, f.act, n)},
        {"adapt", firstDifference(g.adapt, f.adapt, n)},
        {"acc", firstDifference(g.acc, f.acc, n)},
        {"adapterAcc", firstDifference(g.adapterAcc, f.adapterAcc, n)},
        {"gateAct", firstDifference(g.gateAct, f.gateAct, n)},
        {"history", firstDifference(g.hist, f.hist, g.hist.size())},
        {"history cursor", g.histCursor == f.histCursor ? -1 : 0},
        {"polX", firstDifference(g.polX, f.polX, p)},
        {"polY", firstDifference(g.polY, f.polY, p)},
        {"polVX", firstDifference(g.polVX, f.polVX, p)},
        {"polVY", firstDifference(g.polVY, f.polVY, p)},
        {"polSumX", firstDifference(g.polSumX, f.polSumX, p)},
        {"polSumY", firstDifference(g.polSumY, f.polSumY, p)},
        {"polSumW", firstDifference(g.polSumW, f.polSumW, p)},
    };
    for (const Compared& c : compared) {
      if (c.index >= 0) {
        std::printf("floor check: %s differs in %s[%lld] after step %d (%s)\n", name, c.array,
                    c.index, step, features.c_str());
        return false;
      }
    }
  }
  std::printf("floor check: %s identical (%s)\n", name, features.c_str());
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// Calls per second of `run` over one round of at least `seconds` (one call
// when tiny).
template <typename F>
double callsPerSecond(F&& run, double seconds) {
  long long calls = 0;
  const double start = Platform::monotonicSeconds();
  double elapsed = 0.0;
  do {
    run();
    ++calls;
    elapsed = Platform::monotonicSeconds() - start;
  } while (!gTiny && elapsed < seconds);
  return static_cast<double>(calls) / elapsed;
}

void printHeader() {
  std::printf("%-26s %9s %10s %12s %12s %7s %12s\n", "network", "neurons", "synapses", "step upd/s",
              "floor upd/s", "ratio", "tick ns/syn");
}

// A network the bench can build afresh: its graph and one whole tick.
class BenchNetwork {
 public:
  virtual ~BenchNetwork() = default;
  virtual NeuralGraph& graph() = 0;
  virtual void tick() = 0;
  // What the network keeps beyond the graph's arrays (a Mind's snapshot).
  virtual std::vector<std::uint8_t> saved() { return {}; }
  // "neurons/synapses".
  std::string size() {
    return std::to_string(graph().neuronCount()) + "/" + std::to_string(graph().edgeCount());
  }
};
using Builder = std::function<std::unique_ptr<BenchNetwork>()>;

// Ticks per second of `ticks` ticks.
double tickRate(BenchNetwork& net, int ticks) {
  const double start = Platform::monotonicSeconds();
  for (int t = 0; t < ticks; ++t) net.tick();
  return ticks / (Platform::monotonicSeconds() - start);
}

// Checks and measures one network, of `size` when built: its graph is
// stepped on its own, tick() runs a whole tick. Returns false when the floor
// check fails.
bool measure(const char* name, const std::string& size, BenchNetwork& net) {
  NeuralGraph& graph = net.graph();
  // The tick first, while the state is the one every build reaches.
  std::vector<double> tickCosts;
  const int ticks = ticksPerRound(graph.edgeCount());
  {
    const Device::ScopedHostPoolSettings pool(oneCore());
    for (int r = 0; r < (gTiny ? 1 : kRounds); ++r) {
      const double edges = graph.edgeCount();
      tickCosts.push_back(1.0e9 / (tickRate(net, ticks) * edges));
    }
  }
  // One core against all, round by round, so that both see the same load.
  std::vector<double> oneRates;
  std::vector<double> allRates;
  for (int r = 0; r < (gTiny ? 1 : kRounds); ++r) {
    {
      const Device::ScopedHostPoolSettings pool(oneCore());
      oneRates.push_back(tickRate(net, ticks));
    }
    const Device::ScopedHostPoolSettings pool(gAllCores);
    allRates.push_back(tickRate(net, ticks));
  }
  const double one = median(oneRates);
  const double all = median(allRates);
  char line[200];
  std::snprintf(line, sizeof line,
                "tick %s: 1 core %.4g ticks/s, %u cores %.4g ticks/s, speed-up %.2f", size.c_str(),
                one, gAllCores.threads, all, all / one);
  gPoolRows.emplace_back(line);

  // The step against its floor, per core.
  const Device::ScopedHostPoolSettings pool(oneCore());
  if (!checkFloor(name, graph)) return false;
  Floor floor(NeuralGraphBenchAccess::state(graph));
  const auto synapses = static_cast<double>(graph.edgeCount());
  const double budget = synapses > 1.0e6 ? 2.0 : 0.5;
  const double round = budget / kRounds;
  auto step = [&] { graph.step(0.0f, true, false); };
  auto floorStep = [&] { floor.step(0.0f); };
  step();  // warm-up
  floorStep();
  std::vector<double> stepRates;
  std::vector<double> floorRates;
  for (int r = 0; r < (gTiny ? 1 : kRounds); ++r) {
    stepRates.push_back(synapses * callsPerSecond(step, round));
    floorRates.push_back(synapses * callsPerSecond(floorStep, round));
  }
  const double stepRate = median(stepRates);
  const double floorRate = median(floorRates);
  char row[160];
  std::snprintf(row, sizeof row, "%-26s %9d %10d %12.3e %12.3e %7.2f %12.2f", name,
                graph.neuronCount(), graph.edgeCount(), stepRate, floorRate, stepRate / floorRate,
                median(tickCosts));
  gRows.emplace_back(row);
  return true;
}

// Everything the bench compares of a network: the step state's arrays and
// what the network saves, as bytes in a fixed order.
std::vector<std::uint8_t> everything(BenchNetwork& net) {
  const StepState s = NeuralGraphBenchAccess::state(net.graph());
  std::vector<std::uint8_t> out;
  auto add = [&out](const auto& values) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    out.insert(out.end(), bytes, bytes + values.size() * sizeof(values[0]));
  };
  for (const auto* v :
       {&s.act,      &s.gateAct, &s.acc,          &s.adapterAcc, &s.bias,         &s.input, &s.leak,
        &s.gain,     &s.adapt,   &s.excite,       &s.indeg,      &s.adapterIndeg, &s.dirX,  &s.dirY,
        &s.polAlpha, &s.w,       &s.adapterScale, &s.hist,       &s.chem,         &s.polX,  &s.polY,
        &s.polVX,    &s.polVY,   &s.polSumX,      &s.polSumY,    &s.polSumW}) {
    add(*v);
  }
  for (const auto* v : {&s.mode, &s.polUnit, &s.src, &s.dst, &s.wmod, &s.gate, &s.delay}) add(*v);
  add(s.selectMask);
  add(net.saved());
  return out;
}

// Builds the network twice, runs kIdentityTicks ticks on one core and on all
// cores and compares everything; prints the verdict.
bool checkAllCores(const std::string& size, const Builder& build) {
  std::vector<std::uint8_t> states[2];
  for (int run = 0; run < 2; ++run) {
    const Device::ScopedHostPoolSettings pool(run == 0 ? oneCore() : gAllCores);
    std::unique_ptr<BenchNetwork> net = build();
    for (int t = 0; t < (gTiny ? 1 : kIdentityTicks); ++t) net->tick();
    states[run] = everything(*net);
  }
  const bool same = states[0] == states[1];
  gPoolRows.push_back("all cores " + size + ": arrays " +
                      (same ? "identical to" : "DIFFERENT from") + " the one-core run");
  return same;
}

// The pool's kept memory after one all-core tick from none and after
// kPoolMemoryTicks.
void poolMemory(const std::string& size, BenchNetwork& net) {
  const Device::ScopedHostPoolSettings pool(gAllCores);
  Device::releaseHostPoolMemory();
  const int ticks = gTiny ? 2 : kPoolMemoryTicks;
  double mib[2] = {0.0, 0.0};
  for (int t = 1; t <= ticks; ++t) {
    net.tick();
    if (t == 1 || t == ticks) {
      mib[t == 1 ? 0 : 1] = static_cast<double>(Device::hostPoolKeptBytes()) / (1 << 20);
    }
  }
  char line[200];
  std::snprintf(line, sizeof line, "pool memory %s: %.2f MiB after 1 tick, %.2f MiB after %d ticks",
                size.c_str(), mib[0], mib[1], ticks);
  gPoolRows.emplace_back(line);
}

// Measures the network (`net`, or one built here) and, with `memory`, the
// pool's kept memory; then checks the pool on fresh copies.
bool bench(const char* name, const Builder& build, std::unique_ptr<BenchNetwork> net = nullptr,
           bool memory = false) {
  if (net == nullptr) net = build();
  const std::string size = net->size();
  const bool ok = measure(name, size, *net);
  if (memory) poolMemory(size, *net);
  net.reset();
  return checkAllCores(size, build) && ok;
}

// A Mind with a constant field on every input region, so activity spreads
// as it would with sensors attached.
class MindNetwork : public BenchNetwork {
 public:
  explicit MindNetwork(const std::string& path)
      : mind_(std::make_unique<Pelorin::Core::Mind::Mind>(path, "")),
        field_(kFieldWidth * kFieldHeight) {
    const std::vector<float> host(kFieldWidth * kFieldHeight, 0.5f);
    (void)Device::copyToDevice(field_.data(), host.data(), host.size());
    for (int i = 0; i < 20; ++i) tick();
  }

  bool loaded() const { return mind_->modelLoaded(); }

  // The Mind's graph, stepped directly: the bench owns the Mind and only
  // measures, so changing its state is harmless.
  NeuralGraph& graph() override { return const_cast<NeuralGraph&>(mind_->graph()); }

  void tick() override {
    const auto regions = static_cast<std::int32_t>(mind_->regions().size());
    for (std::int32_t r = 0; r < regions; ++r) {
      mind_->inject(r, field_.data(), kFieldWidth, kFieldHeight);
    }
    mind_->tick();
  }

  std::vector<std::uint8_t> saved() override {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("bench_mind_tick-" + std::to_string(::getpid()) + ".bin"))
                                 .string();
    std::vector<std::uint8_t> bytes;
    if (mind_->save(path)) {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(path);
    return bytes;
  }

 private:
  static constexpr std::int32_t kFieldWidth = 32;
  static constexpr std::int32_t kFieldHeight = 24;
  std::unique_ptr<Pelorin::Core::Mind::Mind> mind_;
  DeviceBuffer<float> field_;
};

bool benchMind(const char* name, const std::string& path) {
  auto first = std::make_unique<MindNetwork>(path);
  if (!path.empty() && !first->loaded()) {
    gRows.push_back(std::string(name) + ": model " + path + " not loaded, skipped");
    return true;
  }
  return bench(
      name, [&path] { return std::make_unique<MindNetwork>(path); }, std::move(first));
}

// A random network driven through the tick's sequence of graph calls: four
// steps with a competition after each, firing, learning and scaling.
class RandomNetwork : public BenchNetwork {
 public:
  RandomNetwork(std::int32_t neurons, std::int32_t synapses)
      : neurons_(neurons),
        top_(std::min<std::int32_t>(512, neurons / 10)),
        graph_(neurons, neurons / 5, kModules, synapses, 7),
        workspace_(kModules, 0.25f, 0.4f) {
    const std::int32_t inputs = neurons / 5;
    std::vector<std::int32_t> layer(neurons);
    std::vector<std::int32_t> module(neurons, -1);
    std::vector<float> leak(neurons);
    for (std::int32_t n = 0; n < neurons; ++n) {
      layer[n] = n < inputs ? 0 : (n < neurons - top_ ? 1 : 2);
      leak[n] = 0.25f * float(layer[n]);
      if (n >= neurons - top_) module[n] = (n - (neurons - top_)) * kModules / top_;
    }
    graph_.configureModules(layer, module, leak);

    Mt19937 rng(2024);
    std::vector<std::int32_t> src(synapses);
    std::vector<std::int32_t> dst(synapses);
    std::vector<float> w(synapses);
    for (std::int32_t i = 0; i < synapses; ++i) {
      src[i] = std::int32_t(rng.next() % neurons);
      dst[i] = inputs + std::int32_t(rng.next() % (neurons - inputs));
      w[i] = float(rng.next() >> 8) * 5.9604645e-8f * 0.4f - 0.2f;
    }
    graph_.seedWeights(src, dst, w);
    std::vector<float> input(inputs);
    for (float& x : input) x = float(rng.next() >> 8) * 5.9604645e-8f * 2.0f - 1.0f;
    pooled_ = DeviceBuffer<float>(input.size());
    (void)Device::copyToDevice(pooled_.data(), input.data(), input.size());
    graph_.copyInput(pooled_.data());
    tick();
  }

  NeuralGraph& graph() override { return graph_; }

  void tick() override {
    for (int s = 0; s < kStepsPerTick; ++s) {
      graph_.step(last_.broadcastGain, true, false);
      compete();
    }
    graph_.fire();
    compete();
    graph_.learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
    graph_.scaleIncomingWeights(0.5f);
  }

 private:
  static constexpr std::int32_t kModules = 8;

  void compete() {
    last_ = workspace_.compete(graph_.activationsDevice(), graph_.modulesDevice(), neurons_ - top_,
                               top_);
  }

  std::int32_t neurons_;
  std::int32_t top_;
  NeuralGraph graph_;
  GlobalWorkspace workspace_;
  DeviceBuffer<float> pooled_;
  WorkspaceResult last_;
};

bool benchRandom(std::int32_t neurons, std::int32_t synapses, bool memory = false) {
  char name[64];
  std::snprintf(name, sizeof name, "random %d/%d", neurons, synapses);
  return bench(
      name, [=] { return std::make_unique<RandomNetwork>(neurons, synapses); }, nullptr, memory);
}

// A small graph with every feature the floor has a loop for (gates, adapter
// synapses, chemicals, select groups, linear units, polarization with
// control, and with `delays` the delayed loops), including list entries the
// step must ignore, so the check covers the variants the timed networks do
// not use. Checked only, not timed.
bool checkFeatureGraph(const char* name, bool delays) {
  constexpr std::int32_t kNeurons = 96;
  constexpr std::int32_t kInputs = 12;
  constexpr std::int32_t kSynapses = 600;
  NeuralGraph graph(kNeurons, kInputs, 4, kSynapses, 11);
  Mt19937 rng(99);
  auto uniform = [&rng](float lo, float hi) {
    return lo + (hi - lo) * float(rng.next() >> 8) * 5.9604645e-8f;
  };
  auto pick = [&rng](std::int32_t count) {
    return std::int32_t(rng.next() % std::uint32_t(count));
  };

  std::vector<std::int32_t> layer(kNeurons), module(kNeurons, -1), modes(kNeurons, 0);
  std::vector<float> leak(kNeurons), gain(kNeurons), bias(kNeurons);
  for (std::int32_t i = 0; i < kNeurons; ++i) {
    layer[i] = i < kInputs ? 0 : 1 + i % 3;
    leak[i] = i % 7 == 0 ? -0.5f : (i % 11 == 0 ? 1.5f : uniform(0.0f, 0.9f));
    gain[i] = uniform(0.5f, 3.0f);
    bias[i] = uniform(-0.2f, 0.2f);
    modes[i] = i % 9 == 0 ? NeuralGraph::kLinearActivationMode : (i % 13 == 0 ? 2 : 0);
  }
  graph.configureModules(layer, module, leak);
  graph.setGain(gain);
  graph.setBias(bias);
  graph.setActivationModes(modes);

  std::vector<std::int32_t> src(kSynapses), dst(kSynapses), wmod(kSynapses), gate(kSynapses),
      delay(kSynapses);
  std::vector<float> w(kSynapses), scale(kSynapses);
  for (std::int32_t i = 0; i < kSynapses; ++i) {
    src[i] = pick(kNeurons);
    dst[i] = pick(kNeurons);
    w[i] = uniform(-0.6f, 0.8f);
    const std::int32_t r = pick(10);
    wmod[i] = r < 4 ? -1 : (r < 6 ? 0 : (r < 9 ? 1 : 7));
    gate[i] = r % 3 == 0 ? pick(kNeurons) : (r == 4 ? kNeurons + 5 : -1);
    scale[i] = i % 5 == 0 ? uniform(0.1f, 0.5f) : 0.0f;
    delay[i] = pick(5) - 1;  // -1 .. 3
  }
  graph.seedWeights(src, dst, w);
  graph.configureChemistry({0.6f, 1.4f}, {1.0f, 1.0f}, {0.1f, 0.1f});
  graph.setModulation(wmod);
  if (delays) graph.setDelays(delay);
  graph.setGates(gate);
  graph.setAdapterScales(scale);
  graph.setSelectGroups({{2, 8, 20}, {1, 5, 40}, {3, 10, 24}});

  std::vector<std::int32_t> units(kNeurons);
  std::vector<float> alpha(kNeurons);
  for (std::int32_t i = 0; i < kNeurons; ++i) {
    units[i] = i % 17 == 0 ? -1 : (i % 19 == 0 ? 9 : i % 3);
    alpha[i] = i % 4 == 0 ? 0.0f : uniform(-0.5f, 0.5f);
  }
  graph.configurePolarization(units, 3, alpha, {0.3f, 0.1f}, {0.5f, 0.0f, 2.0f});
  graph.setPolarizationControl({1, 0, 1}, {50, 60, 70}, {51, 61, 71}, {0.5f, 2.0f, 0.25f});
  std::vector<float> excite(10);
  for (float& x : excite) x = uniform(-0.1f, 0.3f);
  graph.setExcitability(excite, 30);

  std::vector<float> input(kInputs);
  for (float& x : input) x = uniform(-1.5f, 1.5f);
  DeviceBuffer<float> pooled(input.size());
  (void)Device::copyToDevice(pooled.data(), input.data(), input.size());
  graph.copyInput(pooled.data());
  for (int i = 0; i < 5; ++i) graph.step(0.0f, true, false);
  return checkFloor(name, graph);
}

int run(const std::string& model) {
  gAllCores = Device::hostPoolSettings();
  // The Mind prints its set-up; the table follows.
  std::printf("device backend: %s\n", Device::backendName());
  bool identical = checkFeatureGraph("feature graph", false);
  identical = checkFeatureGraph("feature graph with delays", true) && identical;
  identical = benchMind("built-in (Mind)", "") && identical;
  identical = benchMind("hierarchy example (Mind)", model) && identical;
  if (gTiny) {
    identical = benchRandom(200, 1000, true) && identical;
  } else {
    identical = benchRandom(1280, 8000) && identical;
    identical = benchRandom(10000, 1000000, true) && identical;
    identical = benchRandom(100000, 10000000, true) && identical;
  }
  printHeader();
  for (const std::string& row : gRows) std::printf("%s\n", row.c_str());
  for (const std::string& row : gPoolRows) std::printf("%s\n", row.c_str());
  return identical ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = PELORIN_SOURCE_DIR "/Nivora/examples/hierarchy/hierarchy.nivora";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) {
      gTiny = true;
    } else {
      model = argv[i];
    }
  }
  try {
    return run(model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mind_tick: %s\n", e.what());
    return 1;
  }
}
