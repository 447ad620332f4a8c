#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Platform/AtomicFile.h"
#include "Core/Platform/Clock.h"
#include "Core/Platform/FaultInjection.h"
#include "Core/Platform/Process.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Support/UnnamedFiles.h"

namespace fs = std::filesystem;
using namespace Pelorin::Core::Platform;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A writer's content: `size` bytes of one letter and a final line feed, so a
// cut or mixed file never passes `isWhole`.
std::string contentOf(char letter, std::size_t size) {
  return std::string(size - 1, letter) + "\n";
}

bool isWhole(const std::string& text, const std::vector<std::string>& allowed) {
  for (const std::string& candidate : allowed) {
    if (text == candidate) return true;
  }
  return false;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void TearDown() override { clearFileFaults(); }
  ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

}  // namespace

TEST_F(AtomicFileTest, WritesAndReplaces) {
  const fs::path target = dir_ / "model.ntm";
  writeFileAtomically(target, std::string_view("first"));
  EXPECT_EQ(readAll(target), "first");
  writeFileAtomically(target, std::string_view("second, longer"), ".part");
  EXPECT_EQ(readAll(target), "second, longer");
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"model.ntm"});
}

// A left-over entry at the old fixed temporary name (a crashed writer's file,
// or a folder) no longer blocks a write, and is not touched by it.
TEST_F(AtomicFileTest, StaleEntryAtTheSuffixNameDoesNotBlock) {
  const fs::path target = dir_ / "network.bin";
  fs::create_directories(dir_ / "network.bin.part");
  writeFileAtomically(target, std::string_view("new"), ".part");
  EXPECT_EQ(readAll(target), "new");
  EXPECT_TRUE(fs::is_directory(dir_ / "network.bin.part"));
  EXPECT_EQ(scratch_.entries(), (std::set<std::string>{"network.bin", "network.bin.part"}));
}

// Whatever step fails, the old file stays whole and no temporary is left.
TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  const FileStep steps[] = {FileStep::Open, FileStep::Write, FileStep::Sync, FileStep::Close,
                            FileStep::Rename};
  const fs::path target = dir_ / "network.bin";
  writeFileAtomically(target, std::string_view("old contents"));
  for (FileStep step : steps) {
    injectFileFault(step, ENOSPC);
    EXPECT_THROW(writeFileAtomically(target, std::string_view("new"), ".part"), std::runtime_error)
        << static_cast<int>(step);
    EXPECT_EQ(readAll(target), "old contents") << static_cast<int>(step);
    EXPECT_EQ(scratch_.entries(), std::set<std::string>{"network.bin"}) << static_cast<int>(step);
  }
}

// The folder sync comes after the rename: its failure is reported, not
// swallowed, and the error says the target already holds the new bytes.
TEST_F(AtomicFileTest, FailedFolderSyncIsReported) {
  const fs::path target = dir_ / "model.ntm";
  writeFileAtomically(target, std::string_view("old"));
  injectFileFault(FileStep::FolderSync, EIO);
  try {
    writeFileAtomically(target, std::string_view("new"));
    ADD_FAILURE() << "nothing thrown";
  } catch (const AtomicWriteError& error) {
    EXPECT_EQ(error.step(), FileStep::FolderSync);
    EXPECT_EQ(error.systemError(), EIO);
    EXPECT_EQ(std::string(error.what()), "folder sync failed for '" + dir_.string() + "' after '" +
                                             target.string() +
                                             "' was already replaced: " + std::strerror(EIO));
  }
  EXPECT_EQ(readAll(target), "new");
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"model.ntm"});
  // Armed for one write only.
  writeFileAtomically(target, std::string_view("newer"));
  EXPECT_EQ(readAll(target), "newer");
}

