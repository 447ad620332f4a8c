#include <cstdint>
#include <cstdio>

#include "Core/Device/Kernel.h"
#include "Core/GPU/Cortex/GpuTextCortex.h"

namespace Pelorin::Core::GPU::Cortex {

namespace {

constexpr int kFieldWidth = 64;
constexpr int kFieldHeight = 16;
constexpr int kMaxBytes = 64;

// One thread per cell; column x is byte x of the line. The upper eight rows
// hold the byte's bits (most significant first), the lower eight its value
// scaled to 0..1. Columns past the line are 0.
PELORIN_KERNEL textFieldKernel(const unsigned char* text, int length, float* field, int width,
                               int height) {
  const int cell = static_cast<int>(PELORIN_BLOCK_IDX.x * 256 + PELORIN_THREAD_IDX.y * 16 +
                                    PELORIN_THREAD_IDX.x);
  if (cell >= width * height) return;
  const int x = cell % width;
  const int y = cell / width;
  float value = 0.0f;
  if (x < length) {
    const int byte = text[x];
    value = y < 8 ? static_cast<float>((byte >> (7 - y)) & 1)
                  : static_cast<float>(byte) / 255.0f;
  }
  field[cell] = value;
}

}  // namespace

NeuralInput GpuTextCortex::process(const Mind::GpuFrame& frame) {
  if (frame.data == nullptr) return {};
  const std::uint64_t length =
      frame.width > 0 ? static_cast<std::uint64_t>(frame.width) : frame.bytes;
  if (length == 0) return {};
  const std::uint64_t used = length < kMaxBytes ? length : kMaxBytes;
  // The kernel reads `used` bytes; a frame shorter than that is not read.
  if (frame.bytes < used) return {};
  field_.ensure(static_cast<std::uint64_t>(kFieldWidth) * kFieldHeight);
  if (field_.data() == nullptr) return {};

  // An error left by an earlier call (a failed allocation) is not this
  // launch's; the check below names only the launch.
  (void)Device::getLastError();
  (void)Device::launch<textFieldKernel>(
      Device::LaunchConfig{{4, 1, 1}, {16, 16, 1}}, static_cast<const unsigned char*>(frame.data),
      static_cast<int>(used), field_.data(), kFieldWidth, kFieldHeight);
  const Device::Error error = Device::getLastError();
  if (error != Device::Error::Success) {
    std::printf("GpuTextCortex kernel launch failed: %s\n", Device::errorString(error));
    return {};
  }
  return {field_.data(), kFieldWidth, kFieldHeight};
}

}  // namespace Pelorin::Core::GPU::Cortex
