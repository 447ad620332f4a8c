/*
 * Keeps a one-producer, one-consumer ring of fixed-size slots inside a named shared-memory block,
 * behind a fixed header that holds the version, identity, epoch, ring shape, both ring indices,
 * and one heartbeat word and one control word per side. `create` fills the header and writes the
 * magic last behind a release fence, while `open` checks the magic, version, header size and
 * identity, then checks the header's ring shape against the object's real size. `send` claims the
 * slot at the write index by moving its state byte from free to writing, encodes the frame in
 * place, commits it, advances the write index and sets the data signal. `receive` mirrors this at
 * the read index, then frees the slot and sets the space signal. Either side stops with
 * EpochMismatch once the block's epoch differs from its identity's.
 */
#include "Core/Orchestration/SharedMemoryTransport.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/TransportFrame.h"

namespace Pelorin::Core::Orchestration {

// A big-endian target fails to compile rather than producing a block whose memcpy-stored fields
// would not match the layout a peer expects.
static_assert(std::endian::native == std::endian::little,
              "the block's words are accessed in place as little-endian");

namespace {

// Occupies header bytes 0..7; `create` copies it in last, and `open` and `handshakeValid` compare
// it byte for byte.
constexpr char kMagic[8] = {'N', 'I', 'V', 'O', 'I', 'C', 'P', '1'};
constexpr std::uint32_t kVersion = 1;
// The last header field, the opener control word at 100, is 4 bytes wide, so the header ends at
// 104.
constexpr std::uint64_t kHeaderBytes = 104;
// Slot header layout: state word at 0, frame length at 4, lap at 8, frame from 16.
constexpr std::uint64_t kSlotHeaderBytes = 16;
// These two caps are enforced by `sharedTransportBytes`. Because the payload cap is 2^28, a frame
// length always fits the 32-bit slot length field.
constexpr std::uint64_t kMaxSlots = 1000000;
constexpr std::uint64_t kMaxSlotPayload = 268435456;
// Applies to the whole logical name, including any scope prefix.
constexpr std::size_t kMaxNameBytes = 200;

// Header offsets.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kHeaderSizeAt = 12;
constexpr std::size_t kIdentityAt = 16;  // identity0, identity1, identity2, epoch
constexpr std::size_t kEpochAt = 40;
constexpr std::size_t kSlotCountAt = 48;
constexpr std::size_t kSlotPayloadAt = 56;
// Both indices count up and are never reduced modulo the slot count. `slot` takes the modulo, and
// `depth` is their difference.
constexpr std::size_t kWriteIndexAt = 64;
constexpr std::size_t kReadIndexAt = 72;
// Each side has its own heartbeat and control word. The block's creator flag decides which one
// this end writes and which one it reads.
constexpr std::size_t kCreatorHeartbeatAt = 80;
constexpr std::size_t kOpenerHeartbeatAt = 88;
constexpr std::size_t kCreatorControlAt = 96;
constexpr std::size_t kOpenerControlAt = 100;

// Slot offsets.
constexpr std::size_t kSlotLengthAt = 4;
// Holds index / slotCount for the write that filled the slot. For example, with 4 slots, write
// index 9 uses slot 1 with lap 2, so a stale frame from lap 1 is told apart.
constexpr std::size_t kSlotLapAt = 8;
constexpr std::size_t kSlotFrameAt = 16;

// Stride of the prefetch loop in `receive`.
constexpr std::uint32_t kCacheLine = 64;

// Transitions: `send` moves free to writing by compare-exchange, then writing to committed.
// `receive` moves committed back to free. A too-large frame returns writing to free.
constexpr std::uint8_t kSlotFree = 0;
constexpr std::uint8_t kSlotWriting = 1;
constexpr std::uint8_t kSlotCommitted = 2;

// Header words sit at multiples of their size from a page-aligned mapping.
std::atomic_ref<std::uint64_t> word64(std::uint8_t* base, std::size_t offset) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + offset));
}
// Used for the control words at 96 and 100, both multiples of 4.
std::atomic_ref<std::uint32_t> word32(std::uint8_t* base, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset));
}

