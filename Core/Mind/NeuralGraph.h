#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/Mind/DeviceBuffer.h"
#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Nivora/NeuronRange.h"

namespace Pelorin::Core::Mind {

struct MindViewSnapshot;

// Neurons begin .. begin + count - 1 form a group whose top k are selected
// each step.
struct SelectGroup {
  std::int32_t k = 0;
  std::int32_t count = 0;
  std::int32_t begin = 0;
};

// Figures the Mind keeps and prints: activationMean fills the first three,
// growth all five.
struct GraphStats {
  std::int32_t neurons = 0;
  std::int32_t synapses = 0;
  float meanActivity = 0.0f;
  std::int32_t added = 0;
  std::int32_t pruned = 0;
};

// Settings of one growth call.
struct GrowthParams {
  // Growth draws at most this many candidate pairs per call, whatever
  // maxAttempts asks: a huge growth rate must not stall the tick.
  static constexpr std::int32_t kMaxAttempts = 1 << 20;

  float pruneBelow = 0.01f;
  float activityThreshold = 0.3f;
  std::int32_t maxAttempts = 200;  // candidate pairs drawn per call (capped)
  float initialWeight = 0.05f;
  bool adjacentLayersOnly = true;
  bool protectInputs = true;
  std::int32_t maxSynapses = 0;  // 0 or less: the synapse capacity
};

// The recurrent rate network of the Mind on the device: N neurons (the first
// S are input neurons), E synapses held as parallel per-synapse arrays sized
// for a fixed capacity, chemical levels, polarization units, select groups, an
// activation history for delayed synapses and per-neuron firing state.
//
// Every device call is checked; a failure is printed as
// "[NeuralGraph] CUDA chyba (<step>): <error>" and the operation goes on.
// Configuration errors of the fire arrays and of the group setters throw.
// The arithmetic of the kernels is described in docs/network-dynamics.md.
// Single-threaded; all device work goes to the default stream.
class NeuralGraph {
 public:
  // The activation mode of a linear unit; every other mode is a rate neuron.
  static constexpr std::int32_t kLinearActivationMode = 1;

  // Allocates every per-neuron array with `neurons` elements (the input array
  // with `inputNeurons`), the source, target, weight and adapter-scale arrays
  // with `capacity` elements and a one-slot activation history; zeroes the
  // state, draws the biases and neuron directions from the "init" stream of
  // `seed` and seeds the growth generator from its "growth" stream. A failed
  // allocation is reported and construction goes on with that array empty.
  NeuralGraph(std::int32_t neurons, std::int32_t inputNeurons, std::int32_t modules,
              std::int32_t capacity, std::uint64_t seed);
  ~NeuralGraph();

  NeuralGraph(const NeuralGraph&) = delete;
  NeuralGraph& operator=(const NeuralGraph&) = delete;

  std::int32_t neuronCount() const { return neurons_; }
  std::int32_t inputNeuronCount() const { return inputNeurons_; }
  std::int32_t edgeCount() const { return edges_; }
  // Device activations (N floats) and module numbers (N ints), for the
  // workspace and readouts; valid for the graph's life.
  float* activationsDevice() const { return dAct_.data(); }
  std::int32_t* modulesDevice() const { return dModule_.data(); }
  const std::vector<float>& chemicalLevels() const { return chemLevel_; }

  // Copies the activations to the host (blocking) and sets
  // stats.meanActivity = mean absolute activation (summed in double),
  // stats.neurons = N, stats.synapses = E; the other fields stay.
  void activationMean(GraphStats& stats);

  // Device-to-device copy of S floats from `src` into the input array.
  void copyInput(const float* src);

  // Writes `values` into the excitability of neurons first .. first + size - 1;
  // does nothing when `values` is empty, `first` < 0 or the range passes N.
  void setExcitability(const std::vector<float>& values, std::int32_t first);

  // --- Configuration, in the order the Mind calls it -----------------------

  // Keeps layer, module and leak per neuron (cut or padded to N entries with
  // layer 0, module -1, leak 0) and uploads module and leak.
  void configureModules(const std::vector<std::int32_t>& layer,
                        const std::vector<std::int32_t>& module, const std::vector<float>& leak);

  // Each uploads its list when it has exactly N entries and otherwise does
  // nothing, silently.
  void setGain(const std::vector<float>& gain);
  void setBias(const std::vector<float>& bias);
  void setActivationModes(const std::vector<std::int32_t>& modes);

