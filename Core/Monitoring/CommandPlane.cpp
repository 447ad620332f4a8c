/*
 * Runs the two-step lifecycle of commands aimed at the watched runtime and keeps their audit
 * trail. submit validates the request, checks the idempotency key, the enabled flag, the epoch and
 * the capability, then asks the preflight callback, and stores a record in phase preflight or
 * rejected. confirm takes a preflight record with a matching token through accepted to succeeded
 * or failed by calling execute. Each step passes through recordCommand, which stamps the next
 * audit sequence, replaces the stored record for the id and logs a token-free copy; the stored
 * records keep the token so confirm can compare it.
 */
#include "Core/Monitoring/CommandPlane.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {
namespace {

// Compares without an early exit, so the time taken does not tell how many
// leading bytes of a guess were right.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Unequal lengths already force a mismatch, but the loop still runs over the longer length,
  // reading missing bytes as 0; "ab" against "abc" touches three positions and returns false.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

CommandRecord withoutToken(CommandRecord record) {
  record.confirmation_token.clear();
  return record;
}

// A submitter sees the token only while it can still confirm with it.
CommandRecord asSubmitAnswer(CommandRecord record) {
  if (record.phase != CommandPhase::preflight) record.confirmation_token.clear();
  return record;
}

}  // namespace

bool isKnownCommandType(std::string_view type) {
  // Built once on first call; the transparent comparator lets count look up the string_view
  // without building a string.
  static const std::set<std::string, std::less<>> kTypes = {
      "pause",  "resume", "snapshot",       "export",         "reset_session",
      "prefetch", "load", "evict",          "unload",         "recorder_start",
      "recorder_stop",    "durable_run_cancel", "durable_run_start"};
  return kTypes.count(type) != 0;
}

std::string_view commandPhaseName(CommandPhase phase) {
  switch (phase) {
    case CommandPhase::preflight: return "preflight";
    case CommandPhase::accepted: return "accepted";
    case CommandPhase::succeeded: return "succeeded";
    case CommandPhase::rejected: return "rejected";
    case CommandPhase::failed: break;
  }
  return "failed";
}

std::string CommandRecord::toJson() const {
  // The schema key comes first and the rest follow alphabetically; the token is written as the
  // record holds it, which is empty for records returned by confirm, find and auditLog.
  std::string out = "{\"schema\":\"nivora-command/1\",\"audit_sequence\":";
  out += std::to_string(audit_sequence);
  out += ",\"changes_experiment\":";
  out += changes_experiment ? "true" : "false";
  out += ",\"confirmation_token\":";
  appendQuotedJson(out, confirmation_token, JsonEscapeStyle::Compact);
  out += ",\"error\":";
  appendQuotedJson(out, error, JsonEscapeStyle::Compact);
  out += ",\"id\":";
  appendQuotedJson(out, id, JsonEscapeStyle::Compact);
  out += ",\"impact\":";
  appendQuotedJson(out, impact, JsonEscapeStyle::Compact);
  out += ",\"result\":";
  appendQuotedJson(out, result, JsonEscapeStyle::Compact);
  out += ",\"status\":";
  appendQuotedJson(out, commandPhaseName(phase), JsonEscapeStyle::Compact);
  out += ",\"target\":";
  appendQuotedJson(out, request.target, JsonEscapeStyle::Compact);
  out += ",\"type\":";
  appendQuotedJson(out, request.type, JsonEscapeStyle::Compact);
  out += '}';
  return out;
}

CommandPlane::CommandPlane(bool enabled, CommandCallbacks callbacks,
                           std::uint64_t firstCommandNumber, std::uint64_t firstAuditSequence)
    : enabled_(enabled),
      callbacks_(std::move(callbacks)),
      nextCommandNumber_(firstCommandNumber),
      nextAuditSequence_(firstAuditSequence) {}

void CommandPlane::recordCommand(CommandRecord& record) {
  // Writes the sequence into the caller's record too, so the copy returned afterwards carries the
  // same number as the stored and logged ones. Takes no lock itself; both callers already hold
  // mutex_.
  record.audit_sequence = nextAuditSequence_++;
  records_.insert_or_assign(record.id, record);
  auditLog_.push_back(withoutToken(record));
}