// A slot's state is a u32 whose values are 0, 1 and 2, so only its low
// (first) byte ever changes. With a payload size that is not a multiple of
// four the state words of most slots are misaligned, and an atomic access to
// a misaligned word is undefined (and may split a cache line); the one-byte
// atomic on the low byte is always aligned and gives the same word to a peer
// that reads all four bytes.
std::atomic_ref<std::uint8_t> slotState(std::uint8_t* slot) {
  return std::atomic_ref<std::uint8_t>(*slot);
}

// A non-atomic, alignment-free load. Fields read this way get their ordering from the atomic state
// byte and index accesses around them, or are written before the magic.
std::uint64_t loadPlain64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
std::uint32_t loadPlain32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
void storePlain64(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, sizeof v); }
void storePlain32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }

// Leaving out '/' and '\' keeps the derived POSIX name a single path component.
bool nameByteAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The epoch is part of the match, so after `setSharedEpoch` writes a new value, an end whose
// identity holds the old epoch no longer matches.
bool identityMatches(const std::uint8_t* base, const TransportIdentity& identity) {
  return loadPlain64(base + kIdentityAt) == identity.identity0 &&
         loadPlain64(base + kIdentityAt + 8) == identity.identity1 &&
         loadPlain64(base + kIdentityAt + 16) == identity.identity2 &&
         loadPlain64(base + kEpochAt) == identity.epoch;
}

}  // namespace

// For example, 4 slots of 1024 bytes give 4 * (1024 + 16) + 104 = 4264 bytes.
std::uint64_t sharedTransportBytes(std::uint64_t slotCount, std::uint64_t slotPayloadBytes) {
  if (slotCount < 1 || slotCount > kMaxSlots || slotPayloadBytes < 1 ||
      slotPayloadBytes > kMaxSlotPayload) {
    throw std::invalid_argument("invalid shared transport capacity");
  }
  // At most 10^6 * (2^28 + 16) + 104: far inside 64 bits.
  return slotCount * (slotPayloadBytes + kSlotHeaderBytes) + kHeaderBytes;
}

// Takes two random_device draws: the first is shifted into the upper 32 bits and the second is
// masked to the lower 32. The process id keeps names from different processes apart.
std::string makeSharedTransportName() {
  std::random_device source;
  const std::uint64_t high = source();
  const std::uint64_t low = source();
  const std::uint64_t value = (high << 32) | (low & 0xFFFFFFFFu);
  return "Local\\Nivora-" + std::to_string(::getpid()) + "-" + std::to_string(value);
}

// "Local\Nivora-12-34" becomes scope "Local." with rest "Nivora-12-34", giving
// "/pelorin-Local.Nivora-12-34". A name with no prefix is checked whole, so "abc" gives
// "/pelorin-abc".
std::string sharedTransportObjectName(const std::string& name) {
  std::string scope;
  std::string rest = name;
  for (const char* prefix : {"Local\\", "Global\\"}) {
    const std::size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) == 0) {
      // length - 1 drops the backslash, and '.' is added in its place.
      scope = std::string(prefix, length - 1) + ".";
      rest = name.substr(length);
      break;
    }
  }
  // The 200-byte limit counts the prefix too. "." and ".." are rejected even though they contain
  // only allowed bytes.
  bool ok = !rest.empty() && name.size() <= kMaxNameBytes && rest != "." && rest != "..";
  for (char c : rest) ok = ok && nameByteAllowed(c);
  if (!ok) throw std::runtime_error("invalid shared transport name");
  return "/pelorin-" + scope + rest;
}

WindowsSharedMemoryTransport::WindowsSharedMemoryTransport(SharedMapping mapping, std::string name,
                                                           TransportIdentity identity,
                                                           std::uint64_t slotCount,
                                                           std::uint64_t slotPayloadBytes)
    : mapping_(std::move(mapping)),
      name_(std::move(name)),
      identity_(identity),
      slotCount_(slotCount),
      slotPayloadBytes_(slotPayloadBytes) {}

