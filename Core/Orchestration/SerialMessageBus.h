#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
  // The pending messages of this connection by ascending sequence (the order
  // they were queued in), so an overflow finds its victim at either end
  // without looking at other connections; its size is the queue's fill.
  std::vector<std::pair<std::uint64_t, MessageId>> bySequence;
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
  // Publishes the requests on the bus itself while journaling every change
  // (recorded epochs, serial counters, queued and evicted messages); the
  // first Refused or Rejected request, or an exception, undoes the journal
  // in reverse order. The bus then equals what it was before the batch, and
  // a batch costs what its requests touch, not the size of the system.
  BatchPublishResult publishBatch(const std::vector<PublishRequest>& requests) override;
  std::optional<Message> peek(std::int64_t t) const override;
  std::optional<Message> take(std::int64_t t) override;
  std::optional<std::int64_t> nextVisibleTime() const override;
  CancelResult cancel(const MessageId& id) override;
  std::uint64_t pendingCount() const override;

  // Sum of all connection capacities; also the number of delivered identities remembered.
  std::uint64_t aggregateCapacity() const { return aggregateCapacity_; }

 private:
  using EngineEpochs = std::map<std::string, std::uint64_t>;
  using Pending = std::map<PendingKey, Message>;
  using PendingIndex = std::map<MessageId, PendingKey>;
  using EpochSerials = std::map<std::uint64_t, std::uint64_t>;
  using EpochOwners = std::map<std::uint64_t, std::string>;

  // One change a request made inside a batch, with what undoes it.
  struct UndoStep {
    enum class Kind : std::uint8_t {
      EngineAdded,      // engine: its new entry
      EngineRaised,     // engine: its entry; epoch: the epoch it had
      SerialAdded,      // epoch: the counter created
      SerialSet,        // epoch, value: the counter and its previous value
      SerialForgotten,  // serial: the counter taken out by the epoch clean-up
      Queued,           // connection, id: the message queued
      Evicted,          // connection, pending, index: the victim taken out
    };
    Kind kind = Kind::Queued;
    std::uint64_t epoch = 0;
    std::uint64_t value = 0;
    EngineEpochs::iterator engine;
    ConnectionState* connection = nullptr;
    MessageId id;
    Pending::node_type pending;
    PendingIndex::node_type index;
    EpochSerials::node_type serial;
  };
  // Lives only inside one publishBatch; a copy of the bus starts without one.
  struct Journal {
    Journal() = default;
    Journal(const Journal&) {}
    Journal& operator=(const Journal&) { return *this; }
    std::vector<UndoStep> steps;
    bool active = false;
  };

  // Erases the serial counter of an epoch nothing refers to any more.
  void offerEpochCleanup(std::uint64_t epoch);
  bool epochInUse(std::uint64_t epoch) const;
  void journal(UndoStep step) noexcept;
  void undo(UndoStep& step) noexcept;

  SystemSpec system_;
  std::map<std::string, ConnectionState> connections_;
  Pending pending_;
  PendingIndex pendingIndex_;
  std::set<MessageId> delivered_;
  std::deque<MessageId> deliveredOrder_;
  EngineEpochs engineEpochs_;
  // The same entries keyed by epoch: an epoch is recorded for one engine at
  // most, so ownership and clean-up checks need no walk over every engine.
  EpochOwners epochOwners_;
  EpochSerials epochSerials_;
  std::uint64_t aggregateCapacity_ = 0;
  const IPayloadValidator* validator_ = nullptr;
  Journal journal_;
};

}  // namespace Pelorin::Core::Orchestration
