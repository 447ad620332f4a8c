#pragma once

#include "Core/Mind/GpuFrame.h"
#include "Core/Sensor/SensorFrame.h"

namespace Pelorin::Core::Mind {

// Copies sensor frames to the device and frees them again. Stateless; device
// failures are reported under the tag "GpuUploadManager".
class GpuUploadManager {
 public:
  GpuUploadManager() = delete;

  // Returns a frame with every header field copied (modality, source, width,
  // height, channels, timestamp; not the format code or sample rate) and the
  // bytes in a fresh device allocation that the caller frees with release.
  // An empty byte vector makes no device call and yields `data` null. A failed
  // allocation ("cudaMalloc upload") or copy ("cudaMemcpy upload") is printed
  // and yields `data` null and `bytes` 0, with nothing left allocated.
  static GpuFrame upload(const Sensor::SensorFrame& frame);

  // Frees the frame's device bytes, if any, and sets `data` null and `bytes`
  // 0; a second call does nothing.
  static void release(GpuFrame& frame);
};

}  // namespace Pelorin::Core::Mind
