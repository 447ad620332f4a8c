#include "Core/Orchestration/SerialMessageBus.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/SystemValidation.h"

namespace Pelorin::Core::Orchestration {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxMetadataBytes = 255;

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
    if (capacity > kMaxU64 - aggregateCapacity_) {
      throw std::overflow_error("aggregate queue capacity overflow");
    }
    aggregateCapacity_ += capacity;
    connections_.emplace(connection.id, std::move(state));
  }
}

PublishResult SerialMessageBus::publish(const PublishRequest& request) {
  const auto connectionIt = connections_.find(request.connection);
  if (connectionIt == connections_.end()) return rejected("unknown connection");
  ConnectionState& connection = connectionIt->second;
  const PayloadHandle& payload = request.payload;

  if (request.producerEpoch == 0 || request.producerEpoch != payload.ownerEpoch) {
    return rejected("payload owner epoch differs from producer epoch");
  }
  if (payload.sealed == 0) return rejected("payload must be sealed before publish");
  if (payload.store.empty() || payload.generation == 0) {
    return rejected("payload handle has no store or generation");
  }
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
  if (request.modelTime < 0 || delay < 0 || request.modelTime > kMaxI64 - delay) {
    return rejected("invalid or overflowing model time");
  }
  const std::string& sourceEngine = connection.spec.sourceEngine;
  const auto engineIt = engineEpochs_.find(sourceEngine);
  if (engineIt != engineEpochs_.end() && engineIt->second > request.producerEpoch) {
    return rejected("stale producer epoch");
  }
  for (const auto& [engine, epoch] : engineEpochs_) {
    if (engine != sourceEngine && epoch == request.producerEpoch) {
      return rejected("producer epoch is already owned by another engine");
    }
  }
  const auto serialIt = epochSerials_.find(request.producerEpoch);
  const std::uint64_t serial = serialIt == epochSerials_.end() ? 0 : serialIt->second;
  if (serial == kMaxU64 || connection.nextSequence == kMaxU64) {
    return rejected("message identity or connection sequence exhausted");
  }

  if (engineIt == engineEpochs_.end()) {
    engineEpochs_.emplace(sourceEngine, request.producerEpoch);
  } else if (engineIt->second < request.producerEpoch) {
    const std::uint64_t retired = engineIt->second;
    engineIt->second = request.producerEpoch;
    offerEpochCleanup(retired);
  }

  const MessageId id{request.producerEpoch, serial};
  const std::uint64_t capacity = connection.spec.capacity.value_or(0);
  const std::uint8_t policy = connection.spec.overflowPolicy.value_or(0);
  if (connection.queued >= capacity) {
    if (policy == 0) {
      PublishResult result;
      result.status = PublishStatus::Refused;
      result.reason = "connection queue is full";
      return result;
    }
    epochSerials_[request.producerEpoch] = serial + 1;
    if (policy == 3) {
      PublishResult result;
      result.status = PublishStatus::Dropped;
      result.id = id;
      result.hasId = 1;
      result.reason = "drop_newest";
      return result;
    }
    // Policy 2 evicts the oldest queued message, every other code the newest.
    auto victim = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.connection != request.connection) continue;
      if (victim == pending_.end() || (policy == 2 ? it->first.sequence < victim->first.sequence
                                                   : it->first.sequence > victim->first.sequence)) {
        victim = it;
      }
    }
    if (victim == pending_.end()) {
      throw std::logic_error("connection accounting has no overflow victim");
    }
    pendingIndex_.erase(victim->first.id);
    pending_.erase(victim);
    connection.queued -= 1;
  } else {
    epochSerials_[request.producerEpoch] = serial + 1;
  }

  Message message;
  message.id = id;
  message.connection = connection.spec.id;
  message.sourceEngine = connection.spec.sourceEngine;
  message.sourcePort = connection.spec.sourcePort;
  message.destinationEngine = connection.spec.destinationEngine;
  message.destinationPort = connection.spec.destinationPort;
  message.producerEpoch = request.producerEpoch;
  message.schema = sourcePort.schema;
  message.modelTime = request.modelTime + delay;
  message.stamp = request.stamp;
  message.sequence = connection.nextSequence;
  connection.nextSequence += 1;
  message.provenance = request.provenance;
  message.replayId = request.replayId;
  message.payload = payload;

  PendingKey key{message.modelTime, message.connection, message.sequence, id};
  pendingIndex_.emplace(id, key);
  pending_.emplace(std::move(key), std::move(message));
  connection.queued += 1;

  PublishResult result;
  result.status = PublishStatus::Accepted;
  result.id = id;
  result.hasId = 1;
  return result;
}

