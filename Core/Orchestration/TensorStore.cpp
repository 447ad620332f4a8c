/*
 * Keeps tensor payloads in slots that are recycled within one size class and placement. allocate
 * hands out a TensorWriteLease on a Writing slot, and seal hashes its bytes and returns a
 * PayloadHandle. resolve opens TensorReadLeases that are counted on the slot. release marks the
 * slot Released, and retire runs once no read lease is left. retire bumps the generation so every
 * older handle and lease stops matching, and puts the slot's position back in its class's
 * min-heap. The leases reach back into the store through friend access, so the store must outlive
 * them.
 */
#include "Core/Orchestration/TensorStore.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Orchestration {

namespace {

// The largest power of two in 64 bits; doubling it would wrap to 0.
constexpr std::uint64_t kTopPowerOfTwo = std::uint64_t{1} << 63;

// Smallest power of two that is at least byteSize (1 for 0 and 1).
std::uint64_t sizeClassOf(std::uint64_t byteSize) {
  // Example: a byteSize of 24 steps c through 1, 2, 4, 8, 16 and 32 and returns 32. Any byteSize
  // above 2^63 throws.
  std::uint64_t c = 1;
  while (c < byteSize) {
    if (c == kTopPowerOfTwo) throw std::overflow_error("tensor size class overflow");
    c *= 2;
  }
  return c;
}

// A zero handle counts as a failed allocation. The capacity must cover the whole class so that any
// later tensor of the class fits on reuse. The placement must match so that the slot is filed
// under the right FreeClass.
bool compatible(const DeviceAllocation& a, std::uint64_t sizeClass, const TensorPlacement& p) {
  return a.handle != 0 && a.capacity >= sizeClass && a.deviceKind == p.deviceKind &&
         a.deviceIndex == p.deviceIndex && a.deviceExtra == p.deviceExtra;
}

}  // namespace

// ---- TensorWriteLease ----

TensorWriteLease::TensorWriteLease(TensorStore* store, std::uint64_t slot, std::uint64_t generation,
                                   std::uint64_t ownerEpoch) noexcept
    : store_(store), slot_(slot), generation_(generation), ownerEpoch_(ownerEpoch) {}