  // Installs the firing configuration and the per-neuron random states of
  // `seed`. Throws std::runtime_error and changes nothing when any list does
  // not have N entries.
  void configureFire(const std::vector<std::int32_t>& modes, const std::vector<float>& thresholds,
                     const std::vector<float>& inverseTemperatures,
                     const std::vector<float>& values, std::uint64_t seed);

  // The per-neuron random-state seeds of `seed`: entry i is
  // deriveSeed32(seed, "spontaneous", i). Prints a warning with the number of
  // neurons that repeat an earlier value when any do.
  std::vector<std::uint32_t> initFireStreams(std::uint64_t seed) const;

  // Installs min(sizes, capacity) synapses from the three lists and their
  // weights; the per-synapse setters below size their lists by this count.
  void seedWeights(const std::vector<std::int32_t>& src, const std::vector<std::int32_t>& dst,
                   const std::vector<float>& w);

  // Recounts the ordinary and adapter in-degrees (synapses whose target is
  // outside 0..N-1 count nowhere) and uploads them and every per-synapse list
  // whose flag is on; the weights are not touched.
  void uploadTopology();

  // C = levels.size(); baselines and rates are cut or padded with 0 to C.
  void configureChemistry(const std::vector<float>& levels, const std::vector<float>& baselines,
                          const std::vector<float>& rates);

  // The per-synapse setters take the first min(E, size) entries and pad the
  // rest with the list's default (modulation -1, delay 0, gate -1, scale 0,
  // label empty).
  void setModulation(const std::vector<std::int32_t>& wmod);
  // Also sets the history depth to the largest delay + 1, rewinds the cursor
  // and clears the history when there are delays.
  void setDelays(const std::vector<std::int32_t>& delays);
  void setGates(const std::vector<std::int32_t>& gates);
  // Re-runs uploadTopology so the in-degree split follows the new scales.
  void setAdapterScales(const std::vector<float>& scales);
  void setEdgeLabels(const std::vector<std::string>& labels);

  // Replaces the select groups. A group needs begin >= 0, count >= 2,
  // begin + count <= N and 1 <= k <= count; otherwise throws
  // std::invalid_argument (groups accepted before it are kept, nothing is
  // uploaded). Groups may overlap.
  void setSelectGroups(const std::vector<SelectGroup>& groups);

  // Installs per-synapse learning rules, rates and learning chemicals (padded
  // with 0, 0.0 and -1); learning uses them from now on.
  void setLearningRules(const std::vector<std::int32_t>& rules, const std::vector<float>& rates,
                        const std::vector<std::int32_t>& mods);

  // Does nothing when `units` or `alpha` does not have N entries. Otherwise
  // P = unitCount (1 when below 2), uploads units and couplings, clears the
  // unit vectors and velocities and installs eta (default 0.15) and mu
  // (default 0) per unit.
  void configurePolarization(const std::vector<std::int32_t>& units, std::int32_t unitCount,
                             const std::vector<float>& alpha, const std::vector<float>& eta,
                             const std::vector<float>& mu);

  // Does nothing when the four sizes differ or a binding names a unit outside
  // 0..P-1 or a neuron outside 0..N-1.
  void setPolarizationControl(const std::vector<std::int32_t>& units,
                              const std::vector<std::int32_t>& xs,
                              const std::vector<std::int32_t>& ys,
                              const std::vector<float>& strengths);

  // Neurons first .. first + count - 1 form the clamp range; clamp values are
  // cleared to 0.
  void setClampRange(std::int32_t first, std::int32_t count);

  // Readout groups of classification outputs: each needs count >= 2 and must
  // lie inside the clamp range, and no two may share a neuron; otherwise
  // throws std::invalid_argument.
  void setSoftmaxReadoutGroups(const std::vector<Nivora::NeuronRange>& groups);
  // Readout groups of box-regression outputs: each must be 4 neurons inside
  // the clamp range; otherwise throws std::invalid_argument.
  void setBoxRegressionGroups(const std::vector<Nivora::NeuronRange>& groups);

  // --- Per tick ------------------------------------------------------------

