#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Pelorin::Core::Monitoring {

enum class MonitoringEventKind : std::int32_t {
  lifecycle = 0,
  routing = 1,
  scheduling = 2,
  residency = 3,
  run = 4,
  command = 5,
  error = 6,
};

// The kind's name; every value outside lifecycle..command is "error".
std::string_view monitoringEventKindName(MonitoringEventKind kind);

struct MonitoringEvent {
  std::string systemId;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::int64_t logicalTime = 0;
  std::uint64_t observedAtNs = 0;
  MonitoringEventKind kind = MonitoringEventKind::lifecycle;
  std::string entityId;  // text form of an entity id
  std::string message;

  // One line, keys in alphabetical order: entity_id, epoch, kind,
  // logical_time, message, observed_at_ns, sequence, system_id.
  std::string toJson() const;
};

struct EventCursor {
  std::uint64_t epoch = 0;          // 0: any epoch
  std::uint64_t afterSequence = 0;  // last sequence seen, 0 for none
};

enum class EventReadStatus : std::int32_t {
  ok = 0,
  gap = 1,
  epochMismatch = 2,
};

struct EventReadResult {
  EventReadStatus status = EventReadStatus::ok;
  std::uint64_t epoch = 0;              // the stream's epoch
  std::uint64_t cursor = 0;             // position the reader has reached
  std::uint64_t retainedFrom = 0;       // oldest held sequence, or the next one when none is held
  std::uint64_t lost = 0;               // events after the cursor no longer held
  std::vector<MonitoringEvent> events;  // copies, oldest first
};

// The most recent events of one system and one epoch in a bounded queue,
// numbered from 1. Thread-safe: every call holds the stream's mutex.
class EventStream {
 public:
  // Throws std::invalid_argument "event stream requires system, epoch and
  // bounded capacity" when `systemId` is empty or `epoch` or `capacity` is 0.
  EventStream(std::string systemId, std::uint64_t epoch, std::uint64_t capacity);

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // {epoch, last given sequence (0 before the first event)}.
  std::pair<std::uint64_t, std::uint64_t> head() const;

  // Stamps `event` with the stream's epoch and the next sequence, keeps it and,
  // when `capacity` events are already held, drops the oldest first. Returns
  // the sequence it was given.
  std::uint64_t append(MonitoringEvent event);

  // The events after `cursor`, at most `limit` of them, with a gap notice when
  // some of them are no longer held or an epoch-mismatch notice (and no
  // events) when the cursor names another epoch. Throws std::invalid_argument
  // "event read limit must be non-zero" when `limit` is 0.
  EventReadResult read(EventCursor cursor, std::uint64_t limit) const;

 private:
  const std::string systemId_;
  const std::uint64_t epoch_;
  std::uint64_t nextSequence_ = 1;
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::deque<MonitoringEvent> retained_;  // oldest first, sequences ascending
};

// The server-sent-event body for a read: a "gap" frame or an "epoch_mismatch"
// frame when the status says so, then one frame per event; every line ends in
// a line feed and every frame in an empty line. Empty when there is nothing to
// report.
std::string serverSentEventsBody(const EventReadResult& result);

}  // namespace Pelorin::Core::Monitoring
