#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using RunResult = test_support::ProgramResult;
using test_support::readWholeFile;

// Expected figures: placement hashes are FNV-1a (basis 0x14650fb0739d0383) of
// the canonical placement texts, built and hashed separately in python from
// the orchestration IR of the example system (hash 0x3eba0c9c72bcda4d) and the
// identity strings; the fingerprint is that of the fixture inventory's text;
// the peaks are 71303360 (sync), 269485048 (transformer) and 67113344
// (spiking), derived by hand from the estimator formulas.
const std::string kFingerprint = "6160856276842443816";

class StagiroTest : public ::testing::Test {
 protected:
  // Runs Stagiro in the test folder; its output is captured outside that folder.
  RunResult run(const std::vector<std::string>& args) const {
    return test_support::runProgram(STAGIRO_PATH, args, dir_, capture_.path());
  }

  // Writes `text` as `name` in the test folder and runs Stagiro on it.
  RunResult runOn(const std::string& name, const std::string& text) const {
    work_.write(name, text);
    return run({name});
  }

  ScratchFolder work_;
  const fs::path dir_ = work_.path();
  ScratchFolder capture_;
};

std::string placement(const std::string& body, const std::string& system = "composite-three-engine") {
  return "placement p for system " + system + " {\n  format: 1;\n" + body + "}\n";
}

const std::string kExamplePath =
    std::string(PELORIN_SOURCE_DIR) + "/Nivora/examples/placement/demo.nplace";

const std::string kExampleReport =
    "Resolved deployment (portable inventory fixture)\n"
    "placement_hash=16716556640513430228 hardware_fingerprint=" + kFingerprint + "\n"
    "pelorin-sync -> cpu0\n"
    "intuition-transformer -> gpu0\n"
    "temporal-dpsh -> cpu0\n"
    "cpu0 requested=138416704 usable=335544320 headroom=197127616\n"
    "gpu0 requested=269485048 usable=2147483648 headroom=1877998600\n";

TEST_F(StagiroTest, ResolvesTheExamplePlacement) {
  // first_fit: the transformer is pinned to gpu0 (1 GiB reserved); the sync
  // and spiking engines fill cpu0 (64 MiB reserved) by descending peak.
  const RunResult first = run({kExamplePath});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, kExampleReport);
  const RunResult second = run({kExamplePath});
  EXPECT_EQ(second.out, first.out);

  // The file is read as bytes: with CRLF line ends it is the same placement.
  std::string crlf;
  for (char c : readWholeFile(kExamplePath)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const RunResult windows = runOn("crlf.nplace", crlf);
  EXPECT_EQ(windows.exitCode, 0) << windows.err;
  EXPECT_EQ(windows.out, kExampleReport);
}

TEST_F(StagiroTest, ExplicitPlacementReportsEveryBoundDevice) {
  const RunResult r = runOn("run.nplace",
                            "placement run for system composite-three-engine {\n"
                            "  format: 1;\n"
                            "  device c { kind: cpu; reserve: 64 MiB; }\n"
                            "  device g { kind: cuda; selector: { index: 0; }; }\n"
                            "  engine temporal-dpsh { device: c; }\n"
                            "  engine intuition-transformer { device: g; }\n"
                            "  engine pelorin-sync { device: c; }\n"
                            "}\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Resolved deployment (portable inventory fixture)\n"
            "placement_hash=9252436775016681686 hardware_fingerprint=" + kFingerprint + "\n"
            "pelorin-sync -> c\n"
            "intuition-transformer -> g\n"
            "temporal-dpsh -> c\n"
            "c requested=138416704 usable=335544320 headroom=197127616\n"
            "g requested=269485048 usable=3221225472 headroom=2951740424\n");
}

TEST_F(StagiroTest, EveryFailureIsOneLineOnStandardError) {
  const std::string allOnCpu =
      "  device c { kind: cpu; }\n"
      "  engine pelorin-sync { device: c; }\n"
      "  engine intuition-transformer { device: c; }\n"
      "  engine temporal-dpsh { device: c; }\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> file;  // written as the first argument when present
    std::string err;
  };
  const std::vector<Row> rows = {
      {"no argument", {}, std::nullopt, "usage: Stagiro <file.nplace>"},
      {"two arguments", {kExamplePath, kExamplePath}, std::nullopt, "usage: Stagiro <file.nplace>"},
      {"missing file", {"missing.nplace"}, std::nullopt, "cannot open placement file: missing.nplace"},
      {"a folder", {"."}, std::nullopt, "cannot open placement file: ."},
      {"empty file", {"empty.nplace"}, "", "empty.nplace:1:1: expected 'placement'"},
      // A carriage return counts as one column.
      {"syntax error", {"bad.nplace"}, "placement p for system s {\r=",
       "bad.nplace:1:28: unexpected character '='"},
      {"other system, more problems",
       {"other.nplace"},
       placement("  device g { kind: cuda; }\n  engine nope { }\n", "x"),
       "placement.system: placement targets system 'x' but graph is 'composite-three-engine'"},
      {"explicit without an engine",
       {"explicit.nplace"},
       placement("  policy: explicit;\n  device c { kind: cpu; }\n"
                 "  engine pelorin-sync { device: c; }\n"
                 "  engine intuition-transformer { device: c; }\n"),
       "engine.temporal-dpsh: explicit placement requires an entry for every system engine"},
      {"model on the sync engine",
       {"model.nplace"},
       placement("  engine pelorin-sync { model { artifact: \"m.ntm\"; } }\n"),
       "engine.pelorin-sync.model: model block is only valid for transformer engines"},
      {"out of memory",
       {"oom.nplace"},
       placement("  policy: explicit;\n" + allOnCpu),
       "device.c: OOM preflight: requested 407901752 bytes, usable 402653184 bytes after "
       "reserve 0"},
      // 88080384 usable bytes: the transformer fits nowhere, and so does the
      // spiking engine once the sync engine is in; the first sorted issue wins.
      {"first fit full",
       {"full.nplace"},
       placement("  policy: first_fit;\n  device c { kind: cpu; reserve: 300 MiB; }\n"),
       "engine.intuition-transformer: first_fit cannot place peak 269485048 bytes on any "
       "allowed device"},
      {"first fit reserve",
       {"reserve.nplace"},
       placement("  policy: first_fit;\n  device c { kind: cpu; reserve: 1 GiB; }\n"),
       "device.c: external reserve exceeds currently usable memory"},
  };
  for (const Row& row : rows) {
    if (row.file) work_.write(row.args.at(0), *row.file);
    const RunResult r = run(row.args);
    EXPECT_EQ(r.exitCode, 1) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
    EXPECT_EQ(r.err, "deployment example: " + row.err + "\n") << row.name;
  }
}

}  // namespace
