// The Mind's readout, status line and network view.

#include <algorithm>
#include <cstdio>

#include "Core/Mind/DeviceCheck.h"
#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {
namespace {

// Status is printed only on ticks whose count is a multiple of this period, so ticks 0, 30 and 60
// print and every other call returns at once.
constexpr std::uint64_t kStatusPeriod = 30;

}  // namespace

void Mind::readActivations(std::int32_t first, std::int32_t count, std::vector<float>& out) {
  // The buffer is resized to max(count, 0) zeros before any check, so the caller gets the asked
  // length even when there is no graph, the start is negative or past the last neuron, or the copy
  // is cut short.
  out.assign(static_cast<std::size_t>(std::max(count, 0)), 0.0f);
  if (!graph_ || count <= 0 || first < 0) return;
  const std::int32_t n = graph_->neuronCount();
  if (first >= n) return;
  // The copy is clipped to neurons that exist. With 100 neurons, first 90 and count 20, only 10
  // floats are copied and out[10..19] stay 0.
  const std::int32_t taken = std::min(n - first, count);
  checkDevice(
      Device::copy(out.data(), graph_->activationsDevice() + first,
                   static_cast<std::size_t>(taken) * sizeof(float), Device::CopyKind::DeviceToHost),
      "Mind", "read activation");
}

void Mind::printStatus() {
  if (tickCount_ % kStatusPeriod != 0) return;
  // activationMean refreshes stats_ (mean activity, neuron and synapse counts, growth tallies) so
  // the line below prints current values.
  graph_->activationMean(stats_);
  std::printf(
      "[Mind] tik %llu | neuronu %d | synapsi %d | prum.akt %.4f | workspace: modul %d salience "
      "%.3f %s | +%d/-%d synapsi\n",
      static_cast<unsigned long long>(tickCount_), stats_.neurons, stats_.synapses,
      static_cast<double>(stats_.meanActivity), lastResult_.winner,
      static_cast<double>(lastResult_.salience), lastResult_.ignited ? "[IGNITED]" : "[tise]",
      stats_.added, stats_.pruned);
  if (!chemistryNames_.empty()) {
    std::printf("        chemie:");
    const std::vector<float>& levels = graph_->chemicalLevels();
    // The loop is bounded by both lists, so names beyond the graph's levels, or levels beyond the
    // names, are skipped.
    for (std::size_t i = 0; i < chemistryNames_.size() && i < levels.size(); ++i) {
      std::printf(" %s=%.2f", chemistryNames_[i].c_str(), static_cast<double>(levels[i]));
    }
    std::printf("\n");
  }
  if (trainingMode_) std::printf("        [TRENINK: self-supervised kontrastivni CHL]\n");
  std::fflush(stdout);
}

void Mind::viewSnapshot(MindViewSnapshot& snapshot) {
  graph_->copyForView(snapshot);
  snapshot.winner = lastResult_.winner;
  snapshot.ignited = lastResult_.ignited;
  snapshot.salience = lastResult_.salience;
  snapshot.threshold = workspace_->threshold();
  snapshot.modules = workspace_->modules();
  snapshot.topLayerBegin = topLayerBegin_;
  snapshot.topLayerCount = topLayerCount_;
  snapshot.moduleMeans = workspace_->means();
  snapshot.boredom = boredom_;
  snapshot.hunger = hunger_;
  // The released module is shown only while its countdown runs. Once the countdown reaches 0 the
  // view gets -1, though releasedModule_ itself keeps its value.
  snapshot.releasedModule = releaseCountdown_ > 0 ? releasedModule_ : -1;
  snapshot.releaseCountdown = releaseCountdown_;
  snapshot.regions.clear();
  snapshot.regions = regions_;
  snapshot.outputs.clear();
  for (const Nivora::SubstrateOutput& output : outputs_) {
    snapshot.outputs.push_back(ViewOutput{output.name, output.first, output.count});
  }
}

}  // namespace Pelorin::Core::Mind
