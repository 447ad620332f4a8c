#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Orchestration/DeviceArena.h"
#include "Core/Orchestration/Message.h"
#include "Core/Orchestration/PayloadValidator.h"

namespace Pelorin::Core::Orchestration {

class TensorStore;

enum class SlotState : std::uint8_t {
  Free = 0,
  Writing = 1,  // allocated, being written
  Sealed = 2,
  Released = 3,  // consumer done; waiting for its read leases to end
  Retired = 4,   // generation exhausted; never used again
};

// One slot of a store. A slot keeps its size class and placement for life.
struct TensorSlot {
  SlotState state = SlotState::Free;
  std::uint64_t generation = 0;
  std::uint64_t ownerEpoch = 0;  // 0 while free
  TensorDescriptor descriptor;
  std::uint64_t byteSize = 0;           // exact size of the current tensor; 0 while free
  std::uint64_t sizeClass = 0;          // power of two, fixed at creation
  std::uint64_t contentHash = 0;        // set when sealed
  std::uint64_t leases = 0;             // open read leases
  std::vector<std::uint8_t> hostBytes;  // sizeClass bytes on the host; empty on a device
  DeviceAllocation device;              // meaningful when hasDevice
  bool hasDevice = false;
};

// Where a zero-copy read of a device tensor finds its bytes.
struct TensorDeviceView {
  std::uint64_t address = 0;
  std::uint64_t byteSize = 0;
  TensorPlacement placement;
};

// The producer's right to fill one Writing slot. Destroying it unsealed
// abandons the tensor (the slot is retired to its next generation).
// The store must outlive the lease.
class TensorWriteLease {
 public:
  TensorWriteLease(TensorWriteLease&& other) noexcept;
  TensorWriteLease& operator=(TensorWriteLease&& other) noexcept;
  TensorWriteLease(const TensorWriteLease&) = delete;
  TensorWriteLease& operator=(const TensorWriteLease&) = delete;
  ~TensorWriteLease();

  // Exactly byteSize mutable host bytes of the slot (old contents on reuse).
  // Throws std::invalid_argument when the slot no longer matches the lease,
  // std::logic_error for a device slot or a lease that is sealed or moved from.
  std::span<std::uint8_t> hostBytes();

  // Hashes the bytes, marks the slot Sealed, disarms the lease and returns the
  // handle. `fence` may be null; an incomplete one throws std::logic_error and
  // leaves the lease armed.
  PayloadHandle seal(const std::shared_ptr<ProducerFence>& fence = nullptr);

  std::uint64_t slot() const noexcept { return slot_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t ownerEpoch() const noexcept { return ownerEpoch_; }

 private:
  friend class TensorStore;
  TensorWriteLease(TensorStore* store, std::uint64_t slot, std::uint64_t generation,
                   std::uint64_t ownerEpoch) noexcept;
  void abandon() noexcept;

  TensorStore* store_ = nullptr;  // null once sealed or moved from
  std::uint64_t slot_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t ownerEpoch_ = 0;
};

// An open read of a sealed tensor; destroying it ends the read, and the last
// read of a released slot retires it. The store must outlive the lease.
class TensorReadLease {
 public:
  TensorReadLease(TensorReadLease&& other) noexcept;
  TensorReadLease& operator=(TensorReadLease&& other) noexcept;
  TensorReadLease(const TensorReadLease&) = delete;
  TensorReadLease& operator=(const TensorReadLease&) = delete;
  ~TensorReadLease();

  // The readable bytes: the slot itself for a zero-copy host read, the owned
  // copy otherwise, empty for a zero-copy device read (see deviceView()).
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  const std::optional<TensorDeviceView>& deviceView() const noexcept { return deviceView_; }
  std::uint64_t contentHash() const noexcept { return contentHash_; }
  bool zeroCopy() const noexcept { return zeroCopy_; }
  std::uint64_t slot() const noexcept { return slot_; }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  friend class TensorStore;
  TensorReadLease() = default;
  void end() noexcept;

