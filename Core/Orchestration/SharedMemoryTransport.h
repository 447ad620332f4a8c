#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Core/Orchestration/Transport.h"
#include "Core/Platform/SharedMemory.h"

// The shared-memory transport: one producer and one consumer, in one or two
// processes, share a named block with a 104-byte header ("NIVOICP1") and a
// ring of fixed-size slots. A message is written in two phases (claim, then
// commit), so a half-written one is never visible. No side ever blocks.
//
// The block is a POSIX shared-memory object and the two signals are named
// semaphores, all named from the transport's logical name ("Local\Nivora-
// <pid>-<u64>"); see sharedTransportObjectName.
namespace Pelorin::Core::Orchestration {

// S * (P + 16) + 104. Throws std::invalid_argument "invalid shared transport
// capacity" unless 1 <= S <= 1000000 and 1 <= P <= 268435456.
std::uint64_t sharedTransportBytes(std::uint64_t slotCount, std::uint64_t slotPayloadBytes);

// "Local\Nivora-<process id>-<random u64>".
std::string makeSharedTransportName();

// The POSIX object name for a logical name: "/pelorin-" followed by the name
// with its "Local\" or "Global\" prefix written as "Local." or "Global.".
// Throws std::runtime_error "invalid shared transport name" for a name that
// has no such form (empty, another backslash, a '/', bytes outside letters,
// digits, '.', '_' and '-', or longer than 200 bytes).
std::string sharedTransportObjectName(const std::string& name);

// The block and its two signals; the creator unlinks all three names when it
// is destroyed, an opener only unmaps and closes.
struct SharedMapping {
  Platform::SharedMemory block;
  Platform::NamedSignal dataSignal;
  Platform::NamedSignal spaceSignal;
};

class WindowsSharedMemoryTransport : public ITransport {
 public:
  // Creates the block (creator side). Runtime errors: "shared transport name
  // collision", "cannot map shared transport", "cannot create shared
  // transport signals"; whatever was created is released again.
  static std::unique_ptr<WindowsSharedMemoryTransport> create(const std::string& name,
                                                              TransportIdentity identity,
                                                              std::uint64_t slotCount,
                                                              std::uint64_t slotPayloadBytes);
  // Opens an existing block (opener side). Runtime errors: "shared transport
  // not found", "cannot map shared transport", "shared transport handshake
  // mismatch", "shared transport signals missing", and "shared transport
  // block is smaller than its header states" when the header's slot count
  // and size need more bytes than the object has; std::invalid_argument
  // "invalid shared transport capacity" for impossible header values.
  static std::unique_ptr<WindowsSharedMemoryTransport> open(const std::string& name,
                                                            TransportIdentity identity);

  TransportStatus send(const TransportMessage& message) override;
  TransportStatus receive(TransportMessage& out) override;
  std::uint64_t capacity() const override;
  std::uint64_t depth() const override;

  bool handshakeValid() const;
  void publishHeartbeat(std::uint64_t value);
  std::uint64_t peerHeartbeat() const;
  void sendControlSignal(std::uint8_t value);
  std::uint32_t peerControlSignal() const;
  // Overwrites the block's epoch; an end whose identity's epoch no longer
  // matches can neither send nor receive.
  void setSharedEpoch(std::uint64_t epoch);

  // Test hook: the next send stops after writing its frame, as a producer
  // that died in the middle of a write, and returns CrashInjected.
  void setCrashInjection(bool on) { crashInjection_ = on; }

  const std::string& name() const { return name_; }

 private:
  WindowsSharedMemoryTransport(SharedMapping mapping, std::string name, TransportIdentity identity,
                               std::uint64_t slotCount, std::uint64_t slotPayloadBytes);
  std::uint8_t* slot(std::uint64_t index) const;

  SharedMapping mapping_;
  std::string name_;
  TransportIdentity identity_;
  bool crashInjection_ = false;
  // The ring's shape as validated when the block was created or opened; the
  // slots are always addressed with these, whatever the peer writes later.
  std::uint64_t slotCount_;
  std::uint64_t slotPayloadBytes_;
};

}  // namespace Pelorin::Core::Orchestration
