// Built only with ThreadSanitizer: shows that the workers mode makes a race
// between a launch's threads visible, by running a probe program as a child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the probe with `environment` (NAME=value words) in front.
ProbeRun probe(const std::string& environment, const std::string& kernel) {
  const fs::path dir = fs::temp_directory_path() / ("device-race-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string command = "env " + environment + " '" + std::string(RACE_PROBE_PATH) + "' " +
                              kernel + " >'" + (dir / "out").string() + "' 2>'" +
                              (dir / "err").string() + "'";
  const int status = std::system(command.c_str());
  ProbeRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(dir / "out");
  run.err = readFile(dir / "err");
  fs::remove_all(dir);
  return run;
}

constexpr const char* kReport = "ThreadSanitizer: data race";

}  // namespace

TEST(DeviceRace, WorkersModeReportsARaceBetweenThreadsOfALaunch) {
  const ProbeRun run = probe("PELORIN_DEVICE_WORKERS=4 PELORIN_DEVICE_ORDER=fixed", "race");
  EXPECT_NE(run.err.find(kReport), std::string::npos) << run.err;
  // ThreadSanitizer's exit code when it reported something.
  EXPECT_EQ(run.exitCode, 66) << run.err;
}

TEST(DeviceRace, TheSameKernelPassesOnOneThreadAndAtomicAddsPassWithWorkers) {
  const ProbeRun oneThread = probe("PELORIN_DEVICE_WORKERS=0 PELORIN_DEVICE_ORDER=fixed", "race");
  EXPECT_EQ(oneThread.err.find(kReport), std::string::npos) << oneThread.err;
  EXPECT_EQ(oneThread.exitCode, 0);
  EXPECT_EQ(oneThread.out, "4096\n");

  const ProbeRun atomic = probe("PELORIN_DEVICE_WORKERS=4 PELORIN_DEVICE_ORDER=shuffled", "atomic");
  EXPECT_EQ(atomic.err.find(kReport), std::string::npos) << atomic.err;
  EXPECT_EQ(atomic.exitCode, 0);
  EXPECT_EQ(atomic.out, "4096\n");
}
