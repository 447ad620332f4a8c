/*
 * Gives the tests a window into a NeuralGraph's private state on the host backend: device buffers
 * are copied out into host vectors by read and copied in from host vectors by write, and host-side
 * fields are returned by value or by reference. Each per-array getter sizes its read from one of
 * the graph's live counts (neurons, edges, polarization units or controls), so it returns only the
 * part the graph uses. The struct holds only a reference, so the graph must outlive it. Device
 * writes leave the graph's host copies as they were; only setSrc also tells the graph.
 */
#pragma once

// Reads and writes a NeuralGraph's private state for its tests (host backend).

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Mind/NeuralGraph.h"

namespace Pelorin::Core::Mind {

struct NeuralGraphTestAccess {
  // Borrowed, not owned; every accessor reads or writes this graph directly.
  NeuralGraph& g;

  template <typename T>
  static std::vector<T> read(const DeviceBuffer<T>& buffer, std::size_t count,
                             std::size_t offset = 0) {
    std::vector<T> out(count);
    // A zero count returns the empty vector before any buffer is touched, so empty buffers are
    // never copied from.
    if (count == 0) return out;
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void; a short buffer is recorded as a failure and the copy is still attempted.
    EXPECT_GE(buffer.size(), offset + count);
    // Copies count elements starting offset elements into the buffer; offset 0 with count n()
    // reads the first n entries.
    EXPECT_EQ(Device::copyToHost(out.data(), buffer.data() + offset, count),
              Device::Error::Success);
    return out;
  }

  template <typename T>
  static void write(DeviceBuffer<T>& buffer, const std::vector<T>& values, std::size_t offset = 0) {
    // Writing nothing is a no-op, so an empty vector leaves the buffer as it was.
    if (values.empty()) return;
    // In this void helper ASSERT is allowed, but a failure only returns from write; the calling
    // test goes on with the failure recorded.
    ASSERT_GE(buffer.size(), offset + values.size());
    ASSERT_EQ(Device::copyToDevice(buffer.data() + offset, values.data(), values.size()),
              Device::Error::Success);
  }

  // Converts the graph's signed neuron count so every per-neuron read returns exactly that many
  // entries, whatever the buffer's allocated size.
  std::size_t n() const { return static_cast<std::size_t>(g.neurons_); }
  std::size_t e() const { return static_cast<std::size_t>(g.edges_); }

  // Per-neuron arrays.
  std::vector<float> act() { return read(g.dAct_, n()); }
  // Writes v.size() elements from the start, so a shorter vector changes only the leading neurons
  // and leaves the rest untouched.
  void setAct(const std::vector<float>& v) { write(g.dAct_, v); }
  std::vector<float> gateAct() { return read(g.dGateAct_, n()); }
  void setGateAct(const std::vector<float>& v) { write(g.dGateAct_, v); }
  std::vector<std::uint8_t> selectMask() { return read(g.dSelectMask_, n()); }
  std::vector<float> acc() { return read(g.dAcc_, n()); }
  std::vector<float> adapterAcc() { return read(g.dAdapterAcc_, n()); }
  std::vector<float> bias() { return read(g.dBias_, n()); }
  // Sized by the number of input neurons, not n(); a graph built with 3 input neurons returns 3
  // values.
  std::vector<float> input() { return read(g.dInput_, static_cast<std::size_t>(g.inputNeurons_)); }
  void setInput(const std::vector<float>& v) { write(g.dInput_, v); }
  std::vector<std::int32_t> module() { return read(g.dModule_, n()); }
  std::vector<float> leak() { return read(g.dLeak_, n()); }
  std::vector<float> gain() { return read(g.dGain_, n()); }
  std::vector<float> adapt() { return read(g.dAdapt_, n()); }
  void setAdapt(const std::vector<float>& v) { write(g.dAdapt_, v); }
  std::vector<float> excite() { return read(g.dExcite_, n()); }
  std::vector<float> indeg() { return read(g.dIndeg_, n()); }
  std::vector<float> adapterIndeg() { return read(g.dAdapterIndeg_, n()); }
  std::vector<std::int32_t> activationMode() { return read(g.dActivationMode_, n()); }
  std::vector<std::int32_t> fireMode() { return read(g.dFireMode_, n()); }
  std::vector<float> fireThreshold() { return read(g.dFireThreshold_, n()); }
  std::vector<float> fireInvTemp() { return read(g.dFireInvTemp_, n()); }
  std::vector<float> fireValue() { return read(g.dFireValue_, n()); }
  std::vector<float> fireProbability() { return read(g.dFireProbability_, n()); }
  void setFireProbability(const std::vector<float>& v) { write(g.dFireProbability_, v); }
  std::vector<std::uint8_t> fired() { return read(g.dFired_, n()); }
  void setFired(const std::vector<std::uint8_t>& v) { write(g.dFired_, v); }
  std::vector<std::uint32_t> fireRng() { return read(g.dFireRng_, n()); }
  std::vector<float> dirX() { return read(g.dDirX_, n()); }
  std::vector<float> dirY() { return read(g.dDirY_, n()); }
  std::vector<std::int32_t> polUnit() { return read(g.dPolUnit_, n()); }
  void setPolUnit(const std::vector<std::int32_t>& v) { write(g.dPolUnit_, v); }
  std::vector<float> polAlpha() { return read(g.dPolAlpha_, n()); }

