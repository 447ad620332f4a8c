#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/Message.h"

// The interface through which producers hand messages to the connections of
// one system and the scheduler takes them back out in a fixed order.
namespace Pelorin::Core::Orchestration {

struct PublishRequest {
  std::string connection;
  std::uint64_t producerEpoch = 0;
  std::int64_t modelTime = 0;  // send time; the bus adds the connection delay
  std::optional<std::int64_t> stamp;
  std::string provenance;
  std::string replayId;
  PayloadHandle payload;
};

enum class PublishStatus : std::uint8_t {
  Accepted = 0,  // queued
  Dropped = 1,   // discarded by drop-newest; still received an identity
  Refused = 2,   // queue full and the policy refuses
  Rejected = 3,  // invalid request
};

struct PublishResult {
  PublishStatus status = PublishStatus::Accepted;
  MessageId id;            // meaningful when hasId is 1
  std::uint8_t hasId = 0;  // 1 for Accepted and Dropped
  std::string reason;      // empty, "drop_newest" or the error text
};

struct BatchPublishResult {
  PublishStatus status = PublishStatus::Accepted;  // first failing status, or 0
  std::vector<MessageId> ids;                      // one per request when status is 0
  std::string reason;
};

enum class CancelResult : std::uint8_t {
  Withdrawn = 0,
  AlreadyDelivered = 1,
  NotFound = 2,
};

class IMessageBus {
 public:
  virtual ~IMessageBus() = default;

  // Queues one message; reports a bad request in the result, never by throwing.
  virtual PublishResult publish(const PublishRequest& request) = 0;
  // All or nothing: the bus changes only when every request is Accepted or Dropped.
  virtual BatchPublishResult publishBatch(const std::vector<PublishRequest>& requests) = 0;
  // The first pending message when it is visible at t, without removing it.
  virtual std::optional<Message> peek(std::int64_t t) const = 0;
  // The first pending message when it is visible at t, removed and remembered as delivered.
  virtual std::optional<Message> take(std::int64_t t) = 0;
  // Model time of the first pending message, which may lie after any given time.
  virtual std::optional<std::int64_t> nextVisibleTime() const = 0;
  // Withdraws a pending message.
  virtual CancelResult cancel(const MessageId& id) = 0;
  virtual std::uint64_t pendingCount() const = 0;

 protected:
  IMessageBus() = default;
  IMessageBus(const IMessageBus&) = default;
  IMessageBus& operator=(const IMessageBus&) = default;
  IMessageBus(IMessageBus&&) = default;
  IMessageBus& operator=(IMessageBus&&) = default;
};

}  // namespace Pelorin::Core::Orchestration
