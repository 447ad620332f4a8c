#include "Core/Platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Core/Platform/FaultInjection.h"

namespace Pelorin::Core::Platform {
namespace {

// Names are drawn at random, so no file left behind by any earlier writer
// can hold them; this many draws in a row all taken means something else is
// wrong.
constexpr int kNameAttempts = 16;

[[noreturn]] void fail(FileStep step, const std::filesystem::path& path, int error) {
  static constexpr const char* kNames[] = {"open", "write", "fsync", "link", "close", "rename"};
  throw AtomicWriteError(step, error, path,
                         std::string(kNames[static_cast<int>(step)]) + " failed for '" +
                             path.string() + "': " + std::strerror(error));
}

// The name the link was to give never came to exist, so the message names
// the target whose temporary it was.
[[noreturn]] void failLink(const std::filesystem::path& target, const std::filesystem::path& temp,
                           int error) {
  throw AtomicWriteError(
      FileStep::Link, error, temp,
      "link failed for the temporary of '" + target.string() + "': " + std::strerror(error));
}

// Fails the step before it runs when a test asked for it.
bool injected(FileStep step) {
  const int error = takeInjectedFileFault(step);
  if (error == 0) return false;
  errno = error;
  return true;
}

// 64 bits from the kernel's random source; where that is missing, the clock,
// a counter and the process id mixed, which still differ from any earlier
// process's.
std::uint64_t randomWord() {
  std::uint64_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) {
    return word;
  }
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1, std::memory_order_relaxed) << 32) ^
                    static_cast<std::uint64_t>(::getpid());
  // The SplitMix64 finaliser spreads every input bit over the word.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// An unnamed temporary can only be linked in through /proc.
bool unnamedTemporariesLinkable() {
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
}

// The errors with which open refuses O_TMPFILE on a kernel or filesystem
// without it.
bool unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL;
}

// The errors with which some sandboxes, container and security profiles and
// syscall filters refuse the link through /proc although /proc is there: no
// fault of the file or the disk.
bool linkRefused(int error) {
  return error == EPERM || error == EACCES || error == ENOENT || error == EXDEV || error == ENOSYS;
}

// The temporary this write created; removed unless it became the target.
// Where the filesystem supports it the temporary has no name while its bytes
// are written (a writer that dies then leaves nothing behind) and is linked
// under its name just before the rename; elsewhere, and where that link is
// refused, it is created under its name. The name, chosen when the temporary
// is opened, is `target` + suffix + "." + process id + "." + a random number,
// and is taken exclusively.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (named_ && !committed_) ::unlink(path_.c_str());
  }

  // Opens the temporary beside `target`; false with errno set on failure.
  bool create(const std::filesystem::path& target, std::string_view suffix) {
    stem_ = target.string() + std::string(suffix) + "." +
            std::to_string(static_cast<long long>(::getpid())) + ".";
    path_ = nextName();
    int error = injected(FileStep::Open) ? errno : 0;
    if (error == 0 && unnamedTemporariesLinkable()) {
      std::filesystem::path folder = target.parent_path();
      if (folder.empty()) folder = ".";
      fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
      if (fd_ >= 0) return true;
      error = errno;
    }
    if (error != 0 && !unsupported(error)) {
      errno = error;
      return false;
    }
    return createNamed();
  }

  // Creates the temporary under its name, drawing another name should a file
  // hold it. O_EXCL makes the name this write's alone: another writer's
  // temporary, even one left by a crash, is never opened. False with errno set
  // on failure.
  bool createNamed() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      if (attempt > 0) path_ = nextName();
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        named_ = true;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Gives an unnamed temporary its name (another one should a file hold it
  // by now); a named one has it already. False with errno set on failure.
  bool link() {
    if (named_) return true;
    if (injected(FileStep::Link)) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      if (attempt > 0) path_ = nextName();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = true;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Drops an unnamed temporary that could not be linked and creates a named
  // one in its place under a new name; closing the unnamed file frees it, so
  // nothing is left of it. False with errno set on failure.
  bool replaceWithNamed() {
    ::close(fd_);
    fd_ = -1;
    path_ = nextName();
    return createNamed();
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
  std::string nextName() const { return stem_ + std::to_string(randomWord()); }

  std::string stem_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool named_ = false;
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

// Writes every byte to the temporary and flushes it through the descriptor
// that wrote them: an unnamed temporary could not be reopened for it.
void writeAndSync(const TempFile& temp, std::span<const std::uint8_t> bytes) {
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
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         std::string_view tempSuffix) {
  TempFile temp;
  if (!temp.create(target, tempSuffix)) fail(FileStep::Open, temp.path(), errno);
  writeAndSync(temp, bytes);
  // The name only now, just before the rename.
  if (!temp.link()) {
    const int error = errno;
    if (!linkRefused(error)) failLink(target, temp.path(), error);
    // Refused, the write goes the way it goes where /proc is missing. The bytes
    // are still at hand, so they are written again rather than copied over.
    if (!temp.replaceWithNamed()) fail(FileStep::Open, temp.path(), errno);
    writeAndSync(temp, bytes);
  }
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
