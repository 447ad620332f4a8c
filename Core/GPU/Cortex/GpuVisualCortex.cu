#include <cstdint>
#include <cstdio>

#include "Core/Device/Kernel.h"
#include "Core/GPU/Cortex/GpuVisualCortex.h"

namespace Pelorin::Core::GPU::Cortex {

// One thread per pixel: the luminance of the first three channels (B, G, R as
// captured), scaled to 0..1.
PELORIN_KERNEL cameraToNeuralInputKernel(const unsigned char* pixels, float* field, int width,
                                         int height, int channels) {
  const std::size_t i = PELORIN_GLOBAL_X;
  const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (i >= cells) return;
  const unsigned char* p = pixels + i * static_cast<std::size_t>(channels);
  const float luminance = 0.114f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) +
                          0.299f * static_cast<float>(p[2]);
  field[i] = luminance / 255.0f;
}

NeuralInput GpuVisualCortex::process(const Mind::GpuFrame& frame) {
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || frame.channels < 3) {
    return {};
  }
  const std::uint64_t cells =
      static_cast<std::uint64_t>(frame.width) * static_cast<std::uint64_t>(frame.height);
  // The kernel reads every pixel; a frame whose bytes fall short of its
  // header would be read past its end.
  if (frame.bytes / static_cast<std::uint64_t>(frame.channels) < cells) return {};
  field_.ensure(cells);
  if (field_.data() == nullptr) return {};

  // An error left by an earlier call (a failed allocation) is not this
  // launch's; the check below names only the launch.
  (void)Device::getLastError();
  (void)Device::launch<cameraToNeuralInputKernel>(Device::linearLaunch(cells, 256), frame.data,
                                                  field_.data(), frame.width, frame.height,
                                                  frame.channels);
  const Device::Error error = Device::getLastError();
  if (error != Device::Error::Success) {
    std::printf("cameraToNeuralInputKernel launch failed: %s\n", Device::errorString(error));
    return {};
  }
  return {field_.data(), frame.width, frame.height};
}

}  // namespace Pelorin::Core::GPU::Cortex
