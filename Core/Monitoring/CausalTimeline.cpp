/*
 * Keeps a bounded window of causal events and rebuilds the cause chain of one of them. append
 * pushes into a deque under an exclusive lock and evicts the oldest events past capacity, moving
 * each evicted id into a set of dropped ids. trace walks parent ids through the deque under a
 * shared lock, so several traces can run at once, and uses the dropped set to tell an id that once
 * was held from one that never was. The two toJson methods write the results, each trace event
 * through the event's own toJson.
 */
#include "Core/Monitoring/CausalTimeline.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

// Values outside the three enumerators fall out of the switch to the trailing return, so they also
// read as not_found.
std::string_view traceStatusName(TraceStatus status) {
  switch (status) {
    case TraceStatus::complete: return "complete";
    case TraceStatus::retention_gap: return "retention_gap";
    case TraceStatus::not_found: break;
  }
  return "not_found";
}

std::string CausalEvent::toJson() const {
  std::string out = "{\"clock_domain\":";
  appendQuotedJson(out, clock_domain, JsonEscapeStyle::Compact);
  out += ",\"entity_id\":";
  appendQuotedJson(out, entity_id, JsonEscapeStyle::Compact);
  out += ",\"id\":";
  appendQuotedJson(out, id, JsonEscapeStyle::Compact);
  out += ",\"kind\":";
  appendQuotedJson(out, kind, JsonEscapeStyle::Compact);
  out += ",\"message\":";
  appendQuotedJson(out, message, JsonEscapeStyle::Compact);
  out += ",\"model_time\":";
  out += std::to_string(model_time);
  out += ",\"parent\":";
  appendQuotedJson(out, parent, JsonEscapeStyle::Compact);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"wall_time_ns\":";
  out += std::to_string(wall_time_ns);
  out += '}';
  return out;
}

std::string CausalTrace::toJson() const {
  std::string out = "{\"schema\":";
  appendQuotedJson(out, schema, JsonEscapeStyle::Compact);
  out += ",\"root_id\":";
  appendQuotedJson(out, root_id, JsonEscapeStyle::Compact);
  out += ",\"status\":";
  appendQuotedJson(out, traceStatusName(status), JsonEscapeStyle::Compact);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out += ',';
    out += events[i].toJson();
  }
  out += "]}";
  return out;
}

CausalTimeline::CausalTimeline(std::size_t retainedCapacity)
    : retainedCapacity_(retainedCapacity) {
  if (retainedCapacity_ == 0) {
    throw std::invalid_argument("causal timeline requires bounded capacity");
  }
}

// Example with capacity 2: appending a, b and c leaves b and c retained and adds a to the dropped
// set, which nothing here ever shrinks.
void CausalTimeline::append(CausalEvent event) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  retainedEvents_.push_back(std::move(event));
  while (retainedEvents_.size() > retainedCapacity_) {
    droppedEventIds_.insert(std::move(retainedEvents_.front().id));
    retainedEvents_.pop_front();
  }
}

CausalTrace CausalTimeline::trace(std::string_view eventId) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  CausalTrace result;
  result.root_id = std::string(eventId);
  result.status = TraceStatus::not_found;

  // Parent links are outside data: a chain that returns to an id already
  // visited can never reach a root, so it ends like a broken chain.
  std::set<std::string, std::less<>> visited;
  std::string current(eventId);
  while (true) {
    // An empty parent marks a root, so reaching it ends the chain as complete; an empty eventId
    // therefore gives complete with no events.
    if (current.empty()) {
      result.status = TraceStatus::complete;
      break;
    }
    if (visited.count(current) != 0) {
      result.status = TraceStatus::retention_gap;
      break;
    }
    // A linear search from the oldest retained event, so when ids repeat the oldest match is the
    // one followed.
    const auto found =
        std::find_if(retainedEvents_.begin(), retainedEvents_.end(),
                     [&](const CausalEvent& event) { return event.id == current; });
    if (found == retainedEvents_.end()) {
      // Only the asked-for id itself can give not_found; once any event is collected, a missing
      // parent is a broken chain, reported as retention_gap with the partial events kept.
      if (droppedEventIds_.count(current) != 0 || !result.events.empty()) {
        result.status = TraceStatus::retention_gap;
      } else {
        result.status = TraceStatus::not_found;
      }
      break;
    }
    visited.insert(current);
    result.events.push_back(*found);
    current = found->parent;
  }
  // Events were collected from the asked-for event back toward its causes; reversing puts the root
  // first, so a chain c, b, a is returned as a, b, c.
  std::reverse(result.events.begin(), result.events.end());
  return result;
}

}  // namespace Pelorin::Core::Monitoring
