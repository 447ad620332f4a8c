/*
 * Decides whether a monitoring request may proceed by checking, in fixed order, body size,
 * identity, Origin, role and rate. evaluate() returns at the first failing check through deny(),
 * which also writes the audit line. The only state that changes is the per-principal rate-window
 * map. It is guarded by mutex_ and swept of ended windows once its size reaches sweepAt_, so it
 * holds only principals seen lately. isLoopbackAddress and requiredRole are pure helpers that
 * evaluate uses.
 */
#include "Core/Monitoring/MonitoringSecurityPolicy.h"

#include <algorithm>
#include <utility>

namespace Pelorin::Core::Monitoring {
namespace {

// Floor for sweepAt_: a map smaller than this is never scanned.
constexpr std::size_t kMinimumSweepSize = 64;

}  // namespace

bool isLoopbackAddress(std::string_view address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

MonitoringRole requiredRole(std::string_view method, std::string_view path) {
  // Prefix tests, so "/api/v1/commandsX" also needs operator; a GET below commands needs only
  // viewer, while admin paths need admin for every method.
  if (method == "POST" && path.starts_with("/api/v1/commands")) return MonitoringRole::operator_;
  if (method == "POST" && path.starts_with("/api/v1/exports")) return MonitoringRole::operator_;
  if (path.starts_with("/api/v1/admin")) return MonitoringRole::admin;
  return MonitoringRole::viewer;
}

// sweepAt_ starts at the minimum sweep size, so the first sweep runs once that many principals are
// tracked.
MonitoringSecurityPolicy::MonitoringSecurityPolicy(bool trustLoopback, std::uint64_t maxRequestBytes,
                                                   std::uint64_t maxRequestsPerWindow,
                                                   std::uint64_t windowLength,
                                                   std::set<std::string> allowedOrigins,
                                                   TokenVerifier verifier, AuditSink auditSink)
    : trustLoopback_(trustLoopback),
      maxRequestBytes_(maxRequestBytes),
      maxRequestsPerWindow_(maxRequestsPerWindow),
      windowLength_(windowLength),
      allowedOrigins_(allowedOrigins.begin(), allowedOrigins.end()),
      verifier_(std::move(verifier)),
      auditSink_(std::move(auditSink)),
      sweepAt_(kMinimumSweepSize) {}

// The audit sink is called only when one was given; denials before identity pass an empty
// principal, written as "principal=" with nothing after it.
SecurityDecision MonitoringSecurityPolicy::deny(std::int32_t status, std::string_view code,
                                                std::string_view principal) const {
  if (auditSink_) {
    std::string line = "deny code=";
    line += code;
    line += " principal=";
    line += principal;
    auditSink_(line);
  }
  return SecurityDecision{false, status, std::string(code), std::string(principal),
                          MonitoringRole::viewer};
}

SecurityDecision MonitoringSecurityPolicy::evaluate(const SecurityRequestView& request) const {
  // Checked before any token work, so an oversized request costs no verifier call; a body of
  // exactly maxRequestBytes_ passes.
  if (request.bodyBytes > maxRequestBytes_) return deny(413, "request_too_large", "");

  // A trusted loopback caller keeps this principal and role viewer, so all such callers share one
  // rate window.
  std::string principal(kLocalViewerPrincipal);
  MonitoringRole role = MonitoringRole::viewer;
  if (!(isLoopbackAddress(request.remoteAddress) && trustLoopback_)) {
    if (!request.tls) return deny(403, "tls_required", "");
    // With no verifier configured, every caller outside trusted loopback is refused here.
    if (request.bearerToken.empty() || !verifier_) return deny(401, "authentication_required", "");
    std::optional<VerifiedToken> token = verifier_(request.bearerToken);
    if (!token) return deny(401, "invalid_token", "");
    principal = std::move(token->principal);
    role = token->role;
    // Stale when now equals expiry; principal and role are taken first so this denial names the
    // principal.
    if (!(request.now < token->expiry)) return deny(401, "stale_token", principal);
  }

  // GET is exempt and an absent Origin passes; any other method with an Origin not exactly in the
  // set is refused.
  if (request.method != "GET" && !request.origin.empty() &&
      allowedOrigins_.count(request.origin) == 0) {
    return deny(403, "origin_rejected", principal);
  }

  // Roles compare as integers: an operator token (1) on "/api/v1/admin/x" (needs 2) is denied.
  if (static_cast<std::int32_t>(role) <
      static_cast<std::int32_t>(requiredRole(request.method, request.path))) {
    return deny(403, "insufficient_role", principal);
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rateWindows_.size() >= sweepAt_) {
      // A window that has run its length restarts on the next request exactly
      // as a fresh entry would, so dropping it changes no decision; it keeps
      // the map to the principals seen within the last window.
      std::erase_if(rateWindows_, [&](const auto& entry) {
        const RateWindow& w = entry.second;
        // The start <= now test keeps the unsigned subtraction from wrapping; a window that starts
        // after now is kept here and restarted by the check below.
        return w.start <= request.now && request.now - w.start >= windowLength_;
      });
      // Next sweep at twice the survivors, never below 64: 100 survivors set it to 200, so a
      // scan's cost spreads over at least as many inserts as entries it kept.
      sweepAt_ = std::max(kMinimumSweepSize, rateWindows_.size() * 2);
    }
    auto found = rateWindows_.find(principal);
    // Every principal that reaches this point gets an entry, even one about to be rate limited.
    if (found == rateWindows_.end()) found = rateWindows_.emplace(principal, RateWindow{}).first;
    RateWindow& window = found->second;
    // Also restarts when now is before start, so a time stamp that goes back never leaves a window
    // stuck.
    if (request.now < window.start || request.now - window.start >= windowLength_) {
      window.start = request.now;
      window.count = 0;
    }
    // Counted before the test, so denied requests count too: with a maximum of 10, the 11th
    // request and every later one in the window are denied until it restarts.
    ++window.count;
    if (window.count > maxRequestsPerWindow_) return deny(429, "rate_limited", principal);
  }

  return SecurityDecision{true, 200, "ok", std::move(principal), role};
}

// Counts every held entry, including ended windows not yet swept.
std::size_t MonitoringSecurityPolicy::trackedPrincipals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rateWindows_.size();
}

}  // namespace Pelorin::Core::Monitoring
