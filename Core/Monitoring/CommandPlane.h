#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Monitoring {

struct CommandRequest {
  std::string type;
  std::string target;
  std::string idempotency_key;
  std::string reason;
  std::string actor;
  std::uint64_t expected_epoch = 0;  // the runtime epoch the client saw
  std::map<std::string, std::string> arguments;  // carried along, never read here
};

// Exact, case-sensitive membership in the thirteen known command types.
bool isKnownCommandType(std::string_view type);

struct CommandPreflight {
  bool allowed = false;
  bool changes_experiment = false;
  std::string impact;
  std::string confirmation_token;
  std::string error;
};

enum class CommandPhase : std::int32_t {
  preflight = 0,
  accepted = 1,
  succeeded = 2,
  rejected = 3,
  failed = 4,
};

// The phase's name; every value outside preflight..rejected is "failed".
std::string_view commandPhaseName(CommandPhase phase);

struct CommandRecord {
  std::string id;  // "command-<n>"
  CommandRequest request;
  bool allowed = false;
  bool changes_experiment = false;
  std::string impact;
  std::string confirmation_token;  // a secret: see CommandPlane
  std::string error;
  CommandPhase phase = CommandPhase::preflight;
  std::string result;
  std::uint64_t audit_sequence = 0;

  // "nivora-command/1" on one line: schema, audit_sequence,
  // changes_experiment, confirmation_token, error, id, impact, result, status,
  // target, type.
  std::string toJson() const;
};

// The runtime's side of the command plane.
struct CommandCallbacks {
  std::function<std::uint64_t()> currentEpoch;
  std::function<bool(std::string_view target, std::string_view type)> capabilityAvailable;
  std::function<CommandPreflight(const CommandRequest&)> preflight;
  std::function<std::string(const CommandRequest&)> execute;
  std::function<void(const CommandRecord&)> experimentChanged;  // may be empty
};

// Commands that change the watched runtime: submitted and preflighted, then
// executed at most once after confirmation with the preflight's token. Every
// recorded step gets the next audit sequence. Submit, confirm and find are
// serialised by one mutex, callbacks included.
//
// The confirmation token is a secret: only a record that submit returns in
// phase preflight (the new command, or a repeat of it under the same
// idempotency key) carries it. Every other returned record and the audit log
// hold it empty; the plane keeps it to compare against.
class CommandPlane {
 public:
  // Command ids count up from `firstCommandNumber`, audit sequences from
  // `firstAuditSequence`. Calling a callback that is empty throws
  // std::bad_function_call (experimentChanged may be empty).
  CommandPlane(bool enabled, CommandCallbacks callbacks, std::uint64_t firstCommandNumber,
               std::uint64_t firstAuditSequence);

  CommandPlane(const CommandPlane&) = delete;
  CommandPlane& operator=(const CommandPlane&) = delete;

  // A new command, preflighted and recorded, or the record already stored
  // under the request's idempotency key (unchanged, nothing else happens).
  // Refusals are records in phase rejected. Throws std::invalid_argument
  // "incomplete or unsupported command" and std::runtime_error "allowed
  // preflight requires confirmation token" (nothing stored); callback
  // exceptions pass through.
  CommandRecord submit(CommandRequest request);

  // Confirms and executes a command in phase preflight; a command in any other
  // phase is returned unchanged. A wrong token or a moved epoch rejects it.
  // Throws std::invalid_argument "unknown command".
  CommandRecord confirm(std::string_view id, std::string_view token);

  // The latest record of `id`, or empty.
  std::optional<CommandRecord> find(std::string_view id) const;

  // Every recorded step in order (tokens empty).
  std::vector<CommandRecord> auditLog() const;

 private:
  // The audit step: stamps the next sequence, stores the record under its id
  // and appends a copy to the log.
  void recordCommand(CommandRecord& record);

  const bool enabled_;
  const CommandCallbacks callbacks_;
  mutable std::mutex mutex_;
  std::uint64_t nextCommandNumber_;
  std::uint64_t nextAuditSequence_;
  std::map<std::string, CommandRecord, std::less<>> records_;
  // The id of the command each idempotency key created; its record is in records_.
  std::map<std::string, std::string, std::less<>> commandIdsByIdempotencyKey_;
  std::vector<CommandRecord> auditLog_;
};

}  // namespace Pelorin::Core::Monitoring