std::unique_ptr<WindowsSharedMemoryTransport> WindowsSharedMemoryTransport::create(
    const std::string& name, TransportIdentity identity, std::uint64_t slotCount,
    std::uint64_t slotPayloadBytes) {
  const std::uint64_t size = sharedTransportBytes(slotCount, slotPayloadBytes);
  const std::string object = sharedTransportObjectName(name);
  // Filled step by step, so a throw further down destroys whatever parts were already set.
  SharedMapping mapping;
  try {
    mapping.block = Platform::SharedMemory::create(object, static_cast<std::size_t>(size));
  } catch (const Platform::SharedMemory::Error& e) {
    if (e.failure() == Platform::SharedMemory::Failure::CannotMap) {
      throw std::runtime_error("cannot map shared transport");
    }
    throw std::runtime_error("shared transport name collision");
  }
  // The object arrives zeroed; the magic goes in last.
  std::uint8_t* base = mapping.block.data();
  // Plain stores are enough here because an opener rejects the block until the magic is present.
  // The indices, heartbeats and control words keep the zero the object starts with.
  storePlain32(base + kVersionAt, kVersion);
  storePlain32(base + kHeaderSizeAt, static_cast<std::uint32_t>(kHeaderBytes));
  storePlain64(base + kIdentityAt, identity.identity0);
  storePlain64(base + kIdentityAt + 8, identity.identity1);
  storePlain64(base + kIdentityAt + 16, identity.identity2);
  storePlain64(base + kEpochAt, identity.epoch);
  storePlain64(base + kSlotCountAt, slotCount);
  storePlain64(base + kSlotPayloadAt, slotPayloadBytes);
  // Orders every header store before the magic bytes, so an opener that sees the full magic also
  // sees the finished header.
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(base, kMagic, sizeof kMagic);

  // The signals are created only after the magic, so an opener racing this step can pass the
  // handshake and still fail with "signals missing".
  mapping.dataSignal = Platform::NamedSignal::create(object + "-data");
  mapping.spaceSignal = Platform::NamedSignal::create(object + "-space");
  if (!mapping.dataSignal.valid() || !mapping.spaceSignal.valid()) {
    throw std::runtime_error("cannot create shared transport signals");
  }
  return std::unique_ptr<WindowsSharedMemoryTransport>(new WindowsSharedMemoryTransport(
      std::move(mapping), name, identity, slotCount, slotPayloadBytes));
}

std::unique_ptr<WindowsSharedMemoryTransport> WindowsSharedMemoryTransport::open(
    const std::string& name, TransportIdentity identity) {
  const std::string object = sharedTransportObjectName(name);
  SharedMapping mapping;
  try {
    mapping.block = Platform::SharedMemory::open(object);
  } catch (const Platform::SharedMemory::Error& e) {
    if (e.failure() == Platform::SharedMemory::Failure::NotFound) {
      throw std::runtime_error("shared transport not found");
    }
    throw std::runtime_error("cannot map shared transport");
  }
  const std::uint8_t* base = mapping.block.data();
  // The size test comes first so that the magic, version and identity reads that follow stay
  // inside the mapping.
  if (mapping.block.size() < kHeaderBytes || std::memcmp(base, kMagic, sizeof kMagic) != 0 ||
      loadPlain32(base + kVersionAt) != kVersion ||
      loadPlain32(base + kHeaderSizeAt) != kHeaderBytes || !identityMatches(base, identity)) {
    throw std::runtime_error("shared transport handshake mismatch");
  }
  mapping.dataSignal = Platform::NamedSignal::open(object + "-data");
  mapping.spaceSignal = Platform::NamedSignal::open(object + "-space");
  if (!mapping.dataSignal.valid() || !mapping.spaceSignal.valid()) {
    throw std::runtime_error("shared transport signals missing");
  }
  // The ring shape comes from the peer's header; `sharedTransportBytes` throws
  // std::invalid_argument for out-of-range values, and that propagates out of `open`.
  const std::uint64_t slotCount = loadPlain64(base + kSlotCountAt);
  const std::uint64_t slotPayloadBytes = loadPlain64(base + kSlotPayloadAt);
  const std::uint64_t size = sharedTransportBytes(slotCount, slotPayloadBytes);
  // The header comes from the other process: a ring larger than the object
  // would send every slot access past the mapping.
  if (size > mapping.block.size()) {
    throw std::runtime_error("shared transport block is smaller than its header states");
  }
  return std::unique_ptr<WindowsSharedMemoryTransport>(new WindowsSharedMemoryTransport(
      std::move(mapping), name, identity, slotCount, slotPayloadBytes));
}

