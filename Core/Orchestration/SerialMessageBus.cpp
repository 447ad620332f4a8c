/*
 * A single-threaded message bus. publish checks a request against its connection's resolved source
 * port, the producer's epoch history and the connection's capacity, then files the message in
 * three places: the per-connection queue, pending_ (ordered by delivery time) and an identity
 * index into pending_. take hands out the earliest due message and remembers its identity in a
 * delivered list bounded by the total capacity; cancel withdraws a pending one. Each epoch's
 * serial counter stays while any of its identities is pending or remembered, or while an engine
 * holds the epoch. publishBatch runs publish with a journal of undo steps and replays them
 * backwards on the first refusal or exception.
 */
#include "Core/Orchestration/SerialMessageBus.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/SystemValidation.h"

namespace Pelorin::Core::Orchestration {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
// Upper bound on the byte length of the store name, provenance and replay id that publish accepts.
constexpr std::size_t kMaxMetadataBytes = 255;

// Builds a Rejected result carrying only the reason; no id is set.
PublishResult rejected(const char* reason) {
  PublishResult result;
  result.status = PublishStatus::Rejected;
  result.reason = reason;
  return result;
}

const PortSpec* findPort(const std::vector<PortSpec>& ports, const std::string& id) {
  for (const PortSpec& port : ports) {
    if (port.id == id) return &port;
  }
  return nullptr;
}

const EngineSpec* findEngine(const SystemSpec& system, const std::string& id) {
  for (const EngineSpec& engine : system.engines) {
    if (engine.id == id) return &engine;
  }
  return nullptr;
}

const AdapterSpec* findAdapter(const SystemSpec& system, const std::string& id) {
  for (const AdapterSpec& adapter : system.adapters) {
    if (adapter.id == id) return &adapter;
  }
  return nullptr;
}

}  // namespace

// Each connection's source and destination ports are resolved once and copied into its state, so
// publish compares payloads without walking engines. The source is the named adapter's output when
// the connection names one, else the source engine's port.
SerialMessageBus::SerialMessageBus(SystemSpec system, const IPayloadValidator* validator)
    : system_(std::move(system)), validator_(validator) {
  requireValid(system_);
  for (const ConnectionSpec& connection : system_.connections) {
    ConnectionState state;
    state.spec = connection;
    // Validation guarantees that these lookups succeed; guard anyway.
    const PortSpec* source = nullptr;
    if (connection.adapter) {
      const AdapterSpec* adapter = findAdapter(system_, *connection.adapter);
      if (adapter) source = &adapter->output;
    } else if (const EngineSpec* engine = findEngine(system_, connection.sourceEngine)) {
      source = findPort(engine->ports, connection.sourcePort);
    }
    const PortSpec* destination = nullptr;
    if (const EngineSpec* engine = findEngine(system_, connection.destinationEngine)) {
      destination = findPort(engine->ports, connection.destinationPort);
    }
    if (!source || !destination) {
      throw std::logic_error("validated connection has no resolvable ports");
    }
    state.sourcePort = *source;
    state.destinationPort = *destination;
    const std::uint64_t capacity = connection.capacity.value_or(0);
    // The test is written as capacity > max - sum so that the sum itself never wraps; for example,
    // a running sum of 10 rejects any capacity above max - 10.
    if (capacity > kMaxU64 - aggregateCapacity_) {
      throw std::overflow_error("aggregate queue capacity overflow");
    }
    aggregateCapacity_ += capacity;
    connections_.emplace(connection.id, std::move(state));
  }
}

SerialMessageBus::SerialMessageBus(const SerialMessageBus& other)
    : system_(other.system_),
      connections_(other.connections_),
      pending_(other.pending_),
      delivered_(other.delivered_),
      deliveredOrder_(other.deliveredOrder_),
      engineEpochs_(other.engineEpochs_),
      epochOwners_(other.epochOwners_),
      epochSerials_(other.epochSerials_),
      aggregateCapacity_(other.aggregateCapacity_),
      validator_(other.validator_) {
  // pendingIndex_ holds iterators, and the other bus's iterators point into its own pending_, so
  // the index is rebuilt over this copy's map. journal_ is not copied.
  pendingIndex_.reserve(pending_.size());
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    pendingIndex_.emplace(it->first.id, it);
  }
}