  // Polarization units and controls.
  std::size_t p() const { return static_cast<std::size_t>(g.polUnits_); }
  // Sized by p(), so a graph configured with 2 units returns two positions, one per unit.
  std::vector<float> polX() { return read(g.dPolX_, p()); }
  std::vector<float> polY() { return read(g.dPolY_, p()); }
  std::vector<float> polVX() { return read(g.dPolVX_, p()); }
  std::vector<float> polVY() { return read(g.dPolVY_, p()); }
  void setPolXY(const std::vector<float>& x, const std::vector<float>& y) {
    write(g.dPolX_, x);
    write(g.dPolY_, y);
  }
  std::vector<float> polEta() { return read(g.dPolEta_, p()); }
  std::vector<float> polMu() { return read(g.dPolMu_, p()); }
  // Controller reads are sized by the controller count, which is zero until controls are set,
  // giving empty vectors.
  std::size_t ctl() const { return static_cast<std::size_t>(g.polCtlCount_); }
  std::vector<std::int32_t> polCtlUnit() { return read(g.dPolCtlUnit_, ctl()); }
  std::vector<std::int32_t> polCtlX() { return read(g.dPolCtlX_, ctl()); }
  std::vector<std::int32_t> polCtlY() { return read(g.dPolCtlY_, ctl()); }
  std::vector<float> polCtlStrength() { return read(g.dPolCtlStrength_, ctl()); }

  // Per-synapse arrays (E entries).
  std::vector<std::int32_t> src() { return read(g.dSrc_, e()); }
  // Written behind the graph's back, so its indices are no longer proven.
  void setSrc(const std::vector<std::int32_t>& v) {
    write(g.dSrc_, v);
    g.synapseIndicesValid_ = false;
  }
  std::vector<std::int32_t> dst() { return read(g.dDst_, e()); }
  std::vector<float> w() { return read(g.dW_, e()); }
  std::vector<float> adapterScale() { return read(g.dAdapterScale_, e()); }
  // Reads capacity_ entries instead of edges_, so the slots past the current synapses are visible
  // too.
  std::vector<float> adapterScaleCapacity() {
    return read(g.dAdapterScale_, static_cast<std::size_t>(g.capacity_));
  }
  std::vector<std::int32_t> wmod() { return read(g.dWmod_, e()); }
  // Changes only the device copy; the host list returned by wmodList keeps its old values, so the
  // two can disagree afterwards.
  void setWmodDevice(const std::vector<std::int32_t>& v) { write(g.dWmod_, v); }
  std::vector<std::int32_t> gate() { return read(g.dGate_, e()); }
  std::vector<std::int32_t> delay() { return read(g.dDelay_, e()); }
  std::vector<std::int32_t> lrule() { return read(g.dLrule_, e()); }
  std::vector<float> lrate() { return read(g.dLrate_, e()); }
  std::vector<std::int32_t> lmod() { return read(g.dLmod_, e()); }

