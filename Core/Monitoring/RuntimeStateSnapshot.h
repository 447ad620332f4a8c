#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Monitoring/ObservationEnvelope.h"

namespace Pelorin::Core::Monitoring {

enum class SnapshotStatus : std::int32_t {
  complete = 0,
  partial = 1,
};

enum class SubjectStatus : std::int32_t {
  captured = 0,
  missing = 1,
  unsupported = 2,
  stale_epoch = 3,
  deadline_exceeded = 4,
  invalid = 5,
};

// "complete" for complete, "partial" for every other value.
std::string_view snapshotStatusName(SnapshotStatus status);
// The subject status's name; every value outside captured..deadline_exceeded
// is "invalid".
std::string_view subjectStatusName(SubjectStatus status);

struct SnapshotSubject {
  std::string id;  // text form of the subject's entity id
  SubjectStatus status = SubjectStatus::captured;
  std::string diagnostic;  // empty when there is nothing to say
  std::optional<ObservationEnvelope> observation;
};

inline constexpr std::string_view kRuntimeStateSchema = "nivora-runtime-state/1";

// The watched system at one barrier. A plain value.
struct RuntimeStateSnapshot {
  std::string schema{kRuntimeStateSchema};
  std::string system_id;
  std::uint64_t epoch = 0;
  std::uint64_t barrier_sequence = 0;
  std::int64_t logical_time = 0;
  std::uint64_t captured_at_ns = 0;  // monotonic, when the capture began
  std::uint64_t deadline_ns = 0;
  SnapshotStatus status = SnapshotStatus::partial;
  std::vector<SnapshotSubject> subjects;  // in the order they were added

  // Appends a captured subject whose id is the envelope's entity in text form.
  void addCapturedSubject(ObservationEnvelope observation);

  // The "nivora-runtime-state/1" document on one line, keys in alphabetical
  // order. Throws std::invalid_argument "invalid observation" (and returns
  // nothing) when an embedded observation does not validate.
  std::string toJson() const;
};

}  // namespace Pelorin::Core::Monitoring
