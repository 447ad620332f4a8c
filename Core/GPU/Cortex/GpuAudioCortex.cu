#include <cmath>
#include <cstdint>
#include <cstdio>

#include "Core/Device/Kernel.h"
#include "Core/GPU/Cortex/GpuAudioCortex.h"

namespace Pelorin::Core::GPU::Cortex {

namespace {

constexpr int kBins = 256;
constexpr int kFieldWidth = 256;
constexpr int kFieldHeight = 128;

// One thread per bin: the magnitude of the block's discrete Fourier component
// k of a 2 x bins period (bin k at k x rate / 512 Hz, 0 to Nyquist), as a
// fraction of full scale, square-rooted so that quiet sounds show.
PELORIN_KERNEL spectrumKernel(const short* samples, int sampleCount, float* spectrum, int bins) {
  const int k = static_cast<int>(PELORIN_GLOBAL_X);
  if (k >= bins) return;
  const int period = 2 * bins;
  const float step = 6.283185307179586f / static_cast<float>(period);
  float re = 0.0f;
  float im = 0.0f;
  // The phase is kept as an exact integer modulo the period.
  int phase = 0;
  for (int t = 0; t < sampleCount; ++t) {
    const float angle = step * static_cast<float>(phase);
    const float s = static_cast<float>(samples[t]);
    re += s * cosf(angle);
    im -= s * sinf(angle);
    phase += k;
    if (phase >= period) phase -= period;
  }
  const float magnitude = 2.0f * sqrtf(re * re + im * im) /
                          (static_cast<float>(sampleCount) * 32768.0f);
  spectrum[k] = sqrtf(magnitude > 1.0f ? 1.0f : magnitude);
}

// One thread per cell: each column is a bin, drawn as a bar from the bottom
// row up to the bin's value; cells under the bar carry the value.
PELORIN_KERNEL fillKernel(const float* spectrum, float* field, int width, int height) {
  const int x = static_cast<int>(PELORIN_GLOBAL_X);
  const int y = static_cast<int>(PELORIN_GLOBAL_Y);
  if (x >= width || y >= height) return;
  const float value = spectrum[x];
  const float rowFromBottom = static_cast<float>(height - 1 - y);
  field[y * width + x] = rowFromBottom < value * static_cast<float>(height) ? value : 0.0f;
}

}  // namespace

NeuralInput GpuAudioCortex::process(const Mind::GpuFrame& frame) {
  if (frame.data == nullptr) return {};
  const std::uint64_t samples =
      frame.width > 0 ? static_cast<std::uint64_t>(frame.width) : frame.bytes / 2;
  if (samples == 0) return {};
  // The spectrum reads every sample; a frame shorter than its header says
  // would be read past its end.
  if (frame.bytes / 2 < samples) return {};
  spectrum_.ensure(kBins);
  field_.ensure(static_cast<std::uint64_t>(kFieldWidth) * kFieldHeight);
  if (spectrum_.data() == nullptr || field_.data() == nullptr) return {};

  // An error left by an earlier call (a failed allocation) is not this
  // launch's; the check below names only the launch.
  (void)Device::getLastError();
  (void)Device::launch<spectrumKernel>(Device::LaunchConfig{{1, 1, 1}, {256, 1, 1}},
                                       reinterpret_cast<const short*>(frame.data),
                                       static_cast<int>(samples), spectrum_.data(), kBins);
  (void)Device::launch<fillKernel>(Device::LaunchConfig{{16, 8, 1}, {16, 16, 1}},
                                   static_cast<const float*>(spectrum_.data()), field_.data(),
                                   kFieldWidth, kFieldHeight);
  const Device::Error error = Device::getLastError();
  if (error != Device::Error::Success) {
    std::printf("GpuAudioCortex kernel launch failed: %s\n", Device::errorString(error));
    return {};
  }
  return {field_.data(), kFieldWidth, kFieldHeight};
}

}  // namespace Pelorin::Core::GPU::Cortex
