#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pelorin::Core::Platform {

// What a reader does with a path that is not a regular file (a pipe, a FIFO,
// a device such as /dev/zero).
enum class NonRegularFile {
  Refuse,       // refused before a byte is read
  ReadToLimit,  // read to its end; refused once it passes the limit
};

// Why a whole-file read failed.
enum class FileReadProblem {
  CannotOpen,  // missing, not permitted, a folder, a socket
  NotRegular,  // not a regular file, and the caller refuses those
  TooLarge,    // more bytes than the caller's limit
  ReadFailed,  // the system failed a read after the open
};

// A failed whole-file read; `problem` says which, `systemError` the errno (0
// when the system reported none), so callers give their own texts.
class FileReadError : public std::runtime_error {
 public:
  FileReadError(FileReadProblem problem, int systemError, const std::string& message)
      : std::runtime_error(message), problem_(problem), systemError_(systemError) {}
  FileReadProblem problem() const { return problem_; }
  int systemError() const { return systemError_; }

 private:
  FileReadProblem problem_;
  int systemError_;
};

// The whole content of the file a user named, at most `maxBytes` bytes. The
// open never blocks. A regular file larger than `maxBytes` is refused before
// anything is read; otherwise it is read into one buffer of its size. Other
// files are refused or read as `nonRegular` says, with a buffer that never
// grows past `maxBytes` + 1. A FIFO so read is read as cat reads one: it waits
// for a writer (for ever if none comes) and goes on until the last writer
// closes, so a writer that closes without writing gives an empty read.
// Throws FileReadError; nothing else is changed.
std::string readFileWithin(const std::filesystem::path& path, std::uint64_t maxBytes,
                           NonRegularFile nonRegular);

// readFileWithin returned as bytes.
std::vector<std::uint8_t> readFileBytesWithin(const std::filesystem::path& path,
                                              std::uint64_t maxBytes, NonRegularFile nonRegular);

// A piece of a file read in order: bytes read from it, or, where the file has
// a hole, a run of that many zero bytes that were not read.
struct FilePiece {
  std::span<const std::uint8_t> bytes;
  std::uint64_t zeros = 0;

  bool atEnd() const { return bytes.empty() && zeros == 0; }
};

// A regular file the user named, read once from its start to its end in pieces
// through one buffer of kPieceBytes, so a file of any size is read in that much
// memory. Holes the filesystem reports are passed on as runs of zeros instead
// of being read, so a sparse file costs what its data costs. The open never
// blocks; anything but a regular file is refused.
class RegularFileStream {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  // Throws FileReadError: CannotOpen (missing, not permitted, a folder) or
  // NotRegular.
  explicit RegularFileStream(const std::filesystem::path& path);
  RegularFileStream(const RegularFileStream&) = delete;
  RegularFileStream& operator=(const RegularFileStream&) = delete;
  ~RegularFileStream();

  // The size at the open; a file written to meanwhile may end elsewhere.
  std::uint64_t sizeAtOpen() const { return sizeAtOpen_; }

  // The next piece in file order, at most kPieceBytes of bytes; atEnd() at the
  // end. The bytes are valid until the next call. Throws
  // FileReadError(ReadFailed).
  FilePiece next();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t sizeAtOpen_ = 0;
  std::uint64_t position_ = 0;
  // Where the data at position_ ends (a hole or the end follows); equal to
  // position_ when that is still to be asked.
  std::uint64_t dataEnd_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace Pelorin::Core::Platform
