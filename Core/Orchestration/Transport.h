#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "Core/Orchestration/Message.h"

// Bounded first-in first-out channels that carry messages, with their payload
// bytes inline, from one producer to one consumer. Nothing here is
// thread-safe; each end is used by one thread.
namespace Pelorin::Core::Orchestration {

struct TransportMessage {
  Message message;
  std::vector<std::uint8_t> payloadBytes;
};

enum class TransportStatus : std::uint8_t {
  Ok = 0,
  Empty = 1,
  Full = 2,  // no free slot, or the next slot is still being written
  EpochMismatch = 3,
  TooLarge = 4,       // on send; on receive: a corrupt frame
  CrashInjected = 5,  // test hook of the shared-memory transport
};

// The three leading words only have to match between the two ends; `epoch`
// is compared with every message's producerEpoch.
struct TransportIdentity {
  std::uint64_t identity0 = 0;
  std::uint64_t identity1 = 0;
  std::uint64_t identity2 = 0;
  std::uint64_t epoch = 0;
  bool operator==(const TransportIdentity&) const = default;
};

class ITransport {
 public:
  virtual ~ITransport() = default;
  // Offers one message; on Ok the transport holds its own copy.
  virtual TransportStatus send(const TransportMessage& message) = 0;
  // On Ok the oldest committed message replaces every field of `out`.
  virtual TransportStatus receive(TransportMessage& out) = 0;
  virtual std::uint64_t capacity() const = 0;
  // Committed messages not yet received.
  virtual std::uint64_t depth() const = 0;
};

// A queue of owned copies inside one process.
class InProcessTransport : public ITransport {
 public:
  // Throws std::invalid_argument for a capacity of 0.
  InProcessTransport(TransportIdentity identity, std::uint64_t capacity);

  TransportStatus send(const TransportMessage& message) override;
  TransportStatus receive(TransportMessage& out) override;
  std::uint64_t capacity() const override { return capacity_; }
  std::uint64_t depth() const override { return queue_.size(); }

 private:
  TransportIdentity identity_;
  std::uint64_t capacity_;
  std::deque<TransportMessage> queue_;
};

}  // namespace Pelorin::Core::Orchestration
