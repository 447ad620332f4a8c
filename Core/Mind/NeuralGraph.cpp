/*
 * Sets up a graph's device state and keeps host copies of what it uploads. The constructor sizes
 * per-neuron buffers to N, input to S and synapse buffers to the capacity, zeroes the state, and
 * draws biases and unit directions from a seed derived from `seed`. The setters fit each host list
 * to the neuron or synapse count, store it and upload it. uploadTopology recomputes in-degrees and
 * re-uploads the per-synapse arrays whenever the edge list changes. Flags such as anyGate_,
 * anyAdapter_, delaysFitHistory_ and synapseIndicesValid_ summarize the host lists, and
 * setClampRange must come before the softmax and box groups that are checked against it.
 */
#include "Core/Mind/NeuralGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "Core/Device/HostPool.h"
#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/RandomContext.h"

namespace Pelorin::Core::Mind {
namespace {

// The tag passed to every checked device helper, so failure messages name this class.
constexpr const char* kTag = "NeuralGraph";

// The eta given to a polarization unit whose entry is missing from configurePolarization's `eta`
// list.
constexpr float kDefaultPolarizationEta = 0.15f;

// A uniform number in [0, 1) from the top 24 bits of one output.
float uniform24(Mt19937& rng) { return static_cast<float>(rng.next() >> 8) * 5.9604645e-8f; }

// The first min(count, size) entries of `list`, padded with `pad` to `count`.
template <typename T>
std::vector<T> fitted(const std::vector<T>& list, std::size_t count, const T& pad) {
  // Example: list {a, b, c} with count 5 and pad -1 gives {a, b, c, -1, -1}; with count 2 it gives
  // {a, b}.
  std::vector<T> out(count, pad);
  std::copy_n(list.begin(), std::min(count, list.size()), out.begin());
  return out;
}

// Returns uploadChecked's success flag. delaysUploaded_ and synapseIndicesValid_ keep it, and
// setExcitability uses `offset` to start at neuron `first`.
template <typename T>
bool upload(DeviceBuffer<T>& dst, const std::vector<T>& src, std::size_t count, const char* step,
            std::size_t offset = 0) {
  return uploadChecked(dst, src.data(), count, kTag, step, offset);
}

// Zeroes the first `count` elements through zeroChecked under this file's tag.
template <typename T>
bool zero(DeviceBuffer<T>& buffer, std::size_t count, const char* step) {
  return zeroChecked(buffer, count, kTag, step);
}

// Turns the signed counts into sizes, with zero and negative values giving 0, so -3 can never wrap
// to a huge size_t.
std::size_t asCount(std::int32_t value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

}  // namespace

// Negative neuron, input and capacity counts become 0; `modules` is kept as given.
NeuralGraph::NeuralGraph(std::int32_t neurons, std::int32_t inputNeurons, std::int32_t modules,
                         std::int32_t capacity, std::uint64_t seed)
    : neurons_(std::max<std::int32_t>(neurons, 0)),
      inputNeurons_(std::max<std::int32_t>(inputNeurons, 0)),
      modules_(modules),
      capacity_(std::max<std::int32_t>(capacity, 0)),
      seed_(seed) {
  const std::size_t n = asCount(neurons_);
  const std::size_t s = asCount(inputNeurons_);
  const std::size_t cap = asCount(capacity_);

  // These per-neuron float buffers are all sized N; which of them are zeroed or filled follows
  // below.
  for (DeviceBuffer<float>* b :
       {&dAct_, &dGateAct_, &dAcc_, &dAdapterAcc_, &dBias_, &dLeak_, &dGain_, &dAdapt_, &dExcite_,
        &dIndeg_, &dAdapterIndeg_, &dSumInW_, &dLearnAct_, &dFireThreshold_, &dFireInvTemp_,
        &dFireValue_, &dFireProbability_, &dDirX_, &dDirY_, &dPolAlpha_}) {
    b->reset(n);
  }
  for (DeviceBuffer<std::int32_t>* b : {&dModule_, &dActivationMode_, &dFireMode_, &dPolUnit_}) {
    b->reset(n);
  }
  dSelectMask_.reset(n);
  dFired_.reset(n);
  dFireRng_.reset(n);
  dInput_.reset(s);
  dSrc_.reset(cap);
  dDst_.reset(cap);
  dW_.reset(cap);
  dAdapterScale_.reset(cap);
  // Starts as a single row of N; setDelays grows it to depth × N.
  dActHist_.reset(n);

  // Growth draws come from their own derived stream, so they do not shift when the init draws
  // below change.
  growthRng_.seed(RandomContext::deriveSeed32(seed, "growth", 0));

  zero(dAct_, n, "memset act");
  zero(dGateAct_, n, "memset gate act");
  zero(dSelectMask_, n, "memset select mask");
  zero(dAcc_, n, "memset acc");
  zero(dAdapterAcc_, n, "memset adapter acc");
  zero(dAdapterIndeg_, n, "memset adapter indeg");
  zero(dActivationMode_, n, "memset activation mode");
  zero(dAdapterScale_, cap, "memset adapter scale");
  zero(dInput_, s, "memset sensory");
  zero(dModule_, n, "memset module");
  zero(dLeak_, n, "memset leak");
  zero(dAdapt_, n, "memset adapt");
  zero(dExcite_, n, "memset excite");
  zero(dFireMode_, n, "memset fire mode");
  zero(dFireProbability_, n, "memset fire probability");
  zero(dFired_, n, "memset fired");
  zero(dActHist_, n, "memset acthist");
  // The in-degrees are read by every step and the fire states go into every
  // snapshot; neither may carry whatever the allocation held.
  zero(dIndeg_, n, "memset indeg");
  zero(dFireRng_, n, "memset fire rng");

  // The order of draws matters for reproducibility: first N biases, then N angles, all from this
  // one stream.
  Mt19937 init(RandomContext::deriveSeed32(seed, "init", 0));
  std::vector<float> bias(n);
  // A bias lies in [-0.05, 0.05); a draw of 0.5 gives 0.
  for (float& b : bias) b = uniform24(init) * 0.1f - 0.05f;
  upload(dBias_, bias, n, "cp bias");

  // The host module list starts at 0 here, while configureModules pads missing entries with -1.
  module_.assign(n, 0);
  layer_.assign(n, 0);
  leak_.assign(n, 0.0f);

  upload(dGain_, std::vector<float>(n, 1.0f), n, "init gain");

  std::vector<float> dirX(n);
  std::vector<float> dirY(n);
  // The angle lies in [-π, π), and each neuron gets the unit vector (cos, sin); a draw of 0.25
  // gives -π/2, which is about (0, -1).
  for (std::size_t i = 0; i < n; ++i) {
    const float angle = uniform24(init) * 6.2831855f - 3.1415927f;
    dirX[i] = std::cos(angle);
    dirY[i] = std::sin(angle);
  }
  upload(dDirX_, dirX, n, "init dirX");
  upload(dDirY_, dirY, n, "init dirY");

  zero(dPolUnit_, n, "memset polUnit");
  zero(dPolAlpha_, n, "memset polAlpha");
}

// The host pool's rooms for atomic adds were sized by this network's
// launches; a network built next sizes them again for itself.
NeuralGraph::~NeuralGraph() { Device::releaseHostPoolMemory(); }

// Downloads the activations and averages their absolute values over N, with the divisor held at
// least 1 so an empty graph gives 0. Example: {0.5, -1.5} gives 1.0.
void NeuralGraph::activationMean(GraphStats& stats) {
  const std::size_t n = asCount(neurons_);
  std::vector<float> act(n, 0.0f);
  downloadChecked(act.data(), dAct_, n, kTag, "cp act mean");
  double sum = 0.0;
  for (float a : act) sum += std::fabs(static_cast<double>(a));
  stats.meanActivity =
      static_cast<float>(sum / static_cast<double>(std::max<std::int32_t>(neurons_, 1)));
  stats.neurons = neurons_;
  stats.synapses = edges_;
}

// `src` is read as device memory, as in setSelectGroups, and S floats are copied.
void NeuralGraph::copyInput(const float* src) {
  copyOnDeviceChecked(dInput_, 0, src, asCount(inputNeurons_), kTag, "cp sensory");
}

// Empty lists, a negative start or a range past N are ignored without a message. The sum is taken
// in 64 bits, so N=10, first=8 with 3 values gives 11 > 10 and is rejected.
void NeuralGraph::setExcitability(const std::vector<float>& values, std::int32_t first) {
  if (values.empty() || first < 0) return;
  if (static_cast<std::int64_t>(first) + static_cast<std::int64_t>(values.size()) > neurons_)
    return;
  upload(dExcite_, values, values.size(), "cp excite", static_cast<std::size_t>(first));
}

// Missing entries become layer 0, module -1 and leak 0. Only module and leak go to the device;
// layer_ stays on the host.
void NeuralGraph::configureModules(const std::vector<std::int32_t>& layer,
                                   const std::vector<std::int32_t>& module,
                                   const std::vector<float>& leak) {
  const std::size_t n = asCount(neurons_);
  layer_ = fitted(layer, n, 0);
  module_ = fitted(module, n, -1);
  leak_ = fitted(leak, n, 0.0f);
  upload(dModule_, module_, n, "cfg module");
  upload(dLeak_, leak_, n, "cfg leak");
}

// A list whose length is not exactly N is ignored.
void NeuralGraph::setGain(const std::vector<float>& gain) {
  if (gain.size() == asCount(neurons_)) upload(dGain_, gain, gain.size(), "set gain");
}

// A list whose length is not exactly N is ignored.
void NeuralGraph::setBias(const std::vector<float>& bias) {
  if (bias.size() == asCount(neurons_)) upload(dBias_, bias, bias.size(), "set bias");
}

// Once any neuron is linear the flag stays set, even if later modes contain none.
void NeuralGraph::setActivationModes(const std::vector<std::int32_t>& modes) {
  if (modes.size() == asCount(neurons_)) {
    // Kept once set: a failed upload may have left the older modes.
    anyLinear_ = anyLinear_ || std::any_of(modes.begin(), modes.end(), [](std::int32_t m) {
                   return m == kLinearActivationMode;
                 });
    upload(dActivationMode_, modes, modes.size(), "set activation modes");
  }
}

// Throws on any length mismatch before changing anything. Otherwise it replaces seed_, sets
// fireEnabled_ when any mode is nonzero, reseeds every fire stream and clears the probabilities
// and fired flags.
void NeuralGraph::configureFire(const std::vector<std::int32_t>& modes,
                                const std::vector<float>& thresholds,
                                const std::vector<float>& inverseTemperatures,
                                const std::vector<float>& values, std::uint64_t seed) {
  const std::size_t n = asCount(neurons_);
  if (modes.size() != n || thresholds.size() != n || inverseTemperatures.size() != n ||
      values.size() != n) {
    throw std::runtime_error("configureFire: velikost poli neodpovida poctu neuronu");
  }
  seed_ = seed;
  fireEnabled_ = std::any_of(modes.begin(), modes.end(), [](std::int32_t m) { return m != 0; });
  upload(dFireMode_, modes, n, "cfg fire mode");
  upload(dFireThreshold_, thresholds, n, "cfg fire threshold");
  upload(dFireInvTemp_, inverseTemperatures, n, "cfg fire inverse temp");
  upload(dFireValue_, values, n, "cfg fire value");
  upload(dFireRng_, initFireStreams(seed), n, "cfg fire rng");
  zero(dFireProbability_, n, "cfg fire probability");
  zero(dFired_, n, "cfg fired");
}

// Each neuron gets one 32-bit state derived from `seed` and its index. Duplicates are counted by
// sorting and removing repeats: {5, 9, 5} sorts to {5, 5, 9}, leaving 2 distinct values and 1
// repeat. The repeats only print a warning and are kept.
std::vector<std::uint32_t> NeuralGraph::initFireStreams(std::uint64_t seed) const {
  const std::size_t n = asCount(neurons_);
  std::vector<std::uint32_t> states(n);
  for (std::size_t i = 0; i < n; ++i) {
    states[i] = RandomContext::deriveSeed32(seed, "spontaneous", i);
  }
  std::vector<std::uint32_t> sorted = states;
  std::sort(sorted.begin(), sorted.end());
  const auto distinct =
      static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  const std::size_t repeats = n - distinct;
  if (repeats > 0) {
    std::printf(
        "[NeuralGraph] VAROVANI: %d neuronu deli stream 'spontaneous' (32bitovy dFireRng_, seed "
        "%llu); nezavislost neni zarucena\n",
        static_cast<int>(repeats), static_cast<unsigned long long>(seed));
  }
  return states;
}

// The edge count is the shortest of the three lists and the capacity; with 5 sources, 5 targets, 4
// weights and capacity 10 it is 4, and entries past it are dropped. The topology is uploaded
// before the weights.
void NeuralGraph::seedWeights(const std::vector<std::int32_t>& src,
                              const std::vector<std::int32_t>& dst, const std::vector<float>& w) {
  const std::size_t count = std::min({src.size(), dst.size(), w.size(), asCount(capacity_)});
  src_.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(count));
  dst_.assign(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(count));
  edges_ = static_cast<std::int32_t>(count);
  uploadTopology();
  upload(dW_, w, count, "seed w");
}

// Called whenever the edges or adapter scales change. It recounts in-degrees and re-uploads each
// per-synapse list whose host copy matches the edge count e.
void NeuralGraph::uploadTopology() {
  const std::size_t n = asCount(neurons_);
  const std::size_t e = asCount(edges_);
  const std::size_t cap = asCount(capacity_);
  // Existing scales for the first e edges are kept, and any new edge gets 0.
  adapterScale_.resize(e, 0.0f);

  std::vector<float> indeg(n, 0.0f);
  std::vector<float> adapterIndeg(n, 0.0f);
  // A target outside [0, N) adds to neither in-degree.
  for (std::size_t i = 0; i < e && i < dst_.size(); ++i) {
    const std::int32_t t = dst_[i];
    if (t < 0 || static_cast<std::size_t>(t) >= n) continue;
    // A NaN scale is not 0: such a synapse counts as an adapter synapse.
    if (adapterScale_[i] != 0.0f) {
      adapterIndeg[static_cast<std::size_t>(t)] += 1.0f;
    } else {
      indeg[static_cast<std::size_t>(t)] += 1.0f;
    }
  }
  upload(dIndeg_, indeg, n, "cp indeg");
  upload(dAdapterIndeg_, adapterIndeg, n, "cp adapter indeg");
  anyAdapter_ = std::any_of(adapterScale_.begin(), adapterScale_.begin() + e,
                            [](float scale) { return scale != 0.0f; });
  // The gate list is padded with -1 or cut to e, so it always matches the edge count.
  if (gate_.size() != e) gate_.resize(e, -1);
  refreshGateFlag();
  // With no edges the indices count as valid, and the return skips every per-synapse upload below.
  synapseIndicesValid_ = e == 0;
  if (e == 0) return;

  const auto inside = [n](std::int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < n;
  };
  // Valid only when both lists cover e entries and every endpoint lies in [0, N).
  const bool listsValid = src_.size() >= e && dst_.size() >= e &&
                          std::all_of(src_.begin(), src_.begin() + e, inside) &&
                          std::all_of(dst_.begin(), dst_.begin() + e, inside);
  const bool srcUploaded = upload(dSrc_, src_, e, "cp src");
  const bool dstUploaded = upload(dDst_, dst_, e, "cp dst");
  // A failed upload leaves whatever the device held: checked again per synapse.
  synapseIndicesValid_ = listsValid && srcUploaded && dstUploaded;
  upload(dAdapterScale_, adapterScale_, e, "cp adapter scale");

  // The device gate buffer is kept at full capacity rather than at e.
  dGate_.ensure(cap);
  upload(dGate_, gate_, e, "cp gate");

  // Modulation indices are re-uploaded only when chemistry is configured and the host list has
  // exactly e entries.
  if (chemCount_ > 0 && wmod_.size() == e) {
    dWmod_.ensure(cap);
    upload(dWmod_, wmod_, e, "cp wmod");
  }
  // Reset first, so the flag is true only after a successful delay upload for the current edges.
  delaysUploaded_ = false;
  if (hasDelays_ && delay_.size() == e) {
    dDelay_.ensure(cap);
    delaysUploaded_ = upload(dDelay_, delay_, e, "cp delay");
  }
  refreshDelayFlag();
  // Learning rules are re-uploaded only after setLearningRules has run and all three lists match
  // e.
  if (hasLearningRules_ && lrule_.size() == e && lrate_.size() == e && lmod_.size() == e) {
    dLrule_.ensure(cap);
    dLrate_.ensure(cap);
    dLmod_.ensure(cap);
    upload(dLrule_, lrule_, e, "cp lrule");
    upload(dLrate_, lrate_, e, "cp lrate");
    upload(dLmod_, lmod_, e, "cp lmod");
  }
}

// The chemical count is the number of levels; missing baselines and rates become 0. Only the
// levels go to the device.
void NeuralGraph::configureChemistry(const std::vector<float>& levels,
                                     const std::vector<float>& baselines,
                                     const std::vector<float>& rates) {
  const std::size_t c = levels.size();
  chemCount_ = static_cast<std::int32_t>(c);
  chemLevel_ = levels;
  chemBaseline_ = fitted(baselines, c, 0.0f);
  chemRate_ = fitted(rates, c, 0.0f);
  if (c > 0) {
    dChem_.ensure(c);
    upload(dChem_, chemLevel_, c, "cfg chem");
  }
}

// Missing entries become -1, and the upload happens whether or not chemistry is configured.
void NeuralGraph::setModulation(const std::vector<std::int32_t>& wmod) {
  const std::size_t e = asCount(edges_);
  wmod_ = fitted(wmod, e, -1);
  dWmod_.ensure(asCount(capacity_));
  upload(dWmod_, wmod_, e, "set mod");
}

// Returns the largest delay, which is at least 0. hasDelays_ is true only when some delay is
// positive, so an all-negative or all-zero list leaves it false.
std::int32_t NeuralGraph::installDelays(const std::vector<std::int32_t>& delays) {
  const std::size_t e = asCount(edges_);
  delay_ = fitted(delays, e, 0);
  std::int32_t largest = 0;
  for (std::int32_t d : delay_) largest = std::max(largest, d);
  hasDelays_ = largest > 0;
  dDelay_.ensure(asCount(capacity_));
  delaysUploaded_ = upload(dDelay_, delay_, e, "set delay");
  refreshDelayFlag();
  return largest;
}

// True only when the delays were uploaded and each of the first e delays lies in [0, depth). With
// depth 3, {0, 2} passes and {3} fails.
void NeuralGraph::refreshDelayFlag() {
  const std::size_t e = asCount(edges_);
  const std::int32_t depth = histDepth_;
  delaysFitHistory_ =
      delaysUploaded_ && delay_.size() >= e &&
      std::all_of(delay_.begin(), delay_.begin() + static_cast<std::ptrdiff_t>(e),
                  [depth](std::int32_t d) { return d >= 0 && d < depth; });
}

// The history depth becomes largest + 1, so {0, 2, 1} gives depth 3. The cursor restarts, and the
// history buffer is grown to depth × N and zeroed when any delay is positive.
void NeuralGraph::setDelays(const std::vector<std::int32_t>& delays) {
  const std::int32_t largest = installDelays(delays);
  // A largest delay of INT32_MAX must not overflow the depth; the kernels
  // clamp every delay to the depth they are given.
  histDepth_ = static_cast<std::int32_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(largest) + 1, std::numeric_limits<std::int32_t>::max()));
  histCursor_ = 0;
  refreshDelayFlag();
  dActHist_.ensure(static_cast<std::uint64_t>(histDepth_) * asCount(neurons_));
  if (hasDelays_) zero(dActHist_, dActHist_.size(), "memset acthist");
}

