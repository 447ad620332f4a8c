#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a built program as a user would: its own process, its own working folder, the
// arguments passed as they are (no shell), both output streams captured.
namespace test_support {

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
                 const std::filesystem::path& errFile)
      : outFile_(outFile), errFile_(errFile) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(workingFolder.c_str()) != 0) {
        ::_exit(127);
      }
      ::execv(program.c_str(), argv.data());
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
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the program at once, without giving it a chance to flush anything.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

  static std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string out() const { return readAll(outFile_); }
  std::string err() const { return readAll(errFile_); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
};

// Runs to the end. The captured streams go to files in `captureFolder`, which must not be
// the folder under test when the test compares its contents.
inline ProgramResult runProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& workingFolder,
                                const std::filesystem::path& captureFolder) {
  const std::filesystem::path outFile = captureFolder / "captured-stdout.txt";
  const std::filesystem::path errFile = captureFolder / "captured-stderr.txt";
  StartedProgram started(program, arguments, workingFolder, outFile, errFile);
  ProgramResult result;
  result.exitCode = started.wait();
  result.out = started.out();
  result.err = started.err();
  std::filesystem::remove(outFile);
  std::filesystem::remove(errFile);
  return result;
}

}  // namespace test_support
