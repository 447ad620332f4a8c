/*
 * Exercises ChildProcess end to end with real programs: argument passing and working folder, exit
 * codes, refusal of missing or bare names, stopping by terminate, by the grace timeout and by
 * destruction, and waitFor timing out. processExists checks a pid without sending a signal.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "Core/Platform/ChildProcess.h"
#include "tests/Support/ScratchFolder.h"

using namespace Pelorin::Core::Platform;
using namespace std::chrono_literals;

namespace {

// Signal 0 only probes: only ESRCH means no such process, while a failure such as EPERM still
// counts as existing.
bool processExists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // Only the first line is kept, so the newline that pwd and echo append drops out.
  std::getline(in, text);
  return text;
}

}  // namespace

TEST(ChildProcess, ExitCodesArgumentsAndWorkingFolder) {
  ScratchFolder dir;
  ChildProcess child = ChildProcess::spawn(
      "/bin/sh", {"-c", "pwd > where.txt; echo \"$1|$2\" > args.txt; exit 3", "sh", "a b", "'c'"},
      dir.path());
  EXPECT_EQ(child.waitFor(10s), 3);
  EXPECT_FALSE(child.owned());
  EXPECT_EQ(readAll(dir.file("where.txt")), dir.folder());
  // Arguments arrive as given: no shell splits or unquotes them.
  EXPECT_EQ(readAll(dir.file("args.txt")), "a b|'c'");
}

TEST(ChildProcess, MissingProgramThrowsAndNameIsNeverSearchedOnPath) {
  EXPECT_THROW(ChildProcess::spawn("/nonexistent/program", {}), std::system_error);
  // A bare name is a path relative to the current folder, not a PATH lookup.
  EXPECT_THROW(ChildProcess::spawn("sh", {"-c", "exit 0"}), std::system_error);
}

TEST(ChildProcess, TerminateStopsAndReapsARunningChild) {
  ChildProcess child = ChildProcess::spawn("/bin/sleep", {"30"});
  const int pid = child.pid();
  EXPECT_TRUE(child.running());
  child.terminate();
  EXPECT_FALSE(child.owned());
  EXPECT_EQ(child.exitStatus(), -1);
  EXPECT_FALSE(processExists(pid));
  child.terminate();  // a second call does nothing
}

TEST(ChildProcess, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  ScratchFolder dir;
  ChildProcess child = ChildProcess::spawn(
      "/bin/sh", {"-c", "trap '' TERM; touch ready; while :; do sleep 0.05; done"}, dir.path());
  // Waits up to 2 s (400 × 5 ms) for the trap to be in place, so SIGTERM is surely ignored.
  for (int i = 0; i < 400 && !std::ifstream(dir.file("ready")); ++i)
    std::this_thread::sleep_for(5ms);
  const int pid = child.pid();
  // The 100 ms grace passes unanswered, so the child must be killed.
  child.terminate(100ms);
  EXPECT_FALSE(processExists(pid));
}

TEST(ChildProcess, DestroyingTheOwnerStopsTheChild) {
  int pid = -1;
  {
    ChildProcess child = ChildProcess::spawn("/bin/sleep", {"30"});
    pid = child.pid();
    ChildProcess moved = std::move(child);
    // The moved-from object gives up the child, so only the destructor of `moved` stops it.
    EXPECT_FALSE(child.owned());
    EXPECT_TRUE(moved.owned());
  }
  EXPECT_FALSE(processExists(pid));
}

TEST(ChildProcess, WaitForTimesOutWhileTheChildRuns) {
  ChildProcess child = ChildProcess::spawn("/bin/sleep", {"30"});
  EXPECT_EQ(child.waitFor(20ms), std::nullopt);
  EXPECT_TRUE(child.running());
}