// Missing gates become -1, and anyGate_ is refreshed before the upload.
void NeuralGraph::setGates(const std::vector<std::int32_t>& gates) {
  const std::size_t e = asCount(edges_);
  gate_ = fitted(gates, e, -1);
  refreshGateFlag();
  dGate_.ensure(asCount(capacity_));
  upload(dGate_, gate_, e, "set gate");
}

// A gate counts only when it names a neuron in [0, N); -1 and out-of-range values do not.
void NeuralGraph::refreshGateFlag() {
  const std::int32_t n = neurons_;
  anyGate_ = std::any_of(gate_.begin(), gate_.end(),
                         [n](std::int32_t g) { return g >= 0 && g < n; });
}

// uploadTopology runs afterwards to split each target's in-degree between adapter and plain
// synapses, and it uploads the scales again.
void NeuralGraph::setAdapterScales(const std::vector<float>& scales) {
  const std::size_t e = asCount(edges_);
  adapterScale_ = fitted(scales, e, 0.0f);
  upload(dAdapterScale_, adapterScale_, e, "set adapter scales");
  uploadTopology();
}

// Labels stay on the host only; missing ones become empty strings.
void NeuralGraph::setEdgeLabels(const std::vector<std::string>& labels) {
  edgeLabels_ = fitted(labels, asCount(edges_), std::string());
}

