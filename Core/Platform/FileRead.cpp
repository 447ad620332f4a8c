#include "Core/Platform/FileRead.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Pelorin::Core::Platform {
namespace {

// The first buffer for a file whose size is not known in advance.
constexpr std::uint64_t kFirstStreamBuffer = 64 * 1024;

[[noreturn]] void fail(FileReadProblem problem, int error, const std::filesystem::path& path,
                       std::uint64_t maxBytes) {
  const std::string quoted = "'" + path.string() + "'";
  std::string message;
  switch (problem) {
    case FileReadProblem::CannotOpen:
      message = "cannot open " + quoted + ": " + std::strerror(error);
      break;
    case FileReadProblem::NotRegular: message = quoted + " is not a regular file"; break;
    case FileReadProblem::TooLarge:
      message = quoted + " is larger than " + std::to_string(maxBytes) + " bytes";
      break;
    case FileReadProblem::ReadFailed:
      message = "cannot read " + quoted + ": " + std::strerror(error);
      break;
  }
  throw FileReadError(problem, error, message);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }

 private:
  int fd_;
};

// Opens the file a user named for reading, without waiting (a FIFO's open
// would otherwise wait for a writer), and fills `status`; a folder cannot be
// opened, and anything but a regular file is refused when `nonRegular` says
// so. Throws FileReadError with nothing left open.
int openNamedFile(const std::filesystem::path& path, NonRegularFile nonRegular,
                  struct stat& status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail(FileReadProblem::CannotOpen, errno, path, 0);
  const auto refuse = [&](FileReadProblem problem, int error) {
    ::close(fd);
    fail(problem, error, path, 0);
  };
  if (::fstat(fd, &status) != 0) refuse(FileReadProblem::CannotOpen, errno);
  if (S_ISDIR(status.st_mode)) refuse(FileReadProblem::CannotOpen, EISDIR);
  if (!S_ISREG(status.st_mode) && nonRegular == NonRegularFile::Refuse) {
    refuse(FileReadProblem::NotRegular, 0);
  }
  return fd;
}

template <class Buffer>
Buffer readWithin(const std::filesystem::path& path, std::uint64_t maxBytes,
                  NonRegularFile nonRegular) {
  const auto failWith = [&](FileReadProblem problem, int error) {
    fail(problem, error, path, maxBytes);
  };
  struct stat status {};
  const int fd = openNamedFile(path, nonRegular, status);
  const Descriptor closer(fd);
  const bool regular = S_ISREG(status.st_mode);
  const auto regularSize = static_cast<std::uint64_t>(status.st_size);
  if (regular && regularSize > maxBytes) failWith(FileReadProblem::TooLarge, EFBIG);
  // A FIFO opened without a writer reads as at its end at once; wait, as cat
  // does, until a writer comes. Polling the descriptor already opened keeps
  // this to the file checked above, whatever the path names by now. Linux
  // holds back POLLHUP on a FIFO opened that way until a writer has come, so
  // a writer that closes without writing ends the wait too, with an empty
  // read.
  if (S_ISFIFO(status.st_mode)) {
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) failWith(FileReadProblem::ReadFailed, errno);
    }
  }
  // Only the open must not wait: a pipe whose writer has not written yet is
  // waited for, as any reader of a pipe does.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    failWith(FileReadProblem::ReadFailed, errno);
  }
  const auto readSome = [&](char* data, std::size_t count) -> std::size_t {
    for (;;) {
      const ssize_t got = ::read(fd, data, count);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) failWith(FileReadProblem::ReadFailed, errno);
    }
  };

  Buffer out;
  if (regular) out.resize(static_cast<std::size_t>(regularSize));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      // Full: one byte more tells the end from a file that goes on (a stream,
      // or a regular file that grew since its size was taken), so the buffer
      // itself never passes the limit.
      char next = 0;
      if (readSome(&next, 1) == 0) break;
      if (filled >= maxBytes) failWith(FileReadProblem::TooLarge, EFBIG);
      const std::uint64_t grown = std::max<std::uint64_t>(kFirstStreamBuffer, 2 * filled);
      out.resize(static_cast<std::size_t>(std::min(maxBytes, grown)));
      out[filled++] = static_cast<typename Buffer::value_type>(next);
      continue;
    }
    const std::size_t got =
        readSome(reinterpret_cast<char*>(out.data()) + filled, out.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  out.resize(filled);
  return out;
}

}  // namespace

std::string readFileWithin(const std::filesystem::path& path, std::uint64_t maxBytes,
                           NonRegularFile nonRegular) {
  return readWithin<std::string>(path, maxBytes, nonRegular);
}

std::vector<std::uint8_t> readFileBytesWithin(const std::filesystem::path& path,
                                              std::uint64_t maxBytes, NonRegularFile nonRegular) {
  return readWithin<std::vector<std::uint8_t>>(path, maxBytes, nonRegular);
}

RegularFileStream::RegularFileStream(const std::filesystem::path& path)
    // Not zero-filled: only the pages a read reaches become resident.
    : path_(path), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes)) {
  struct stat status {};
  fd_ = openNamedFile(path, NonRegularFile::Refuse, status);
  sizeAtOpen_ = static_cast<std::uint64_t>(status.st_size);
}

RegularFileStream::~RegularFileStream() { ::close(fd_); }

FilePiece RegularFileStream::next() {
  const auto failWith = [&](int error) { fail(FileReadProblem::ReadFailed, error, path_, 0); };
  if (position_ == dataEnd_) {
    // Where the next data begins and ends. A filesystem that knows no holes
    // reports all of the file as data.
    const off_t data = ::lseek(fd_, static_cast<off_t>(position_), SEEK_DATA);
    if (data < 0) {
      // ENXIO: no data from here on; what is left up to the end is a hole.
      if (errno != ENXIO) failWith(errno);
      struct stat status {};
      if (::fstat(fd_, &status) != 0) failWith(errno);
      const auto end = static_cast<std::uint64_t>(status.st_size);
      if (end <= position_) return {};
      const std::uint64_t zeros = end - position_;
      position_ = dataEnd_ = end;
      return {{}, zeros};
    }
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) failWith(errno);
    const auto dataStart = static_cast<std::uint64_t>(data);
    dataEnd_ = static_cast<std::uint64_t>(hole);
    if (dataStart > position_) {
      const std::uint64_t zeros = dataStart - position_;
      position_ = dataStart;
      return {{}, zeros};
    }
  }
  const auto count =
      static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, dataEnd_ - position_));
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer_.get(), count, static_cast<off_t>(position_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failWith(errno);
    // A file cut short while it is read ends where its data ended.
    if (got == 0) return {};
    position_ += static_cast<std::uint64_t>(got);
    return {{buffer_.get(), static_cast<std::size_t>(got)}, 0};
  }
}

}  // namespace Pelorin::Core::Platform
