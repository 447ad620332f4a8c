/*
 * Names snapshot and subject statuses and writes a runtime snapshot as one line of JSON.
 * addCapturedSubject wraps an observation envelope as a captured subject keyed by its entity's
 * text id; toJson writes the top-level figures, then each subject in insertion order, then the
 * system id, leaving each observation to its own toJson.
 */
#include "Core/Monitoring/RuntimeStateSnapshot.h"

#include <utility>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

// Any value other than complete, including integers cast outside the enumeration, falls to
// "partial".
std::string_view snapshotStatusName(SnapshotStatus status) {
  return status == SnapshotStatus::complete ? "complete" : "partial";
}

std::string_view subjectStatusName(SubjectStatus status) {
  switch (status) {
    case SubjectStatus::captured: return "captured";
    case SubjectStatus::missing: return "missing";
    case SubjectStatus::unsupported: return "unsupported";
    case SubjectStatus::stale_epoch: return "stale_epoch";
    case SubjectStatus::deadline_exceeded: return "deadline_exceeded";
    // Breaks out so that invalid shares the fallback return with out-of-range values.
    case SubjectStatus::invalid: break;
  }
  return "invalid";
}

void RuntimeStateSnapshot::addCapturedSubject(ObservationEnvelope observation) {
  SnapshotSubject subject;
  // The id is read before the envelope is moved into the subject.
  subject.id = observation.entity.toString();
  subject.status = SubjectStatus::captured;
  subject.observation = std::move(observation);
  subjects.push_back(std::move(subject));
}

// Keys are written by hand in alphabetical order, at the top level and within each subject, so a
// new field must go in its sorted place.
std::string RuntimeStateSnapshot::toJson() const {
  std::string out = "{\"barrier_sequence\":";
  out += std::to_string(barrier_sequence);
  out += ",\"captured_at_ns\":";
  out += std::to_string(captured_at_ns);
  out += ",\"deadline_ns\":";
  out += std::to_string(deadline_ns);
  out += ",\"epoch\":";
  out += std::to_string(epoch);
  out += ",\"logical_time\":";
  out += std::to_string(logical_time);
  out += ",\"schema\":";
  appendQuotedJson(out, schema, JsonEscapeStyle::Compact);
  out += ",\"status\":";
  appendQuotedJson(out, snapshotStatusName(status), JsonEscapeStyle::Compact);
  out += ",\"subjects\":[";
  // The flag keeps a comma off the first subject; no subjects gives "subjects":[].
  bool first = true;
  for (const auto& subject : subjects) {
    if (!first) out += ',';
    first = false;
    out += "{\"diagnostic\":";
    appendQuotedJson(out, subject.diagnostic, JsonEscapeStyle::Compact);
    out += ",\"id\":";
    appendQuotedJson(out, subject.id, JsonEscapeStyle::Compact);
    out += ",\"observation\":";
    if (subject.observation) {
      out += subject.observation->toJson();
    } else {
      out += "null";
    }
    out += ",\"status\":";
    appendQuotedJson(out, subjectStatusName(subject.status), JsonEscapeStyle::Compact);
    out += '}';
  }
  out += "],\"system_id\":";
  appendQuotedJson(out, system_id, JsonEscapeStyle::Compact);
  out += '}';
  return out;
}

}  // namespace Pelorin::Core::Monitoring
