#pragma once

#include "Core/GPU/Cortex/ICortex.h"
#include "Core/Mind/DeviceBuffer.h"

namespace Pelorin::Core::GPU::Cortex {

// Typed lines into a 64 x 16 field from their first 64 bytes.
class GpuTextCortex final : public ICortex {
 public:
  GpuTextCortex() = default;
  GpuTextCortex(const GpuTextCortex&) = delete;
  GpuTextCortex& operator=(const GpuTextCortex&) = delete;

  int modality() const override { return 2; }
  NeuralInput process(const Mind::GpuFrame& frame) override;

 private:
  Mind::DeviceBuffer<float> field_;
};

}  // namespace Pelorin::Core::GPU::Cortex