  TensorStore* store_ = nullptr;  // null once released or moved from
  std::uint64_t slot_ = 0;
  std::uint64_t generation_ = 0;
  std::span<const std::uint8_t> bytes_;
  std::vector<std::uint8_t> ownedCopy_;
  std::optional<TensorDeviceView> deviceView_;
  std::uint64_t contentHash_ = 0;
  bool zeroCopy_ = false;
};

// Holds the payload tensors of one run in recycled slots. Single-threaded.
// Checks throw before they change anything.
class TensorStore final : public IPayloadValidator {
 public:
  // `arena` may be null (then only host tensors can be stored) and is not
  // owned. Throws std::invalid_argument for an empty id, a zero capacity or
  // a zero initial generation.
  TensorStore(std::string id, std::uint64_t capacity, std::uint64_t initialGeneration,
              DeviceArena* arena = nullptr);
  TensorStore(const TensorStore&) = delete;
  TensorStore& operator=(const TensorStore&) = delete;
  // Hands every device allocation back to the arena.
  ~TensorStore() override;

  // Reserves a slot for a new tensor: the first Free slot of the same size
  // class and placement, else a new slot. Throws std::invalid_argument for a
  // zero epoch, a bad format or size, or a device tensor without an arena;
  // std::overflow_error when the size has no power-of-two class;
  // std::bad_alloc when a new slot does not fit in the capacity;
  // std::runtime_error when the arena returns an unusable allocation.
  TensorWriteLease allocate(const TensorDescriptor& descriptor, std::uint64_t ownerEpoch);

  // Opens a read of a sealed tensor: in place when no copy is forced and the
  // placement and format match, else into an owned host copy.
  // Throws std::invalid_argument("stale or foreign payload handle").
  TensorReadLease resolve(const PayloadHandle& handle, const TensorPlacement& wanted = {},
                          std::uint8_t wantedFormat = 0, bool forceCopy = false);

  // The consumer is done: the slot is retired now, or by its last read lease.
  // Throws std::invalid_argument when the handle does not match its slot.
  void release(const PayloadHandle& handle);

  bool validate(const PayloadHandle& handle) const noexcept override;

  const std::string& id() const noexcept { return id_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  // Sum of the size classes of the slots that are not retired.
  std::uint64_t reservedBytes() const noexcept { return reservedBytes_; }
  std::uint64_t slotCount() const noexcept { return slots_.size(); }
  // Slot by number (1 to slotCount()); throws std::out_of_range otherwise.
  const TensorSlot& slot(std::uint64_t number) const;

 private:
  friend class TensorWriteLease;
  friend class TensorReadLease;

  struct DeferredRelease {
    std::uint64_t slot = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<ProducerFence> fence;
  };

  // Slots are reused only within one size class and placement.
  struct FreeClass {
    std::uint64_t sizeClass = 0;
    std::uint8_t deviceKind = 0;
    std::uint32_t deviceIndex = 0;
    std::uint64_t deviceExtra = 0;
    auto operator<=>(const FreeClass&) const = default;

    static FreeClass of(std::uint64_t sizeClass, const TensorPlacement& placement) {
      return {sizeClass, placement.deviceKind, placement.deviceIndex, placement.deviceExtra};
    }
  };
  struct FreeSlots {
    std::vector<std::uint64_t> free;  // min-heap of the Free slots' positions
    std::uint64_t slots = 0;          // slots ever created in the class
  };

  const TensorSlot* find(const PayloadHandle& handle) const noexcept;
  TensorSlot& slotFor(std::uint64_t number, std::uint64_t generation, std::uint64_t ownerEpoch,
                      bool expectSealed);
  void retire(std::uint64_t number) noexcept;
  void releaseLease(std::uint64_t number, std::uint64_t generation,
                    const std::shared_ptr<ProducerFence>& fence);
  void abandonWrite(std::uint64_t number, std::uint64_t generation,
                    std::uint64_t ownerEpoch) noexcept;

  std::string id_;
  std::uint64_t capacity_;
  std::uint64_t initialGeneration_;
  DeviceArena* arena_;
  // A deque keeps slot addresses (and so the views of open leases) stable.
  std::deque<TensorSlot> slots_;
  std::vector<DeferredRelease> deferredReleases_;
  std::uint64_t reservedBytes_ = 0;
  // Every Free slot by class, so allocate looks at no other slot.
  std::map<FreeClass, FreeSlots> freeSlots_;
};

}  // namespace Pelorin::Core::Orchestration
