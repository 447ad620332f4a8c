/*
 * Starts a child with posix_spawn and tracks it by pid until it is reaped. reap is the one place
 * that calls waitpid, records status_ and sets pid_ to -1; running, waitFor and terminate all work
 * through it. Moves pass ownership by setting the source's pid to -1, so only one object signals
 * or reaps a child. Move assignment first stops the child it held.
 */
#include "Core/Platform/ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace Pelorin::Core::Platform {

namespace {

// A normal exit gives its code, so exit(3) gives 3; a child ended by a signal gives -1.
int statusToExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Owns the file-actions list for one spawn and destroys it on every way out, including when a
// later step throws.
class FileActions {
 public:
  FileActions() { check(posix_spawn_file_actions_init(&actions_)); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  // The posix_spawn functions return an error number instead of setting errno, so a nonzero result
  // is thrown as it is.
  static void check(int error) {
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
  }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Stops and reaps the child this object held before taking over the other's, so that child is
    // not left behind.
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

ChildProcess ChildProcess::spawn(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 const std::filesystem::path& workingDirectory) {
  FileActions actions;
  // An empty path adds no chdir action, so the child starts in the caller's folder.
  if (!workingDirectory.empty()) {
    FileActions::check(
        posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str()));
  }
  // argStorage owns the strings and argv points into them, so argStorage must outlive the
  // posix_spawn call. For /bin/ls with arguments {"-l"}, argv is {"/bin/ls", "-l", nullptr}.
  std::vector<std::string> argStorage;
  argStorage.reserve(arguments.size() + 1);
  argStorage.push_back(program.string());
  argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argStorage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
  }
  return ChildProcess(pid);
}

bool ChildProcess::reap(bool block) {
  // No child is owned (never started, moved from or already reaped), so this counts as ended.
  if (pid_ <= 0) return true;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = statusToExitCode(status);
      pid_ = -1;
      return true;
    }
    // With WNOHANG, a result of 0 means the child still runs.
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // Not our child any more (reaped elsewhere): nothing left to wait for.
    status_ = -1;
    pid_ = -1;
    return true;
  }
}

bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 5 ms, so the status may arrive up to that long after the child ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  // A child that has already ended is reaped here and gets no signal.
  if (pid_ <= 0 || reap(false)) return;
  ::kill(pid_, SIGTERM);
  // A status means the child was reaped within the grace period; nullopt means it still runs.
  if (waitFor(grace)) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends once the child dies.
  reap(true);
}

}  // namespace Pelorin::Core::Platform
