// The Mind's sensor input: pooling a sensor field into an input region.

#include <algorithm>

#include "Core/Device/Kernel.h"
#include "Core/Mind/DeviceCheck.h"
#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {
namespace {

constexpr const char* kTag = "Mind";

// Cell (x, y) of the dstW x dstH grid takes the mean of the source cells that
// map onto it: columns [x * srcW / dstW, (x + 1) * srcW / dstW), at least one,
// and rows likewise. A source smaller than the grid repeats its cells.
PELORIN_KERNEL poolKernel(const float* src, int srcW, int srcH, float* dst, int dstW, int dstH) {
  const unsigned x = PELORIN_GLOBAL_X;
  const unsigned y = PELORIN_GLOBAL_Y;
  if (x >= static_cast<unsigned>(dstW) || y >= static_cast<unsigned>(dstH)) return;
  float value = 0.0f;
  if (src != nullptr && srcW > 0 && srcH > 0) {
    const long long x0 = static_cast<long long>(x) * srcW / dstW;
    long long x1 = (static_cast<long long>(x) + 1) * srcW / dstW;
    if (x1 <= x0) x1 = x0 + 1;
    const long long y0 = static_cast<long long>(y) * srcH / dstH;
    long long y1 = (static_cast<long long>(y) + 1) * srcH / dstH;
    if (y1 <= y0) y1 = y0 + 1;
    float sum = 0.0f;
    for (long long sy = y0; sy < y1; ++sy) {
      for (long long sx = x0; sx < x1; ++sx) sum += src[sy * srcW + sx];
    }
    value = sum / static_cast<float>((x1 - x0) * (y1 - y0));
  }
  dst[static_cast<long long>(y) * dstW + x] = value;
}

}  // namespace

void Mind::inject(std::int32_t modality, const float* field, std::int32_t width,
                  std::int32_t height) {
  if (regions_.empty()) return;
  if (modality != 1 && modality != 2) modality = 0;
  const std::size_t index = std::min(static_cast<std::size_t>(modality), regions_.size() - 1);
  const InputRegion& region = regions_[index];
  if (region.width <= 0 || region.height <= 0) return;

  // The pooled cells must lie inside the staging array.
  const auto cells =
      static_cast<std::uint64_t>(region.width) * static_cast<std::uint64_t>(region.height);
  if (region.begin >= 0 && pooled_.data() != nullptr &&
      static_cast<std::uint64_t>(region.begin) + cells <= pooled_.size()) {
    // A failed pooling leaves the region's cells undefined; they are handed
    // over all the same.
    checkDevice(
        Device::launch<poolKernel>(
            Device::gridLaunch(static_cast<std::size_t>(region.width),
                               static_cast<std::size_t>(region.height), 16, 16),
            field, width, height, pooled_.data() + region.begin, region.width, region.height),
        kTag, "pool kernel");
  }
  graph_->copyInput(pooled_.data());
}

}  // namespace Pelorin::Core::Mind