  // One network update: clears the accumulators, snapshots the activations
  // into the history (with delays), propagates through all synapses,
  // activates every neuron (input neurons take the pooled input when `drive`;
  // the clamp range its clamp values when `clamp`), refreshes the gate
  // activations and the select groups, advances the polarization units and
  // the history cursor. A failed launch is printed ("scatter kernel",
  // "activate kernel", "select group kernel", "polarize reduce kernel",
  // "polarize integrate kernel", "polarization control kernel") and the step
  // goes on with what the kernel left (see docs/device-kernels.md).
  void step(float broadcastGain, bool drive, bool clamp);

  // Stochastic firing of the neurons with a non-zero fire mode; nothing
  // unless some neuron has one. Every neuron's random state advances; a
  // neuron that fires takes its fire value (limited to -1..1); fired flags
  // and probabilities are written for every neuron. A launch error is
  // printed ("fire kernel").
  void fire();
  // Weight update over the E synapses; nothing when E = 0. Without learning
  // rules every synapse takes the default rule with `rate`; once
  // setLearningRules has run, each synapse uses its own rule, rate and
  // learning chemical (rate unused). `sign` is +1 or -1 (the free phase of a
  // contrastive update); `contrastive` marks the two phases of a training
  // tick. Learned weights stay within -1..1. A failed launch is printed:
  // "learning activation kernel" (the weights stay as they were), "hebb
  // kernel" or "learn kernel".
  void learn(float rate, float decay, float scale, float sign, bool contrastive);
  // Pulls a neuron's incoming weights down when their mean magnitude is
  // above the limit, by the fraction `strength` (clamped to 1) of the way.
  // Nothing when E = 0 or strength is not above 0. With learning rules only
  // synapses that learn are summed and scaled. A failed launch is printed:
  // "accum inW kernel", "scale factor kernel" (the weights stay as they
  // were) or "scale inW kernel".
  void scaleIncomingWeights(float strength);
  // Adds `amount` to chemical `index` and clamps the level to 0..2 (a NaN
  // sum stays NaN); host only. A bad index does nothing.
  void pulseChemical(std::int32_t index, float amount);
  // Moves every level toward its baseline by its rate (no clamping) and
  // uploads the levels.
  void stepChemistry();
  // Prunes synapses whose weight magnitude is below params.pruneBelow (and
  // NaN weights), then draws up to min(maxAttempts, kMaxAttempts) pairs of
  // active neurons from the growth generator and adds the acceptable ones,
  // up to the edge limit. Kept synapses keep their order and attributes.
  // Re-uploads the topology and the weights; fills all five stats fields.
  // When the weights or activations cannot be downloaded the edge set and
  // the generator stay unchanged (added and pruned 0).
  void grow(const GrowthParams& params, GraphStats& stats);
  // Fills the network part of the view record (activations, biases, module,
  // layer and leak lists, polarization, synapses and weights); each list is
  // resized to its count first.
  void copyForView(MindViewSnapshot& view);

  // --- Snapshot file --------------------------------------------------------

  // Called by load with the file's extra section; returning false rejects
  // the file before the graph changes.
  using SnapshotCheck = std::function<bool(const std::vector<std::uint8_t>&)>;

  // Writes the whole graph and `extra` as a version 4 snapshot to `path`
  // (through a temporary path + ".part" + a unique ending, replaced
  // atomically). Returns false with a printed message, leaving an existing
  // file at `path` as it was, when a device copy or the file write fails;
  // when only the folder sync after the replacement fails, the new file is in
  // place and the message says so.
  bool save(const std::string& path, const std::vector<std::uint8_t>& extra);

  // Reads a snapshot ("PELONET2" v4, or "PELONET1" v1-3 with the network
  // only) into this graph. The file must match N, S and M and hold no more
  // synapses than the capacity; a v4 file also D, C and P. `extra` (when
  // given) is emptied and receives the file's extra section; `check` (when
  // given) sees the section first and can reject the file. A rejected file
  // changes nothing; a failed device upload afterwards leaves the file's
  // arrays partly installed. Every failure prints its message and returns
  // false.
  bool load(const std::string& path, std::vector<std::uint8_t>* extra = nullptr,
            const SnapshotCheck& check = {});

  // --- Snapshot support ----------------------------------------------------

