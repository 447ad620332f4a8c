/*
 * Queues owned copies of messages inside one process, first in first out, up to a fixed capacity.
 * send rejects a message whose producer epoch differs from the transport's.
 */
#include "Core/Orchestration/Transport.h"

#include <stdexcept>
#include <utility>

namespace Pelorin::Core::Orchestration {

InProcessTransport::InProcessTransport(TransportIdentity identity, std::uint64_t capacity)
    : identity_(identity), capacity_(capacity) {
  if (capacity == 0) throw std::invalid_argument("transport capacity must be positive");
}

TransportStatus InProcessTransport::send(const TransportMessage& message) {
  // The epoch is checked before the capacity, so a full queue still reports EpochMismatch.
  if (message.message.producerEpoch != identity_.epoch) return TransportStatus::EpochMismatch;
  if (queue_.size() >= capacity_) return TransportStatus::Full;
  queue_.push_back(message);
  return TransportStatus::Ok;
}

TransportStatus InProcessTransport::receive(TransportMessage& out) {
  if (queue_.empty()) return TransportStatus::Empty;
  // The front is moved out before it is popped, so no copy is made.
  out = std::move(queue_.front());
  queue_.pop_front();
  return TransportStatus::Ok;
}

}  // namespace Pelorin::Core::Orchestration
