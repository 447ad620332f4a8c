#include "Core/Platform/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Core/Platform/FaultInjection.h"

namespace Pelorin::Core::Platform {
namespace {

// Stale temporaries of a crashed writer whose process id came round again are
// skipped; this many names in a row taken means something else is wrong.
constexpr int kTemporaryNameAttempts = 64;

[[noreturn]] void fail(FileStep step, const std::filesystem::path& path, int error) {
  static constexpr const char* kNames[] = {"open", "write", "fsync", "close", "rename"};
  throw AtomicWriteError(step, error, path,
                         std::string(kNames[static_cast<int>(step)]) + " failed for '" +
                             path.string() + "': " + std::strerror(error));
}

// Fails the step before it runs when a test asked for it.
bool injected(FileStep step) {
  const int error = takeInjectedFileFault(step);
  if (error == 0) return false;
  errno = error;
  return true;
}

// The temporary this write created; removed unless it became the target.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !committed_) ::unlink(path_.c_str());
  }

  // Creates a fresh name beside `target`; false with errno set on failure.
  // O_EXCL makes the name this write's alone: another writer's temporary,
  // even one with the same process id left by a crash, is never opened.
  bool create(const std::filesystem::path& target, std::string_view suffix) {
    static std::atomic<std::uint64_t> serial{0};
    const std::string stem = target.string() + std::string(suffix) + "." +
                             std::to_string(static_cast<long long>(::getpid())) + ".";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      path_ = stem + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
      fd_ = injected(FileStep::Open)
                ? -1
                : ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        created_ = true;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Closes the descriptor; false with errno set when close reports an error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

// The rename is durable only once the folder entry is on disk. Filesystems
// that cannot sync a folder at all answer EINVAL; there is nothing to wait for.
void syncFolder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  int error = 0;
  if (injected(FileStep::FolderSync)) {
    error = errno;
  } else {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      error = errno;
    } else {
      if (::fsync(dirFd) != 0 && errno != EINVAL) error = errno;
      ::close(dirFd);
    }
  }
  if (error != 0) {
    throw AtomicWriteError(FileStep::FolderSync, error, folder,
                           "folder sync failed for '" + folder.string() + "' after '" +
                               target.string() + "' was already replaced: " + std::strerror(error));
  }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         std::string_view tempSuffix) {
  TempFile temp;
  if (!temp.create(target, tempSuffix)) fail(FileStep::Open, temp.path(), errno);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = injected(FileStep::Write)
                          ? -1
                          : ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(FileStep::Write, temp.path(), errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (injected(FileStep::Sync) || ::fsync(temp.fd()) != 0) fail(FileStep::Sync, temp.path(), errno);
  const bool closed = temp.close();
  if (injected(FileStep::Close) || !closed) fail(FileStep::Close, temp.path(), errno);

  if (injected(FileStep::Rename) || ::rename(temp.path().c_str(), target.c_str()) != 0) {
    fail(FileStep::Rename, target, errno);
  }
  temp.commit();
  syncFolder(target);
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string_view tempSuffix) {
  writeFileAtomically(target,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      tempSuffix);
}

}  // namespace Pelorin::Core::Platform
