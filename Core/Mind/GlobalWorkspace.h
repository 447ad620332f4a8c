#pragma once

#include <cstdint>
#include <vector>

#include "Core/Mind/DeviceBuffer.h"

namespace Pelorin::Core::Mind {

// The outcome of one competition.
struct WorkspaceResult {
  // The winning module; -1 when none.
  std::int32_t winner = -1;
  // The winner's mean activation; 0 when none.
  float salience = 0.0f;
  // The winner's salience is above the threshold.
  bool ignited = false;
  // gain x salience when ignited and the selector is not emergent; else 0.
  float broadcastGain = 0.0f;
};

// Lets the network's modules compete for one shared stage: per competition it
// averages each module's activations on the device, picks the module with
// the highest (or lowest) mean, decides ignition, derives the broadcast gain
// and can push the losers down. Device failures are printed (tags
// "DeviceBuffer" and "GlobalWorkspace") and never thrown.
//
// Suppression scales an activation by (1 - strength), so strength 0.85 keeps
// 15% and a strength of 1 or more silences the neuron.
class GlobalWorkspace {
 public:
  // Allocates one sum and one count per module on the device (nothing for 0
  // modules; a negative count is taken as 0). Defaults: no suppression, the
  // highest mean wins, selector not emergent.
  GlobalWorkspace(std::int32_t modules, float threshold, float gain);

  GlobalWorkspace(const GlobalWorkspace&) = delete;
  GlobalWorkspace& operator=(const GlobalWorkspace&) = delete;

  void configure(float threshold, float gain, float suppress, bool winnerIsMax);

  // When set, competitions only report: no broadcast gain, no suppression.
  void setEmergentSelector(bool emergent) { emergentSelector_ = emergent; }

  // Runs one competition over neurons first .. first + count - 1. `act` (f32)
  // and `moduleOf` (i32) are device arrays covering that range; module
  // numbers outside 0 .. modules - 1 take no part. On equal means the lower
  // module wins. When ignited (and not emergent) with suppress > 0, the other
  // modules' neurons in the range are suppressed in `act`. A failed copy
  // ("cp sum", "cp cnt") is printed and the competition sees no neurons. A
  // failed launch ("zero kernel", "accumulate kernel", "suppress kernel") is
  // printed and the competition goes on (see docs/device-kernels.md).
  WorkspaceResult compete(float* act, const std::int32_t* moduleOf, std::int32_t first,
                          std::int32_t count);

  // Suppresses the neurons of `module` in the range; does nothing when
  // module < 0, count <= 0 or strength <= 0. A failed launch is printed
  // ("suppress module kernel").
  void suppressModule(float* act, const std::int32_t* moduleOf, std::int32_t first,
                      std::int32_t count, std::int32_t module, float strength);

  std::int32_t modules() const { return modules_; }
  float threshold() const { return threshold_; }
  float gain() const { return gain_; }
  float suppress() const { return suppress_; }
  bool winnerIsMax() const { return winnerIsMax_; }
  bool emergentSelector() const { return emergentSelector_; }

  // Per-module means of the last competition; -1 for a module without
  // neurons in the range. Empty before the first competition.
  const std::vector<float>& means() const { return means_; }

 private:
  const std::int32_t modules_;
  float threshold_;
  float gain_;
  float suppress_ = 0.0f;
  bool winnerIsMax_ = true;
  bool emergentSelector_ = false;
  DeviceBuffer<float> sums_;
  DeviceBuffer<std::int32_t> counts_;
  std::vector<float> means_;
};

}  // namespace Pelorin::Core::Mind
