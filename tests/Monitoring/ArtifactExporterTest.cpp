/*
 * Tests the artifact exporter on its own and behind the monitoring service. submit() either throws
 * std::invalid_argument or stores a queued job under an "export-N" id, and job() looks that id up
 * as an optional. The tests cover which requests are accepted, how ids are numbered from the
 * constructor's start value, and the POST /api/v1/exports and GET /api/v1/exports/<id> routes.
 * Refused requests store no job, and concurrent submits get a gap-free, duplicate-free run of ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../Support/ExpectThrow.h"
#include "Core/Monitoring/ArtifactExporter.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;

namespace {

// Builds the request body by plain concatenation with no escaping, so the arguments must not
// contain quotes or backslashes. extra is spliced in just before the closing brace, so it must
// start with a comma, e.g. ",\"redact_sensitive\":false".
std::string exportBody(const std::string& kind, const std::string& source,
                       const std::string& requester, std::uint64_t estimate,
                       const std::string& extra = "") {
  return "{\"kind\":\"" + kind + "\",\"source_id\":\"" + source + "\",\"requester\":\"" +
         requester + "\",\"estimated_bytes\":" + std::to_string(estimate) + extra + "}";
}

}  // namespace

TEST(ArtifactExporter, StatusNames) {
  // Values 0 to 3 are the four real statuses. The cast of 4 is out of range, and the test expects
  // it to fall back to "failed".
  const char* names[] = {"queued", "running", "complete", "failed", "failed"};
  for (int v = 0; v < 5; ++v) EXPECT_EQ(exportStatusName(static_cast<ExportStatus>(v)), names[v]);
}

TEST(ArtifactExporter, SubmitRules) {
  // As these tests use it, the first argument is the byte-estimate limit (1000 passes, 1001 is
  // refused) and the second is the number of the first id issued (41).
  ArtifactExporter exporter(1000, 41);
  for (const char* kind : {"nsys", "checkpoint", "ntm", "ntt", "nts", "lora", "memory_collection",
                           "memory_records", "tensor_slice", "trace", "metrics", "event_window"}) {
    // The request fields are kind, source id, requester and redact flag, in that order; the last
    // two are read back through job() below.
    EXPECT_NO_THROW(exporter.submit({kind, "src", "ana", true}, 1)) << kind;
  }
  struct Row {
    ExportRequest request;
    std::uint64_t estimate;
    std::string message;
  };
  // The kind check is an exact, case-sensitive match: "NTM" fails where "ntm" passed. Empty kind,
  // source or requester is refused with the same generic message, and only the estimate check has
  // its own text.
  const Row rows[] = {
      {{"NTM", "src", "ana", true}, 1, "invalid export request"},
      {{"model", "src", "ana", true}, 1, "invalid export request"},
      {{"", "src", "ana", true}, 1, "invalid export request"},
      {{"ntm", "", "ana", true}, 1, "invalid export request"},
      {{"ntm", "src", "", true}, 1, "invalid export request"},
      {{"ntm", "src", "ana", true}, 1001, "export resource estimate exceeds limit"},
  };
  for (const auto& row : rows) {
    test_support::expectThrow<std::invalid_argument>(
        [&] { exporter.submit(row.request, row.estimate); }, row.message);
  }
  // Refusals used no id: the twelve accepted jobs are 41..52, the next is 53.
  EXPECT_EQ(exporter.submit({"ntm", "src", "ana", false}, 1000), "export-53");
  const auto job = exporter.job("export-53");
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->redactSensitive);
  EXPECT_EQ(job->requester, "ana");
  // An id that has not been issued yet gives an empty optional, not an exception.
  EXPECT_FALSE(exporter.job("export-54").has_value());
}

TEST(ArtifactExporter, Routes) {
  Harness h;
  ArtifactExporter exporter(1000, 1);
  h.capabilities.exporter = &exporter;
  // The limit is set below the size of the submit reply. POST still answers 202 while the GET
  // below answers 413.
  h.limits.maxResponseBytes = 20;  // the submit answer is not limited, the read is
  const auto service = h.service();

  const auto first =
      service->handle(request("POST", "/api/v1/exports", {}, exportBody("ntm", "model-a", "ana", 1000)));
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.contentType, "application/json");
  // After "schema" the keys are alphabetical. Requester and the redact flag are stored but not
  // written into the reply.
  EXPECT_EQ(first.body,
            "{\"schema\":\"nivora-export-job/1\",\"artifact_name\":\"\",\"checksum\":\"\","
            "\"error\":\"\",\"estimated_bytes\":1000,\"id\":\"export-1\",\"kind\":\"ntm\","
            "\"source_id\":\"model-a\",\"status\":\"queued\"}");
  const auto second = service->handle(request(
      "POST", "/api/v1/exports", {}, exportBody("trace", "t", "bob", 0, ",\"redact_sensitive\":false")));
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(ordered_json::parse(second.body)["id"], "export-2");
  EXPECT_TRUE(exporter.job("export-1")->redactSensitive);  // absent means true
  EXPECT_FALSE(exporter.job("export-2")->redactSensitive);

  const std::string post = "POST";
  const std::string exports = "/api/v1/exports";
  // A wrongly typed redact_sensitive or a missing estimated_bytes is a shape error (invalid_json,
  // empty message), not a rule error (invalid_request).
  const ErrorRow rows[] = {
      {post, exports, exportBody("ntm", "m", "ana", 1001), 400, "invalid_request",
       "export resource estimate exceeds limit"},
      {post, exports, exportBody("Ntm", "m", "ana", 1), 400, "invalid_request",
       "invalid export request"},
      {post, exports, exportBody("ntm", "m", "ana", 1, ",\"redact_sensitive\":\"no\""), 400,
       "invalid_json", ""},
      {post, exports, "{\"kind\":\"ntm\",\"source_id\":\"m\",\"requester\":\"a\"}", 400,
       "invalid_json", ""},
  };
  expectErrorRows(*service, rows);
  // None of the four refused posts left a job behind.
  EXPECT_FALSE(exporter.job("export-3").has_value());

  EXPECT_EQ(service->handle(request("GET", "/api/v1/exports/export-1")).status, 413);
  EXPECT_EQ(service->handle(request("GET", "/api/v1/exports/export-9")).body,
            errorBody("export_not_found", "unknown export id"));
  // An empty id segment is not routed to the lookup at all, so it gives a plain 404 rather than
  // export_not_found.
  EXPECT_EQ(service->handle(request("GET", "/api/v1/exports/")).status, 404);

  h.limits.maxResponseBytes = 1 << 20;
  const auto reader = h.service();
  const auto read = reader->handle(request("GET", "/api/v1/exports/export-1"));
  EXPECT_EQ(read.status, 200);
  // A later read of the stored job produces exactly the bytes the submit returned, so it is still
  // queued.
  EXPECT_EQ(read.body, first.body);
}

// Four threads submit 250 jobs each against a limit of 10 bytes with estimate 1. Ids 1 to 1000
// must all exist and 1001 must not, which rules out both lost and duplicated numbers.
TEST(ArtifactExporter, ConcurrentSubmitsGetDistinctIds) {
  ArtifactExporter exporter(10, 1);
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) exporter.submit({"metrics", "s", "r", true}, 1);
    });
  }
  for (auto& t : threads) t.join();
  for (int n = 1; n <= kThreads * kEach; ++n) {
    ASSERT_TRUE(exporter.job("export-" + std::to_string(n)).has_value()) << n;
  }
  EXPECT_FALSE(exporter.job("export-" + std::to_string(kThreads * kEach + 1)).has_value());
}
