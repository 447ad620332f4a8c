/*
 * Keeps a bounded, sequenced window of monitoring events for one system and epoch and serves it to
 * resuming readers as Server-Sent Events. append stamps the epoch and next sequence under the
 * mutex and drops the oldest events to stay within capacity. read takes an epoch and sequence
 * cursor and reports the events after it, a gap when older events were dropped, or an epoch
 * mismatch. serverSentEventsBody turns one read result into wire text whose ids give the cursor to
 * resume from.
 */
#include "Core/Monitoring/EventStream.h"

#include <limits>
#include <stdexcept>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

std::string_view monitoringEventKindName(MonitoringEventKind kind) {
  switch (kind) {
    case MonitoringEventKind::lifecycle: return "lifecycle";
    case MonitoringEventKind::routing: return "routing";
    case MonitoringEventKind::scheduling: return "scheduling";
    case MonitoringEventKind::residency: return "residency";
    case MonitoringEventKind::run: return "run";
    case MonitoringEventKind::command: return "command";
    case MonitoringEventKind::error: break;
  }
  return "error";
}

std::string MonitoringEvent::toJson() const {
  std::string out = "{\"entity_id\":";
  appendQuotedJson(out, entityId, JsonEscapeStyle::Compact);
  out += ",\"epoch\":";
  out += std::to_string(epoch);
  out += ",\"kind\":";
  appendQuotedJson(out, monitoringEventKindName(kind), JsonEscapeStyle::Compact);
  out += ",\"logical_time\":";
  out += std::to_string(logicalTime);
  out += ",\"message\":";
  appendQuotedJson(out, message, JsonEscapeStyle::Compact);
  out += ",\"observed_at_ns\":";
  out += std::to_string(observedAtNs);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"system_id\":";
  appendQuotedJson(out, systemId, JsonEscapeStyle::Compact);
  out += '}';
  return out;
}

EventStream::EventStream(std::string systemId, std::uint64_t epoch, std::uint64_t capacity)
    : systemId_(std::move(systemId)), epoch_(epoch), capacity_(capacity) {
  // Epoch 0 is refused because read treats a cursor epoch of 0 as matching any epoch.
  if (systemId_.empty() || epoch_ == 0 || capacity_ == 0) {
    throw std::invalid_argument("event stream requires system, epoch and bounded capacity");
  }
}

std::pair<std::uint64_t, std::uint64_t> EventStream::head() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {epoch_, nextSequence_ - 1};
}

std::uint64_t EventStream::append(MonitoringEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event.epoch = epoch_;
  event.sequence = nextSequence_++;
  while (retained_.size() >= capacity_) retained_.pop_front();
  retained_.push_back(std::move(event));
  return retained_.back().sequence;
}

EventReadResult EventStream::read(EventCursor cursor, std::uint64_t limit) const {
  if (limit == 0) throw std::invalid_argument("event read limit must be non-zero");
  std::lock_guard<std::mutex> lock(mutex_);

  EventReadResult result;
  result.status = EventReadStatus::ok;
  result.epoch = epoch_;
  result.cursor = cursor.afterSequence;
  // With nothing retained this is the sequence the next append will receive.
  result.retainedFrom = retained_.empty() ? nextSequence_ : retained_.front().sequence;

  if (cursor.epoch != 0 && cursor.epoch != epoch_) {
    result.status = EventReadStatus::epochMismatch;
    // Points the reader just before the oldest retained event, so events retained from 41 give
    // cursor 40 and the next read starts there; the 0 check keeps the subtraction from wrapping.
    result.cursor = result.retainedFrom == 0 ? 0 : result.retainedFrom - 1;
    return result;
  }

  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  // A cursor at the largest value would wrap to 0 on +1, so it is kept there, which also means it
  // never reports a gap.
  const std::uint64_t firstWanted =
      cursor.afterSequence == kLast ? kLast : cursor.afterSequence + 1;
  // Example: cursor 37 with events retained from 41 wants 38 first, so lost is 3 for 38, 39 and
  // 40; the retained events are still returned after the gap.
  if (!retained_.empty() && firstWanted < result.retainedFrom) {
    result.status = EventReadStatus::gap;
    result.lost = result.retainedFrom - firstWanted;
  }

  // The deque is in ascending sequence order, so this returns the oldest events past the cursor,
  // at most limit of them.
  for (const auto& event : retained_) {
    if (result.events.size() >= limit) break;
    if (event.sequence > cursor.afterSequence) result.events.push_back(event);
  }
  // With no new events the cursor stays at what the reader sent.
  if (!result.events.empty()) result.cursor = result.events.back().sequence;
  return result;
}

std::string serverSentEventsBody(const EventReadResult& result) {
  std::string body;
  if (result.status == EventReadStatus::gap) {
    // The gap frame's id is the sequence just before the retained window, so a client resuming
    // from it continues without a second gap.
    body += "event: gap\nid: ";
    body += std::to_string(result.epoch);
    body += ':';
    body += std::to_string(result.retainedFrom - 1);
    body += "\ndata: {\"lost\":";
    body += std::to_string(result.lost);
    body += ",\"retained_from\":";
    body += std::to_string(result.retainedFrom);
    body += "}\n\n";
  }
  // An epoch mismatch sends only this frame and no events.
  if (result.status == EventReadStatus::epochMismatch) {
    body += "event: epoch_mismatch\ndata: {\"current_epoch\":";
    body += std::to_string(result.epoch);
    body += "}\n\n";
    return body;
  }
  for (const auto& event : result.events) {
    body += "event: ";
    body += monitoringEventKindName(event.kind);
    body += "\nid: ";
    body += std::to_string(event.epoch);
    body += ':';
    body += std::to_string(event.sequence);
    body += "\ndata: ";
    body += event.toJson();
    body += "\n\n";
  }
  return body;
}

}  // namespace Pelorin::Core::Monitoring
