// Built only with ThreadSanitizer: shows that the workers mode and the host
// pool make a race between a launch's threads visible, by running a probe
// program as a child.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace {

using ProbeRun = test_support::ProgramResult;

// Runs the probe on `kernel` with `environment` set on top of the test's own.
ProbeRun probe(const test_support::EnvironmentSettings& environment, const std::string& kernel) {
  const ScratchFolder capture;
  return test_support::runProgram(RACE_PROBE_PATH, {kernel}, std::filesystem::current_path(),
                                  capture.path(), environment);
}

constexpr const char* kReport = "ThreadSanitizer: data race";

}  // namespace

TEST(DeviceRace, WorkersModeReportsARaceBetweenThreadsOfALaunch) {
  const ProbeRun run =
      probe({{"PELORIN_DEVICE_WORKERS", "4"}, {"PELORIN_DEVICE_ORDER", "fixed"}}, "race");
  EXPECT_NE(run.err.find(kReport), std::string::npos) << run.err;
  // ThreadSanitizer's exit code when it reported something.
  EXPECT_EQ(run.exitCode, 66) << run.err;
}

TEST(DeviceRace, TheSameKernelPassesOnOneThreadAndAtomicAddsPassWithWorkers) {
  const ProbeRun oneThread = probe({{"PELORIN_DEVICE_WORKERS", "0"},
                                    {"PELORIN_DEVICE_ORDER", "fixed"},
                                    {"PELORIN_DEVICE_POOL", "1"}},
                                   "race");
  EXPECT_EQ(oneThread.err.find(kReport), std::string::npos) << oneThread.err;
  EXPECT_EQ(oneThread.exitCode, 0);
  EXPECT_EQ(oneThread.out, "4096\n");

  const ProbeRun atomic =
      probe({{"PELORIN_DEVICE_WORKERS", "4"}, {"PELORIN_DEVICE_ORDER", "shuffled"}}, "atomic");
  EXPECT_EQ(atomic.err.find(kReport), std::string::npos) << atomic.err;
  EXPECT_EQ(atomic.exitCode, 0);
  EXPECT_EQ(atomic.out, "4096\n");
}

TEST(DeviceRace, ThePoolReportsARaceAndRunsAtomicAddsCleanly) {
  // Every launch on the pool and shared, whatever its size.
  const test_support::EnvironmentSettings pool = {
      {"PELORIN_DEVICE_POOL", "4"},      {"PELORIN_DEVICE_POOL_MIN", "0"},
      {"PELORIN_DEVICE_POOL_WAIT", "1"}, {"PELORIN_DEVICE_WORKERS", "0"},
      {"PELORIN_DEVICE_ORDER", "fixed"}, {"PELORIN_DEVICE_ATOMICS", "immediate"}};
  const ProbeRun race = probe(pool, "race");
  EXPECT_NE(race.err.find(kReport), std::string::npos) << race.err;
  EXPECT_EQ(race.exitCode, 66) << race.err;

  const ProbeRun atomic = probe(pool, "atomic");
  EXPECT_EQ(atomic.err.find(kReport), std::string::npos) << atomic.err;
  EXPECT_EQ(atomic.exitCode, 0);
  EXPECT_EQ(atomic.out, "4096\n");
}
