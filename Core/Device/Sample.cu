#include "Core/Device/Kernel.h"
#include "Core/Device/Sample.h"

namespace Pelorin::Core::Device::Sample {
namespace {

PELORIN_KERNEL saxpyKernel(float a, const float* x, float* y, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i < static_cast<unsigned>(n)) y[i] = a * x[i] + y[i];
}

PELORIN_KERNEL fillCoordinatesKernel(int* out, int width, int height) {
  const unsigned x = PELORIN_GLOBAL_X;
  const unsigned y = PELORIN_GLOBAL_Y;
  if (x < static_cast<unsigned>(width) && y < static_cast<unsigned>(height)) {
    out[y * static_cast<unsigned>(width) + x] = static_cast<int>(y * 1000 + x);
  }
}

}  // namespace

Error saxpy(float a, const float* x, float* y, int n, Stream stream) {
  if (n <= 0) return Error::Success;
  return launch<saxpyKernel>(linearLaunch(static_cast<std::size_t>(n), kDefaultBlockSize, stream),
                             a, x, y, n);
}

Error fillCoordinates(int* out, int width, int height, unsigned blockX, unsigned blockY) {
  return launch<fillCoordinatesKernel>(
      gridLaunch(static_cast<std::size_t>(width), static_cast<std::size_t>(height), blockX, blockY),
      out, width, height);
}

}  // namespace Pelorin::Core::Device::Sample
