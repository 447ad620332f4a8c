/*
 * Records the trace events of one run in arrival order up to a fixed capacity, stamping each with
 * its position. Events bound to another system, manifest or replay id are rejected, as is a
 * message id traced twice.
 */
#include "Core/Orchestration/TraceRecorder.h"

#include <stdexcept>
#include <utility>

namespace Pelorin::Core::Orchestration {

TraceRecorder::TraceRecorder(std::uint64_t capacity, std::uint8_t overflowMode,
                             std::uint64_t systemHash, std::uint64_t manifestHash,
                             std::string replayId)
    : capacity_(capacity),
      overflowMode_(overflowMode),
      systemHash_(systemHash),
      manifestHash_(manifestHash),
      replayId_(std::move(replayId)) {
  if (capacity_ == 0 || systemHash_ == 0 || manifestHash_ == 0 || replayId_.empty()) {
    throw std::invalid_argument("trace recorder requires bounded capacity and replay identity");
  }
}

RecordOutcome TraceRecorder::record(const TraceEvent& event) {
  // Saturation is checked first, so once saturated even an event that would fail the checks
  // returns Saturated without throwing.
  if (saturated_) return RecordOutcome::Saturated;
  // The capacity is tested before the binding checks, so a full recorder also drops mismatched
  // events without throwing.
  if (events_.size() >= capacity_) {
    complete_ = false;
    if (overflowMode_ == kSaturate) {
      saturated_ = true;
      return RecordOutcome::Saturated;
    }
    return RecordOutcome::DroppedFull;
  }
  if (event.systemHash != systemHash_ || event.manifestHash != manifestHash_ ||
      event.replayId != replayId_) {
    throw std::invalid_argument("trace event binding mismatch");
  }
  if (event.hasMessageId != 0 && tracedMessages_.contains(event.messageId)) {
    throw std::invalid_argument("duplicate traced message id");
  }
  TraceEvent copy = event;
  // Positions match indices: events_[i].index is i.
  copy.index = events_.size();
  events_.push_back(std::move(copy));
  // The id is remembered only after the push succeeded, so a throwing push leaves the set
  // unchanged.
  if (event.hasMessageId != 0) tracedMessages_.insert(event.messageId);
  return RecordOutcome::Recorded;
}

}  // namespace Pelorin::Core::Orchestration
