#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Pelorin::Core::Platform {

// A child process started from a program file (never looked up on PATH).
// Move-only. Destroying a ChildProcess that still owns a running child stops
// it as terminate() does, so no child outlives its owner and none is left as
// a zombie.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `program` with argv[0] = `program` and `arguments` after it, in
  // `workingDirectory` (empty: the caller's), with the caller's standard
  // streams and environment. Throws std::system_error when it cannot start.
  static ChildProcess spawn(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments,
                            const std::filesystem::path& workingDirectory = {});

  // True while a child is owned (started and not yet reaped).
  bool owned() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // True while the child runs; reaps it (and records its status) once it
  // has ended.
  bool running();

  // Waits up to `timeout` for the child to end, polling; returns its exit
  // status as exitStatus() does, or nullopt when it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);

  // Asks a running child to stop with SIGTERM, waits up to `grace` for it,
  // then kills it; always reaps. Does nothing when no child is owned.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // The ended child's exit code, or -1 when it was ended by a signal; nullopt
  // while it runs or when none was started.
  std::optional<int> exitStatus() const { return status_; }

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  bool reap(bool block);

  int pid_ = -1;
  std::optional<int> status_;
};

}  // namespace Pelorin::Core::Platform