// Each group needs begin ≥ 0, count ≥ 2, begin + count ≤ N and 1 ≤ k ≤ count. The first invalid
// group throws, leaving the earlier groups stored and no mask uploaded. Overlapping groups are
// allowed, and the mask marks their union.
void NeuralGraph::setSelectGroups(const std::vector<SelectGroup>& groups) {
  const std::size_t n = asCount(neurons_);
  selectGroups_.clear();
  std::vector<std::uint8_t> mask(n, 0);
  for (const SelectGroup& g : groups) {
    const bool valid = g.begin >= 0 && g.count >= 2 &&
                       static_cast<std::int64_t>(g.begin) + g.count <= neurons_ && g.k >= 1 &&
                       g.k <= g.count;
    if (!valid) throw std::invalid_argument("NeuralGraph: neplatny rozsah select skupiny");
    selectGroups_.push_back(g);
    std::fill_n(mask.begin() + g.begin, g.count, std::uint8_t{1});
  }
  upload(dSelectMask_, mask, n, "set select mask");
  // Gate activations start as a device copy of the current activations.
  copyOnDeviceChecked(dGateAct_, 0, static_cast<const float*>(dAct_.data()), n, kTag,
                      "init gate activations");
}

// Setting hasLearningRules_ makes uploadTopology re-upload these lists after later edge changes.
// Missing entries become rule 0, rate 0 and mod -1.
void NeuralGraph::setLearningRules(const std::vector<std::int32_t>& rules,
                                   const std::vector<float>& rates,
                                   const std::vector<std::int32_t>& mods) {
  const std::size_t e = asCount(edges_);
  const std::size_t cap = asCount(capacity_);
  lrule_ = fitted(rules, e, 0);
  lrate_ = fitted(rates, e, 0.0f);
  lmod_ = fitted(mods, e, -1);
  hasLearningRules_ = true;
  dLrule_.ensure(cap);
  dLrate_.ensure(cap);
  dLmod_.ensure(cap);
  upload(dLrule_, lrule_, e, "set lrule");
  upload(dLrate_, lrate_, e, "set lrate");
  upload(dLmod_, lmod_, e, "set lmod");
}