namespace {

// Interpolation guesses before a search falls back to halving.
constexpr int kInterpolations = 4;

// Moves an epoch's entry to another epoch without allocating.
void retag(std::map<std::uint64_t, std::string>& owners, std::uint64_t from, std::uint64_t to) {
  // Extracting and reinserting the node keeps its allocation. An epoch with no entry leaves the
  // map as it is.
  auto node = owners.extract(from);
  if (!node) return;
  node.key() = to;
  owners.insert(std::move(node));
}

}  // namespace

void ConnectionQueue::push(std::uint64_t sequence, const MessageId& id) {
  // With nothing live, head_ already points one past the last entry: the new one.
  entries_.push_back(Entry{sequence, id, true});
  ++live_;
}

// head_ needs no change: a live entry behind others leaves head_ before it, and a lone entry
// leaves head_ equal to the size restored by the pop.
void ConnectionQueue::unpush() noexcept {
  entries_.pop_back();
  --live_;
}

// The last entry is always live, because dropDeadTail trims dead ones. Trimming again here keeps
// newest() on a live entry and clamps head_ if the queue emptied.
void ConnectionQueue::removeNewest() noexcept {
  entries_.pop_back();
  --live_;
  dropDeadTail();
}

// The head is marked dead rather than erased, so no later entry moves. For example, with [5 live,
// 6 dead, 7 live] and head 0, entry 5 dies, head moves to 2, and 0 is returned for restoreOldest.
std::size_t ConnectionQueue::removeOldest() noexcept {
  const std::size_t place = head_;
  entries_[place].live = false;
  --live_;
  while (head_ < entries_.size() && !entries_[head_].live) ++head_;
  return place;
}

// This needs that no sweep ran since removeOldest, so the slot still holds the same entry.
void ConnectionQueue::restoreOldest(std::size_t place) noexcept {
  // Everything between the place and the current head is dead.
  entries_[place].live = true;
  ++live_;
  head_ = place;
}

// Searches only from head_ onward, since everything before it is dead. Example: sequences
// [10,11,12,15,16] and a search for 15: span 4, earliest 4-1=3, latest 0+min(5,4)=4, the
// interpolation gives 0+0.83*4=3, and entries_[3] holds 15.
std::size_t ConnectionQueue::find(std::uint64_t sequence) const noexcept {
  std::size_t low = head_;
  std::size_t high = entries_.size();
  for (int probe = 0; low < high; ++probe) {
    const std::uint64_t first = entries_[low].sequence;
    const std::uint64_t last = entries_[high - 1].sequence;
    // A sequence outside the window's first and last cannot be in it, so the search ends as not
    // found.
    if (sequence < first || sequence > last) break;
    // Sequences grow by one at least from entry to entry, which bounds the
    // place from both ends; in a stretch pushed since the last sweep they
    // grow by exactly one, and the bounds meet at the place.
    const std::size_t span = high - 1 - low;
    // At least last - sequence entries must follow the target, and at least sequence - first
    // entries precede it, which caps the place from both sides.
    const std::size_t earliest =
        high - 1 - static_cast<std::size_t>(std::min<std::uint64_t>(last - sequence, span));
    const std::size_t latest =
        low + static_cast<std::size_t>(std::min<std::uint64_t>(sequence - first, span));
    std::size_t at = earliest + (latest - earliest) / 2;
    // After kInterpolations guesses the search only halves, so uneven holes cannot make it linear.
    // Because earliest < latest here, span is positive and last > first, so the division is never
    // by zero.
    if (probe < kInterpolations && earliest < latest) {
      // Sweeps leave holes spread like the removals were, mostly evenly.
      const double fraction =
          static_cast<double>(sequence - first) / static_cast<double>(last - first);
      at = std::clamp(low + static_cast<std::size_t>(fraction * static_cast<double>(span)),
                      earliest, latest);
    }
    if (entries_[at].sequence == sequence) return at;
    if (entries_[at].sequence < sequence) {
      low = at + 1;
    } else {
      high = at;
    }
  }
  return entries_.size();
}

