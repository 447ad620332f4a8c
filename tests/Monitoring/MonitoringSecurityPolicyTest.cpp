/*
 * Tests the monitoring security policy on its own and placed in front of the service router. A
 * scripted token verifier and a mutex-guarded audit sink drive the cases. They cover loopback
 * detection, the role each method and path needs, the order of checks and their deny codes, and
 * audit lines for denials only. They also cover fixed rate windows per principal that drop ended
 * windows, and one window shared by concurrent requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Monitoring/MonitoringSecurityPolicy.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;

namespace {

// Every denial body carries this one message whatever its code.
constexpr const char* kDenied = "request rejected by monitoring security policy";

// The lock guards each append; tests read lines without it, only between requests.
struct AuditLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  AuditSink sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    };
  }
};

// Tokens: "view", "op", "admin" valid until 1000 for alice, olga and adam;
// "old" (otto, operator) until 50; "p:<name>" makes an operator <name>.
TokenVerifier verifier() {
  return [](std::string_view token) -> std::optional<VerifiedToken> {
    if (token == "view") return VerifiedToken{"alice", MonitoringRole::viewer, 1000};
    if (token == "op") return VerifiedToken{"olga", MonitoringRole::operator_, 1000};
    if (token == "admin") return VerifiedToken{"adam", MonitoringRole::admin, 1000};
    if (token == "old") return VerifiedToken{"otto", MonitoringRole::operator_, 50};
    // Any name after the prefix becomes an operator that never expires, so the rate tests can mint
    // as many principals as they need.
    if (token.substr(0, 2) == "p:") {
      return VerifiedToken{std::string(token.substr(2)), MonitoringRole::operator_, UINT64_MAX};
    }
    return std::nullopt;
  };
}

// A non-loopback address over TLS, so the policy goes on to the token, role, origin and rate
// checks. The default time of 10 lies before every token's expiry.
MonitoringRequest remote(std::string method, std::string path, std::string token,
                         std::uint64_t time = 10, std::string origin = {}) {
  MonitoringRequest r = request(std::move(method), std::move(path));
  r.remoteAddress = "10.0.0.5";
  r.tls = true;
  r.bearerToken = std::move(token);
  r.time = time;
  r.origin = std::move(origin);
  return r;
}

}  // namespace

TEST(MonitoringSecurityPolicy, AddressesAndRoles) {
  for (const char* a : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
  // Only the three exact spellings count. Another 127.x address, other case, a trailing space, the
  // expanded IPv6 form and an attached port are all refused.
  for (const char* a : {"127.0.0.2", "LOCALHOST", "::1 ", "", "0:0:0:0:0:0:0:1", "127.0.0.1:80"}) {
    EXPECT_FALSE(isLoopbackAddress(a)) << a;
  }
  struct Row {
    const char* method;
    const char* path;
    MonitoringRole role;
  };
  // Prefixes match without a segment boundary, so commandsX and administer take the stricter role.
  // The method is compared case-sensitively, so a lowercase post needs only viewer.
  const Row rows[] = {
      {"POST", "/api/v1/commands", MonitoringRole::operator_},
      {"POST", "/api/v1/commands/command-1/confirm", MonitoringRole::operator_},
      {"POST", "/api/v1/commandsX", MonitoringRole::operator_},
      {"GET", "/api/v1/commands/command-1", MonitoringRole::viewer},
      {"POST", "/api/v1/exports", MonitoringRole::operator_},
      {"GET", "/api/v1/exports/export-1", MonitoringRole::viewer},
      {"GET", "/api/v1/admin", MonitoringRole::admin},
      {"POST", "/api/v1/administer", MonitoringRole::admin},
      {"post", "/api/v1/commands", MonitoringRole::viewer},
      {"GET", "/api/v1/system", MonitoringRole::viewer},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(requiredRole(row.method, row.path), row.role) << row.method << " " << row.path;
  }
}

TEST(MonitoringSecurityPolicy, DecisionsThroughTheRouter) {
  AuditLines audit;
  // Loopback trusted, bodies up to 16 bytes, 1000 requests per 100-tick window, one allowed
  // origin.
  MonitoringSecurityPolicy policy(true, 16, 1000, 100, {"https://ui.example"}, verifier(),
                                  audit.sink());
  Harness h;
  h.capabilities.security = &policy;
  const auto service = h.service();

  struct Row {
    const char* name;
    MonitoringRequest request;
    std::int32_t status;
    std::string code;       // the policy's code, or the route's when it let the request through
    std::string auditLine;  // empty: none
  };
  // 16 bytes meets the limit and passes; the 17-byte copy is refused.
  MonitoringRequest fits = request("GET", "/api/v1/metrics");
  fits.body = std::string(16, 'x');
  MonitoringRequest tooLarge = fits;
  tooLarge.body += 'x';
  MonitoringRequest ipv6 = request("GET", "/api/v1/metrics");
  ipv6.remoteAddress = "::1";
  MonitoringRequest ipv6Post = request("POST", "/api/v1/commands");
  ipv6Post.remoteAddress = "::1";
  // Even with a valid token, the missing TLS is refused before the token is read, so the audit
  // line has no principal.
  MonitoringRequest notLoopback = request("GET", "/api/v1/metrics");
  notLoopback.remoteAddress = "127.0.0.2";
  notLoopback.bearerToken = "view";
  // Expiry is exclusive: a token expiring at the request time is stale, while one tick earlier
  // passes. A foreign origin is refused on POST but ignored on GET, and a missing origin passes.
  // Allowed requests fall through to the route's own answer, such as command_plane_disabled or
  // not_found. The last row shows the policy rejects before the router's method check.
  const Row rows[] = {
      {"body at the limit", fits, 200, "", ""},
      {"body one byte over", tooLarge, 413, "request_too_large",
       "deny code=request_too_large principal="},
      {"loopback ::1", ipv6, 200, "", ""},
      {"loopback viewer posting a command", ipv6Post, 403, "insufficient_role",
       "deny code=insufficient_role principal=local-viewer"},
      {"127.0.0.2 without tls", notLoopback, 403, "tls_required",
       "deny code=tls_required principal="},
      {"no token", remote("GET", "/api/v1/metrics", ""), 401, "authentication_required",
       "deny code=authentication_required principal="},
      {"unknown token", remote("GET", "/api/v1/metrics", "nope"), 401, "invalid_token",
       "deny code=invalid_token principal="},
      {"token expiring now", remote("GET", "/api/v1/metrics", "old", 50), 401, "stale_token",
       "deny code=stale_token principal=otto"},
      {"token one tick before expiry", remote("GET", "/api/v1/metrics", "old", 49), 200, "", ""},
      {"foreign origin on POST", remote("POST", "/api/v1/commands", "op", 10, "https://evil"), 403,
       "origin_rejected", "deny code=origin_rejected principal=olga"},
      {"listed origin on POST", remote("POST", "/api/v1/commands", "op", 10, "https://ui.example"),
       403, "command_plane_disabled", ""},
      {"POST without origin", remote("POST", "/api/v1/commands", "op"), 403,
       "command_plane_disabled", ""},
      {"GET with any origin", remote("GET", "/api/v1/metrics", "view", 10, "https://evil"), 200, "",
       ""},
      {"viewer posting an export", remote("POST", "/api/v1/exports", "view"), 403,
       "insufficient_role", "deny code=insufficient_role principal=alice"},
      {"operator posting an export", remote("POST", "/api/v1/exports", "op"), 501,
       "capability_not_available", ""},
      {"viewer confirming", remote("POST", "/api/v1/commands/c/confirm", "view"), 403,
       "insufficient_role", "deny code=insufficient_role principal=alice"},
      {"viewer reading a command", remote("GET", "/api/v1/commands/c", "view"), 403,
       "command_plane_disabled", ""},
      {"operator on admin path", remote("GET", "/api/v1/admin/x", "op"), 403, "insufficient_role",
       "deny code=insufficient_role principal=olga"},
      {"admin on admin path", remote("GET", "/api/v1/admin/x", "admin"), 404, "not_found", ""},
      {"policy runs before the method check", remote("PUT", "/api/v1/system", ""), 401,
       "authentication_required", "deny code=authentication_required principal="},
  };
  for (const auto& row : rows) {
    // Counting first lets each row demand exactly one new audit line for a denial and none
    // otherwise.
    const std::size_t before = audit.lines.size();
    const auto response = service->handle(row.request);
    EXPECT_EQ(response.status, row.status) << row.name << ": " << response.body;
    if (!row.code.empty()) {
      EXPECT_EQ(ordered_json::parse(response.body)["error"]["code"], row.code) << row.name;
    }
    if (!row.auditLine.empty()) {
      EXPECT_EQ(response.body, errorBody(row.code, kDenied)) << row.name;
      ASSERT_EQ(audit.lines.size(), before + 1) << row.name;
      EXPECT_EQ(audit.lines.back(), row.auditLine) << row.name;
    } else {
      EXPECT_EQ(audit.lines.size(), before) << row.name << ": allowed requests are not audited";
    }
  }
}

TEST(MonitoringSecurityPolicy, LoopbackTrustAndMissingVerifier) {
  MonitoringSecurityPolicy untrusting(false, 100, 100, 100, {}, verifier(), {});
  // Fields in order: method, path, remote address, origin, bearer token, TLS, body bytes, time.
  EXPECT_EQ(untrusting.evaluate({"GET", "/api/v1/metrics", "127.0.0.1", "", "view", false, 0, 1}).code,
            "tls_required");
  const auto viaTls = untrusting.evaluate({"GET", "/api/v1/metrics", "127.0.0.1", "", "view", true, 0, 1});
  EXPECT_TRUE(viaTls.allowed);
  EXPECT_EQ(viaTls.principal, "alice");

  // Without a verifier every remote request is unauthenticated, yet a trusted loopback request
  // still passes as the local viewer.
  MonitoringSecurityPolicy noVerifier(true, 100, 100, 100, {}, {}, {});
  const auto decision = noVerifier.evaluate({"GET", "/x", "10.0.0.1", "", "view", true, 0, 1});
  EXPECT_EQ(decision.status, 401);
  EXPECT_EQ(decision.code, "authentication_required");
  const auto local = noVerifier.evaluate({"GET", "/x", "localhost", "", "", false, 0, 1});
  EXPECT_TRUE(local.allowed);
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.code, "ok");
  EXPECT_EQ(local.principal, "local-viewer");
  EXPECT_EQ(local.role, MonitoringRole::viewer);
}

TEST(MonitoringSecurityPolicy, RateWindows) {
  AuditLines audit;
  // Two requests per principal in each 100-tick window.
  MonitoringSecurityPolicy policy(true, 100, 2, 100, {}, verifier(), audit.sink());
  Harness h;
  h.capabilities.security = &policy;
  const auto service = h.service();

  // A new window starts at 0, so the first one runs until 100.
  struct Row {
    std::uint64_t time;
    std::int32_t status;
  };
  // Windows sit on multiples of 100: 10 and 20 pass, 30 and 99 are limited, and 100 opens a new
  // window. Any time outside the current window, an earlier one included, starts a fresh count, so
  // after 200 the time 50 gets two more.
  const Row rows[] = {{10, 200}, {20, 200}, {30, 429}, {99, 429}, {100, 200},
                      {150, 200}, {199, 429}, {200, 200}, {50, 200}, {51, 200}, {52, 429}};
  for (const auto& row : rows) {
    const auto response = service->handle(remote("GET", "/api/v1/metrics", "view", row.time));
    EXPECT_EQ(response.status, row.status) << "at " << row.time;
    if (row.status == 429) {
      EXPECT_EQ(response.body, errorBody("rate_limited", kDenied));
    }
  }
  EXPECT_EQ(audit.lines.back(), "deny code=rate_limited principal=alice");

  // Another principal has its own window.
  EXPECT_EQ(service->handle(remote("GET", "/api/v1/metrics", "op", 52)).status, 200);

  // Denials before the rate step do not count against it.
  MonitoringSecurityPolicy one(true, 100, 1, 100, {}, verifier(), {});
  EXPECT_EQ(one.evaluate({"POST", "/api/v1/commands", "::1", "", "", false, 0, 5}).code,
            "insufficient_role");
  EXPECT_EQ(one.evaluate({"POST", "/api/v1/x", "::1", "https://evil", "", false, 0, 5}).code,
            "origin_rejected");
  EXPECT_TRUE(one.evaluate({"GET", "/api/v1/system", "::1", "", "", false, 0, 5}).allowed);
  EXPECT_EQ(one.evaluate({"GET", "/api/v1/system", "::1", "", "", false, 0, 6}).code,
            "rate_limited");

  // A zero limit refuses every request at the rate step. The body check comes first, though, so
  // 101 bytes against a limit of 100 answers 413, not 429.
  MonitoringSecurityPolicy none(true, 100, 0, 100, {}, verifier(), {});
  EXPECT_EQ(none.evaluate({"GET", "/api/v1/system", "::1", "", "", false, 0, 5}).status, 429);
  EXPECT_EQ(none.evaluate({"GET", "/api/v1/system", "::1", "", "", false, 101, 5}).status, 413);
}

TEST(MonitoringSecurityPolicy, RateWindowsStayBoundedAndExact) {
  // Three requests per 10-tick window.
  MonitoringSecurityPolicy policy(true, 100, 3, 10, {}, verifier(), {});
  // One request per principal, each in a later window than the one before:
  // ended windows are dropped, so the map holds few of them.
  for (std::uint64_t i = 0; i < 2000; ++i) {
    // Each principal is seen once, 10 ticks after the last, so every earlier window has ended by
    // the next call.
    const auto d = policy.evaluate(
        {"GET", "/x", "10.0.0.1", "", "p:user" + std::to_string(i), true, 0, 1000 + i * 10});
    ASSERT_TRUE(d.allowed) << i;
  }
  EXPECT_LE(policy.trackedPrincipals(), 64u);

  // Dropping changes nothing: an old principal starts a fresh window.
  for (int k = 0; k < 3; ++k) {
    // user0's window ended long ago, so it behaves like a new principal: three passes, then a
    // refusal.
    EXPECT_TRUE(policy.evaluate({"GET", "/x", "10.0.0.1", "", "p:user0", true, 0, 50000}).allowed);
  }
  EXPECT_FALSE(policy.evaluate({"GET", "/x", "10.0.0.1", "", "p:user0", true, 0, 50000}).allowed);

  // Principals active in the current window are all kept.
  for (int i = 0; i < 300; ++i) {
    policy.evaluate({"GET", "/x", "10.0.0.1", "", "p:live" + std::to_string(i), true, 0, 60000});
  }
  EXPECT_GE(policy.trackedPrincipals(), 300u);
  // Times 60000 to 60003 share one 10-tick window, so each principal's fourth request is refused.
  // Had its entry been dropped, that request would pass.
  for (int i = 0; i < 300; ++i) {
    policy.evaluate({"GET", "/x", "10.0.0.1", "", "p:live" + std::to_string(i), true, 0, 60001});
    policy.evaluate({"GET", "/x", "10.0.0.1", "", "p:live" + std::to_string(i), true, 0, 60002});
    EXPECT_FALSE(
        policy.evaluate({"GET", "/x", "10.0.0.1", "", "p:live" + std::to_string(i), true, 0, 60003})
            .allowed)
        << i;
  }
}

TEST(MonitoringSecurityPolicy, ConcurrentRequestsShareOneWindow) {
  // All 400 requests use one principal at time 500 with 100 allowed per window. Exactly 100 must
  // pass under any interleaving, so the count must be updated atomically.
  MonitoringSecurityPolicy policy(true, 100, 100, 1000, {}, verifier(), {});
  Harness h;
  h.capabilities.security = &policy;
  const auto service = h.service();
  std::atomic<int> allowed{0};
  std::atomic<int> limited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto status = service->handle(remote("GET", "/api/v1/metrics", "view", 500)).status;
        (status == 200 ? allowed : limited)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
  EXPECT_EQ(limited.load(), 300);
}
