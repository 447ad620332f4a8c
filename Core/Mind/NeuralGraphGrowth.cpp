// Growth and pruning of the synapse set, the view copy, and the restore step
// and copy helpers of the network snapshot.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "Core/Mind/NeuralGraph.h"

namespace Pelorin::Core::Mind {
namespace {

// Every failure printed by this file's device copies carries this tag with its step name.
constexpr const char* kTag = "NeuralGraph";

// Attributes of a synapse created by growth.
constexpr std::int32_t kGrownRule = 1;
// Grown synapses get rule 1 at this rate; pruning also gives these to a kept synapse whose rule or
// rate entry is missing.
constexpr float kGrownRate = 0.02f;

// Reads per-synapse lists that may be shorter than E: past the end the caller's default stands in.
template <typename T>
T entryOr(const std::vector<T>& list, std::size_t i, T fallback) {
  return i < list.size() ? list[i] : fallback;
}

// Uniform index in 0 .. m-1 for m >= 2 by multiply-and-reject over 32-bit
// outputs, so no index is favoured.
std::uint32_t uniformIndex(Mt19937& rng, std::uint32_t m) {
  // The high 32 bits of next()*m give floor(x*m/2^32), which lies in 0..m-1; the low 32 bits
  // decide whether this draw must be redrawn.
  std::uint64_t product = static_cast<std::uint64_t>(rng.next()) * m;
  auto low = static_cast<std::uint32_t>(product);
  // The threshold is below m, so the modulo is needed only when low < m, and most draws skip it.
  if (low < m) {
    // Unsigned wrap gives 2^32 - m; for m = 3 this is 4294967293, and mod 3 that is 1, so only low
    // = 0 is redrawn.
    const std::uint32_t threshold = (0u - m) % m;  // (2^32 - m) mod m
    while (low < threshold) {
      product = static_cast<std::uint64_t>(rng.next()) * m;
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32);
}

}  // namespace

// Runs in four stages: download, prune into new lists, draw new pairs, then swap in the lists and
// upload. Growth is the only user of growthRng_.
void NeuralGraph::grow(const GrowthParams& params, GraphStats& stats) {
  stats.added = 0;
  stats.pruned = 0;
  // With capacity 1000, maxSynapses 500 gives a limit of 500; a maxSynapses of 0 gives 1000.
  const std::int32_t limit =
      params.maxSynapses >= 1 ? std::min(capacity_, params.maxSynapses) : capacity_;
  const auto n = static_cast<std::size_t>(std::max(neurons_, 0));
  // The host lists hold E entries; a shorter one would only shorten the pass.
  const std::size_t e =
      std::min({static_cast<std::size_t>(std::max(edges_, 0)), src_.size(), dst_.size()});

  std::vector<float> w(e);
  std::vector<float> act(n);
  // Both downloads run before either result is checked, so both failures get printed.
  const bool haveWeights = downloadChecked(w.data(), dW_, e, kTag, "cp w down");
  const bool haveActs = downloadChecked(act.data(), dAct_, n, kTag, "cp act down");
  // No draw has happened yet, so the generator and edge set stay untouched and added and pruned
  // stay 0.
  if (!haveWeights || !haveActs) {
    // Nothing is pruned or grown from values that never arrived.
    stats.neurons = neurons_;
    stats.synapses = edges_;
    return;
  }

  // The modulation list is only tracked once chemistry exists; lists whose flag is off are neither
  // built nor replaced.
  const bool withMod = chemCount_ > 0;
  std::vector<std::int32_t> newSrc, newDst, newGate, newWmod, newDelay, newRule, newMod;
  std::vector<float> newW, newScale, newRate;
  std::vector<std::string> newLabels;
  newSrc.reserve(e);
  newDst.reserve(e);
  newW.reserve(e);
  newGate.reserve(e);
  newScale.reserve(e);
  newLabels.reserve(e);
  if (withMod) newWmod.reserve(e);
  if (hasDelays_) newDelay.reserve(e);
  if (hasLearningRules_) {
    newRule.reserve(e);
    newRate.reserve(e);
    newMod.reserve(e);
  }

  // Pruning. A NaN threshold removes only NaN weights: a bad chemical level
  // must not wipe out the network.
  for (std::size_t i = 0; i < e; ++i) {
    // With pruneBelow 0.01, a weight of -0.005 is pruned, but 0.01 itself is kept because the test
    // is strictly below.
    const float magnitude = std::fabs(w[i]);
    if (std::isnan(magnitude) || magnitude < params.pruneBelow) {
      ++stats.pruned;
      continue;
    }
    newSrc.push_back(src_[i]);
    newDst.push_back(dst_[i]);
    newW.push_back(w[i]);
    // Fallback values match the setters' defaults, so a list shorter than E still yields E kept
    // entries.
    newGate.push_back(entryOr<std::int32_t>(gate_, i, -1));
    newScale.push_back(entryOr<float>(adapterScale_, i, 0.0f));
    // Moved, not copied: the old list is replaced below.
    newLabels.push_back(i < edgeLabels_.size() ? std::move(edgeLabels_[i]) : std::string());
    if (withMod) newWmod.push_back(entryOr<std::int32_t>(wmod_, i, -1));
    if (hasDelays_) newDelay.push_back(entryOr<std::int32_t>(delay_, i, 0));
    if (hasLearningRules_) {
      newRule.push_back(entryOr<std::int32_t>(lrule_, i, kGrownRule));
      newRate.push_back(entryOr<float>(lrate_, i, kGrownRate));
      newMod.push_back(entryOr<std::int32_t>(lmod_, i, -1));
    }
  }

  std::vector<std::int32_t> candidates;
  for (std::size_t j = 0; j < n; ++j) {
    // A NaN activation fails this test and never becomes a candidate.
    if (std::fabs(act[j]) >= params.activityThreshold) {
      candidates.push_back(static_cast<std::int32_t>(j));
    }
  }

  // A maxAttempts of 0 or less leaves attempts below 1, so nothing is drawn.
  const std::int32_t attempts = std::min(params.maxAttempts, GrowthParams::kMaxAttempts);
  const std::size_t m = candidates.size();
  // At least two candidates are needed because a synapse from a neuron to itself is rejected.
  if (m >= 2 && attempts >= 1) {
    const auto edgeLimit = static_cast<std::size_t>(std::max(limit, 0));
    const bool layersKnown = !layer_.empty();
    std::int32_t made = 0;
    // The loop stops at the edge limit or after `attempts` draws. When pruning left the list at
    // the limit, the generator does not advance at all.
    while (newSrc.size() < edgeLimit) {
      const std::int32_t source =
          candidates[uniformIndex(growthRng_, static_cast<std::uint32_t>(m))];
      const std::int32_t target =
          candidates[uniformIndex(growthRng_, static_cast<std::uint32_t>(m))];
      // With protectInputs, no new synapse targets an input neuron (index below S), but inputs may
      // still be sources. Pairs are not checked against existing synapses, so the same pair can
      // gain a second synapse.
      bool accepted = source != target && (!params.protectInputs || target >= inputNeurons_);
      // The layer rule applies only once layers are configured; a neuron past the end of the layer
      // list is then rejected.
      if (accepted && params.adjacentLayersOnly && layersKnown) {
        const auto s = static_cast<std::size_t>(source);
        const auto t = static_cast<std::size_t>(target);
        accepted = s < layer_.size() && t < layer_.size() &&
                   std::llabs(static_cast<long long>(layer_[s]) - layer_[t]) <= 1;
      }
      if (accepted) {
        // A new weight takes the sign of the product: activations 0.5 and -0.4 give -0.2, so the
        // weight is -initialWeight.
        const float product =
            act[static_cast<std::size_t>(target)] * act[static_cast<std::size_t>(source)];
        newSrc.push_back(source);
        newDst.push_back(target);
        newW.push_back(product >= 0.0f ? params.initialWeight : -params.initialWeight);
        newGate.push_back(-1);
        newScale.push_back(0.0f);
        newLabels.emplace_back();
        if (withMod) newWmod.push_back(-1);
        if (hasDelays_) newDelay.push_back(0);
        if (hasLearningRules_) {
          newRule.push_back(kGrownRule);
          newRate.push_back(kGrownRate);
          newMod.push_back(-1);
        }
        ++stats.added;
      }
      // Every draw counts toward the cap, whether it was accepted or not.
      if (++made >= attempts) break;
    }
  }

  src_ = std::move(newSrc);
  dst_ = std::move(newDst);
  gate_ = std::move(newGate);
  adapterScale_ = std::move(newScale);
  edgeLabels_ = std::move(newLabels);
  if (withMod) wmod_ = std::move(newWmod);
  if (hasDelays_) delay_ = std::move(newDelay);
  if (hasLearningRules_) {
    lrule_ = std::move(newRule);
    lrate_ = std::move(newRate);
    lmod_ = std::move(newMod);
  }
  edges_ = static_cast<std::int32_t>(src_.size());
  // The topology uploads from the new host lists first and recounts in-degrees; then the weights
  // follow. A failed weight upload is only printed.
  uploadTopology();
  uploadChecked(dW_, newW.data(), newW.size(), kTag, "cp w up");
  stats.neurons = neurons_;
  stats.synapses = edges_;
}

// Each download is checked on its own and its result is not used, so one failure does not stop the
// rest of the copy.
void NeuralGraph::copyForView(MindViewSnapshot& view) {
  const auto n = static_cast<std::size_t>(std::max(neurons_, 0));
  const auto p = static_cast<std::size_t>(std::max(polUnits_, 0));
  const auto e = static_cast<std::size_t>(std::max(edges_, 0));
  view.neurons = neurons_;
  view.inputNeurons = inputNeurons_;
  view.act.resize(n);
  downloadChecked(view.act.data(), dAct_, n, kTag, "cp act snap");
  view.bias.resize(n);
  downloadChecked(view.bias.data(), dBias_, n, kTag, "cp bias snap");
  view.module = module_;
  view.layer = layer_;
  view.leak = leak_;
  view.polUnit.resize(n);
  downloadChecked(view.polUnit.data(), dPolUnit_, n, kTag, "cp pol unit snap");
  view.polAlpha.resize(n);
  downloadChecked(view.polAlpha.data(), dPolAlpha_, n, kTag, "cp pol alpha snap");
  view.polX.resize(p);
  view.polY.resize(p);
  // Before polarization is configured P is 0, so both lists stay empty and no copy is made.
  if (p > 0) {
    downloadChecked(view.polX.data(), dPolX_, p, kTag, "cp pol x snap");
    downloadChecked(view.polY.data(), dPolY_, p, kTag, "cp pol y snap");
  }
  view.edges = edges_;
  // Endpoints come from the host lists, but weights come from the device, because learning changes
  // them there.
  view.src = src_;
  view.dst = dst_;
  view.w.resize(e);
  if (e > 0) downloadChecked(view.w.data(), dW_, e, kTag, "cp w snap");
}

std::vector<float> NeuralGraph::downloadFloats(const DeviceBuffer<float>& src, std::size_t n,
                                               const char* step, bool& ok) {
  // The list is zero-filled first, so a failed copy leaves zeros rather than garbage.
  std::vector<float> out(n, 0.0f);
  if (!downloadChecked(out.data(), src, n, kTag, step)) ok = false;
  return out;
}

std::vector<float> NeuralGraph::edgeFloatsOrDefault(const std::vector<float>& list,
                                                    float fallback) const {
  // With E = 5 and a list of 3, the result is the three list values followed by two fallbacks.
  std::vector<float> out(static_cast<std::size_t>(std::max(edges_, 0)), fallback);
  std::copy_n(list.begin(), std::min(out.size(), list.size()), out.begin());
  return out;
}

bool NeuralGraph::restoreCoreArrays(
    const std::vector<float>& bias, const std::vector<std::int32_t>& module,
    const std::vector<float>& act, const std::vector<float>& dirX, const std::vector<float>& dirY,
    const std::vector<std::int32_t>& src, const std::vector<std::int32_t>& dst,
    const std::vector<float>& w, std::int32_t edges, const std::vector<std::int32_t>& delays,
    bool keepHistoryDepth, bool& ok) {
  const auto n = static_cast<std::size_t>(std::max(neurons_, 0));
  // Never more than the graph holds, whatever lengths arrive.
  auto load = [&](auto& buffer, const auto& list, std::size_t limit, const char* step) {
    // A short list uploads only its own entries and leaves the rest of the device array as it was.
    if (!uploadChecked(buffer, list.data(), std::min(list.size(), limit), kTag, step)) ok = false;
  };
  load(dBias_, bias, n, "load bias");
  load(dModule_, module, n, "load module");
  load(dAct_, act, n, "load act");
  // Gate activations start equal to the activations, and the select groups below then overwrite
  // their own ranges.
  load(dGateAct_, act, n, "load gate act");

  for (const SelectGroup& group : selectGroups_) {
    // Only this launch decides, and its result is its own error alone: an
    // earlier failure was printed where it happened, stays pending and must
    // not abort a restore long after. The failed restore is the caller's to
    // report.
    if (launchSelectGroup(group) != Device::Error::Success) {
      ok = false;
      return false;
    }
  }

  if (!dirX.empty() || !dirY.empty()) {
    load(dDirX_, dirX, n, "load dirX");
    load(dDirY_, dirY, n, "load dirY");
  }

  module_ = module;
  // With edges 120, capacity 100 and src holding 110 entries, 100 synapses are installed.
  const std::size_t e =
      std::min({static_cast<std::size_t>(std::max(edges, 0)),
                static_cast<std::size_t>(std::max(capacity_, 0)), src.size(), dst.size()});
  src_.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(e));
  dst_.assign(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(e));
  edges_ = static_cast<std::int32_t>(e);
  // Every active per-synapse list keeps one entry per synapse; entries the
  // file does not carry take their defaults.
  if (chemCount_ > 0) wmod_.resize(e, -1);
  if (hasLearningRules_) {
    lrule_.resize(e, 0);
    lrate_.resize(e, 0.0f);
    lmod_.resize(e, -1);
  }
  edgeLabels_.resize(e);
  // The topology must be uploaded after src_ and dst_ change, so that the in-degrees and index
  // flags match the new synapses.
  uploadTopology();
  load(dW_, w, e, "load w");

  // Keeping the depth installs the delays only; otherwise setDelays resizes and clears the
  // history.
  if (keepHistoryDepth) {
    installDelays(delays);
  } else {
    setDelays(delays);
  }
  // A failed copy earlier leaves ok false even though the restore ran to the end.
  return ok;
}

}  // namespace Pelorin::Core::Mind