CommandRecord CommandPlane::submit(CommandRequest request) {
  // Checked before locking and before a command number is taken, so a malformed request leaves ids
  // and sequences untouched.
  if (request.target.empty() || request.idempotency_key.empty() || request.reason.empty() ||
      request.actor.empty() || !isKnownCommandType(request.type)) {
    throw std::invalid_argument("incomplete or unsupported command");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated key returns the first command's record as it stands now, possibly accepted or
  // succeeded by then; nothing else in the new request is compared or used.
  if (const auto known = commandIdsByIdempotencyKey_.find(request.idempotency_key);
      known != commandIdsByIdempotencyKey_.end()) {
    return asSubmitAnswer(records_.at(known->second));
  }

  CommandRecord record;
  // The number is taken before any check, so a rejected command still uses one, and the throw
  // below leaves that number without a record.
  record.id = "command-" + std::to_string(nextCommandNumber_++);
  record.request = std::move(request);
  const CommandRequest& r = record.request;
  // The checks run in this order and the first failing one names the error; every callback runs
  // while mutex_ is held.
  if (!enabled_) {
    record.phase = CommandPhase::rejected;
    record.error = "command plane disabled";
  } else if (callbacks_.currentEpoch() != r.expected_epoch) {
    record.phase = CommandPhase::rejected;
    record.error = "epoch mismatch";
  } else if (!callbacks_.capabilityAvailable(r.target, r.type)) {
    record.phase = CommandPhase::rejected;
    record.error = "capability unavailable";
  } else {
    CommandPreflight preflight = callbacks_.preflight(r);
    record.allowed = preflight.allowed;
    record.changes_experiment = preflight.changes_experiment;
    record.impact = std::move(preflight.impact);
    record.confirmation_token = std::move(preflight.confirmation_token);
    record.error = std::move(preflight.error);
    if (record.allowed) {
      record.phase = CommandPhase::preflight;
      // Thrown after the record was filled but before recordCommand, so nothing is stored or
      // logged and the idempotency key stays free for a retry.
      if (record.confirmation_token.empty()) {
        throw std::runtime_error("allowed preflight requires confirmation token");
      }
    } else {
      record.phase = CommandPhase::rejected;
      if (record.error.empty()) record.error = "preflight rejected";
    }
  }
  recordCommand(record);
  // Rejected commands are keyed too, so resubmitting under the same key returns the rejection
  // instead of evaluating again.
  commandIdsByIdempotencyKey_.emplace(record.request.idempotency_key, record.id);
  return asSubmitAnswer(std::move(record));
}

CommandRecord CommandPlane::confirm(std::string_view id, std::string_view token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) throw std::invalid_argument("unknown command");
  // Any phase past preflight means the command already ended or ran, which keeps execute to at
  // most one call per command.
  if (found->second.phase != CommandPhase::preflight) return withoutToken(found->second);

  CommandRecord working = found->second;
  // A wrong token is final: the rejected record replaces the stored one, so a later call with the
  // right token just returns the rejection.
  if (!constantTimeEquals(token, working.confirmation_token)) {
    working.phase = CommandPhase::rejected;
    working.error = "confirmation mismatch";
  } else if (callbacks_.currentEpoch() != working.request.expected_epoch) {
    working.phase = CommandPhase::rejected;
    working.error = "epoch changed after preflight";
  } else {
    working.phase = CommandPhase::accepted;
    // The accepted step is logged before execute runs. Example: a preflight logged at sequence 5
    // gives accepted at 6 and succeeded or failed at 7.
    CommandRecord accepted = working;
    recordCommand(accepted);
    try {
      working.result = callbacks_.execute(working.request);
      working.phase = CommandPhase::succeeded;
      // experimentChanged runs inside the try, so a std::exception from it also turns the step
      // into failed, with execute's result replaced by the message.
      if (working.changes_experiment && callbacks_.experimentChanged) {
        callbacks_.experimentChanged(working);
      }
    } catch (const std::exception& error) {
      working.phase = CommandPhase::failed;
      working.result = error.what();
    }
  }
  // Every outcome of this call, both rejections included, becomes a new step that is stored and
  // logged.
  recordCommand(working);
  return withoutToken(std::move(working));
}

std::optional<CommandRecord> CommandPlane::find(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return std::nullopt;
  return withoutToken(found->second);
}

std::vector<CommandRecord> CommandPlane::auditLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auditLog_;
}

}  // namespace Pelorin::Core::Monitoring
