/*
 * Tests the command plane's two-step protocol through the monitoring service. A submit runs the
 * epoch, capability and preflight checks through callbacks. Any refusal stores a rejected record,
 * while an allowed preflight that returns a token stores a record in the preflight phase with that
 * token. A confirm carrying the same token while the epoch is unchanged executes the command once
 * and stores succeeded or failed. Every phase change is appended to an audit log with a gap-free
 * sequence, and the token appears only in the submit reply. Idempotency keys replay the stored
 * record, and concurrent submits and confirms are serialised.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Support/ExpectThrow.h"
#include "Core/Monitoring/CommandPlane.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;

namespace {

// The runtime behind the plane: epoch 5; "evict" is unavailable; target "deny"
// is refused by the preflight, "deny-quiet" without a reason; "tokenless" is
// allowed without a token; executing on "explode" throws; "experiment"
// changes the experiment.
struct FakeRuntime {
  // These fields are atomic because the concurrency test runs the callbacks from eight threads
  // while the test body reads them.
  std::atomic<std::uint64_t> epoch{5};
  std::atomic<int> executed{0};
  std::atomic<int> experimentCalls{0};

  CommandCallbacks callbacks() {
    CommandCallbacks c;
    c.currentEpoch = [this] { return epoch.load(); };
    // The first argument is ignored; only the command type decides, and every type except "evict"
    // is available.
    c.capabilityAvailable = [](std::string_view, std::string_view type) { return type != "evict"; };
    c.preflight = [](const CommandRequest& r) {
      CommandPreflight p;
      p.allowed = r.target != "deny" && r.target != "deny-quiet";
      p.changes_experiment = r.target == "experiment";
      p.impact = "affects " + r.target;
      // The token is derived from the idempotency key so tests can predict it: key "k1" gives
      // "secret-k1". An allowed "tokenless" target gets an empty token, which the plane answers
      // with 503.
      if (p.allowed && r.target != "tokenless") p.confirmation_token = "secret-" + r.idempotency_key;
      // Only "deny" carries a reason. "deny-quiet" leaves error empty, and the plane then supplies
      // "preflight rejected".
      if (r.target == "deny") p.error = "runtime busy";
      return p;
    };
    c.execute = [this](const CommandRequest& r) -> std::string {
      // Counted before the throw, so failed executions are counted too.
      ++executed;
      // The exception's message becomes the failed record's result, while its error stays empty.
      if (r.target == "explode") throw std::runtime_error("device lost");
      return "done " + r.type;
    };
    // Tests expect this to run only after a successful confirm whose preflight set
    // changes_experiment.
    c.experimentChanged = [this](const CommandRecord&) { ++experimentCalls; };
    return c;
  }
};

// Builds the body by concatenation without escaping, and reason is always "test". The default
// epoch 5 matches FakeRuntime's starting epoch, so the epoch check passes unless a test passes
// another value. An empty actor is refused as invalid_request (see the error rows below).
std::string submitBody(const std::string& type, const std::string& target, const std::string& key,
                       std::uint64_t epoch = 5, const std::string& actor = "ana") {
  return "{\"type\":\"" + type + "\",\"target\":\"" + target + "\",\"idempotency_key\":\"" + key +
         "\",\"reason\":\"test\",\"actor\":\"" + actor +
         "\",\"expected_epoch\":" + std::to_string(epoch) + "}";
}

// runtime is declared before plane, so it is constructed first and its callbacks, which capture
// runtime's this, point at a live object when the plane is built.
struct PlaneHarness : Harness {
  FakeRuntime runtime;
  CommandPlane plane;
  explicit PlaneHarness(bool enabled = true) : plane(enabled, runtime.callbacks(), 1, 1) {
    capabilities.commands = &plane;
  }
};

// Checks the status, then parses the body, so a non-JSON answer makes the test throw rather than
// fail quietly.
ordered_json submit(const MonitoringService& service, const std::string& body,
                    std::int32_t expectedStatus) {
  const auto response = service.handle(request("POST", "/api/v1/commands", {}, body));
  EXPECT_EQ(response.status, expectedStatus) << body << " -> " << response.body;
  return ordered_json::parse(response.body);
}

ordered_json confirm(const MonitoringService& service, const std::string& id,
                     const std::string& token, std::int32_t expectedStatus) {
  const auto response = service.handle(request("POST", "/api/v1/commands/" + id + "/confirm", {},
                                               "{\"confirmation_token\":\"" + token + "\"}"));
  EXPECT_EQ(response.status, expectedStatus) << id << " -> " << response.body;
  return ordered_json::parse(response.body);
}

}  // namespace

TEST(CommandPlane, TypesAndPhases) {
  for (const char* type : {"pause", "resume", "snapshot", "export", "reset_session", "prefetch",
                           "load", "evict", "unload", "recorder_start", "recorder_stop",
                           "durable_run_cancel", "durable_run_start"}) {
    EXPECT_TRUE(isKnownCommandType(type)) << type;
  }
  for (const char* type : {"Pause", "PAUSE", "pause ", "", "restart"}) {
    EXPECT_FALSE(isKnownCommandType(type)) << type;
  }
  const char* names[] = {"preflight", "accepted", "succeeded", "rejected", "failed", "failed"};
  for (int v = 0; v < 6; ++v) EXPECT_EQ(commandPhaseName(static_cast<CommandPhase>(v)), names[v]);
}

TEST(CommandPlane, SubmitConfirmAndTheSecretToken) {
  PlaneHarness h;
  const auto service = h.service();

  const auto submitted = submit(*service, submitBody("pause", "pelorin-mind", "k1"), 202);
  // Key order is "schema" first, then alphabetical.
  EXPECT_EQ(keysInOrder(submitted),
            (std::vector<std::string>{"schema", "audit_sequence", "changes_experiment",
                                      "confirmation_token", "error", "id", "impact", "result",
                                      "status", "target", "type"}));
  // The submit reply is the one place the token appears.
  EXPECT_EQ(submitted.dump(),
            R"({"schema":"nivora-command/1","audit_sequence":1,"changes_experiment":false,)"
            R"("confirmation_token":"secret-k1","error":"","id":"command-1",)"
            R"("impact":"affects pelorin-mind","result":"","status":"preflight",)"
            R"("target":"pelorin-mind","type":"pause"})");

  // Reads never show the token.
  const auto read = service->handle(request("GET", "/api/v1/commands/command-1"));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(ordered_json::parse(read.body)["confirmation_token"], "");
  EXPECT_EQ(ordered_json::parse(read.body)["status"], "preflight");

  const auto done = confirm(*service, "command-1", "secret-k1", 200);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["result"], "done pause");
  // The audit sequence grows by one per phase entry.
  EXPECT_EQ(done["audit_sequence"], 3);  // preflight 1, accepted 2, succeeded 3
  EXPECT_EQ(done["confirmation_token"], "");
  EXPECT_EQ(h.runtime.executed.load(), 1);

  // Executed once: a second confirmation returns the same record.
  const auto again = confirm(*service, "command-1", "secret-k1", 200);
  EXPECT_EQ(again, done);
  EXPECT_EQ(h.runtime.executed.load(), 1);

  const auto log = h.plane.auditLog();
  ASSERT_EQ(log.size(), 3u);
  const CommandPhase phases[] = {CommandPhase::preflight, CommandPhase::accepted,
                                 CommandPhase::succeeded};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].phase, phases[i]);
    EXPECT_EQ(log[i].audit_sequence, i + 1);
    // The audit log never keeps the token, even for the preflight entry.
    EXPECT_EQ(log[i].confirmation_token, "") << "audit entry " << i;
  }
  EXPECT_EQ(h.runtime.experimentCalls.load(), 0);
}

TEST(CommandPlane, RefusedConfirmations) {
  PlaneHarness h;
  const auto service = h.service();
  using TokenFrom = std::function<std::string(const std::string& right)>;
  struct Row {
    const char* name;
    TokenFrom token;  // the token sent, made from the right one
    bool moveEpoch;
    std::string error;
  };
  // Each token is derived from the right one, so prefixes, extensions and empty strings are tested
  // as well as wrong values. All of them must be rejected by an exact comparison.
  const Row rows[] = {
      {"wrong token", [](auto&) { return "secret-x"; }, false, "confirmation mismatch"},
      {"token cut short", [](auto& t) { return t.substr(0, t.size() - 1); }, false,
       "confirmation mismatch"},
      {"token extended", [](auto& t) { return t + "!"; }, false, "confirmation mismatch"},
      {"empty token", [](auto&) { return ""; }, false, "confirmation mismatch"},
      {"epoch moved", [](auto& t) { return t; }, true, "epoch changed after preflight"},
  };
  int n = 0;
  for (const auto& row : rows) {
    h.runtime.epoch = 5;
    // A fresh key per row means each row makes a new command, not an idempotent replay.
    const std::string key = "k" + std::to_string(++n);
    const auto submitted = submit(*service, submitBody("resume", "m", key), 202);
    const std::string id = submitted["id"];
    const std::string token = row.token(std::string(submitted["confirmation_token"]));
    // The epoch moves after the preflight, so the token still matches but the confirm must still
    // be refused.
    if (row.moveEpoch) h.runtime.epoch = 6;
    const auto refused = confirm(*service, id, token, 409);
    EXPECT_EQ(refused["status"], "rejected") << row.name;
    EXPECT_EQ(refused["error"], row.error) << row.name;
    // A rejection adds exactly one audit entry after the preflight entry.
    EXPECT_EQ(refused["audit_sequence"].get<int>(), submitted["audit_sequence"].get<int>() + 1)
        << row.name;
    // Final: even the right token now returns the rejected record unchanged.
    h.runtime.epoch = 5;
    EXPECT_EQ(confirm(*service, id, "secret-" + key, 409), refused) << row.name;
  }
  // None of the five rejected confirmations reached execute.
  EXPECT_EQ(h.runtime.executed.load(), 0);
}

TEST(CommandPlane, SubmitDecisions) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {"epoch mismatch", submitBody("pause", "m", "a", 4), "epoch mismatch"},
      {"capability unavailable", submitBody("evict", "m", "b"), "capability unavailable"},
      {"preflight reason", submitBody("pause", "deny", "c"), "runtime busy"},
      {"preflight without reason", submitBody("pause", "deny-quiet", "d"), "preflight rejected"},
  };
  PlaneHarness h;
  const auto service = h.service();
  int number = 0;
  for (const auto& row : rows) {
    const auto record = submit(*service, row.body, 409);
    EXPECT_EQ(record["status"], "rejected") << row.name;
    EXPECT_EQ(record["error"], row.error) << row.name;
    EXPECT_EQ(record["id"], "command-" + std::to_string(++number)) << row.name;
  }

  PlaneHarness off(false);
  const auto disabled = off.service();
  // A disabled plane still records the refusal in the audit log and uses an id, so the next submit
  // gets command-2.
  const auto first = submit(*disabled, submitBody("pause", "m", "a"), 409);
  EXPECT_EQ(first["error"], "command plane disabled");
  EXPECT_EQ(off.plane.auditLog().size(), 1u);
  EXPECT_EQ(submit(*disabled, submitBody("pause", "m", "b"), 409)["id"], "command-2");
}

TEST(CommandPlane, IdempotencyKeys) {
  PlaneHarness h;
  const auto service = h.service();
  const auto first = submit(*service, submitBody("pause", "m", "same"), 202);
  // The same key with a different type, target and epoch returns the first record unchanged and
  // adds no audit entry, so the key alone identifies the command.
  const auto repeat = submit(*service, submitBody("snapshot", "other", "same", 99), 202);
  EXPECT_EQ(repeat, first);
  EXPECT_EQ(h.plane.auditLog().size(), 1u);

  confirm(*service, "command-1", "secret-same", 200);
  // A replay after confirmation shows the current record (succeeded, sequence 3), not the original
  // reply.
  const auto after = submit(*service, submitBody("pause", "m", "same"), 202);
  EXPECT_EQ(after["status"], "succeeded");
  EXPECT_EQ(after["audit_sequence"], 3);
  EXPECT_EQ(after["confirmation_token"], "") << "a spent token is not shown again";

  const auto rejected = submit(*service, submitBody("pause", "deny", "no"), 409);
  // Rejections are replayed under their key as well, even when the new body would pass. "no" used
  // command-2, so the next fresh key gets command-3.
  EXPECT_EQ(submit(*service, submitBody("pause", "m", "no"), 409), rejected);
  EXPECT_EQ(submit(*service, submitBody("pause", "m", "fresh"), 202)["id"], "command-3");
}

TEST(CommandPlane, FailuresAndExperimentCallback) {
  PlaneHarness h;
  const auto service = h.service();

  submit(*service, submitBody("load", "explode", "x"), 202);
  // A failed execution answers 409 with status failed.
  const auto failed = confirm(*service, "command-1", "secret-x", 409);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["result"], "device lost");
  EXPECT_EQ(failed["error"], "");

  submit(*service, submitBody("load", "experiment", "e"), 202);
  EXPECT_EQ(confirm(*service, "command-2", "secret-e", 200)["changes_experiment"], true);
  EXPECT_EQ(h.runtime.experimentCalls.load(), 1);

  // An allowed preflight without a token stores nothing but uses its number.
  const auto tokenless =
      service->handle(request("POST", "/api/v1/commands", {}, submitBody("pause", "tokenless", "t")));
  EXPECT_EQ(tokenless.status, 503);
  EXPECT_EQ(service->handle(request("GET", "/api/v1/commands/command-3")).body,
            errorBody("command_not_found", "unknown command id"));
  // The tokenless submit used number 3 but left neither a record nor a key, so reusing key "t"
  // makes a new command with the next number.
  EXPECT_EQ(submit(*service, submitBody("pause", "m", "t"), 202)["id"], "command-4");

  // Unsupported type, empty actor, target or key give invalid_request, while missing fields,
  // non-JSON or a misnamed token field give invalid_json. A confirm for an unknown id or without
  // an id segment is a 400 "unknown command". A GET for an unknown id or on a confirm path is 404.
  const ErrorRow rows[] = {
      {"POST", "/api/v1/commands", submitBody("Pause", "m", "k"), 400, "invalid_request",
       "incomplete or unsupported command"},
      {"POST", "/api/v1/commands", submitBody("pause", "m", "k", 5, ""), 400, "invalid_request",
       "incomplete or unsupported command"},
      {"POST", "/api/v1/commands", submitBody("pause", "", "k"), 400, "invalid_request",
       "incomplete or unsupported command"},
      {"POST", "/api/v1/commands", submitBody("pause", "m", ""), 400, "invalid_request",
       "incomplete or unsupported command"},
      {"POST", "/api/v1/commands", R"({"type":"pause"})", 400, "invalid_json", ""},
      {"POST", "/api/v1/commands", "pause", 400, "invalid_json", ""},
      {"POST", "/api/v1/commands/command-99/confirm", R"({"confirmation_token":"x"})", 400,
       "invalid_request", "unknown command"},
      {"POST", "/api/v1/commands/confirm", R"({"confirmation_token":"x"})", 400, "invalid_request",
       "unknown command"},
      {"POST", "/api/v1/commands/command-1/confirm", R"({"token":"x"})", 400, "invalid_json", ""},
      {"GET", "/api/v1/commands/command-99", "", 404, "command_not_found", "unknown command id"},
      {"GET", "/api/v1/commands/command-1/confirm", "", 404, "command_not_found",
       "unknown command id"},
  };
  expectErrorRows(*service, rows);
}

// Eight threads each submit and confirm 40 commands with their own keys and tokens. The log must
// hold three entries per command with sequences 1 to 960 in log order, 320 distinct ids and
// exactly one execution per command.
TEST(CommandPlane, ConcurrentSubmitsAreSerialised) {
  PlaneHarness h;
  const auto service = h.service();
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        const auto record = service->handle(
            request("POST", "/api/v1/commands", {}, submitBody("pause", "m", key)));
        const std::string id = ordered_json::parse(record.body)["id"];
        service->handle(request("POST", "/api/v1/commands/" + id + "/confirm", {},
                                "{\"confirmation_token\":\"secret-" + key + "\"}"));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto log = h.plane.auditLog();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kThreads * kEach * 3));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].audit_sequence, i + 1);
    ids.insert(log[i].id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(h.runtime.executed.load(), kThreads * kEach);
}
