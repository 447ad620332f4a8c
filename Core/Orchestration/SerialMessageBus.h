#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Orchestration/MessageBus.h"
#include "Core/Orchestration/PayloadValidator.h"
#include "Core/Orchestration/SystemSpec.h"

namespace Pelorin::Core::Orchestration {

// The pending messages of one connection by ascending sequence (the order
// they were queued in), so an overflow finds its victim at either end without
// looking at other connections. A message leaving from the front or the
// middle only marks its entry dead (one from the middle is found by
// interpolating between sequences); the ends skip dead entries, and the dead
// are swept out once they outnumber the live ones. So a full queue drains,
// cancels and evicts at a constant amortised cost per message instead of
// shifting everything behind it, and holds about twice its live entries at
// most (the bus holds sweeps off while a batch may still be undone, and
// sweeps when it is applied).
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
  // The place of a sequence, dead or live; entries_.size() when it is not there.
  std::size_t find(std::uint64_t sequence) const noexcept;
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
  // A copy has its own index into its own pending messages, and no batch.
  SerialMessageBus(const SerialMessageBus& other);
  SerialMessageBus& operator=(const SerialMessageBus&) = delete;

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
  // An epoch's next serial, and how many of its identities are pending or
  // remembered as delivered: while any is, the counter must stay, or a
  // serial would be handed out twice.
  struct EpochCounter {
    std::uint64_t nextSerial = 0;
    std::uint64_t identitiesInUse = 0;
  };
  // Identities are looked up one at a time and never walked in order, so a
  // hash finds them without a path down a tree as large as the queues.
  struct MessageIdHash {
    std::size_t operator()(const MessageId& id) const noexcept {
      return static_cast<std::size_t>(id.serial ^ (id.epoch * 0x9e3779b97f4a7c15ULL));
    }
  };
  using EngineEpochs = std::map<std::string, std::uint64_t>;
  using Pending = std::map<PendingKey, Message>;
  // Each pending identity to its message, so a cancel or an eviction reaches
  // it without searching pending_ again.
  using PendingIndex = std::unordered_map<MessageId, Pending::iterator, MessageIdHash>;
  using EpochSerials = std::map<std::uint64_t, EpochCounter>;
  using EpochOwners = std::map<std::uint64_t, std::string>;

  // One change a request made inside a batch, with what undoes it.
  struct UndoStep {
    enum class Kind : std::uint8_t {
      EngineAdded,      // engine: its new entry
      EngineRaised,     // engine: its entry; epoch: the epoch it had
      SerialAdded,      // epoch: the counter created
      SerialSet,        // epoch, value: the counter and its previous next serial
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
  // Lives only inside one publishBatch.
  struct Journal {
    std::vector<UndoStep> steps;
    bool active = false;
  };

  // Erases an epoch's serial counter (end(): none) once nothing refers to the epoch.
  void offerEpochCleanup(EpochSerials::iterator counter);
  // An identity of the epoch is no longer pending nor remembered; returns
  // the epoch's counter.
  EpochSerials::iterator releaseIdentity(std::uint64_t epoch) noexcept;
  void journal(UndoStep step) noexcept;
  void undo(UndoStep& step) noexcept;
  // Puts an evicted message back into pending_ and the index.
  void relist(UndoStep& step) noexcept;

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