// A removal from an empty queue returns at once, which also keeps entries_[head_] from being read
// past the end.
void ConnectionQueue::remove(std::uint64_t sequence) noexcept {
  if (live_ == 0) return;
  // Messages mostly leave in the order they came, from the front.
  const std::size_t at = entries_[head_].sequence == sequence ? head_ : find(sequence);
  // An unknown or already dead sequence changes nothing, so a second removal of the same message
  // is harmless.
  if (at == entries_.size() || !entries_[at].live) return;
  if (at == head_) {
    removeOldest();
    // Once the last live entry leaves, every entry is dead. dropDeadTail then empties the vector
    // and clamps head_ to zero, so the storage is reused from the start.
    if (live_ == 0) dropDeadTail();
    return;
  }
  // A middle entry is only marked dead. If it happens to be the last entry, dropDeadTail pops it
  // and any dead run before it.
  entries_[at].live = false;
  --live_;
  dropDeadTail();
}

void ConnectionQueue::dropDeadTail() noexcept {
  while (!entries_.empty() && !entries_.back().live) entries_.pop_back();
  // head_ can equal the old size when no live entry is left; after popping, it is pulled back to
  // the new size.
  if (head_ > entries_.size()) head_ = entries_.size();
}

void ConnectionQueue::sweepIfSparse() noexcept {
  // Sweeps only when dead entries outnumber live ones. For example, 3 live and 4 dead are
  // compacted to 3 entries, while 3 live and 3 dead are kept.
  if (entries_.size() - live_ <= live_) return;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.live; }),
                 entries_.end());
  // After compaction the first entry is the oldest live one, or the vector is empty and 0 equals
  // its size.
  head_ = 0;
}

