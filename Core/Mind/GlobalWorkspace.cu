#include <algorithm>

#include "Core/Device/Kernel.h"
#include "Core/Mind/DeviceCheck.h"
#include "Core/Mind/GlobalWorkspace.h"

namespace Pelorin::Core::Mind {
namespace {

constexpr const char* kTag = "GlobalWorkspace";

PELORIN_KERNEL zeroKernel(float* sums, int* counts, int modules) {
  const unsigned m = PELORIN_GLOBAL_X;
  if (m < static_cast<unsigned>(modules)) {
    sums[m] = 0.0f;
    counts[m] = 0;
  }
}

PELORIN_KERNEL accumulateKernel(const float* act, const int* moduleOf, int first, int count,
                                int modules, float* sums, int* counts) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(count)) return;
  const int n = first + static_cast<int>(i);
  const int m = moduleOf[n];
  if (m < 0 || m >= modules) return;
  Device::deviceAtomicAdd(&sums[m], act[n]);
  Device::deviceAtomicAdd(&counts[m], 1);
}

PELORIN_DEVICE float suppressionFactor(float strength) {
  const float f = 1.0f - strength;
  return f > 0.0f ? f : 0.0f;
}

PELORIN_KERNEL suppressKernel(float* act, const int* moduleOf, int first, int count, int modules,
                              int winner, float strength) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(count)) return;
  const int n = first + static_cast<int>(i);
  const int m = moduleOf[n];
  if (m < 0 || m >= modules || m == winner) return;
  act[n] *= suppressionFactor(strength);
}

PELORIN_KERNEL suppressOneKernel(float* act, const int* moduleOf, int first, int count, int module,
                                 float strength) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(count)) return;
  const int n = first + static_cast<int>(i);
  if (moduleOf[n] == module) act[n] *= suppressionFactor(strength);
}

}  // namespace

GlobalWorkspace::GlobalWorkspace(std::int32_t modules, float threshold, float gain)
    : modules_(std::max<std::int32_t>(modules, 0)), threshold_(threshold), gain_(gain) {
  if (modules_ > 0) {
    sums_.reset(static_cast<std::uint64_t>(modules_));
    counts_.reset(static_cast<std::uint64_t>(modules_));
  }
}

void GlobalWorkspace::configure(float threshold, float gain, float suppress, bool winnerIsMax) {
  threshold_ = threshold;
  gain_ = gain;
  suppress_ = suppress;
  winnerIsMax_ = winnerIsMax;
}

WorkspaceResult GlobalWorkspace::compete(float* act, const std::int32_t* moduleOf,
                                         std::int32_t first, std::int32_t count) {
  const auto modules = static_cast<std::size_t>(modules_);
  // Kernels only run on accumulators that exist and over a non-empty range.
  // A failed launch is printed and the competition goes on with what the
  // copies below bring back.
  const bool haveBuffers = sums_.data() != nullptr && counts_.data() != nullptr;
  if (haveBuffers) {
    checkDevice(Device::launch<zeroKernel>(Device::linearLaunch(modules), sums_.data(),
                                           counts_.data(), modules_),
                kTag, "zero kernel");
    if (count > 0) {
      checkDevice(
          Device::launch<accumulateKernel>(Device::linearLaunch(static_cast<std::size_t>(count)),
                                           static_cast<const float*>(act), moduleOf, first, count,
                                           modules_, sums_.data(), counts_.data()),
          kTag, "accumulate kernel");
    }
  }

  std::vector<float> sums(modules, 0.0f);
  std::vector<std::int32_t> counts(modules, 0);
  if (modules > 0) {
    const bool sumsOk =
        checkDevice(Device::copyToHost(sums.data(), sums_.data(), modules), kTag, "cp sum");
    const bool countsOk =
        checkDevice(Device::copyToHost(counts.data(), counts_.data(), modules), kTag, "cp cnt");
    // Half a copy is no competition: counts without their sums would crown a
    // winner with a made-up mean.
    if (!sumsOk || !countsOk) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0);
    }
  }

  WorkspaceResult result;
  means_.assign(modules, -1.0f);
  float best = winnerIsMax_ ? -1.0f : 1.0e30f;
  for (std::size_t m = 0; m < modules; ++m) {
    if (counts[m] <= 0) continue;
    const float mean = sums[m] / static_cast<float>(counts[m]);
    means_[m] = mean;
    if (winnerIsMax_ ? mean > best : mean < best) {
      result.winner = static_cast<std::int32_t>(m);
      result.salience = mean;
      best = mean;
    }
  }
  result.ignited = result.winner >= 0 && result.salience > threshold_;
  if (emergentSelector_ || !result.ignited) return result;

  result.broadcastGain = gain_ * result.salience;
  if (suppress_ > 0.0f && count > 0) {
    checkDevice(
        Device::launch<suppressKernel>(Device::linearLaunch(static_cast<std::size_t>(count)), act,
                                       moduleOf, first, count, modules_, result.winner, suppress_),
        kTag, "suppress kernel");
  }
  return result;
}

void GlobalWorkspace::suppressModule(float* act, const std::int32_t* moduleOf, std::int32_t first,
                                     std::int32_t count, std::int32_t module, float strength) {
  if (module < 0 || count <= 0 || strength <= 0.0f) return;
  checkDevice(
      Device::launch<suppressOneKernel>(Device::linearLaunch(static_cast<std::size_t>(count)), act,
                                        moduleOf, first, count, module, strength),
      kTag, "suppress module kernel");
}

}  // namespace Pelorin::Core::Mind
