/*
 * Wraps the window-driven spiking runtime behind the orchestration runtime interface, and owns
 * both the window backend and the runtime. Named observer regions are checked against the
 * runtime's neuron count at construction and map output names onto slices of the neuron state
 * vector. Time only moves forward: advance and inject refuse times before the runtime's committed
 * time. restore resets the reported progress time to whatever the loaded checkpoint committed.
 */
#include "Core/Dpsh/DpshRuntimeAdapter.h"

#include <stdexcept>

#include "Core/Nivora/RuntimeCapabilities.h"

namespace Pelorin::Core::Dpsh {

DpshRuntimeAdapter::DpshRuntimeAdapter(std::unique_ptr<IWindowBackend> backend,
                                       std::unique_ptr<DpshRuntime> runtime,
                                       std::map<std::string, ObserverRegion> regions)
    : backend_(std::move(backend)), runtime_(std::move(runtime)), regions_(std::move(regions)) {
  if (!backend_ || !runtime_) {
    throw std::invalid_argument("DPSH runtime adapter requires owned backend and runtime");
  }
  const std::uint64_t n = runtime_->neuronCount();
  for (const auto& [name, region] : regions_) {
    // Written as n - first < width rather than first + width > n so that a huge width cannot wrap
    // around. With n = 100, first 90 and width 20, this gives 10 < 20 and throws; first 100 with
    // width 1 gives 0 < 1 and also throws.
    if (name.empty() || region.width == 0 || region.first > n || n - region.first < region.width) {
      throw std::invalid_argument("DPSH observer region is outside state vector");
    }
  }
}

// The runtime refers to the backend, so it goes first.
DpshRuntimeAdapter::~DpshRuntimeAdapter() {
  regions_.clear();
  runtime_.reset();
  backend_.reset();
}

void DpshRuntimeAdapter::advance(std::int64_t time) {
  // A time equal to the committed time is accepted and still counts as one advance.
  if (time < runtime_->committedTime()) {
    throw std::invalid_argument("DPSH runtime cannot advance backwards");
  }
  runtime_->runUntil(time);
  ++progress_.advances;
  progress_.time = time;
}

void DpshRuntimeAdapter::inject(const std::string& channel, std::span<const float> values,
                                std::int64_t time) {
  if (values.size() != 1) {
    throw std::invalid_argument("DPSH channel injection is scalar and must be explicitly adapted");
  }
  if (time < runtime_->committedTime()) {
    throw std::invalid_argument("DPSH injection is in causal past");
  }
  runtime_->injectInput(channel, time, static_cast<double>(values[0]));
}

void DpshRuntimeAdapter::read(const std::string& region, std::span<float> values) {
  const auto it = regions_.find(region);
  if (it == regions_.end() || it->second.width != values.size()) {
    throw std::invalid_argument("unknown DPSH observer region or width mismatch");
  }
  const ObserverRegion& r = it->second;
  const std::span<const NeuronState> states = runtime_->neuronStates();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Stays in range because the constructor checked first + width against the neuron count.
    const NeuronState& s = states[static_cast<std::size_t>(r.first) + i];
    values[i] = static_cast<float>(r.component == 0 ? s.v : s.w);
  }
}

Bytes DpshRuntimeAdapter::snapshot() { return runtime_->saveCheckpoint(); }

void DpshRuntimeAdapter::restore(std::span<const std::uint8_t> bytes) {
  if (!runtime_->loadCheckpoint(bytes)) {
    throw std::invalid_argument("invalid or incompatible DPSH snapshot");
  }
  // The advance counter is kept; only the time follows the checkpoint.
  progress_.time = runtime_->committedTime();
}

std::uint64_t DpshRuntimeAdapter::capabilities() const {
  using Nivora::bitOf;
  using Nivora::Capability;
  // These five bits are always set; the four below depend on what the runtime reports it has.
  std::uint64_t mask = bitOf(Capability::EventDriven) | bitOf(Capability::Spiking) |
                       bitOf(Capability::RealtimeDelay) | bitOf(Capability::Experiment) |
                       bitOf(Capability::Recorder);
  if (runtime_->hasPlasticity()) mask |= bitOf(Capability::Stdp);
  if (runtime_->hasOscillators()) mask |= bitOf(Capability::Oscillator);
  if (runtime_->hasInputChannels()) mask |= bitOf(Capability::Multimodal);
  if (runtime_->hasPredictionSide()) mask |= bitOf(Capability::Prediction);
  return mask;
}

}  // namespace Pelorin::Core::Dpsh
