/*
 * Accepts export requests whose kind is in a fixed list and whose estimated size fits a budget,
 * and stores each as a queued job under a sequential id. Validation runs before the lock. The id
 * counter and the job map are only touched under the mutex, and lookups return copies. toJson
 * renders a job as a one-line JSON object.
 */
#include "Core/Monitoring/ArtifactExporter.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {
namespace {

// Matching is exact and case-sensitive; submit rejects any kind outside this list.
constexpr std::array<std::string_view, 12> kExportKinds = {
    "nsys",  "checkpoint", "ntm",          "ntt",   "nts",     "lora", "memory_collection",
    "memory_records", "tensor_slice", "trace", "metrics", "event_window"};

bool isExportKind(std::string_view kind) {
  return std::find(kExportKinds.begin(), kExportKinds.end(), kind) != kExportKinds.end();
}

}  // namespace

std::string exportStatusName(ExportStatus status) {
  switch (status) {
    case ExportStatus::queued: return "queued";
    case ExportStatus::running: return "running";
    case ExportStatus::complete: return "complete";
    // Failed shares the final return, so a value outside the enum also reads "failed".
    case ExportStatus::failed: break;
  }
  return "failed";
}

std::string ExportJob::toJson() const {
  // Keys are written in alphabetical order, and estimated_bytes is the only unquoted value.
  std::string out = "{\"schema\":\"nivora-export-job/1\",\"artifact_name\":";
  appendQuotedJson(out, artifactName, JsonEscapeStyle::Compact);
  out += ",\"checksum\":";
  appendQuotedJson(out, checksum, JsonEscapeStyle::Compact);
  out += ",\"error\":";
  appendQuotedJson(out, error, JsonEscapeStyle::Compact);
  out += ",\"estimated_bytes\":";
  out += std::to_string(estimatedBytes);
  out += ",\"id\":";
  appendQuotedJson(out, id, JsonEscapeStyle::Compact);
  out += ",\"kind\":";
  appendQuotedJson(out, kind, JsonEscapeStyle::Compact);
  out += ",\"source_id\":";
  appendQuotedJson(out, sourceId, JsonEscapeStyle::Compact);
  out += ",\"status\":";
  appendQuotedJson(out, exportStatusName(status), JsonEscapeStyle::Compact);
  out += '}';
  return out;
}

ArtifactExporter::ArtifactExporter(std::uint64_t maxEstimatedBytes, std::uint64_t firstJobNumber)
    : maxEstimatedBytes_(maxEstimatedBytes), nextJobNumber_(firstJobNumber) {}

std::string ArtifactExporter::submit(ExportRequest request, std::uint64_t estimatedBytes) {
  // Both checks throw before the lock, so a rejected request never advances the counter.
  if (!isExportKind(request.kind) || request.sourceId.empty() || request.requester.empty()) {
    throw std::invalid_argument("invalid export request");
  }
  if (estimatedBytes > maxEstimatedBytes_) {
    throw std::invalid_argument("export resource estimate exceeds limit");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, firstJobNumber 7 gives "export-7" and then "export-8".
  std::string id = "export-" + std::to_string(nextJobNumber_);
  ExportJob job;
  job.id = id;
  job.kind = std::move(request.kind);
  job.sourceId = std::move(request.sourceId);
  job.requester = std::move(request.requester);
  job.redactSensitive = request.redactSensitive;
  job.status = ExportStatus::queued;
  job.estimatedBytes = estimatedBytes;
  jobs_.emplace(id, std::move(job));  // an id already present keeps its job
  ++nextJobNumber_;
  return id;
}

std::optional<ExportJob> ArtifactExporter::job(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::nullopt;
  // A copy is returned so the caller holds nothing into the map once the lock is released.
  return found->second;
}

}  // namespace Pelorin::Core::Monitoring
