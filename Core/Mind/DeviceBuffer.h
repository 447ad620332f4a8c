#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "Core/Device/Device.h"
#include "Core/Mind/DeviceCheck.h"

namespace Pelorin::Core::Mind {

// An owning array of `T` in device memory with its element count. The data
// pointer is null exactly when the count is 0. Fresh allocations are not
// initialised; owners clear what they need. A failed allocation is reported
// under the tag "DeviceBuffer" and leaves the buffer empty.
template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;

  // Empty when `count` is 0; otherwise allocates `count` elements.
  explicit DeviceBuffer(std::uint64_t count) { allocate(count); }

  ~DeviceBuffer() { release(); }

  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  DeviceBuffer(DeviceBuffer&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), count_(std::exchange(other.count_, 0)) {}

  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = std::exchange(other.ptr_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }

  // Frees the current allocation and allocates `count` elements (none for 0).
  // The old contents are gone either way.
  void reset(std::uint64_t count) {
    release();
    allocate(count);
  }

  // Grow-only. Returns false and keeps pointer and contents when the buffer
  // already holds at least `count` elements; otherwise resets to `count` and
  // returns true (also when that allocation failed or `count` is 0): true
  // means the old contents are gone.
  bool ensure(std::uint64_t count) {
    if (ptr_ != nullptr && count_ >= count) return false;
    reset(count);
    return true;
  }

  // Frees the allocation (the result is not reported) and leaves the buffer
  // empty.
  void release() {
    if (ptr_ != nullptr) (void)Device::deallocate(ptr_);
    ptr_ = nullptr;
    count_ = 0;
  }

  T* data() const { return ptr_; }
  std::uint64_t size() const { return count_; }

 private:
  void allocate(std::uint64_t count) {
    if (count == 0) return;
    // A byte size that does not fit is an allocation the device cannot make;
    // it must not wrap into a small one.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      checkDevice(Device::Error::MemoryAllocation, "DeviceBuffer", "cudaMalloc");
      return;
    }
    void* raw = nullptr;
    const Device::Error e = Device::allocate(&raw, static_cast<std::size_t>(count) * sizeof(T));
    if (!checkDevice(e, "DeviceBuffer", "cudaMalloc") || raw == nullptr) return;
    ptr_ = static_cast<T*>(raw);
    count_ = count;
  }

  T* ptr_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace Pelorin::Core::Mind
