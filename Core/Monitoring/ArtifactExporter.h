#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Pelorin::Core::Monitoring {

enum class ExportStatus : std::int32_t {
  queued = 0,
  running = 1,
  complete = 2,
  failed = 3,
};

// The status's name; every value outside queued..complete is "failed".
std::string exportStatusName(ExportStatus status);

struct ExportRequest {
  std::string kind;  // one of the export kinds, exact case
  std::string sourceId;
  std::string requester;
  bool redactSensitive = true;
};

struct ExportJob {
  std::string id;
  std::string kind;
  std::string sourceId;
  std::string requester;
  bool redactSensitive = true;
  ExportStatus status = ExportStatus::queued;
  std::uint64_t estimatedBytes = 0;
  std::string checksum;
  std::string artifactName;
  std::string error;

  // "nivora-export-job/1" on one line; requester and redaction flag are not
  // written.
  std::string toJson() const;
};

// Accepts export requests within a size budget and keeps each as a queued job.
// Thread-safe: one lock guards the counter and the jobs.
class ArtifactExporter {
 public:
  // Job ids are "export-<n>" from `firstJobNumber` upward.
  ArtifactExporter(std::uint64_t maxEstimatedBytes, std::uint64_t firstJobNumber);

  ArtifactExporter(const ArtifactExporter&) = delete;
  ArtifactExporter& operator=(const ArtifactExporter&) = delete;

  // Returns the new job's id. Throws std::invalid_argument "invalid export
  // request" (unknown kind, empty source or requester) or "export resource
  // estimate exceeds limit"; nothing is stored and no id is used then.
  std::string submit(ExportRequest request, std::uint64_t estimatedBytes);

  // A copy of the job, or empty for an unknown id.
  std::optional<ExportJob> job(std::string_view id) const;

 private:
  const std::uint64_t maxEstimatedBytes_;
  mutable std::mutex mutex_;
  std::uint64_t nextJobNumber_;
  std::map<std::string, ExportJob, std::less<>> jobs_;
};

}  // namespace Pelorin::Core::Monitoring
