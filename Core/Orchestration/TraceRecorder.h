#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Orchestration/Message.h"

// What the scheduler reports about committed transitions and published
// messages, and the bounded in-memory recorder of one run.
namespace Pelorin::Core::Orchestration {

enum class RecordOutcome : std::uint8_t {
  Recorded = 0,
  DroppedFull = 1,  // the recorder is full; the event was discarded
  Saturated = 2,    // the recorder is saturated and discards everything
};

struct TraceEvent {
  std::uint64_t index = 0;      // set by the recorder
  std::uint8_t eventKind = 0;   // 0 external transition, 1 wake-up transition, 3 message
  MessageId messageId;
  std::uint8_t hasMessageId = 0;
  std::vector<MessageId> causes;
  std::string causeKey;
  std::string engine;
  std::optional<std::string> adapter;
  std::uint64_t engineEpoch = 0;
  std::string replayId;
  std::uint64_t transition = 0;
  std::int64_t modelTime = 0;  // a message's send time
  PayloadHandle payload;
  std::string mode;
  std::string transport;
  std::string adapterWeightHash;
  std::string engineImplementation;
  std::uint64_t systemHash = 0;
  std::uint64_t manifestHash = 0;
};

class ITraceSink {
 public:
  virtual ~ITraceSink() = default;
  virtual RecordOutcome record(const TraceEvent& event) = 0;

 protected:
  ITraceSink() = default;
  ITraceSink(const ITraceSink&) = default;
  ITraceSink& operator=(const ITraceSink&) = default;
};

class TraceRecorder final : public ITraceSink {
 public:
  static constexpr std::uint8_t kDrop = 0;
  static constexpr std::uint8_t kSaturate = 1;

  // Throws std::invalid_argument for a zero capacity or hash, or an empty replay id.
  TraceRecorder(std::uint64_t capacity, std::uint8_t overflowMode, std::uint64_t systemHash,
                std::uint64_t manifestHash, std::string replayId);

  // Beyond the capacity: DroppedFull (drop mode) or Saturated (saturate mode,
  // then for good), and the trace is no longer complete. Throws
  // std::invalid_argument, storing nothing, for an event of another run or a
  // message traced twice.
  RecordOutcome record(const TraceEvent& event) override;

  const std::vector<TraceEvent>& events() const noexcept { return events_; }
  // False once an event has been lost.
  bool complete() const noexcept { return complete_; }

 private:
  std::uint64_t capacity_;
  std::uint8_t overflowMode_;
  std::uint64_t systemHash_;
  std::uint64_t manifestHash_;
  std::string replayId_;
  bool complete_ = true;
  bool saturated_ = false;
  std::vector<TraceEvent> events_;
  std::set<MessageId> tracedMessages_;
};

}  // namespace Pelorin::Core::Orchestration
