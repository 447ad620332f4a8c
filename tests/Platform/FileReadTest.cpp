#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Platform/FileRead.h"
#include "tests/Support/FeedingPipe.h"
#include "tests/Support/FifoWriter.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;
using namespace Pelorin::Core::Platform;
using test_support::FeedingPipe;
using test_support::FifoWriter;

namespace {

// Bytes 'a', 'b', ... 'z', 'a', ...: a cut, doubled or shifted read never matches.
std::string pattern(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The bytes read, or the problem.
struct Outcome {
  std::optional<std::string> bytes;
  std::optional<FileReadProblem> problem;
};

// True once a descriptor of this process names `path`.
bool openedHere(const fs::path& path) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (fs::read_symlink(entry.path(), gone) == path) return true;
  }
  return false;
}

Outcome readBoth(const std::string& path, std::uint64_t limit, NonRegularFile policy) {
  Outcome outcome;
  try {
    outcome.bytes = readFileWithin(path, limit, policy);
  } catch (const FileReadError& error) {
    outcome.problem = error.problem();
  }
  return outcome;
}

TEST(FileRead, EveryKindOfPathIsReadOrRefusedWithinItsLimit) {
  ScratchFolder scratch;
  constexpr std::uint64_t kLimit = 10;
  const std::string atLimit = scratch.write("ten", pattern(10));
  const std::string above = scratch.write("eleven", pattern(11));
  const std::string empty = scratch.write("empty", "");
  const std::string folder = scratch.file("folder");
  fs::create_directories(folder);
  const std::string fifo = scratch.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  using P = FileReadProblem;
  const NonRegularFile read = NonRegularFile::ReadToLimit;
  const NonRegularFile refuse = NonRegularFile::Refuse;
  struct Row {
    const char* name;
    std::string path;
    NonRegularFile policy;
    std::optional<std::string> bytes;  // expected content, or
    std::optional<P> problem;          // the expected refusal
  };
  const std::vector<Row> rows = {
      {"regular at the limit", atLimit, refuse, pattern(10), std::nullopt},
      {"regular one above", above, read, std::nullopt, P::TooLarge},
      {"regular one above, refusing streams", above, refuse, std::nullopt, P::TooLarge},
      {"empty", empty, refuse, "", std::nullopt},
      {"missing", scratch.file("missing"), read, std::nullopt, P::CannotOpen},
      {"folder", folder, read, std::nullopt, P::CannotOpen},
      {"endless device", "/dev/zero", read, std::nullopt, P::TooLarge},
      {"endless device, refusing streams", "/dev/zero", refuse, std::nullopt, P::NotRegular},
      {"device at its end", "/dev/null", read, "", std::nullopt},
      // Refused before anything waits for a writer.
      {"FIFO, refusing streams", fifo, refuse, std::nullopt, P::NotRegular},
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = readBoth(row.path, kLimit, row.policy);
    EXPECT_EQ(outcome.bytes, row.bytes) << row.name;
    EXPECT_EQ(outcome.problem, row.problem) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << row.name;
  }
}

