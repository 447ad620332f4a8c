#pragma once

#include <cstddef>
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

// The pending messages of one connection by ascending sequence (the order
// they were queued in), so an overflow finds its victim at either end without
// looking at other connections. A message leaving from the front or the
// middle only marks its entry dead (one from the middle is found by binary
// search); the ends skip dead entries, and the dead are swept out once they
// outnumber the live ones. So a full queue drains, cancels and evicts at a
// constant amortised cost per message instead of shifting everything behind
// it, and holds about twice its live entries at most (the bus holds sweeps
// off while a batch may still be undone, and sweeps when it is applied).
class ConnectionQueue {
 public:
  struct Entry {
    std::uint64_t sequence = 0;
    MessageId id;
    bool live = true;
  };

  // The number of queued messages: the queue's fill.
  std::size_t size() const noexcept { return live_; }
  // The lowest and the highest queued sequence; only on a non-empty queue.
  const Entry& oldest() const noexcept { return entries_[head_]; }
  const Entry& newest() const noexcept { return entries_.back(); }

  // Queues a sequence above every queued one. Throws std::bad_alloc and is
  // then unchanged. Putting back what removeNewest took out, once everything
  // pushed since is taken back, never allocates: the storage never shrinks.
  void push(std::uint64_t sequence, const MessageId& id);
  // Takes back the newest entry, which must be the last one pushed (later
  // changes undone), and leaves everything as before that push.
  void unpush() noexcept;
  // Takes out the newest entry; push puts it back.
  void removeNewest() noexcept;
  // Takes out the oldest entry; returns its place, which restoreOldest
  // takes to put it back while no sweep and no removeNewest ran since.
  std::size_t removeOldest() noexcept;
  void restoreOldest(std::size_t place) noexcept;
  // Takes out a queued sequence wherever it is; nothing when it is not queued.
  void remove(std::uint64_t sequence) noexcept;
  // Drops the dead entries once they outnumber the live ones.
  void sweepIfSparse() noexcept;

 private:
  void dropDeadTail() noexcept;

  // Ascending sequences, dead entries included; those before head_ are all dead.
  std::vector<Entry> entries_;
  std::size_t head_ = 0;  // the oldest live entry, or entries_.size() when none
  std::size_t live_ = 0;
};

// Per-connection queue bookkeeping.
struct ConnectionState {
  ConnectionSpec spec;
  PortSpec sourcePort;  // the adapter's output when the connection names one
  PortSpec destinationPort;
  std::uint64_t nextSequence = 0;
  ConnectionQueue queue;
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
  // a batch costs what its requests touch, not the size of the system. No
  // queue is swept while the journal is open, so every victim's place holds.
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
      EvictedOldest,    // connection, pending, index, value: the victim and its place
      EvictedNewest,    // connection, pending, index: the victim taken out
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
