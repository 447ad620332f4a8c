#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Monitoring {

struct CausalEvent {
  std::string id;
  std::string kind;
  std::string entity_id;
  std::string clock_domain;  // clock of model_time
  std::string parent;        // id of the causing event; empty for a root cause
  std::string message;
  std::uint64_t sequence = 0;
  std::uint64_t wall_time_ns = 0;
  std::uint64_t model_time = 0;

  // One object, keys in alphabetical order.
  std::string toJson() const;
};

enum class TraceStatus : std::int32_t {
  complete = 0,
  retention_gap = 1,
  not_found = 2,
};

// "complete", "retention_gap", and "not_found" for every other value.
std::string_view traceStatusName(TraceStatus status);

inline constexpr std::string_view kCausalTraceSchema = "nivora-causal-trace/1";

struct CausalTrace {
  std::string schema{kCausalTraceSchema};
  std::string root_id;  // the id asked for
  TraceStatus status = TraceStatus::not_found;
  std::vector<CausalEvent> events;  // oldest cause first, the asked-for event last

  // "nivora-causal-trace/1" on one line: schema, root_id, status, events.
  std::string toJson() const;
};

// The most recent causal events, oldest first, and the ids of the events that
// fell out of retention. Thread-safe: appends exclude queries.
class CausalTimeline {
 public:
  // Throws std::invalid_argument "causal timeline requires bounded capacity"
  // when `retainedCapacity` is 0.
  explicit CausalTimeline(std::size_t retainedCapacity);

  CausalTimeline(const CausalTimeline&) = delete;
  CausalTimeline& operator=(const CausalTimeline&) = delete;

  // Keeps `event` as the newest; when more than the capacity are held, the
  // oldest leaves and its id is remembered as dropped.
  void append(CausalEvent event);

  // Follows parent links from `eventId` back through the retained events.
  // complete: the chain reached a root (or the id was empty); not_found: the
  // id is neither retained nor dropped; retention_gap: the chain broke at an
  // event no longer (or never) retained, or came back to an id it had already
  // visited. Changes nothing.
  CausalTrace trace(std::string_view eventId) const;

 private:
  const std::size_t retainedCapacity_;
  mutable std::shared_mutex mutex_;
  std::deque<CausalEvent> retainedEvents_;  // arrival order, oldest first
  std::set<std::string, std::less<>> droppedEventIds_;
};

}  // namespace Pelorin::Core::Monitoring