  // History, clamp, chemistry.
  std::vector<float> history() { return read(g.dActHist_, g.dActHist_.size()); }
  // The raw element count of the history buffer, with no read, for checks on how much was
  // allocated.
  std::uint64_t historyElements() const { return g.dActHist_.size(); }
  std::vector<float> clampValues() { return read(g.dClamp_, g.dClamp_.size()); }
  void setClampValues(const std::vector<float>& v) { write(g.dClamp_, v); }
  // Sized by the graph's chemical count; with no chemicals configured it returns an empty vector.
  std::vector<float> chem() { return read(g.dChem_, static_cast<std::size_t>(g.chemCount_)); }

  // Host state.
  bool hasDelays() const { return g.hasDelays_; }
  std::int32_t histDepth() const { return g.histDepth_; }
  std::int32_t histCursor() const { return g.histCursor_; }
  bool fireEnabled() const { return g.fireEnabled_; }
  std::uint64_t seed() const { return g.seed_; }
  bool polEnabled() const { return g.polEnabled_; }
  std::int32_t polUnits() const { return g.polUnits_; }
  std::int32_t polCtlCount() const { return g.polCtlCount_; }
  std::int32_t chemCount() const { return g.chemCount_; }
  bool hasLearningRules() const { return g.hasLearningRules_; }
  std::int32_t clampFirst() const { return g.clampFirst_; }
  std::int32_t clampCount() const { return g.clampCount_; }
  // These references point into the graph itself: they stay valid only while the graph lives, and
  // they reflect later changes the graph makes to these lists.
  const std::vector<std::int32_t>& srcList() const { return g.src_; }
  const std::vector<std::int32_t>& dstList() const { return g.dst_; }
  const std::vector<float>& adapterScaleList() const { return g.adapterScale_; }
  const std::vector<std::int32_t>& wmodList() const { return g.wmod_; }
  const std::vector<std::int32_t>& gateList() const { return g.gate_; }
  const std::vector<std::int32_t>& delayList() const { return g.delay_; }
  const std::vector<std::int32_t>& lruleList() const { return g.lrule_; }
  const std::vector<float>& lrateList() const { return g.lrate_; }
  const std::vector<std::int32_t>& lmodList() const { return g.lmod_; }
  const std::vector<std::string>& edgeLabels() const { return g.edgeLabels_; }
  const std::vector<std::int32_t>& moduleList() const { return g.module_; }
  const std::vector<std::int32_t>& layerList() const { return g.layer_; }
  const std::vector<float>& leakList() const { return g.leak_; }
  const std::vector<float>& chemBaseline() const { return g.chemBaseline_; }
  const std::vector<float>& chemRate() const { return g.chemRate_; }
  const std::vector<SelectGroup>& selectGroups() const { return g.selectGroups_; }
  const std::vector<Nivora::NeuronRange>& softmaxGroups() const { return g.softmaxGroups_; }
  const std::vector<Nivora::NeuronRange>& boxGroups() const { return g.boxGroups_; }
  // Returned by mutable reference, so a test can reseed or advance the graph's growth generator in
  // place.
  Mt19937& growthRng() { return g.growthRng_; }
  // Off: the kernels get every list and check every index (the generic path).
  void setFastPaths(bool on) { g.fastPaths_ = on; }
  // True only when the graph reports its synapses as unchecked and there is no gate, no adapter
  // and no select group.
  bool plainSynapses() const {
    return g.uncheckedSynapses() && !g.anyGate_ && !g.anyAdapter_ && g.selectGroups_.empty();
  }
};

}  // namespace Pelorin::Core::Mind