  // Installs the core arrays a snapshot reader read: N biases, modules and
  // activations (also as gate activations), the select groups recomputed,
  // the directions when `dirX`/`dirY` are not empty, the synapse lists
  // (E = `edges`, never more than the capacity or the lists hold), their
  // weights, and the delays (empty: none). With `keepHistoryDepth` the
  // history keeps its depth, cursor and content (the reader checked the
  // file's delays against that depth; a full snapshot then brings its own
  // history, an older one leaves the running graph's); otherwise the
  // delays set the depth as setDelays does. Active per-synapse lists are cut
  // or padded to E with their defaults. A failed select-group launch ends
  // the restore at once (false, ok cleared, nothing after the activations
  // installed; the caller reports it). A failed copy is printed, clears `ok`
  // and the restore goes on. Returns `ok`.
  bool restoreCoreArrays(const std::vector<float>& bias, const std::vector<std::int32_t>& module,
                         const std::vector<float>& act, const std::vector<float>& dirX,
                         const std::vector<float>& dirY, const std::vector<std::int32_t>& src,
                         const std::vector<std::int32_t>& dst, const std::vector<float>& w,
                         std::int32_t edges, const std::vector<std::int32_t>& delays,
                         bool keepHistoryDepth, bool& ok);

  // delay_, hasDelays_ and dDelay_ from `delays` (cut or padded to E); the
  // history is not touched. Returns the largest delay (at least 0).
  std::int32_t installDelays(const std::vector<std::int32_t>& delays);

  // `n` floats of `src` (zeros where the copy failed). A failure is printed
  // with the tag "NeuralGraph" and `step` and clears `ok`.
  static std::vector<float> downloadFloats(const DeviceBuffer<float>& src, std::size_t n,
                                           const char* step, bool& ok);
  // Copies a non-empty `host` into the front of `dst`; an empty one does
  // nothing. A failure is printed with "NeuralGraph" and `step` and clears
  // `ok`.
  template <typename T>
  static void uploadVector(const std::vector<T>& host, DeviceBuffer<T>& dst, const char* step,
                           bool& ok) {
    if (!host.empty() && !uploadChecked(dst, host.data(), host.size(), "NeuralGraph", step)) {
      ok = false;
    }
  }
  // E values: the first min(E, list size) from `list`, the rest `fallback`.
  std::vector<float> edgeFloatsOrDefault(const std::vector<float>& list, float fallback) const;

 private:
  friend struct NeuralGraphTestAccess;
  // Lets the benchmark read the state its floor starts from.
  friend struct NeuralGraphBenchAccess;

  // Launches the one-thread top-k softmax of `group`, reading the activations
  // and writing the group's range of the gate activations.
  Device::Error launchSelectGroup(const SelectGroup& group);
  // True when every per-neuron array the step uses exists.
  bool neuronStateReady() const;
  // Recomputes anyGate_ from the gate list.
  void refreshGateFlag();
  // Recomputes delaysFitHistory_ from the delay list and history depth.
  void refreshDelayFlag();
  // True when the synapse kernels may skip their index checks.
  bool uncheckedSynapses() const { return fastPaths_ && synapseIndicesValid_; }

  // Sizes and scalar state.
  std::int32_t neurons_ = 0;
  std::int32_t inputNeurons_ = 0;
  std::int32_t modules_ = 0;
  std::int32_t capacity_ = 0;
  std::int32_t edges_ = 0;
  std::uint64_t seed_ = 0;
  bool fireEnabled_ = false;
  std::int32_t polUnits_ = 0;
  bool polEnabled_ = false;
  std::int32_t polCtlCount_ = 0;
  bool hasDelays_ = false;
  std::int32_t histDepth_ = 1;
  std::int32_t histCursor_ = 0;
  std::int32_t clampFirst_ = 0;
  std::int32_t clampCount_ = 0;
  std::int32_t chemCount_ = 0;
  bool hasLearningRules_ = false;

  // What the host lists prove for every synapse, so that the synapse kernels
  // can leave per-synapse work out (set by uploadTopology and setGates).
  // Every source and target lies in 0 .. N-1 on the device:
  bool synapseIndicesValid_ = false;
  // Some gate names a neuron; otherwise every synapse is ungated:
  bool anyGate_ = false;
  // Some adapter scale is not 0 (NaN counts); otherwise no adapter synapse:
  bool anyAdapter_ = false;
  // The device holds the host's delay list (E entries), and every delay lies
  // in 0 .. histDepth_-1, so the delayed kernels need not clamp it:
  bool delaysUploaded_ = false;
  bool delaysFitHistory_ = false;
  // Some neuron may be a linear unit (set once an uploaded list had one):
  bool anyLinear_ = false;
  // Off only in tests: the kernels then get every list and check every index,
  // which must give bit-identical results.
  bool fastPaths_ = true;

