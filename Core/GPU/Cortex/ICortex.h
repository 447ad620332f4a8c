#pragma once

#include "Core/GPU/Cortex/NeuralInput.h"
#include "Core/Mind/GpuFrame.h"

namespace Pelorin::Core::GPU::Cortex {

// Turns an uploaded sensor frame into a field for the Mind. Called from the
// main thread only.
class ICortex {
 public:
  virtual ~ICortex() = default;
  // The modality whose frames this cortex takes: 0 vision, 1 audio, 2 text.
  virtual int modality() const = 0;
  // The field for `frame`, or no field for a frame it cannot use, a buffer it
  // cannot allocate or a failed kernel launch (printed in English).
  virtual NeuralInput process(const Mind::GpuFrame& frame) = 0;
};

}  // namespace Pelorin::Core::GPU::Cortex