// For example, with 4 slots of 1024 bytes, index 9 maps to slot 1 at byte 104 + 1 * 1040 = 1144.
std::uint8_t* WindowsSharedMemoryTransport::slot(std::uint64_t index) const {
  return mapping_.block.data() + kHeaderBytes +
         (index % slotCount_) * (slotPayloadBytes_ + kSlotHeaderBytes);
}

// Re-reads the live block each call, so it turns false once the magic or epoch there changes.
bool WindowsSharedMemoryTransport::handshakeValid() const {
  const std::uint8_t* base = mapping_.block.data();
  return std::memcmp(base, kMagic, sizeof kMagic) == 0 && identityMatches(base, identity_);
}

// The creator writes the creator word and the opener writes the opener word; `peerHeartbeat` reads
// the opposite one.
void WindowsSharedMemoryTransport::publishHeartbeat(std::uint64_t value) {
  word64(mapping_.block.data(), mapping_.block.creator() ? kCreatorHeartbeatAt : kOpenerHeartbeatAt)
      .store(value);
}

std::uint64_t WindowsSharedMemoryTransport::peerHeartbeat() const {
  return word64(mapping_.block.data(),
                mapping_.block.creator() ? kOpenerHeartbeatAt : kCreatorHeartbeatAt)
      .load();
}

// The value is widened to 32 bits and stored before the data signal is set, so a side waiting on
// that signal also wakes for control changes.
void WindowsSharedMemoryTransport::sendControlSignal(std::uint8_t value) {
  word32(mapping_.block.data(), mapping_.block.creator() ? kCreatorControlAt : kOpenerControlAt)
      .store(value);
  mapping_.dataSignal.set();
}

std::uint32_t WindowsSharedMemoryTransport::peerControlSignal() const {
  return word32(mapping_.block.data(),
                mapping_.block.creator() ? kOpenerControlAt : kCreatorControlAt)
      .load();
}

// A plain store. From then on, every `send` and `receive` compares its identity's epoch against
// this value.
void WindowsSharedMemoryTransport::setSharedEpoch(std::uint64_t epoch) {
  storePlain64(mapping_.block.data() + kEpochAt, epoch);
}

// Counts slots, not bytes.
std::uint64_t WindowsSharedMemoryTransport::capacity() const { return slotCount_; }

// The read index is loaded first, and the single producer only ever raises the write index, so the
// difference does not go negative.
std::uint64_t WindowsSharedMemoryTransport::depth() const {
  std::uint8_t* base = mapping_.block.data();
  const std::uint64_t read = word64(base, kReadIndexAt).load();
  const std::uint64_t write = word64(base, kWriteIndexAt).load();
  return write - read;
}

