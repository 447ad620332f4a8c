#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace {

// The summary derived apart from the program, by a python3 script that
// follows the stated layouts and rules:
// - the manifest hash is FNV-1a 64 (basis 0x14650fb0739d0383, prime
//   0x100000001b3) of the canonical manifest text
//   "14390287863771800756;E:intuition-transformer:transformer:1:2:1;D:6;V:host;
//   C:execute=2:example-20:1:composite-v2;E:memory-engine:sync-and-memory:1:0:1;...
//   A:intent-to-scalar:schema-adapter.3:1:3:1:0;C:convert=2:nivora_adapter_test:1:
//   o06-conformance-v1;", whose first field is the system hash (the same hash of
//   the orchestration IR built byte by byte from the example description with
//   every location cleared);
// - the counts come from walking the message flow, which does not depend on
//   values: every connection has delay 1, work runs in (time, engine, kind,
//   key, sequence) order up to time 9. Per time 0..9 the transitions are
//   1, 1, 2, 2, 3, 4, 5, 7, 9, 12 (46). Trace events: one for the initial
//   external work plus one per published message (sync 9, memory 11,
//   transformer 2 x 15, spiking 11: 61), 62 in all.
const std::string kSummary =
    "Composite Nivora example\n"
    "manifest=3805867512254880887 commits=46 trace_events=62\n"
    "pelorin-sync executions=9 inputs=8 outputs=9\n"
    "memory-engine executions=11 inputs=11 outputs=11\n"
    "intuition-transformer executions=15 inputs=15 outputs=30\n"
    "temporal-dpsh executions=11 inputs=11 outputs=11\n";

test_support::ProgramResult runExample(const std::vector<std::string>& arguments = {}) {
  ScratchFolder work;
  ScratchFolder capture;
  test_support::ProgramResult result =
      test_support::runProgram(COMPOSITE_EXAMPLE_PATH, arguments, work.path(), capture.path());
  // The program reads and writes no files.
  EXPECT_TRUE(work.entries().empty());
  return result;
}

}  // namespace

TEST(CompositeExample, PrintsTheSixLineSummaryOfACompleteRun) {
  const test_support::ProgramResult r = runExample();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kSummary);
  EXPECT_EQ(r.err, "");
}

TEST(CompositeExample, TwoRunsPrintTheSameAndArgumentsAreIgnored) {
  const test_support::ProgramResult first = runExample();
  const test_support::ProgramResult second = runExample({"--help", "x.nivora"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
}