  // Per-neuron device arrays.
  DeviceBuffer<float> dAct_;
  DeviceBuffer<float> dGateAct_;
  DeviceBuffer<std::uint8_t> dSelectMask_;
  DeviceBuffer<float> dAcc_;
  DeviceBuffer<float> dAdapterAcc_;
  DeviceBuffer<float> dBias_;
  DeviceBuffer<float> dInput_;  // S elements
  DeviceBuffer<std::int32_t> dModule_;
  DeviceBuffer<float> dLeak_;
  DeviceBuffer<float> dGain_;
  DeviceBuffer<float> dAdapt_;
  DeviceBuffer<float> dExcite_;
  DeviceBuffer<float> dIndeg_;
  DeviceBuffer<float> dAdapterIndeg_;
  DeviceBuffer<std::int32_t> dActivationMode_;
  DeviceBuffer<float> dSumInW_;
  DeviceBuffer<float> dLearnAct_;  // the activations learning reads
  DeviceBuffer<std::int32_t> dFireMode_;
  DeviceBuffer<float> dFireThreshold_;
  DeviceBuffer<float> dFireInvTemp_;
  DeviceBuffer<float> dFireValue_;
  DeviceBuffer<float> dFireProbability_;
  DeviceBuffer<std::uint8_t> dFired_;
  DeviceBuffer<std::uint32_t> dFireRng_;
  DeviceBuffer<float> dDirX_;
  DeviceBuffer<float> dDirY_;
  DeviceBuffer<std::int32_t> dPolUnit_;
  DeviceBuffer<float> dPolAlpha_;

  // Per polarization unit (P elements once configured).
  DeviceBuffer<float> dPolX_;
  DeviceBuffer<float> dPolY_;
  DeviceBuffer<float> dPolVX_;
  DeviceBuffer<float> dPolVY_;
  DeviceBuffer<float> dPolEta_;
  DeviceBuffer<float> dPolMu_;
  DeviceBuffer<float> dPolSumX_;
  DeviceBuffer<float> dPolSumY_;
  DeviceBuffer<float> dPolSumW_;

  // Polarization control bindings (polCtlCount_ elements).
  DeviceBuffer<std::int32_t> dPolCtlUnit_;
  DeviceBuffer<std::int32_t> dPolCtlX_;
  DeviceBuffer<std::int32_t> dPolCtlY_;
  DeviceBuffer<float> dPolCtlStrength_;

  // Per-synapse device arrays (capacity_ elements; the first E hold data).
  DeviceBuffer<std::int32_t> dSrc_;
  DeviceBuffer<std::int32_t> dDst_;
  DeviceBuffer<float> dW_;
  DeviceBuffer<float> dAdapterScale_;
  DeviceBuffer<std::int32_t> dWmod_;
  DeviceBuffer<std::int32_t> dGate_;
  DeviceBuffer<std::int32_t> dDelay_;
  DeviceBuffer<std::int32_t> dLrule_;
  DeviceBuffer<float> dLrate_;
  DeviceBuffer<std::int32_t> dLmod_;

  // Activation history ring (histDepth_ x N), clamp values, chemical levels.
  DeviceBuffer<float> dActHist_;
  DeviceBuffer<float> dClamp_;
  DeviceBuffer<float> dChem_;

  // Per-synapse host lists (E entries once installed).
  std::vector<std::int32_t> src_;
  std::vector<std::int32_t> dst_;
  std::vector<float> adapterScale_;
  std::vector<std::int32_t> wmod_;
  std::vector<std::int32_t> gate_;
  std::vector<std::int32_t> delay_;
  std::vector<std::int32_t> lrule_;
  std::vector<float> lrate_;
  std::vector<std::int32_t> lmod_;
  std::vector<std::string> edgeLabels_;

  // Per-neuron host state.
  std::vector<std::int32_t> module_;
  std::vector<std::int32_t> layer_;
  std::vector<float> leak_;

  // Chemistry (C entries each).
  std::vector<float> chemLevel_;
  std::vector<float> chemBaseline_;
  std::vector<float> chemRate_;

  std::vector<SelectGroup> selectGroups_;
  std::vector<Nivora::NeuronRange> softmaxGroups_;
  std::vector<Nivora::NeuronRange> boxGroups_;

  // Used only by growth; its whole state is part of the snapshot.
  Mt19937 growthRng_;
};

}  // namespace Pelorin::Core::Mind
