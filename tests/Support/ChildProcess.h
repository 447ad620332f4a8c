#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/Support/ShedFreedMemory.h"

// A program started as a user starts it, with its standard output read
// through a pipe while it runs. Standard error goes to `stderrPath` (or is
// dropped). The environment is the test's own with `setEnv` applied (an
// entry with no value removes the variable). The destructor kills a child
// that is still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& setEnv = {},
               const std::string& stderrPath = "/dev/null") {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    test_support::shedFreedMemory();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      const int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, STDIN_FILENO);
      for (const auto& [name, value] : setEnv) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }

  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    if (out_ >= 0) ::close(out_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the child has written to standard output so far.
  const std::string& output() {
    drain(0);
    return output_;
  }

  // Waits until the output holds `text` at or after `from`; false after
  // `timeout` or when the child ended without writing it.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout,
               std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (output_.find(text, from) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!drain(static_cast<int>(std::min<long long>(left.count(), 100))) && !running()) {
        drain(0);
        return output_.find(text, from) != std::string::npos;
      }
    }
  }

  void signal(int number) { ::kill(pid_, number); }

  // The wait status once the child ended within `timeout` (its output read
  // to the end), or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      drain(20);
    }
    while (drain(0)) {
    }
    return status_;
  }

  bool running() {
    if (status_) return false;
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      status_ = status;
      peakRssKiB_ = usage.ru_maxrss;
    }
    return !status_;
  }

  // The ended child's peak resident set in KiB (the kernel's high-water mark, VmHWM);
  // 0 while it runs.
  long peakRssKiB() const { return peakRssKiB_; }

 private:
  // Reads what is there, waiting up to `ms` for the first bytes. False at
  // the end of the output or when nothing came.
  bool drain(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    bool any = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
      any = true;
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
  long peakRssKiB_ = 0;
};
