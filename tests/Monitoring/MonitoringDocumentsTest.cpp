/*
 * Writes one awkward text into every string field of seven monitoring documents: runtime state,
 * error body, causal trace, command, export job, tensor slice and tensor summary. Each output must
 * then be valid JSON, with its top-level keys in the expected order, and chosen fields must parse
 * back to the exact input. The same text goes into every document, so faulty escaping of a control
 * byte, quote, backslash or multi-byte sequence shows wherever it occurs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Core/Monitoring/ArtifactExporter.h"
#include "Core/Monitoring/CausalTimeline.h"
#include "Core/Monitoring/CommandPlane.h"
#include "Core/Monitoring/TensorViewer.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;
using Strings = std::vector<std::string>;

namespace {

// Every control byte, the characters JSON escapes, and multi-byte UTF-8
// (two, three and four bytes).
std::string awkwardText() {
  std::string text;
  // Starts at 1, so the NUL byte never enters the text.
  for (int byte = 1; byte < 0x20; ++byte) text.push_back(static_cast<char>(byte));
  text += "\"\\/ \x7f p\xC5\x99\xC3\xAD\xC5\xA1t\xC4\x9B \xE2\x82\xAC \xF0\x9F\x98\x80";
  return text;
}

}  // namespace

// Each document written from valid UTF-8 parses, keeps its key order, and gives
// the texts back unchanged.
TEST(MonitoringDocuments, ParseWithTheirKeyOrder) {
  const std::string text = awkwardText();

  RuntimeStateSnapshot state;
  state.system_id = text;
  state.subjects.push_back({text, SubjectStatus::missing, text, std::nullopt});
  ObservationEnvelope observed = envelope(EntityKind::host, "local");
  observed.extensions = {{text, text}};
  // The captured subject is appended after the missing one, which is why the extension check reads
  // subjects[1]. Its key is the awkward text too, so escaping in object keys is covered.
  state.addCapturedSubject(observed);

  CausalEvent causal;
  // The chained assignment puts the same text into all six fields.
  causal.id = causal.kind = causal.entity_id = causal.clock_domain = causal.parent =
      causal.message = text;
  CausalTrace trace;
  trace.root_id = text;
  trace.events = {causal};

  CommandRecord command;
  command.id = command.impact = command.error = command.result = command.confirmation_token = text;
  command.request.target = command.request.type = text;

  ExportJob job;
  job.id = job.kind = job.sourceId = job.artifactName = job.checksum = job.error = text;

  MonitoredTensor tensor;
  tensor.id = tensor.owner = tensor.device = tensor.dtype = tensor.hash = text;
  tensor.shape = {2};
  TensorSlice slice{tensor, 0, {1.5, -2}};
  TensorSummary summary;
  summary.tensor = tensor;

  // Descriptor keys shared by the slice and summary documents, in sorted order. The lambda places
  // them after schema and before each document's own trailing keys.
  const Strings descriptor = {"device", "device_resident", "dtype", "hash", "id", "owner", "shape"};
  auto with = [](Strings head, const Strings& middle, const Strings& tail) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Row {
    const char* name;
    std::string document;
    Strings keys;
    std::function<void(const ordered_json&)> textsBack;
  };
  // The expected orders differ by document. Runtime state is fully sorted, so schema sits in the
  // middle. Command, export job and the tensor documents put schema first and sort the rest. The
  // causal trace keeps its own unsorted order.
  const Row rows[] = {
      {"runtime state", state.toJson(),
       {"barrier_sequence", "captured_at_ns", "deadline_ns", "epoch", "logical_time", "schema",
        "status", "subjects", "system_id"},
       [&](const ordered_json& d) {
         EXPECT_EQ(d["system_id"], text);
         EXPECT_EQ(d["subjects"][0]["id"], text);
         EXPECT_EQ(d["subjects"][0]["diagnostic"], text);
         EXPECT_EQ(d["subjects"][1]["observation"]["extensions"][text], text);
       }},
      {"error", makeErrorResponse(400, text, text).body, {"error"},
       [&](const ordered_json& d) {
         EXPECT_EQ(keysInOrder(d["error"]), (Strings{"code", "message"}));
         EXPECT_EQ(d["error"]["code"], text);
       }},
      {"causal trace", trace.toJson(), {"schema", "root_id", "status", "events"},
       [&](const ordered_json& d) {
         EXPECT_EQ(keysInOrder(d["events"][0]),
                   (Strings{"clock_domain", "entity_id", "id", "kind", "message", "model_time",
                            "parent", "sequence", "wall_time_ns"}));
         EXPECT_EQ(d["events"][0]["message"], text);
       }},
      {"command", command.toJson(),
       {"schema", "audit_sequence", "changes_experiment", "confirmation_token", "error", "id",
        "impact", "result", "status", "target", "type"},
       [&](const ordered_json& d) { EXPECT_EQ(d["result"], text); }},
      {"export job", job.toJson(),
       {"schema", "artifact_name", "checksum", "error", "estimated_bytes", "id", "kind",
        "source_id", "status"},
       [&](const ordered_json& d) { EXPECT_EQ(d["checksum"], text); }},
      {"tensor slice", slice.toJson(), with({"schema"}, descriptor, {"offset", "values"}),
       [&](const ordered_json& d) { EXPECT_EQ(d["owner"], text); }},
      {"tensor summary", summary.toJson(), with({"schema"}, descriptor, {"summary"}),
       [&](const ordered_json& d) {
         EXPECT_EQ(keysInOrder(d["summary"]),
                   (Strings{"histogram", "l2_norm", "max", "mean", "min", "sampled_elements"}));
         EXPECT_EQ(d["hash"], text);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Stops the test before parse would throw on an invalid document, printing the document to
    // show where escaping broke.
    ASSERT_TRUE(ordered_json::accept(row.document)) << row.document;
    const auto parsed = ordered_json::parse(row.document);
    EXPECT_EQ(keysInOrder(parsed), row.keys);
    row.textsBack(parsed);
  }
}