// A `units` or `alpha` list whose length is not N makes the call return without a message. A unit
// count below 2 becomes 1, and positions and velocities start at zero.
void NeuralGraph::configurePolarization(const std::vector<std::int32_t>& units,
                                        std::int32_t unitCount, const std::vector<float>& alpha,
                                        const std::vector<float>& eta,
                                        const std::vector<float>& mu) {
  const std::size_t n = asCount(neurons_);
  if (units.size() != n || alpha.size() != n) return;
  polUnits_ = unitCount < 2 ? 1 : unitCount;
  const std::size_t p = asCount(polUnits_);
  upload(dPolUnit_, units, n, "cfg polUnit");
  upload(dPolAlpha_, alpha, n, "cfg polAlpha");
  for (DeviceBuffer<float>* b : {&dPolX_, &dPolY_, &dPolVX_, &dPolVY_, &dPolEta_, &dPolMu_,
                                 &dPolSumX_, &dPolSumY_, &dPolSumW_}) {
    b->ensure(p);
  }
  zero(dPolX_, p, "memset polX");
  zero(dPolY_, p, "memset polY");
  zero(dPolVX_, p, "memset polVX");
  zero(dPolVY_, p, "memset polVY");
  // Units past the end of `eta` get 0.15 and units past the end of `mu` get 0.
  upload(dPolEta_, fitted(eta, p, kDefaultPolarizationEta), p, "cfg polEta");
  upload(dPolMu_, fitted(mu, p, 0.0f), p, "cfg polMu");
  // A NaN coupling is not 0, so it enables polarization.
  polEnabled_ = std::any_of(alpha.begin(), alpha.end(), [](float a) { return a != 0.0f; });
}

