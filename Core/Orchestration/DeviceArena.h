#pragma once

#include <cstdint>
#include <span>

#include "Core/Orchestration/Message.h"

namespace Pelorin::Core::Orchestration {

// One allocation made by a DeviceArena. A real allocation has a non-zero
// handle; the placement words echo what was asked for.
struct DeviceAllocation {
  std::uint64_t handle = 0;
  std::uint64_t address = 0;
  std::uint64_t capacity = 0;
  std::uint8_t deviceKind = 0;
  std::uint32_t deviceIndex = 0;
  std::uint64_t deviceExtra = 0;
};

// Allocator of device memory, supplied (and owned) by the program that
// creates a TensorStore.
class DeviceArena {
 public:
  virtual ~DeviceArena() = default;

  // At least `bytes` bytes on the device named by `placement`.
  virtual DeviceAllocation allocate(std::uint64_t bytes, const TensorPlacement& placement) = 0;

  // Hands an allocation back. Called once per allocation the store keeps;
  // must not throw (the store calls it while retiring slots and when destroyed).
  virtual void release(const DeviceAllocation& allocation) = 0;

  // Copies destination.size() bytes starting at `offset` into `destination`.
  virtual void copyToHost(const DeviceAllocation& allocation, std::uint64_t offset,
                          std::span<std::uint8_t> destination) = 0;

  // hash64 of the first byteCount bytes, equal to what the host path computes.
  virtual std::uint64_t contentHash(const DeviceAllocation& allocation,
                                    std::uint64_t byteCount) = 0;
};

// Tells whether a producer's (possibly asynchronous) writes have finished.
class ProducerFence {
 public:
  virtual ~ProducerFence() = default;
  virtual bool isComplete() const = 0;
};

}  // namespace Pelorin::Core::Orchestration
