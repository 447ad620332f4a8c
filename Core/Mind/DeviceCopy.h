#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/Device/Device.h"
#include "Core/Mind/DeviceBuffer.h"
#include "Core/Mind/DeviceCheck.h"

// Checked transfers between host memory and DeviceBuffers. Each reports a
// failure with checkDevice(tag, step) and returns false. A transfer that would
// reach past the buffer's elements (also an empty buffer after a failed
// allocation) is refused as an invalid value instead of being attempted, so a
// short buffer is never written out of bounds on any backend. A transfer of
// no elements does nothing and succeeds.
namespace Pelorin::Core::Mind {

namespace detail {
template <typename T>
bool fitsInBuffer(const DeviceBuffer<T>& buffer, std::size_t offset, std::size_t count) {
  return buffer.data() != nullptr && offset <= buffer.size() && count <= buffer.size() - offset;
}
}  // namespace detail

// Host to device: `count` elements of `src` into `dst` from element `offset`.
template <typename T>
bool uploadChecked(DeviceBuffer<T>& dst, const T* src, std::size_t count, const char* tag,
                   const char* step, std::size_t offset = 0) {
  if (count == 0) return true;
  if (!detail::fitsInBuffer(dst, offset, count)) {
    return checkDevice(Device::Error::InvalidValue, tag, step);
  }
  return checkDevice(
      Device::copy(dst.data() + offset, src, count * sizeof(T), Device::CopyKind::HostToDevice),
      tag, step);
}

// Device to host: `count` elements of `src` from element `offset` into `dst`.
template <typename T>
bool downloadChecked(T* dst, const DeviceBuffer<T>& src, std::size_t count, const char* tag,
                     const char* step, std::size_t offset = 0) {
  if (count == 0) return true;
  if (!detail::fitsInBuffer(src, offset, count)) {
    return checkDevice(Device::Error::InvalidValue, tag, step);
  }
  return checkDevice(
      Device::copy(dst, src.data() + offset, count * sizeof(T), Device::CopyKind::DeviceToHost),
      tag, step);
}

// Device to device: `count` elements from the device pointer `src` into `dst`
// from element `dstOffset`.
template <typename T>
bool copyOnDeviceChecked(DeviceBuffer<T>& dst, std::size_t dstOffset, const T* src,
                         std::size_t count, const char* tag, const char* step) {
  if (count == 0) return true;
  if (!detail::fitsInBuffer(dst, dstOffset, count)) {
    return checkDevice(Device::Error::InvalidValue, tag, step);
  }
  return checkDevice(Device::copy(dst.data() + dstOffset, src, count * sizeof(T),
                                  Device::CopyKind::DeviceToDevice),
                     tag, step);
}

// Sets the first `count` elements of `buffer` to zero bytes.
template <typename T>
bool zeroChecked(DeviceBuffer<T>& buffer, std::size_t count, const char* tag, const char* step) {
  if (count == 0) return true;
  if (!detail::fitsInBuffer(buffer, 0, count)) {
    return checkDevice(Device::Error::InvalidValue, tag, step);
  }
  return checkDevice(Device::fill(buffer.data(), 0, count * sizeof(T)), tag, step);
}

}  // namespace Pelorin::Core::Mind
