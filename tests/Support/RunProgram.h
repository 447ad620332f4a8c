#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Support/ShedFreedMemory.h"

extern char** environ;

// Runs a built program as a user would: its own process, its own working folder, the
// arguments passed as they are (no shell), both output streams captured.
namespace test_support {

// Environment variables set for the program on top of the test's own (NAME, value).
using EnvironmentSettings = std::vector<std::pair<std::string, std::string>>;

// The whole content of a file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProgramResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A started program whose streams go to files; the test waits for it or kills it.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& workingFolder, const std::filesystem::path& outFile,
                 const std::filesystem::path& errFile, const EnvironmentSettings& environment = {})
      : outFile_(outFile), errFile_(errFile) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Built before the fork: the child only calls functions safe after it.
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : environment) {
        replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
      }
      if (!replaced) variables.push_back(entry);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    shedFreedMemory();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(workingFolder.c_str()) != 0) {
        ::_exit(127);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the end; returns the exit code, or -1 for a signal.
  int wait() { return *reap(0); }

  // Waits at most `timeout` for the end and returns the exit code (-1 for a signal);
  // nothing when the program still runs, which is then killed.
  std::optional<int> waitWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const std::optional<int> code = reap(WNOHANG)) return code;
      if (std::chrono::steady_clock::now() >= end) {
        kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Ends the program at once, without giving it a chance to flush anything.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

  // The ended program's peak resident set in KiB: the kernel's high-water mark, the
  // figure /proc shows as VmHWM while it runs. Counts the test's own resident pages at
  // the fork too, which stay far below the limits tests check.
  long peakRssKiB() const { return peakRssKiB_; }

  static std::string readAll(const std::filesystem::path& path) { return readWholeFile(path); }
  std::string out() const { return readAll(outFile_); }
  std::string err() const { return readAll(errFile_); }

 private:
  // The exit code once the program ended, or nothing (only with WNOHANG).
  std::optional<int> reap(int options) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, options, &usage) != pid_) return std::nullopt;
    pid_ = -1;
    peakRssKiB_ = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  long peakRssKiB_ = 0;
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
};

// Runs to the end. The captured streams go to files in `captureFolder`, which must not be
// the folder under test when the test compares its contents. `environment` is set for the
// program on top of the test's own variables.
inline ProgramResult runProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& workingFolder,
                                const std::filesystem::path& captureFolder,
                                const EnvironmentSettings& environment = {}) {
  const std::filesystem::path outFile = captureFolder / "captured-stdout.txt";
  const std::filesystem::path errFile = captureFolder / "captured-stderr.txt";
  StartedProgram started(program, arguments, workingFolder, outFile, errFile, environment);
  ProgramResult result;
  result.exitCode = started.wait();
  result.out = started.out();
  result.err = started.err();
  std::filesystem::remove(outFile);
  std::filesystem::remove(errFile);
  return result;
}

}  // namespace test_support