// Streams are read to their end through a buffer that grows past its first size (64 KiB)
// and never past the limit: exactly the limit is read, one byte more is refused.
TEST(FileRead, StreamsAreReadUpToTheirLimit) {
  struct Row {
    std::size_t size;
    std::uint64_t limit;
    bool fits;
  };
  const std::vector<Row> rows = {
      {0, 0, true},           {1, 0, false},           {5, 5, true},           {6, 5, false},
      {200000, 200000, true}, {200001, 200000, false}, {70000, 1000000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("size " + std::to_string(row.size) + " limit " + std::to_string(row.limit));
    const std::string content = pattern(row.size);
    FeedingPipe text(content);
    const Outcome asText = readBoth(text.path(), row.limit, NonRegularFile::ReadToLimit);
    FeedingPipe bytes(content);
    std::optional<std::vector<std::uint8_t>> asBytes;
    try {
      asBytes = readFileBytesWithin(bytes.path(), row.limit, NonRegularFile::ReadToLimit);
    } catch (const FileReadError& error) {
      EXPECT_EQ(error.problem(), FileReadProblem::TooLarge);
    }
    if (row.fits) {
      EXPECT_EQ(asText.bytes, content);
      EXPECT_EQ(asBytes, std::vector<std::uint8_t>(content.begin(), content.end()));
    } else {
      EXPECT_EQ(asText.problem, FileReadProblem::TooLarge);
      EXPECT_FALSE(asBytes.has_value());
    }
  }
}

// A regular file of any size comes in order, in pieces no longer than the buffer; what
// is not a regular file is refused at once, a FIFO without a writer too.
TEST(FileRead, RegularFileStreamReadsRegularFilesInPieces) {
  ScratchFolder scratch;
  constexpr std::size_t kPiece = RegularFileStream::kPieceBytes;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece, 2 * kPiece + 3}) {
    const std::string content = pattern(size);
    const std::string path = scratch.write("file", content);
    RegularFileStream stream(path);
    EXPECT_EQ(stream.sizeAtOpen(), size);
    std::string read;
    for (FilePiece piece = stream.next(); !piece.atEnd(); piece = stream.next()) {
      EXPECT_LE(piece.bytes.size(), kPiece) << size;
      EXPECT_EQ(piece.zeros, 0u) << size;
      read.append(piece.bytes.begin(), piece.bytes.end());
    }
    EXPECT_EQ(read, content) << size;
  }

  // Holes at the start, between data and at the end come as runs of zeros, unread; the
  // data between them as bytes.
  {
    constexpr std::uint64_t kHole = std::uint64_t{64} << 20;
    const std::string data = pattern(kPiece + 5);
    const std::string path = scratch.file("sparse");
    {
      std::ofstream out(path, std::ios::binary);
      out.seekp(static_cast<std::streamoff>(kHole));
      out << data;
      out.seekp(static_cast<std::streamoff>(3 * kHole));
      out << data;
    }
    fs::resize_file(path, 5 * kHole);
    RegularFileStream stream(path);
    std::string expected(kHole, '\0');
    expected += data;
    expected.resize(3 * kHole, '\0');
    expected += data;
    expected.resize(5 * kHole, '\0');
    std::string read;
    std::uint64_t bytesRead = 0;
    for (FilePiece piece = stream.next(); !piece.atEnd(); piece = stream.next()) {
      EXPECT_TRUE(piece.bytes.empty() || piece.zeros == 0);
      read.append(piece.bytes.begin(), piece.bytes.end());
      read.append(static_cast<std::size_t>(piece.zeros), '\0');
      bytesRead += piece.bytes.size();
    }
    EXPECT_TRUE(read == expected) << read.size() << " bytes of " << expected.size();
    // Data is read in whole filesystem blocks at most.
    EXPECT_LT(bytesRead, 2 * data.size() + 2 * 65536);
  }

  const std::string folder = scratch.file("folder");
  fs::create_directories(folder);
  const std::string fifo = scratch.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using P = FileReadProblem;
  const std::vector<std::pair<std::string, P>> refused = {
      {scratch.file("missing"), P::CannotOpen},
      {folder, P::CannotOpen},
      {"/dev/zero", P::NotRegular},
      {fifo, P::NotRegular},
  };
  for (const auto& [path, problem] : refused) {
    try {
      RegularFileStream stream(path);
      ADD_FAILURE() << path << " opened";
    } catch (const FileReadError& error) {
      EXPECT_EQ(error.problem(), problem) << path;
    }
  }
}

// A FIFO is read as cat reads one: the reader waits for a writer that comes later and
// takes every byte it writes up to the limit; a writer that closes without writing gives
// an empty read; one that goes on past the limit is refused. The FIFO read is the one
// opened, even when its name is given to another file while the reader waits.
TEST(FileRead, AFifoIsReadOnceItsWriterComes) {
  constexpr std::uint64_t kLimit = 300000;
  constexpr auto kDelay = std::chrono::milliseconds(300);
  struct Row {
    const char* name;
    std::optional<std::string> written;  // none: zeros without end
    bool replaced;                       // the name now holds another file
    std::optional<std::string> bytes;    // expected content, or a refusal as too large
  };
  // Above the first buffer and a pipe's capacity (64 KiB each), so the reader takes it in
  // several reads.
  const std::string content = pattern(200000);
  const std::vector<Row> rows = {
      {"late writer", content, false, content},
      {"writer closing without writing", "", false, ""},
      {"writer going on past the limit", std::nullopt, false, std::nullopt},
      {"name replaced while waiting", content, true, content},
  };
  for (const Row& row : rows) {
    ScratchFolder scratch;
    const std::string fifo = scratch.file("fifo");
    test_support::makeFifo(fifo);
    // The writer opens the FIFO by a second name, which stays when the first is replaced.
    const std::string alias = scratch.file("alias");
    fs::create_hard_link(fifo, alias);
    std::thread replacer;
    if (row.replaced) {
      // Once the reader has the FIFO open, before the writer comes.
      replacer = std::thread([&] {
        while (!openedHere(fifo)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs::rename(scratch.write("other", "another file"), fifo);
      });
    }
    Outcome outcome;
    std::chrono::steady_clock::duration took{};
    {
      const FifoWriter writer(alias, row.written, kDelay);
      const auto start = std::chrono::steady_clock::now();
      outcome = readBoth(fifo, kLimit, NonRegularFile::ReadToLimit);
      took = std::chrono::steady_clock::now() - start;
      if (row.bytes) {
        EXPECT_EQ(writer.written(), row.written->size()) << row.name;
      }
    }
    if (replacer.joinable()) replacer.join();
    if (row.bytes) {
      // Compared whole, reported by size: the content is too long to print.
      EXPECT_TRUE(outcome.bytes == row.bytes)
          << row.name << ": " << (outcome.bytes ? outcome.bytes->size() : 0) << " bytes read of "
          << row.bytes->size();
    } else {
      EXPECT_EQ(outcome.problem, FileReadProblem::TooLarge) << row.name;
    }
    EXPECT_GE(took, kDelay) << row.name;
    EXPECT_LT(took, kDelay + std::chrono::seconds(10)) << row.name;
  }
}

}  // namespace
