#pragma once

#include "Core/GPU/Cortex/ICortex.h"
#include "Core/Mind/DeviceBuffer.h"

namespace Pelorin::Core::GPU::Cortex {

// Camera images (at least three 8-bit channels) into a width x height field of the
// image's own size. The field buffer only grows.
class GpuVisualCortex final : public ICortex {
 public:
  GpuVisualCortex() = default;
  GpuVisualCortex(const GpuVisualCortex&) = delete;
  GpuVisualCortex& operator=(const GpuVisualCortex&) = delete;

  int modality() const override { return 0; }
  NeuralInput process(const Mind::GpuFrame& frame) override;

 private:
  Mind::DeviceBuffer<float> field_;
};

}  // namespace Pelorin::Core::GPU::Cortex
