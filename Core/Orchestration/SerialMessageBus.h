#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Orchestration/MessageBus.h"
#include "Core/Orchestration/PayloadValidator.h"
#include "Core/Orchestration/SystemSpec.h"

namespace Pelorin::Core::Orchestration {

// Per-connection queue bookkeeping.
struct ConnectionState {
  ConnectionSpec spec;
  PortSpec sourcePort;  // the adapter's output when the connection names one
  PortSpec destinationPort;
  std::uint64_t nextSequence = 0;
  std::uint64_t queued = 0;
};

// Delivery order of pending messages: time, connection (byte-wise), sequence, identity.
struct PendingKey {
  std::int64_t modelTime = 0;
  std::string connection;
  std::uint64_t sequence = 0;
  MessageId id;

  auto operator<=>(const PendingKey&) const = default;
};

// Single-threaded, deterministic bus over the connections of one system.
// Does not own payloads: dropping or evicting a message releases nothing.
class SerialMessageBus : public IMessageBus {
 public:
  // Validates the system (std::invalid_argument "<path>: <message>" of the
  // first issue) and builds one queue per connection. std::overflow_error
  // "aggregate queue capacity overflow" when the capacities do not fit a u64.
  // The validator may be null; it must outlive the bus.
  SerialMessageBus(SystemSpec system, const IPayloadValidator* validator);

  PublishResult publish(const PublishRequest& request) override;
  BatchPublishResult publishBatch(const std::vector<PublishRequest>& requests) override;
  std::optional<Message> peek(std::int64_t t) const override;
  std::optional<Message> take(std::int64_t t) override;
  std::optional<std::int64_t> nextVisibleTime() const override;
  CancelResult cancel(const MessageId& id) override;
  std::uint64_t pendingCount() const override;

  // Sum of all connection capacities; also the number of delivered identities remembered.
  std::uint64_t aggregateCapacity() const { return aggregateCapacity_; }

 private:
  // Erases the serial counter of an epoch nothing refers to any more.
  void offerEpochCleanup(std::uint64_t epoch);
  bool epochInUse(std::uint64_t epoch) const;

  SystemSpec system_;
  std::map<std::string, ConnectionState> connections_;
  std::map<PendingKey, Message> pending_;
  std::map<MessageId, PendingKey> pendingIndex_;
  std::set<MessageId> delivered_;
  std::deque<MessageId> deliveredOrder_;
  std::map<std::string, std::uint64_t> engineEpochs_;
  std::map<std::uint64_t, std::uint64_t> epochSerials_;
  std::uint64_t aggregateCapacity_ = 0;
  const IPayloadValidator* validator_ = nullptr;
};

}  // namespace Pelorin::Core::Orchestration