// Every rejection and refusal returns before any state changes. The changes after that point go
// through journal(), so a batch can undo them.
PublishResult SerialMessageBus::publish(const PublishRequest& request) {
  const auto connectionIt = connections_.find(request.connection);
  if (connectionIt == connections_.end()) return rejected("unknown connection");
  ConnectionState& connection = connectionIt->second;
  const PayloadHandle& payload = request.payload;

  // Epoch 0 is never accepted, and the payload must belong to the publishing epoch.
  if (request.producerEpoch == 0 || request.producerEpoch != payload.ownerEpoch) {
    return rejected("payload owner epoch differs from producer epoch");
  }
  if (payload.sealed == 0) return rejected("payload must be sealed before publish");
  if (payload.store.empty() || payload.generation == 0) {
    return rejected("payload handle has no store or generation");
  }
  // The validator is optional; without it only the handle's own fields are checked.
  if (validator_ && !validator_->validate(payload)) {
    return rejected("payload handle is stale, foreign or not sealed in its tensor store");
  }
  if (payload.store.size() > kMaxMetadataBytes || request.provenance.size() > kMaxMetadataBytes ||
      request.replayId.size() > kMaxMetadataBytes) {
    return rejected("message metadata exceeds bounded alpha.1 limit");
  }
  const PortSpec& sourcePort = connection.sourcePort;
  if (payload.descriptor.schema != sourcePort.schema ||
      payload.descriptor.shape != sourcePort.shape ||
      payload.descriptor.dtype != sourcePort.dtype) {
    return rejected("payload schema/shape/dtype differs from resolved source port");
  }
  const std::int64_t delay = connection.spec.delay;
  // The delivery time modelTime + delay must fit an int64. For example, a modelTime of max - 3
  // with a delay of 5 is rejected.
  if (request.modelTime < 0 || delay < 0 || request.modelTime > kMaxI64 - delay) {
    return rejected("invalid or overflowing model time");
  }
  const std::uint64_t epoch = request.producerEpoch;
  const std::string& sourceEngine = connection.spec.sourceEngine;
  const auto engineIt = engineEpochs_.find(sourceEngine);
  // An engine's recorded epoch never goes backward; a lower epoch from the same engine is stale.
  if (engineIt != engineEpochs_.end() && engineIt->second > epoch) {
    return rejected("stale producer epoch");
  }
  const auto ownerIt = epochOwners_.find(epoch);
  if (ownerIt != epochOwners_.end() && ownerIt->second != sourceEngine) {
    return rejected("producer epoch is already owned by another engine");
  }
  const auto serialIt = epochSerials_.find(epoch);
  // An epoch with no counter starts at serial 0.
  const std::uint64_t serial = serialIt == epochSerials_.end() ? 0 : serialIt->second.nextSerial;
  // The maximum value is never handed out, so serial + 1 and nextSequence + 1 cannot wrap.
  if (serial == kMaxU64 || connection.nextSequence == kMaxU64) {
    return rejected("message identity or connection sequence exhausted");
  }

  // On an engine's first publish, its epoch and the epoch's owner are recorded together. If the
  // second insert throws, the first is erased so the maps stay mirrored.
  if (engineIt == engineEpochs_.end()) {
    const auto added = engineEpochs_.emplace(sourceEngine, epoch).first;
    try {
      epochOwners_.emplace(epoch, sourceEngine);
    } catch (...) {
      engineEpochs_.erase(added);
      throw;
    }
    UndoStep step;
    step.kind = UndoStep::Kind::EngineAdded;
    step.engine = added;
    journal(std::move(step));
  } else if (engineIt->second < epoch) {
    const std::uint64_t retired = engineIt->second;
    retag(epochOwners_, retired, epoch);
    engineIt->second = epoch;
    UndoStep step;
    step.kind = UndoStep::Kind::EngineRaised;
    step.engine = engineIt;
    step.epoch = retired;
    journal(std::move(step));
    // Only the retired epoch's counter can go, so serialIt stays valid.
    offerEpochCleanup(epochSerials_.find(retired));
  }

  // The counter of this epoch moves on to serial + 1.
  const auto advanceSerial = [&] {
    UndoStep step;
    step.epoch = epoch;
    EpochSerials::iterator counter = serialIt;
    if (counter == epochSerials_.end()) {
      counter = epochSerials_.emplace(epoch, EpochCounter{serial + 1, 0}).first;
      step.kind = UndoStep::Kind::SerialAdded;
    } else {
      step.kind = UndoStep::Kind::SerialSet;
      step.value = counter->second.nextSerial;
      counter->second.nextSerial = serial + 1;
    }
    journal(std::move(step));
    return counter;
  };

  const MessageId id{epoch, serial};
  // A missing capacity counts as 0 and a missing policy as 0, which refuses when the queue is
  // full.
  const std::uint64_t capacity = connection.spec.capacity.value_or(0);
  const std::uint8_t policy = connection.spec.overflowPolicy.value_or(0);
  EpochSerials::iterator counter;
  if (connection.queue.size() >= capacity) {
    if (policy == 0) {
      PublishResult result;
      result.status = PublishStatus::Refused;
      result.reason = "connection queue is full";
      return result;
    }
    counter = advanceSerial();
    if (policy == 3) {
      PublishResult result;
      result.status = PublishStatus::Dropped;
      result.id = id;
      result.hasId = 1;
      result.reason = "drop_newest";
      return result;
    }
    // Policy 2 evicts the oldest queued message (lowest sequence), every
    // other code the newest (highest sequence).
    ConnectionQueue& queue = connection.queue;
    if (queue.size() == 0) throw std::logic_error("connection accounting has no overflow victim");
    UndoStep step;
    step.connection = &connection;
    // The victim's index and pending nodes are extracted rather than erased, so an undo can put
    // them back without allocating. releaseIdentity lowers the victim epoch's count of identities
    // in use.
    step.index = pendingIndex_.extract(policy == 2 ? queue.oldest().id : queue.newest().id);
    step.pending = pending_.extract(step.index.mapped());
    releaseIdentity(step.index.key().epoch);
    if (policy == 2) {
      step.kind = UndoStep::Kind::EvictedOldest;
      step.value = queue.removeOldest();
      // A sweep would move entries and invalidate the place saved in step.value, so inside a batch
      // it waits until publishBatch succeeds.
      if (!journal_.active) queue.sweepIfSparse();
    } else {
      step.kind = UndoStep::Kind::EvictedNewest;
      queue.removeNewest();
    }
    journal(std::move(step));
  } else {
    counter = advanceSerial();
  }

  Message message;
  message.id = id;
  message.connection = connection.spec.id;
  message.sourceEngine = connection.spec.sourceEngine;
  message.sourcePort = connection.spec.sourcePort;
  message.destinationEngine = connection.spec.destinationEngine;
  message.destinationPort = connection.spec.destinationPort;
  message.producerEpoch = epoch;
  message.schema = sourcePort.schema;
  message.modelTime = request.modelTime + delay;
  message.stamp = request.stamp;
  message.sequence = connection.nextSequence;
  message.provenance = request.provenance;
  message.replayId = request.replayId;
  message.payload = payload;

  // The key orders delivery by time, then connection, then sequence, then identity, which makes
  // take deterministic.
  PendingKey key{message.modelTime, message.connection, message.sequence, id};
  // The queue is pushed first, then pending_, then the index. Each failure unwinds the earlier
  // inserts in reverse, so a throw leaves all three as they were.
  connection.queue.push(message.sequence, id);
  try {
    const auto queued = pending_.emplace(std::move(key), std::move(message)).first;
    try {
      pendingIndex_.emplace(id, queued);
    } catch (...) {
      pending_.erase(queued);
      throw;
    }
  } catch (...) {
    connection.queue.unpush();
    throw;
  }
  // The sequence and the identity count move only after every insert has succeeded.
  connection.nextSequence += 1;
  counter->second.identitiesInUse += 1;
  UndoStep step;
  step.kind = UndoStep::Kind::Queued;
  step.connection = &connection;
  step.id = id;
  journal(std::move(step));

  PublishResult result;
  result.status = PublishStatus::Accepted;
  result.id = id;
  result.hasId = 1;
  return result;
}