// Two threads replace one target again and again while a third reads it: every
// read finds one writer's whole content, and no temporary is left behind.
TEST_F(AtomicFileTest, ConcurrentThreadsNeverShareATemporary) {
  const fs::path target = dir_ / "shared.bin";
  const std::vector<std::string> contents = {contentOf('a', 40000), contentOf('b', 90000)};
  writeFileAtomically(target, contents[0]);

  constexpr int kWrites = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (const std::string& content : contents) {
    writers.emplace_back([&target, &content, &failures] {
      for (int i = 0; i < kWrites; ++i) {
        try {
          writeFileAtomically(target, content);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  int reads = 0;
  int broken = 0;
  std::thread reader([&] {
    while (!done.load()) {
      ++reads;
      if (!isWhole(readAll(target), contents)) ++broken;
    }
  });
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  EXPECT_TRUE(isWhole(readAll(target), contents));
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"shared.bin"});
}

// The same with two processes, each with its own process id in the names.
TEST_F(AtomicFileTest, ConcurrentProcessesNeverShareATemporary) {
  const fs::path target = dir_ / "shared.bin";
  const std::vector<std::string> contents = {contentOf('c', 50000), contentOf('d', 120000)};
  writeFileAtomically(target, contents[0]);

  constexpr int kWrites = 150;
  std::vector<pid_t> children;
  for (const std::string& content : contents) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        try {
          writeFileAtomically(target, content);
        } catch (const std::exception&) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  int reads = 0;
  int broken = 0;
  std::vector<int> statuses(children.size(), 0);
  std::vector<bool> finished(children.size(), false);
  std::size_t running = children.size();
  while (running > 0) {
    ++reads;
    if (!isWhole(readAll(target), contents)) ++broken;
    for (std::size_t c = 0; c < children.size(); ++c) {
      if (!finished[c] && ::waitpid(children[c], &statuses[c], WNOHANG) == children[c]) {
        finished[c] = true;
        --running;
      }
    }
  }
  for (std::size_t c = 0; c < children.size(); ++c) {
    EXPECT_TRUE(WIFEXITED(statuses[c]) && WEXITSTATUS(statuses[c]) == 0) << "writer " << c;
  }
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  EXPECT_TRUE(isWhole(readAll(target), contents));
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"shared.bin"});
}

// A writer killed at any moment leaves the target with its old or its new
// content, never a part. (A temporary it had named but not yet renamed stays
// behind: a killed process cannot clean up.)
TEST_F(AtomicFileTest, KilledWriterLeavesOldOrNew) {
  const fs::path target = dir_ / "killed.bin";
  const std::vector<std::string> contents = {contentOf('o', 300000), contentOf('p', 700000),
                                             contentOf('q', 500000)};
  writeFileAtomically(target, contents[0]);
  std::mt19937 random(46);
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::size_t i = 1;; ++i) writeFileAtomically(target, contents[i % contents.size()]);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
    ASSERT_TRUE(isWhole(readAll(target), contents)) << "round " << round;
  }
}

// True when the stopped process `pid` holds a file of `folder` open that has
// no name there (an unnamed temporary reads "<folder>/#<inode> (deleted)").
bool holdsUnnamedFileIn(pid_t pid, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  const std::string suffix = " (deleted)";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string link = fs::read_symlink(entry.path(), error).string();
    if (!error && link.starts_with(prefix) && link.ends_with(suffix)) return true;
  }
  return false;
}

// Killed while the content is being written (the writer caught stopped,
// holding its temporary open while the folder shows no name for it), a
// writer leaves nothing behind: its temporary has no name until just before
// the rename.
TEST_F(AtomicFileTest, WriterKilledWhileWritingLeavesNoTemporary) {
  if (!linksUnnamedTemporaries(dir_)) {
    GTEST_SKIP() << "the filesystem of " << dir_
                 << " has no unnamed files (O_TMPFILE): a writer killed there leaves its named "
                    "temporary behind";
  }
  const fs::path target = dir_ / "killed.bin";
  const std::vector<std::string> contents = {contentOf('k', 3000000), contentOf('m', 5000000)};
  writeFileAtomically(target, contents[0]);
  auto startWriter = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (std::size_t i = 1;; ++i) writeFileAtomically(target, contents[i % contents.size()]);
    }
    return pid;
  };
  std::mt19937 random(53);
  constexpr int kKills = 36;
  int kills = 0;
  int stops = 0;
  pid_t pid = startWriter();
  ASSERT_GT(pid, 0);
  while (kills < kKills && stops < 30 * kKills) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ++stops;
    if (!holdsUnnamedFileIn(pid, dir_) || scratch_.entries() != std::set<std::string>{"killed.bin"}) {
      ::kill(pid, SIGCONT);
      continue;
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kills;
    ++kills;
    ASSERT_TRUE(isWhole(readAll(target), contents)) << "kill " << kills;
    ASSERT_EQ(scratch_.entries(), std::set<std::string>{"killed.bin"}) << "kill " << kills;
    pid = startWriter();
    ASSERT_GT(pid, 0);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(kills, kKills) << "the writer was caught writing an unnamed temporary " << kills
                           << " times in " << stops << " stops";
}

// Some sandboxes, security profiles and syscall filters refuse the link
// through /proc with EPERM, EACCES, ENOENT, EXDEV or ENOSYS although /proc is
// there: the write then goes through a named temporary, as where /proc is
// missing, and leaves nothing else.
TEST_F(AtomicFileTest, RefusedLinkFallsBackToANamedTemporary) {
  if (!linksUnnamedTemporaries(dir_)) GTEST_SKIP() << "no link step in " << dir_;
  const fs::path target = dir_ / "run.ntt";
  writeFileAtomically(target, std::string_view("old contents"));
  for (const int error : {EPERM, EACCES, ENOENT, EXDEV, ENOSYS}) {
    const std::string content = std::string("written after ") + std::strerror(error);
    injectFileFault(FileStep::Link, error);
    ASSERT_NO_THROW(writeFileAtomically(target, content)) << std::strerror(error);
    EXPECT_EQ(takeInjectedFileFault(FileStep::Link), 0)
        << "no link tried: " << std::strerror(error);
    EXPECT_EQ(readAll(target), content);
    EXPECT_EQ(scratch_.entries(), std::set<std::string>{"run.ntt"}) << std::strerror(error);
  }
}

