/*
 * Runs the trellan program through the shell and checks its self-test report, its empty error
 * stream, and that no /dev/shm object named after its process id remains afterwards. It then
 * drives the child mode directly, once with a name that has no block, once with a transport
 * created in-test that holds an unexpected message, and once with a malformed name. Each child run
 * must exit with 1 and print its specific error text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "Core/Orchestration/SharedMemoryTransport.h"
#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

using namespace Pelorin::Core::Orchestration;

namespace {

using test_support::ProgramResult;
using test_support::readWholeFile;

// The shell execs the program, so pid.txt holds the program's own process id.
ProgramResult runTrellan(const ScratchFolder& dir, const std::string& args) {
  // Both output streams go to files in the scratch folder and are read back afterwards. The
  // arguments are spliced in unquoted, so callers quote names themselves, as the child tests do
  // with '...'.
  const std::string command = "echo $$ >'" + dir.file("pid.txt") + "'; exec '" +
                              std::string(TRELLAN_PATH) + "' " + args + " >'" +
                              dir.file("out.txt") + "' 2>'" + dir.file("err.txt") + "'";
  const int status = std::system(command.c_str());
  // A run that did not exit normally, for example one killed by a signal, reports exit code -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readWholeFile(dir.file("out.txt")),
          readWholeFile(dir.file("err.txt"))};
}

// Blocks and signals named after a process (its names carry its id).
std::set<std::string> sharedObjectsOf(const std::string& pid) {
  std::set<std::string> names;
  // The mark keeps the dashes around the id, so pid 12 does not match objects named for pid 123.
  const std::string mark = "Nivora-" + pid + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.find(mark) != std::string::npos) names.insert(name);
  }
  return names;
}

}  // namespace

TEST(Trellan, SelfTestPassesAcrossTwoProcessesAndLeavesNothingBehind) {
  ScratchFolder dir;
  const ProgramResult r = runTrellan(dir, "");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "windows-transport mapping=NAMED+BOUNDED ring=SPSC signals=NAMED-EVENTS "
            "process=TWO-PROCESS commit=TWO-PHASE differential=BYTE-EXACT partial=INVISIBLE "
            "epoch=INVALIDATING handshake=FAIL-CLOSED collision=REJECTED payload=WRAP-LARGE\n");
  EXPECT_EQ(r.err, "");
  std::string pid = readWholeFile(dir.file("pid.txt"));
  // Strips the newline that echo writes after the id.
  pid.erase(pid.find_last_not_of("\n") + 1);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(sharedObjectsOf(pid).empty());
  // Other arguments than exactly "--child NAME" give the parent run.
  EXPECT_EQ(runTrellan(dir, "--child").exitCode, 0);
  EXPECT_EQ(runTrellan(dir, "--other x").exitCode, 0);
}

TEST(Trellan, ChildReportsAMissingBlockAndAWrongMessage) {
  ScratchFolder dir;
  ProgramResult r = runTrellan(dir, "--child 'Local\\Nivora-1-2'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Trellan: shared transport not found\n");

  // A fixture holding another message than the one the child expects.
  const std::string name = makeSharedTransportName();
  // The fixture stays alive until the end of the test, so its block exists while the child runs
  // against it.
  auto fixture =
      WindowsSharedMemoryTransport::create(name, TransportIdentity{17, 34, 51, 7}, 4, 8192);
  TransportMessage other;
  other.message.producerEpoch = 7;
  other.message.id = {7, 78};
  ASSERT_EQ(fixture->send(other), TransportStatus::Ok);
  r = runTrellan(dir, "--child '" + name + "'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Trellan: child received invalid frame\n");

  // A name containing '/' is refused as invalid instead of being reported as not found.
  r = runTrellan(dir, "--child 'bad/name'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Trellan: invalid shared transport name\n");
}