// push_back cannot reallocate inside a batch, which keeps this noexcept. Outside a batch the step
// is discarded.
void SerialMessageBus::journal(UndoStep step) noexcept {
  // publishBatch reserved room for every step its requests can make.
  if (journal_.active) journal_.steps.push_back(std::move(step));
}

// Each case inverts one kind of step. This is correct only when steps are undone newest first,
// because unpush and restoreOldest assume the later changes are already gone.
void SerialMessageBus::undo(UndoStep& step) noexcept {
  using Kind = UndoStep::Kind;
  switch (step.kind) {
    case Kind::EngineAdded:
      // The epoch to disown is read from the engine entry before that entry is erased.
      epochOwners_.erase(step.engine->second);
      engineEpochs_.erase(step.engine);
      break;
    case Kind::EngineRaised:
      // Ownership moves back from the raised epoch to the one recorded in the step.
      retag(epochOwners_, step.engine->second, step.epoch);
      step.engine->second = step.epoch;
      break;
    case Kind::SerialAdded:
      epochSerials_.erase(step.epoch);
      break;
    case Kind::SerialSet:
      epochSerials_.find(step.epoch)->second.nextSerial = step.value;
      break;
    case Kind::SerialForgotten:
      epochSerials_.insert(std::move(step.serial));
      break;
    // The queued message leaves pending_, the index and its queue. Its identity is released, and
    // the connection's sequence steps back by one.
    case Kind::Queued: {
      const auto indexIt = pendingIndex_.find(step.id);
      pending_.erase(indexIt->second);
      pendingIndex_.erase(indexIt);
      releaseIdentity(step.id.epoch);
      step.connection->queue.unpush();
      step.connection->nextSequence -= 1;
      break;
    }
    case Kind::EvictedOldest:
      step.connection->queue.restoreOldest(static_cast<std::size_t>(step.value));
      relist(step);
      break;
    case Kind::EvictedNewest:
      // The later steps were undone first, so the queue has the victim's room again.
      step.connection->queue.push(step.pending.key().sequence, step.pending.key().id);
      relist(step);
      break;
  }
}

// The insert position goes into the extracted index node, so the index again points at the
// reinserted message. The count of identities in use is raised to undo the releaseIdentity of the
// eviction.
void SerialMessageBus::relist(UndoStep& step) noexcept {
  // The index had as many entries before, so it takes this one back without
  // growing its buckets.
  step.index.mapped() = pending_.insert(std::move(step.pending)).position;
  epochSerials_.find(step.index.key().epoch)->second.identitiesInUse += 1;
  pendingIndex_.insert(std::move(step.index));
}

// Reserving five steps per request, for example 15 for three requests, keeps every journal
// push_back within capacity. Dropped results count as success, and their ids are returned too.
BatchPublishResult SerialMessageBus::publishBatch(const std::vector<PublishRequest>& requests) {
  BatchPublishResult batch;
  std::vector<MessageId> ids;
  ids.reserve(requests.size());
  // A request changes at most its engine's epoch, a retired epoch's counter,
  // its own epoch's counter, a victim and its own message.
  journal_.steps.clear();
  journal_.steps.reserve(5 * requests.size());
  journal_.active = true;
  const auto rollBack = [this]() noexcept {
    for (auto step = journal_.steps.rbegin(); step != journal_.steps.rend(); ++step) undo(*step);
    journal_.steps.clear();
    journal_.active = false;
  };
  try {
    for (const PublishRequest& request : requests) {
      PublishResult result = publish(request);
      // Only Refused and Rejected abort the batch; Dropped and Accepted continue.
      if (result.status == PublishStatus::Refused || result.status == PublishStatus::Rejected) {
        rollBack();
        batch.status = result.status;
        batch.reason = std::move(result.reason);
        return batch;
      }
      ids.push_back(result.id);
    }
  } catch (...) {
    rollBack();
    throw;
  }
  // The queues that lost their oldest messages may now be mostly dead entries.
  for (const UndoStep& step : journal_.steps) {
    if (step.kind == UndoStep::Kind::EvictedOldest) step.connection->queue.sweepIfSparse();
  }
  journal_.steps.clear();
  journal_.active = false;
  batch.ids = std::move(ids);
  return batch;
}

