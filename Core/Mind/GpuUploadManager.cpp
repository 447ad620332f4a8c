/*
 * Moves a sensor frame's bytes into a device allocation of their own and frees it again. upload
 * copies the header fields before any device call, so every outcome still yields a frame with its
 * metadata.
 */
#include "Core/Mind/GpuUploadManager.h"

#include "Core/Device/Device.h"
#include "Core/Mind/DeviceCheck.h"

namespace Pelorin::Core::Mind {

namespace {
constexpr const char* kTag = "GpuUploadManager";
}  // namespace

GpuFrame GpuUploadManager::upload(const Sensor::SensorFrame& frame) {
  GpuFrame out;
  out.modality = frame.modality;
  out.source = frame.source;
  out.width = frame.width;
  out.height = frame.height;
  out.channels = frame.channels;
  out.timestamp = frame.timestamp;
  out.bytes = frame.data.size();
  // Returning before allocating keeps `data` null for an empty frame, so release makes no device
  // call for it.
  if (out.bytes == 0) return out;

  void* raw = nullptr;
  if (!checkDevice(Device::allocate(&raw, frame.data.size()), kTag, "cudaMalloc upload")) {
    out.bytes = 0;
    return out;
  }
  if (!checkDevice(
          Device::copy(raw, frame.data.data(), frame.data.size(), Device::CopyKind::HostToDevice),
          kTag, "cudaMemcpy upload")) {
    (void)Device::deallocate(raw);
    out.bytes = 0;
    return out;
  }
  // `data` is set only after the copy succeeded, so a non-null `data` always holds the frame's
  // bytes.
  out.data = static_cast<std::uint8_t*>(raw);
  return out;
}

void GpuUploadManager::release(GpuFrame& frame) {
  if (frame.data != nullptr) (void)Device::deallocate(frame.data);
  frame.data = nullptr;
  frame.bytes = 0;
}

}  // namespace Pelorin::Core::Mind
