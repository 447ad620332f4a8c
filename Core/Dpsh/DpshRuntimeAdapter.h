#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "Core/Dpsh/DpshRuntime.h"
#include "Core/Dpsh/WindowBackend.h"
#include "Core/Runtime/IRuntime.h"

namespace Pelorin::Core::Dpsh {

// A run of neurons whose v (component 0) or w (any other value) is read.
struct ObserverRegion {
  std::uint64_t first = 0;
  std::uint64_t width = 0;
  std::uint8_t component = 0;
};

// The spiking runtime as an orchestration runtime: advancing runs the window
// engine, a channel takes one scalar per injection, an output is a region of
// the neuron states, and a snapshot is the runtime's checkpoint.
class DpshRuntimeAdapter final : public Runtime::IRuntime {
 public:
  // Throws std::invalid_argument for a missing backend or runtime and for a
  // region with an empty name, no width or neurons outside the network.
  DpshRuntimeAdapter(std::unique_ptr<IWindowBackend> backend, std::unique_ptr<DpshRuntime> runtime,
                     std::map<std::string, ObserverRegion> regions);
  ~DpshRuntimeAdapter() override;

  void advance(std::int64_t time) override;
  void inject(const std::string& channel, std::span<const float> values,
              std::int64_t time) override;
  // Each neuron's v or w as stored at its last update, not decayed to now.
  void read(const std::string& region, std::span<float> values) override;
  Bytes snapshot() override;
  // A refused checkpoint throws and changes nothing.
  void restore(std::span<const std::uint8_t> bytes) override;
  std::uint64_t capabilities() const override;
  Runtime::RuntimeProgress progress() const override { return progress_; }

  const DpshRuntime& runtime() const { return *runtime_; }

 private:
  std::unique_ptr<IWindowBackend> backend_;
  std::unique_ptr<DpshRuntime> runtime_;
  std::map<std::string, ObserverRegion> regions_;
  Runtime::RuntimeProgress progress_;
};

}  // namespace Pelorin::Core::Dpsh