// Returns a copy of the earliest pending message when it is due by t, and leaves it queued.
std::optional<Message> SerialMessageBus::peek(std::int64_t t) const {
  if (pending_.empty() || pending_.begin()->first.modelTime > t) return std::nullopt;
  return pending_.begin()->second;
}

// Delivery moves the identity from pending to remembered, so its epoch's count does not change.
// The delivered memory holds at most aggregateCapacity_ identities; the oldest one is forgotten to
// make room. With a total capacity of 0, nothing is forgotten.
std::optional<Message> SerialMessageBus::take(std::int64_t t) {
  if (pending_.empty() || pending_.begin()->first.modelTime > t) return std::nullopt;
  auto first = pending_.begin();
  const MessageId id = first->first.id;
  ConnectionQueue& queue = connections_.at(first->first.connection).queue;
  queue.remove(first->first.sequence);
  queue.sweepIfSparse();
  pendingIndex_.erase(id);

  auto forgotten = epochSerials_.end();
  if (aggregateCapacity_ > 0 && deliveredOrder_.size() >= aggregateCapacity_) {
    const MessageId oldest = deliveredOrder_.front();
    deliveredOrder_.pop_front();
    delivered_.erase(oldest);
    forgotten = releaseIdentity(oldest.epoch);
  }
  delivered_.insert(id);
  deliveredOrder_.push_back(id);
  Message message = std::move(first->second);
  pending_.erase(first);
  // The forgotten identity's epoch is offered for clean-up only after the message leaves pending_.
  offerEpochCleanup(forgotten);
  return message;
}

// Reports the earliest pending time regardless of whether it is due yet.
std::optional<std::int64_t> SerialMessageBus::nextVisibleTime() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.modelTime;
}

// The delivered set is checked first. An identity already forgotten from it is reported as
// NotFound.
CancelResult SerialMessageBus::cancel(const MessageId& id) {
  if (delivered_.count(id) != 0) return CancelResult::AlreadyDelivered;
  const auto indexIt = pendingIndex_.find(id);
  if (indexIt == pendingIndex_.end()) return CancelResult::NotFound;
  const auto pendingIt = indexIt->second;
  ConnectionQueue& queue = connections_.at(pendingIt->first.connection).queue;
  queue.remove(pendingIt->first.sequence);
  queue.sweepIfSparse();
  pending_.erase(pendingIt);
  pendingIndex_.erase(indexIt);
  offerEpochCleanup(releaseIdentity(id.epoch));
  return CancelResult::Withdrawn;
}

std::uint64_t SerialMessageBus::pendingCount() const { return pending_.size(); }

// An epoch without a counter is left alone; end() is returned, which offerEpochCleanup ignores.
SerialMessageBus::EpochSerials::iterator SerialMessageBus::releaseIdentity(
    std::uint64_t epoch) noexcept {
  // Every pending or remembered identity keeps its epoch's counter.
  const auto counter = epochSerials_.find(epoch);
  if (counter != epochSerials_.end()) counter->second.identitiesInUse -= 1;
  return counter;
}

// The counter is kept while any identity of the epoch is in use or an engine holds the epoch, so
// none of its serials can be handed out a second time.
void SerialMessageBus::offerEpochCleanup(EpochSerials::iterator counter) {
  if (counter == epochSerials_.end() || counter->second.identitiesInUse != 0) return;
  if (epochOwners_.count(counter->first) != 0) return;
  // Outside a batch the journal drops the step, and the counter with it.
  UndoStep step;
  step.kind = UndoStep::Kind::SerialForgotten;
  step.serial = epochSerials_.extract(counter);
  journal(std::move(step));
}

}  // namespace Pelorin::Core::Orchestration