// Every entry is checked before anything is stored, and any bad unit or neuron index rejects the
// whole call. Empty lists are accepted and set the control count to 0.
void NeuralGraph::setPolarizationControl(const std::vector<std::int32_t>& units,
                                         const std::vector<std::int32_t>& xs,
                                         const std::vector<std::int32_t>& ys,
                                         const std::vector<float>& strengths) {
  const std::size_t count = units.size();
  if (xs.size() != count || ys.size() != count || strengths.size() != count) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (units[i] < 0 || units[i] >= polUnits_) return;
    if (xs[i] < 0 || xs[i] >= neurons_ || ys[i] < 0 || ys[i] >= neurons_) return;
  }
  polCtlCount_ = static_cast<std::int32_t>(count);
  dPolCtlUnit_.ensure(count);
  dPolCtlX_.ensure(count);
  dPolCtlY_.ensure(count);
  dPolCtlStrength_.ensure(count);
  upload(dPolCtlUnit_, units, count, "pol ctl unit");
  upload(dPolCtlX_, xs, count, "pol ctl x");
  upload(dPolCtlY_, ys, count, "pol ctl y");
  upload(dPolCtlStrength_, strengths, count, "pol ctl strength");
}

// The range is stored without checking it against N. With a positive count the clamp buffer is
// ensured and zeroed over its full size.
void NeuralGraph::setClampRange(std::int32_t first, std::int32_t count) {
  clampFirst_ = first;
  clampCount_ = count;
  if (count > 0) {
    dClamp_.ensure(static_cast<std::uint64_t>(count));
    zero(dClamp_, dClamp_.size(), "memset clamp");
  }
}