// Any other link failure fails the write: the old file stays, nothing is left,
// and the message names the link and the target (the temporary's name never
// came to exist).
TEST_F(AtomicFileTest, FailedLinkNamesTheLinkAndTheTarget) {
  if (!linksUnnamedTemporaries(dir_)) GTEST_SKIP() << "no link step in " << dir_;
  const fs::path target = dir_ / "run.ntt";
  writeFileAtomically(target, std::string_view("old contents"));
  for (const int error : {ENOSPC, EIO, EDQUOT}) {
    injectFileFault(FileStep::Link, error);
    try {
      writeFileAtomically(target, std::string_view("new"));
      ADD_FAILURE() << std::strerror(error) << ": nothing thrown";
    } catch (const AtomicWriteError& e) {
      EXPECT_EQ(e.step(), FileStep::Link);
      EXPECT_EQ(e.systemError(), error);
      EXPECT_EQ(std::string(e.what()), "link failed for the temporary of '" + target.string() +
                                           "': " + std::strerror(error));
    }
    clearFileFaults();
    EXPECT_EQ(readAll(target), "old contents") << std::strerror(error);
    EXPECT_EQ(scratch_.entries(), std::set<std::string>{"run.ntt"}) << std::strerror(error);
  }
}

// Makes every link and linkat of this process fail with `error`, as a sandbox
// that refuses links does; false where the filter cannot be installed.
bool refuseLinks(int error) {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)error;
  return false;
#endif
}

// The refusal as the kernel gives it: a writer in a process whose links fail
// with EPERM (a sandbox), EACCES (a security profile) or ENOSYS (a filter that
// answers so) still replaces the file and leaves no temporary.
TEST_F(AtomicFileTest, WriterWhoseLinksAreRefusedStillWrites) {
  if (!linksUnnamedTemporaries(dir_)) GTEST_SKIP() << "no link step in " << dir_;
  const fs::path target = dir_ / "model.ntm";
  writeFileAtomically(target, std::string_view("old contents"));
  constexpr int kNoFilter = 77;
  for (const int error : {EPERM, EACCES, ENOSYS}) {
    const std::string content = std::string("written after ") + std::strerror(error);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!refuseLinks(error)) ::_exit(kNoFilter);
      // The filter holds: no link is made from here.
      if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, (dir_ / "probe").c_str(), 0) == 0 ||
          errno != error) {
        ::_exit(2);
      }
      try {
        writeFileAtomically(target, content);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << std::strerror(error) << ": 1: the write failed (its message above); 2: links worked";
    EXPECT_EQ(readAll(target), content) << std::strerror(error);
    EXPECT_EQ(scratch_.entries(), std::set<std::string>{"model.ntm"}) << std::strerror(error);
  }
}

// Files a crashed earlier process with this process id left at every name
// the writer once counted through never stop a write, with unnamed
// temporaries and with named ones (as where the filesystem has no unnamed
// files); they are left as they are.
TEST_F(AtomicFileTest, StaleTemporariesWithThisProcessIdDoNotBlock) {
  const fs::path target = dir_ / "network.bin";
  const std::string stem = "network.bin.part." + std::to_string(::getpid()) + ".";
  std::set<std::string> stale;
  for (int serial = 0; serial < 100; ++serial) {
    scratch_.write(stem + std::to_string(serial), "stale");
    stale.insert(stem + std::to_string(serial));
  }
  struct Row {
    const char* name;
    int openError;  // what a first open of the temporary fails with; 0: nothing
  };
  const Row rows[] = {{"as the filesystem allows", 0},
                      {"named temporaries", EOPNOTSUPP},
                      {"named temporaries (old kernel)", EISDIR}};
  for (const Row& row : rows) {
    for (int write = 0; write < 3; ++write) {
      if (row.openError != 0) injectFileFault(FileStep::Open, row.openError);
      const std::string content = std::string(row.name) + " " + std::to_string(write);
      ASSERT_NO_THROW(writeFileAtomically(target, content, ".part")) << row.name;
      EXPECT_EQ(readAll(target), content) << row.name;
      std::set<std::string> expected = stale;
      expected.insert("network.bin");
      EXPECT_EQ(scratch_.entries(), expected) << row.name;
    }
  }
  EXPECT_EQ(readAll(dir_ / (stem + "42")), "stale");
}

TEST_F(AtomicFileTest, MissingFolderFails) {
  EXPECT_THROW(writeFileAtomically(dir_ / "no" / "such" / "file", std::string_view("x")),
               std::runtime_error);
}

TEST(Process, ExecutablePathIsThisTest) {
  const fs::path exe = executablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(executableDirectory(), exe.parent_path());
  EXPECT_NE(exe.filename().string().find("AtomicFileTest"), std::string::npos);
}

TEST(Clock, MonotonicNeverGoesBack) {
  std::int64_t last = monotonicNanoseconds();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = monotonicNanoseconds();
    EXPECT_GE(now, last);
    last = now;
  }
}
