#pragma once

#include "Core/GPU/Cortex/ICortex.h"
#include "Core/Mind/DeviceBuffer.h"

namespace Pelorin::Core::GPU::Cortex {

// Microphone blocks (16-bit samples) into a 256-bin spectrum spread over a
// 256 x 128 field.
class GpuAudioCortex final : public ICortex {
 public:
  GpuAudioCortex() = default;
  GpuAudioCortex(const GpuAudioCortex&) = delete;
  GpuAudioCortex& operator=(const GpuAudioCortex&) = delete;

  int modality() const override { return 1; }
  NeuralInput process(const Mind::GpuFrame& frame) override;

 private:
  Mind::DeviceBuffer<float> spectrum_;
  Mind::DeviceBuffer<float> field_;
};

}  // namespace Pelorin::Core::GPU::Cortex