BatchPublishResult SerialMessageBus::publishBatch(const std::vector<PublishRequest>& requests) {
  SerialMessageBus copy(*this);
  BatchPublishResult batch;
  std::vector<MessageId> ids;
  ids.reserve(requests.size());
  for (const PublishRequest& request : requests) {
    PublishResult result = copy.publish(request);
    if (result.status == PublishStatus::Refused || result.status == PublishStatus::Rejected) {
      batch.status = result.status;
      batch.reason = std::move(result.reason);
      return batch;
    }
    ids.push_back(result.id);
  }
  *this = std::move(copy);
  batch.ids = std::move(ids);
  return batch;
}

std::optional<Message> SerialMessageBus::peek(std::int64_t t) const {
  if (pending_.empty() || pending_.begin()->first.modelTime > t) return std::nullopt;
  return pending_.begin()->second;
}

std::optional<Message> SerialMessageBus::take(std::int64_t t) {
  if (pending_.empty() || pending_.begin()->first.modelTime > t) return std::nullopt;
  auto first = pending_.begin();
  const MessageId id = first->first.id;
  connections_.at(first->first.connection).queued -= 1;
  pendingIndex_.erase(id);

  std::optional<std::uint64_t> forgottenEpoch;
  if (aggregateCapacity_ > 0 && deliveredOrder_.size() >= aggregateCapacity_) {
    const MessageId oldest = deliveredOrder_.front();
    deliveredOrder_.pop_front();
    delivered_.erase(oldest);
    forgottenEpoch = oldest.epoch;
  }
  delivered_.insert(id);
  deliveredOrder_.push_back(id);
  Message message = std::move(first->second);
  pending_.erase(first);
  // Checked once the taken identity is remembered, so its own epoch counts as live.
  if (forgottenEpoch) offerEpochCleanup(*forgottenEpoch);
  return message;
}

std::optional<std::int64_t> SerialMessageBus::nextVisibleTime() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.modelTime;
}

CancelResult SerialMessageBus::cancel(const MessageId& id) {
  if (delivered_.count(id) != 0) return CancelResult::AlreadyDelivered;
  const auto indexIt = pendingIndex_.find(id);
  if (indexIt == pendingIndex_.end()) return CancelResult::NotFound;
  const auto pendingIt = pending_.find(indexIt->second);
  connections_.at(indexIt->second.connection).queued -= 1;
  if (pendingIt != pending_.end()) pending_.erase(pendingIt);
  pendingIndex_.erase(indexIt);
  offerEpochCleanup(id.epoch);
  return CancelResult::Withdrawn;
}

std::uint64_t SerialMessageBus::pendingCount() const { return pending_.size(); }

bool SerialMessageBus::epochInUse(std::uint64_t epoch) const {
  for (const auto& [engine, recorded] : engineEpochs_) {
    if (recorded == epoch) return true;
  }
  // Both sets are ordered by epoch first, so one lookup finds any identity of it.
  const MessageId lowest{epoch, 0};
  const auto pendingIt = pendingIndex_.lower_bound(lowest);
  if (pendingIt != pendingIndex_.end() && pendingIt->first.epoch == epoch) return true;
  const auto deliveredIt = delivered_.lower_bound(lowest);
  return deliveredIt != delivered_.end() && deliveredIt->epoch == epoch;
}

void SerialMessageBus::offerEpochCleanup(std::uint64_t epoch) {
  if (!epochInUse(epoch)) epochSerials_.erase(epoch);
}

}  // namespace Pelorin::Core::Orchestration
