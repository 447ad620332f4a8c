#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Pelorin::Core::Monitoring {

// Ordered levels, compared as integers.
enum class MonitoringRole : std::int32_t {
  viewer = 0,
  operator_ = 1,  // "operator" is a C++ keyword
  admin = 2,
};

struct SecurityRequestView {
  std::string method;
  std::string path;
  std::string remoteAddress;
  std::string origin;       // the Origin header, empty when absent
  std::string bearerToken;  // empty when absent
  bool tls = false;
  std::uint64_t bodyBytes = 0;
  std::uint64_t now = 0;  // the request's time stamp
};

struct VerifiedToken {
  std::string principal;
  MonitoringRole role = MonitoringRole::viewer;
  std::uint64_t expiry = 0;  // valid while now is below it
};

struct SecurityDecision {
  bool allowed = false;
  std::int32_t status = 0;
  std::string code;
  std::string principal;
  MonitoringRole role = MonitoringRole::viewer;
};

// Empty for a token it does not accept. Must be safe to call concurrently.
using TokenVerifier = std::function<std::optional<VerifiedToken>(std::string_view token)>;
// Receives one audit line per denial. Must be safe to call concurrently.
using AuditSink = std::function<void(std::string_view line)>;

struct RateWindow {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

// True exactly for "127.0.0.1", "::1" and "localhost".
bool isLoopbackAddress(std::string_view address);

// operator for POSTs below /api/v1/commands and /api/v1/exports, admin for
// anything below /api/v1/admin, viewer otherwise (byte-wise prefix tests).
MonitoringRole requiredRole(std::string_view method, std::string_view path);

inline constexpr std::string_view kLocalViewerPrincipal = "local-viewer";

// Decides whether one monitoring request may proceed: size, identity (trusted
// loopback, or TLS plus a verified bearer token), origin of non-GET requests,
// role, and a per-principal rate window. Thread-safe.
class MonitoringSecurityPolicy {
 public:
  MonitoringSecurityPolicy(bool trustLoopback, std::uint64_t maxRequestBytes,
                           std::uint64_t maxRequestsPerWindow, std::uint64_t windowLength,
                           std::set<std::string> allowedOrigins, TokenVerifier verifier,
                           AuditSink auditSink);

  MonitoringSecurityPolicy(const MonitoringSecurityPolicy&) = delete;
  MonitoringSecurityPolicy& operator=(const MonitoringSecurityPolicy&) = delete;

  // The first denial of the steps above, or allowed with status 200 and code
  // "ok". Changes only the rate windows.
  SecurityDecision evaluate(const SecurityRequestView& request) const;

  // A denial with role viewer, written to the audit sink as
  // "deny code=<code> principal=<principal>".
  SecurityDecision deny(std::int32_t status, std::string_view code,
                        std::string_view principal) const;

  // Principals whose rate window is currently held.
  std::size_t trackedPrincipals() const;

 private:
  const bool trustLoopback_;
  const std::uint64_t maxRequestBytes_;
  const std::uint64_t maxRequestsPerWindow_;
  const std::uint64_t windowLength_;
  const std::set<std::string, std::less<>> allowedOrigins_;
  const TokenVerifier verifier_;
  const AuditSink auditSink_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, RateWindow, std::less<>> rateWindows_;
  // Size of the window map at which the next sweep of ended windows runs.
  mutable std::size_t sweepAt_;
};

}  // namespace Pelorin::Core::Monitoring