// Nulling the source's store_ disarms it, so only one lease ever abandons the slot.
TensorWriteLease::TensorWriteLease(TensorWriteLease&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      slot_(other.slot_),
      generation_(other.generation_),
      ownerEpoch_(other.ownerEpoch_) {}

TensorWriteLease& TensorWriteLease::operator=(TensorWriteLease&& other) noexcept {
  if (this != &other) {
    // The slot this lease still holds is abandoned before the other lease's slot is taken, so an
    // armed lease that is overwritten still gives its slot back.
    abandon();
    store_ = std::exchange(other.store_, nullptr);
    slot_ = other.slot_;
    generation_ = other.generation_;
    ownerEpoch_ = other.ownerEpoch_;
  }
  return *this;
}

TensorWriteLease::~TensorWriteLease() { abandon(); }

void TensorWriteLease::abandon() noexcept {
  // abandonWrite ignores a slot that no longer matches, and nulling store_ afterwards makes
  // repeated calls do nothing.
  if (store_ != nullptr) store_->abandonWrite(slot_, generation_, ownerEpoch_);
  store_ = nullptr;
}

std::span<std::uint8_t> TensorWriteLease::hostBytes() {
  if (store_ == nullptr) throw std::logic_error("write lease is sealed or moved from");
  // slotFor throws std::invalid_argument unless the slot is still Writing with this generation and
  // epoch.
  TensorSlot& s = store_->slotFor(slot_, generation_, ownerEpoch_, false);
  if (s.hasDevice) throw std::logic_error("device allocation has no mutable host view");
  // The span ends at byteSize, not sizeClass, so the padding of the class stays hidden.
  return {s.hostBytes.data(), static_cast<std::size_t>(s.byteSize)};
}

PayloadHandle TensorWriteLease::seal(const std::shared_ptr<ProducerFence>& fence) {
  if (store_ == nullptr) throw std::logic_error("write lease is sealed or moved from");
  TensorSlot& s = store_->slotFor(slot_, generation_, ownerEpoch_, false);
  // The fence is checked before any state changes, so a throw leaves the slot Writing and the
  // lease armed.
  if (fence && !fence->isComplete()) {
    throw std::logic_error("producer fence is not complete; payload cannot be sealed");
  }
  PayloadHandle handle;
  handle.store = store_->id_;
  handle.descriptor = s.descriptor;
  const std::uint64_t hash = s.hasDevice
                                 ? store_->arena_->contentHash(s.device, s.byteSize)
                                 : hash64(s.hostBytes.data(), static_cast<std::size_t>(s.byteSize));
  s.contentHash = hash;
  s.state = SlotState::Sealed;
  // Disarming after the state change keeps the destructor from abandoning a sealed slot.
  store_ = nullptr;
  handle.slot = slot_;
  handle.generation = generation_;
  handle.ownerEpoch = ownerEpoch_;
  handle.contentHash = hash;
  handle.sealed = 1;
  return handle;
}

// ---- TensorReadLease ----

TensorReadLease::TensorReadLease(TensorReadLease&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      slot_(other.slot_),
      generation_(other.generation_),
      bytes_(std::exchange(other.bytes_, {})),
      ownedCopy_(std::move(other.ownedCopy_)),
      deviceView_(std::exchange(other.deviceView_, std::nullopt)),
      contentHash_(other.contentHash_),
      zeroCopy_(other.zeroCopy_) {}

TensorReadLease& TensorReadLease::operator=(TensorReadLease&& other) noexcept {
  if (this != &other) {
    end();
    store_ = std::exchange(other.store_, nullptr);
    slot_ = other.slot_;
    generation_ = other.generation_;
    // A moved vector keeps its buffer, so a view of the owned copy stays valid.
    bytes_ = std::exchange(other.bytes_, {});
    ownedCopy_ = std::move(other.ownedCopy_);
    deviceView_ = std::exchange(other.deviceView_, std::nullopt);
    contentHash_ = other.contentHash_;
    zeroCopy_ = other.zeroCopy_;
  }
  return *this;
}

TensorReadLease::~TensorReadLease() { end(); }

void TensorReadLease::end() noexcept {
  // A null fence makes releaseLease drop the count at once.
  if (store_ != nullptr) store_->releaseLease(slot_, generation_, nullptr);
  store_ = nullptr;
}

// ---- TensorStore ----

TensorStore::TensorStore(std::string id, std::uint64_t capacity, std::uint64_t initialGeneration,
                         DeviceArena* arena)
    : id_(std::move(id)),
      capacity_(capacity),
      initialGeneration_(initialGeneration),
      arena_(arena) {
  if (id_.empty() || capacity_ == 0 || initialGeneration_ == 0) {
    throw std::invalid_argument(
        "tensor store requires id, capacity and nonzero initial generation");
  }
}

// Host buffers free themselves with the slots; only device allocations are returned. Retired slots
// already have hasDevice cleared.
TensorStore::~TensorStore() {
  for (TensorSlot& s : slots_) {
    if (s.hasDevice) arena_->release(s.device);
  }
}

TensorWriteLease TensorStore::allocate(const TensorDescriptor& descriptor,
                                       std::uint64_t ownerEpoch) {
  // Epoch 0 marks a free slot, so no tenant may use it.
  if (ownerEpoch == 0 || descriptor.format > 2) {
    throw std::invalid_argument("invalid tensor descriptor/owner epoch");
  }
  const auto byteSize = tensorByteSize(descriptor.shape, descriptor.dtype);
  if (!byteSize) {
    throw std::invalid_argument("tensor descriptor has invalid or overflowing byte size");
  }
  const TensorPlacement& placement = descriptor.placement;
  if (placement.deviceKind == 1 && arena_ == nullptr) {
    throw std::invalid_argument("CUDA tensor requested without explicit device arena");
  }
  // May throw std::overflow_error; nothing has changed yet.
  const std::uint64_t sizeClass = sizeClassOf(*byteSize);

  // Copy before touching anything so a failed copy leaves the store as it was.
  TensorDescriptor copy = descriptor;
  // Example: a 24-byte tensor (class 32) can reuse a slot left by a 20-byte tensor on the same
  // placement, but not one left by a 40-byte tensor (class 64).
  const FreeClass freeClass = FreeClass::of(sizeClass, placement);
  std::uint64_t index = slots_.size();
  const auto reusable = freeSlots_.find(freeClass);
  if (reusable != freeSlots_.end() && !reusable->second.free.empty()) {
    // The lowest-numbered free slot of the class, as a scan in slot order finds it.
    std::vector<std::uint64_t>& free = reusable->second.free;
    // With std::greater the heap is a min-heap, so pop_heap moves the smallest position to the
    // back.
    std::pop_heap(free.begin(), free.end(), std::greater<>());
    index = free.back();
    free.pop_back();
  } else {
    // Only new slots count against the capacity; a reused slot's class is already reserved.
    // Example: capacity 100, reserved 64 and class 64 give 36 < 64, so std::bad_alloc.
    if (sizeClass > capacity_ - reservedBytes_) throw std::bad_alloc();
    // Room for the new slot in its class's free list, so that retiring it
    // later never allocates.
    FreeSlots& classSlots = freeSlots_[freeClass];
    classSlots.free.reserve(static_cast<std::size_t>(classSlots.slots + 1));
    TensorSlot fresh;
    fresh.generation = initialGeneration_;
    fresh.sizeClass = sizeClass;
    fresh.descriptor.placement = placement;
    if (placement.deviceKind == 0) {
      // The buffer spans the whole class and is zero-filled, so every later tensor of the class
      // fits.
      fresh.hostBytes.assign(static_cast<std::size_t>(sizeClass), 0);
    } else {
      const DeviceAllocation got = arena_->allocate(sizeClass, placement);
      if (!compatible(got, sizeClass, placement)) {
        // The unusable allocation goes back to the arena before the throw, so it is not lost.
        arena_->release(got);
        throw std::runtime_error("device arena returned incompatible allocation");
      }
      fresh.device = got;
      fresh.hasDevice = true;
    }
    // Copied first because fresh is moved from in push_back.
    const bool madeDevice = fresh.hasDevice;
    const DeviceAllocation made = fresh.device;
    try {
      slots_.push_back(std::move(fresh));
    } catch (...) {
      if (madeDevice) arena_->release(made);
      throw;
    }
    // The counters change only once the slot exists, so a throw above leaves them as they were.
    classSlots.slots += 1;
    reservedBytes_ += sizeClass;
  }

  // index is either a reused position or the old slots_.size(), which is the slot just pushed.
  TensorSlot& s = slots_[index];
  s.state = SlotState::Writing;
  s.ownerEpoch = ownerEpoch;
  s.descriptor = std::move(copy);
  s.byteSize = *byteSize;
  s.contentHash = 0;
  s.leases = 0;
  // Slot numbers are positions plus one, so 0 never names a slot.
  return TensorWriteLease(this, index + 1, s.generation, ownerEpoch);
}

TensorReadLease TensorStore::resolve(const PayloadHandle& handle, const TensorPlacement& wanted,
                                     std::uint8_t wantedFormat, bool forceCopy) {
  // find checks the store id, number, Sealed state, generation, epoch, descriptor, hash and sealed
  // flag.
  const TensorSlot* found = find(handle);
  if (found == nullptr) throw std::invalid_argument("stale or foreign payload handle");
  TensorSlot& s = slots_[handle.slot - 1];

  TensorReadLease lease;
  // Zero-copy needs an exact match of placement and format. Anything else, such as a device slot
  // asked for on the host, is read into a host copy through the arena or from the host buffer.
  if (!forceCopy && wanted == s.descriptor.placement && wantedFormat == s.descriptor.format) {
    if (s.hasDevice) {
      lease.deviceView_ = TensorDeviceView{s.device.address, s.byteSize, s.descriptor.placement};
    } else {
      lease.bytes_ = {s.hostBytes.data(), static_cast<std::size_t>(s.byteSize)};
    }
    lease.zeroCopy_ = true;
  } else {
    lease.ownedCopy_.resize(static_cast<std::size_t>(s.byteSize));
    if (s.hasDevice) {
      arena_->copyToHost(s.device, 0, lease.ownedCopy_);
    } else {
      std::copy_n(s.hostBytes.begin(), lease.ownedCopy_.size(), lease.ownedCopy_.begin());
    }
    lease.bytes_ = lease.ownedCopy_;
    lease.zeroCopy_ = false;
  }
  // The count rises only after the copy has succeeded, so a throwing copy leaves it unchanged.
  s.leases += 1;
  lease.store_ = this;
  lease.slot_ = handle.slot;
  // The generation lets releaseLease ignore this lease once the slot has moved on.
  lease.generation_ = s.generation;
  lease.contentHash_ = s.contentHash;
  return lease;
}

void TensorStore::release(const PayloadHandle& handle) {
  // slotFor demands a Sealed slot with the same generation and epoch, and find also compares the
  // store id, descriptor and hash.
  TensorSlot& s = slotFor(handle.slot, handle.generation, handle.ownerEpoch, true);
  if (find(handle) == nullptr) {
    throw std::invalid_argument("payload descriptor differs from sealed slot");
  }
  s.state = SlotState::Released;
  // While read leases are open the slot stays Released, and the last releaseLease retires it.
  if (s.leases == 0) retire(handle.slot);
}

bool TensorStore::validate(const PayloadHandle& handle) const noexcept {
  return find(handle) != nullptr;
}

const TensorSlot& TensorStore::slot(std::uint64_t number) const {
  if (number == 0 || number > slots_.size()) throw std::out_of_range("unknown tensor slot");
  return slots_[number - 1];
}

const TensorSlot* TensorStore::find(const PayloadHandle& handle) const noexcept {
  if (handle.store != id_) return nullptr;
  if (handle.slot == 0 || handle.slot > slots_.size()) return nullptr;
  const TensorSlot& s = slots_[handle.slot - 1];
  // Released slots fail here, so a handle stops validating as soon as it is released, even while
  // reads are still open.
  if (s.state != SlotState::Sealed) return nullptr;
  if (handle.generation != s.generation || handle.ownerEpoch != s.ownerEpoch) return nullptr;
  if (!(handle.descriptor == s.descriptor)) return nullptr;
  if (handle.contentHash != s.contentHash || handle.sealed == 0) return nullptr;
  return &s;
}

TensorSlot& TensorStore::slotFor(std::uint64_t number, std::uint64_t generation,
                                 std::uint64_t ownerEpoch, bool expectSealed) {
  if (number == 0 || number > slots_.size()) throw std::invalid_argument("unknown tensor slot");
  TensorSlot& s = slots_[number - 1];
  const SlotState expected = expectSealed ? SlotState::Sealed : SlotState::Writing;
  if (s.generation != generation || s.ownerEpoch != ownerEpoch || s.state != expected) {
    throw std::invalid_argument("stale tensor generation/epoch/state");
  }
  return s;
}

void TensorStore::retire(std::uint64_t number) noexcept {
  TensorSlot& s = slots_[number - 1];
  s.byteSize = 0;
  s.ownerEpoch = 0;
  s.contentHash = 0;
  // At the top generation the slot cannot be bumped without wrapping, so it is retired for good.
  // Its memory is freed and its class leaves reservedBytes_, which lets new slots use that
  // capacity.
  if (s.generation == std::numeric_limits<std::uint64_t>::max()) {
    if (s.hasDevice) {
      arena_->release(s.device);
      s.hasDevice = false;
    }
    s.hostBytes.clear();
    s.hostBytes.shrink_to_fit();
    reservedBytes_ -= s.sizeClass;
    s.state = SlotState::Retired;
  } else {
    // Every handle, write lease and read lease of the previous tenant compares the generation, so
    // this bump invalidates them all.
    s.generation += 1;
    s.state = SlotState::Free;
    // The class exists since the slot was made, with room for all its slots.
    std::vector<std::uint64_t>& free =
        freeSlots_.find(FreeClass::of(s.sizeClass, s.descriptor.placement))->second.free;
    // The heap holds positions (number minus one), the same values allocate pops.
    free.push_back(number - 1);
    std::push_heap(free.begin(), free.end(), std::greater<>());
  }
}

void TensorStore::releaseLease(std::uint64_t number, std::uint64_t generation,
                               const std::shared_ptr<ProducerFence>& fence) {
  // Unknown slots, stale generations and zero counts are ignored, so a lease that outlives its
  // tenant does nothing.
  if (number == 0 || number > slots_.size()) return;
  TensorSlot& s = slots_[number - 1];
  if (s.generation != generation || s.leases == 0) return;
  // An incomplete fence queues the release and leaves the count unchanged.
  if (fence && !fence->isComplete()) {
    deferredReleases_.push_back({number, generation, fence});
    return;
  }
  s.leases -= 1;
  if (s.state == SlotState::Released && s.leases == 0) retire(number);
}

void TensorStore::abandonWrite(std::uint64_t number, std::uint64_t generation,
                               std::uint64_t ownerEpoch) noexcept {
  if (number == 0 || number > slots_.size()) return;
  TensorSlot& s = slots_[number - 1];
  // Only a Writing slot of this very generation and epoch is abandoned, so a sealed or reused slot
  // is untouched.
  if (s.state != SlotState::Writing || s.generation != generation || s.ownerEpoch != ownerEpoch) {
    return;
  }
  s.state = SlotState::Released;
  retire(number);
}

}  // namespace Pelorin::Core::Orchestration