// The identity's epoch must equal both the block's epoch and the message's producer epoch.
TransportStatus WindowsSharedMemoryTransport::send(const TransportMessage& message) {
  std::uint8_t* base = mapping_.block.data();
  const std::uint64_t epoch = identity_.epoch;
  if (epoch != loadPlain64(base + kEpochAt) || epoch != message.message.producerEpoch) {
    return TransportStatus::EpochMismatch;
  }
  const std::uint64_t write = word64(base, kWriteIndexAt).load();
  const std::uint64_t read = word64(base, kReadIndexAt).load();
  // For example, with 4 slots, write index 9 and read index 5 give 4 in flight, so the call
  // returns Full.
  if (write - read >= slotCount_) return TransportStatus::Full;

  std::uint8_t* target = slot(write);
  // If the slot is still committed, or was left in the writing state by an interrupted send, the
  // compare-exchange fails and the call reports Full instead of overwriting it.
  std::uint8_t expected = kSlotFree;
  if (!slotState(target).compare_exchange_strong(expected, kSlotWriting)) {
    return TransportStatus::Full;
  }
  // Measured first, then encoded straight into the slot: no buffer between.
  const std::size_t frameBytes = transportFrameBytes(message);
  if (frameBytes > slotPayloadBytes_) {
    // Gives the claim back so a later send can use this slot.
    slotState(target).store(kSlotFree);
    return TransportStatus::TooLarge;
  }
  // The cast cannot truncate because frameBytes is at most slotPayloadBytes_, which is at most
  // 2^28.
  storePlain32(target + kSlotLengthAt, static_cast<std::uint32_t>(frameBytes));
  storePlain64(target + kSlotLapAt, write / slotCount_);
  encodeTransportMessage(message, {target + kSlotFrameAt, frameBytes});
  // Returns with the state left as writing and the write index unmoved. The receiver then reports
  // Empty for this slot, and a later send to the same index reports Full.
  if (crashInjection_) {
    crashInjection_ = false;
    return TransportStatus::CrashInjected;
  }
  // The commit store comes after the frame and before the index advance; `receive` decides by the
  // state byte, not by the write index.
  slotState(target).store(kSlotCommitted);
  word64(base, kWriteIndexAt).store(write + 1);
  mapping_.dataSignal.set();
  return TransportStatus::Ok;
}

TransportStatus WindowsSharedMemoryTransport::receive(TransportMessage& out) {
  std::uint8_t* base = mapping_.block.data();
  // Only the block's epoch is compared here; the decoded message's epoch is not checked.
  if (identity_.epoch != loadPlain64(base + kEpochAt)) return TransportStatus::EpochMismatch;
  const std::uint64_t read = word64(base, kReadIndexAt).load();
  std::uint8_t* source = slot(read);
  // Covers both an empty ring and a slot whose write stopped before its commit.
  if (slotState(source).load() != kSlotCommitted) return TransportStatus::Empty;
  const std::uint32_t length = loadPlain32(source + kSlotLengthAt);
  // A lap or length that does not match leaves the slot committed and the read index unchanged, so
  // repeating the call returns the same status.
  if (loadPlain64(source + kSlotLapAt) != read / slotCount_ || length > slotPayloadBytes_) {
    return TransportStatus::TooLarge;
  }
  // The frame's lines were last written by the other side's core. Asking for
  // all of them at once lets their transfers overlap; the decoder would
  // otherwise wait for each in turn, as every length leads to the next field.
  for (std::uint32_t at = 0; at < length; at += kCacheLine) {
    __builtin_prefetch(source + kSlotFrameAt + at);
  }
  // The frame is checked whole before `out` changes, so a damaged one leaves
  // it alone; a good one lands in out's own storage.
  try {
    decodeTransportMessage(source + kSlotFrameAt, length, out);
  } catch (const std::runtime_error&) {
    // As with the lap check, the slot is not freed and the read index does not move.
    return TransportStatus::TooLarge;
  }
  // The slot is freed before the read index moves, so when the producer sees the slot as available
  // again, its state is already free for the claim.
  slotState(source).store(kSlotFree);
  word64(base, kReadIndexAt).store(read + 1);
  mapping_.spaceSignal.set();
  return TransportStatus::Ok;
}

}  // namespace Pelorin::Core::Orchestration