// Each group needs at least 2 neurons inside the clamp range, and groups may not overlap. With
// clamp first 10 and count 6, {10, 3} and {13, 3} pass, but adding {12, 2} throws. A throw leaves
// the groups accepted so far in softmaxGroups_.
void NeuralGraph::setSoftmaxReadoutGroups(const std::vector<Nivora::NeuronRange>& groups) {
  softmaxGroups_.clear();
  const std::int64_t first = clampFirst_;
  const std::int64_t end = first + clampCount_;
  std::vector<std::uint8_t> taken(asCount(clampCount_), 0);
  for (const Nivora::NeuronRange& g : groups) {
    if (g.count < 2 || g.begin < first || static_cast<std::int64_t>(g.begin) + g.count > end) {
      throw std::invalid_argument("NeuralGraph: neplatna softmax readout skupina");
    }
    for (std::int32_t j = 0; j < g.count; ++j) {
      std::uint8_t& byte = taken[static_cast<std::size_t>(g.begin - first + j)];
      if (byte != 0) throw std::invalid_argument("NeuralGraph: prekryv softmax readout skupin");
      byte = 1;
    }
    softmaxGroups_.push_back(g);
  }
}

// Each group must be exactly 4 neurons inside the clamp range; overlap between box groups is not
// checked.
void NeuralGraph::setBoxRegressionGroups(const std::vector<Nivora::NeuronRange>& groups) {
  boxGroups_.clear();
  const std::int64_t first = clampFirst_;
  const std::int64_t end = first + clampCount_;
  for (const Nivora::NeuronRange& g : groups) {
    if (g.count != 4 || g.begin < first || static_cast<std::int64_t>(g.begin) + 4 > end) {
      throw std::invalid_argument(
          "NeuralGraph: box regression vyzaduje xyxy rozsah 4 neuronu v clampu");
    }
    boxGroups_.push_back(Nivora::NeuronRange{g.begin, 4});
  }
}

// Checks only buffer sizes against N and S, not whether the buffers hold valid values.
bool NeuralGraph::neuronStateReady() const {
  const std::uint64_t n = asCount(neurons_);
  for (const DeviceBuffer<float>* b :
       {&dAct_, &dGateAct_, &dAcc_, &dAdapterAcc_, &dBias_, &dLeak_, &dGain_, &dAdapt_, &dExcite_,
        &dIndeg_, &dAdapterIndeg_, &dDirX_, &dDirY_, &dPolAlpha_}) {
    if (b->size() < n) return false;
  }
  for (const DeviceBuffer<std::int32_t>* b : {&dActivationMode_, &dPolUnit_}) {
    if (b->size() < n) return false;
  }
  return dSelectMask_.size() >= n && dInput_.size() >= asCount(inputNeurons_);
}

}  // namespace Pelorin::Core::Mind
