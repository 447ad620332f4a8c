#include "Core/Platform/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Core/Platform/FaultInjection.h"

namespace Pelorin::Core::Platform {
namespace {

[[noreturn]] void fail(FileStep step, const std::filesystem::path& path, int error) {
  static constexpr const char* kNames[] = {"open", "write", "fsync", "close", "rename"};
  throw AtomicWriteError(step, std::string(kNames[static_cast<int>(step)]) + " failed for '" +
                                   path.string() + "': " + std::strerror(error));
}

// Fails the step before it runs when a test asked for it.
bool injected(FileStep step) {
  const int error = takeInjectedFileFault(step);
  if (error == 0) return false;
  errno = error;
  return true;
}

class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int& fd() { return fd_; }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         std::string_view tempSuffix) {
  std::filesystem::path temp = target;
  temp += std::string(tempSuffix);

  TempFile guard(temp);
  int& fd = guard.fd();
  if (!injected(FileStep::Open)) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) fail(FileStep::Open, temp, errno);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = injected(FileStep::Write)
                          ? -1
                          : ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(FileStep::Write, temp, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (injected(FileStep::Sync) || ::fsync(fd) != 0) fail(FileStep::Sync, temp, errno);
  const int fdToClose = fd;
  fd = -1;
  const bool closeFailed = ::close(fdToClose) != 0;
  if (injected(FileStep::Close) || closeFailed) fail(FileStep::Close, temp, errno);

  if (injected(FileStep::Rename) || ::rename(temp.c_str(), target.c_str()) != 0) {
    fail(FileStep::Rename, target, errno);
  }
  guard.commit();

  // The rename is durable only once the folder entry is on disk.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string_view tempSuffix) {
  writeFileAtomically(target,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      tempSuffix);
}

}  // namespace Pelorin::Core::Platform
