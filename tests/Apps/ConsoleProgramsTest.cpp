// The console programs as users run them, on what goes wrong around them: a named file
// that is a device, a FIFO, a folder, a huge or an empty file, and a standard output that
// cannot be written.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/Apps/SmallTransformer.h"
#include "tests/Support/FeedingPipe.h"
#include "tests/Support/FifoWriter.h"
#include "tests/Support/FileKinds.h"
#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> namesBelow(const fs::path& root) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

struct Expected {
  int exitCode;
  std::string err;            // the whole standard error
  std::string outStart = "";  // standard output begins with this; empty: nothing printed
};

// A program with the arguments that make it read the named file, which lies at `file`.
struct Reader {
  const char* name;
  std::string program;
  std::vector<std::string> arguments;
  std::string file;
  std::array<Expected, 5> byKind;  // in the order of test_support::kFileKinds
};

std::vector<std::string> trainerWith(std::vector<std::string> extra) {
  std::vector<std::string> arguments = {"--model",        "model.nivora",
                                        "--network",      "Small",
                                        "--corpus",       "corpus.txt",
                                        "--output",       "out/m.ntm",
                                        "--steps",        "1",
                                        "--batch-size",   "1",
                                        "--eval-windows", "1"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Each named file gives its program's line and exit code at once, read or refused without
// reading it whole: the documented limits are 1 MiB for a placement, 16 MiB for a model
// file, 64 MiB for a corpus (Tokara's training limit), 16 MiB for a tokenizer artifact,
// 1 GiB for an artifact, and a checkpoint is checked in one pass whatever its length; a
// FIFO whose writer closes without writing reads as empty.
TEST(NamedFiles, EveryKindIsReadOrRefusedAtOnceWithinBoundedMemory) {
  const std::string cannotSize = "filesystem error: cannot get file size: ";
  const std::string noCheckpoint = "resume checkpoint does not exist: out/m.ntm.ntt\n";
  const Expected corpusTooLarge{1, "corpus exceeds size limit of 67108864 bytes: named\n"};
  const Expected modelTooLarge{1, "Nivora model exceeds size limit of 16777216 bytes: named\n"};
  const Expected placementTooLarge{
      1, "deployment example: placement file exceeds size limit of 1048576 bytes: named\n"};
  const Expected emptyPlacement{1, "deployment example: named:1:1: expected 'placement'\n"};
  const Expected bpeTooLarge{1, "BPE training corpus exceeds configured size limit\n"};
  const Expected emptyTokenizer{0, "", "tokenizer=bpe vocabulary=258 pieces=0 "};
  const Expected shortCorpus{1, "corpus must contain more tokens than model context\n"};
  const Expected shortValidation{1,
                                 "validation corpus must contain more tokens than model context\n"};
  const Expected noVersion{1, "transformer declaration requires nivora \"3.0\"\n"};
  const Expected badArtifact{1, "invalid BPE tokenizer artifact\n"};
  const Expected noCorpus{1, "cannot open corpus: named\n"};

  const std::vector<Reader> readers = {
      {"Stagiro",
       STAGIRO_PATH,
       {"named"},
       "named",
       {{placementTooLarge,
         emptyPlacement,
         {1, "deployment example: cannot open placement file: named\n"},
         placementTooLarge,
         emptyPlacement}}},
      {"Tokara",
       TOKARA_PATH,
       {"named", "o.ntok"},
       "named",
       {{bpeTooLarge, emptyTokenizer, noCorpus, bpeTooLarge, emptyTokenizer}}},
      {"trainer_cpu --corpus",
       TRAINER_CPU_PATH,
       trainerWith({"--corpus", "named"}),
       "named",
       {{corpusTooLarge, shortCorpus, noCorpus, corpusTooLarge, shortCorpus}}},
      {"trainer_cpu --validation",
       TRAINER_CPU_PATH,
       trainerWith({"--validation", "named"}),
       "named",
       {{corpusTooLarge, shortValidation, noCorpus, corpusTooLarge, shortValidation}}},
      {"trainer_cpu --tokenizer",
       TRAINER_CPU_PATH,
       trainerWith({"--tokenizer", "named"}),
       "named",
       {{badArtifact, badArtifact, noCorpus, badArtifact, badArtifact}}},
      {"trainer_cpu --model",
       TRAINER_CPU_PATH,
       trainerWith({"--model", "named"}),
       "named",
       {{modelTooLarge,
         noVersion,
         {1, "cannot open Nivora model: named\n"},
         modelTooLarge,
         noVersion}}},
      // The artifact's size is asked first: devices and folders have none.
      {"trainer_cpu --init",
       TRAINER_CPU_PATH,
       trainerWith({"--init", "named"}),
       "named",
       {{{1, cannotSize + std::strerror(EOPNOTSUPP) + " [named]\n"},
         {1, cannotSize + std::strerror(EOPNOTSUPP) + " [named]\n"},
         {1, cannotSize + std::strerror(EISDIR) + " [named]\n"},
         {1, "model file exceeds size limit\n"},
         {1, "truncated artifact header\n"}}}},
      // Only a regular file is a checkpoint; the zeros of the huge one (a hole, not read)
      // fail its checksum.
      {"trainer_cpu --resume",
       TRAINER_CPU_PATH,
       trainerWith({"--resume"}),
       "out/m.ntm.ntt",
       {{{1, noCheckpoint},
         {1, noCheckpoint},
         {1, noCheckpoint},
         {1, "NTT checksum mismatch\n"},
         {1, "truncated NTT checkpoint\n"}}}},
      {"trainer_host --corpus",
       TRAINER_HOST_PATH,
       trainerWith({"--corpus", "named"}),
       "named",
       {{corpusTooLarge, shortCorpus, noCorpus, corpusTooLarge, shortCorpus}}},
      {"trainer_host --resume",
       TRAINER_HOST_PATH,
       trainerWith({"--resume"}),
       "out/m.ntm.ntt",
       {{{1, noCheckpoint},
         {1, noCheckpoint},
         {1, noCheckpoint},
         {1, "CUDA NTT checksum mismatch\n"},
         {1, "truncated CUDA NTT checkpoint\n"}}}},
  };
  for (const Reader& reader : readers) {
    for (std::size_t k = 0; k < test_support::kFileKinds.size(); ++k) {
      const test_support::FileKind kind = test_support::kFileKinds[k];
      const std::string row = std::string(reader.name) + ", " + test_support::fileKindName(kind);
      ScratchFolder work;
      ScratchFolder capture;
      work.write("model.nivora", kSmallTransformerModel);
      work.write("corpus.txt", kTrainingCorpus);
      const auto writer = test_support::placeFileKind(kind, work.path() / reader.file);
      const std::set<std::string> before = namesBelow(work.path());

      test_support::StartedProgram started(reader.program, reader.arguments, work.path(),
                                           capture.path() / "out.txt", capture.path() / "err.txt");
      const std::optional<int> exitCode = started.waitWithin(std::chrono::seconds(2));
      ASSERT_TRUE(exitCode.has_value()) << row << ": still running after 2 s";
      const Expected& expected = reader.byKind[k];
      EXPECT_EQ(*exitCode, expected.exitCode) << row;
      EXPECT_EQ(started.err(), expected.err) << row;
      const std::string out = started.out();
      if (expected.outStart.empty()) {
        EXPECT_EQ(out, "") << row;
      } else {
        EXPECT_EQ(out.rfind(expected.outStart, 0), 0u) << row << ": " << out;
      }
      if (expected.exitCode != 0) {
        EXPECT_EQ(namesBelow(work.path()), before) << row;  // nothing written
      }
      EXPECT_LT(started.peakRssKiB(), 256 * 1024) << row;
    }
  }
}

// The chosen limits are exact: a file as long as the limit is read (its content then
// fails as content), one byte more is refused unread.
TEST(NamedFiles, AFileAsLongAsItsLimitIsReadOneByteMoreIsNot) {
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::size_t limit;
    char filler;
    std::string atLimit;  // standard error
    std::string above;
  };
  const std::vector<Row> rows = {
      // Only line feeds: the parser wants "placement" after the last of them.
      {"Stagiro",
       STAGIRO_PATH,
       {"named"},
       1048576,
       '\n',
       "deployment example: named:1048577:1: expected 'placement'\n",
       "deployment example: placement file exceeds size limit of 1048576 bytes: named\n"},
      {"trainer_cpu --model", TRAINER_CPU_PATH, trainerWith({"--model", "named"}), 16777216, ' ',
       "transformer declaration requires nivora \"3.0\"\n",
       "Nivora model exceeds size limit of 16777216 bytes: named\n"},
  };
  for (const Row& row : rows) {
    ScratchFolder work;
    ScratchFolder capture;
    work.write("corpus.txt", kTrainingCorpus);
    for (const std::size_t size : {row.limit, row.limit + 1}) {
      work.write("named", std::string(size, row.filler));
      const test_support::ProgramResult result =
          test_support::runProgram(row.program, row.arguments, work.path(), capture.path());
      EXPECT_EQ(result.exitCode, 1) << row.name << " " << size;
      EXPECT_EQ(result.err, size == row.limit ? row.atLimit : row.above) << row.name << " " << size;
    }
  }
}

// A pipe, as `<(zcat corpus.gz)` names one, is read to its end like the file it carries.
TEST(NamedFiles, APipeIsReadLikeTheFileItCarries) {
  const std::string placement =
      test_support::readWholeFile(PELORIN_SOURCE_DIR "/Nivora/examples/placement/demo.nplace");
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> before;  // the arguments before the named file
    std::vector<std::string> after;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"Stagiro", STAGIRO_PATH, {}, {}, placement},
      {"Tokara", TOKARA_PATH, {}, {"o.ntok", "300"}, kTrainingCorpus},
      {"trainer_cpu --corpus",
       TRAINER_CPU_PATH,
       trainerWith({"--dry-run", "--corpus"}),
       {},
       kTrainingCorpus},
  };
  for (const Row& row : rows) {
    ScratchFolder work;
    ScratchFolder capture;
    work.write("model.nivora", kSmallTransformerModel);
    const std::string file = work.write("named", row.content);
    std::vector<std::string> fromFile = row.before;
    fromFile.push_back(file);
    fromFile.insert(fromFile.end(), row.after.begin(), row.after.end());
    const test_support::ProgramResult plain =
        test_support::runProgram(row.program, fromFile, work.path(), capture.path());
    ASSERT_EQ(plain.exitCode, 0) << row.name << ": " << plain.err;

    test_support::FeedingPipe pipe(row.content);
    std::vector<std::string> fromPipe = fromFile;
    fromPipe[row.before.size()] = pipe.path();
    const test_support::ProgramResult piped =
        test_support::runProgram(row.program, fromPipe, work.path(), capture.path());
    EXPECT_EQ(piped.exitCode, 0) << row.name << ": " << piped.err;
    EXPECT_EQ(piped.out, plain.out) << row.name;
  }
}

// A FIFO made in place of the named file, whose writer comes 1 s after the program starts,
// gives what a regular file of the same content gives: output, messages, exit code and the
// files written. A writer that closes without writing gives what the empty file gives; one
// that goes on past the limit is refused as /dev/zero is, within 2 s of its start and in
// bounded memory.
TEST(NamedFiles, AFifoWhoseWriterComesLaterIsReadLikeTheFile) {
  using namespace std::chrono_literals;
  constexpr auto kWriterDelay = 1s;
  const std::string placement =
      test_support::readWholeFile(PELORIN_SOURCE_DIR "/Nivora/examples/placement/demo.nplace");
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"Stagiro", STAGIRO_PATH, {"named"}, placement},
      {"Tokara", TOKARA_PATH, {"named", "o.ntok", "300"}, kTrainingCorpus},
      {"trainer_cpu --corpus", TRAINER_CPU_PATH, trainerWith({"--dry-run", "--corpus", "named"}),
       kTrainingCorpus},
      {"trainer_cpu --validation", TRAINER_CPU_PATH,
       trainerWith({"--dry-run", "--validation", "named"}), kTrainingCorpus},
  };
  enum class Feed { Content, Nothing, PastTheLimit };
  const std::map<Feed, const char*> feedNames = {{Feed::Content, "the content"},
                                                 {Feed::Nothing, "a writer writing nothing"},
                                                 {Feed::PastTheLimit, "zeros past the limit"}};

  // The regular files below the folder with their contents, the named file aside.
  const auto filesBelow = [](const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().lexically_relative(root).string();
      if (name != "named" && entry.is_regular_file()) {
        files[name] = test_support::readWholeFile(entry.path());
      }
    }
    return files;
  };
  struct Run {
    std::optional<int> exitCode;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;
    long peakRssKiB = 0;
  };

  for (const Row& row : rows) {
    for (const auto& [feed, feedName] : feedNames) {
      const std::string name = std::string(row.name) + ", " + feedName;
      ScratchFolder work;
      ScratchFolder capture;
      work.write("model.nivora", kSmallTransformerModel);
      work.write("corpus.txt", kTrainingCorpus);
      const std::set<std::string> given = work.entries();
      const fs::path named = work.path() / "named";
      const auto run = [&](std::chrono::milliseconds bound) {
        test_support::StartedProgram started(row.program, row.arguments, work.path(),
                                             capture.path() / "out.txt",
                                             capture.path() / "err.txt");
        Run ran;
        ran.exitCode = started.waitWithin(bound);
        ran.out = started.out();
        ran.err = started.err();
        ran.files = filesBelow(work.path());
        ran.peakRssKiB = started.peakRssKiB();
        return ran;
      };

      // The same content as a file (a link to /dev/zero for zeros without end).
      if (feed == Feed::PastTheLimit) {
        fs::create_symlink("/dev/zero", named);
      } else {
        work.write("named", feed == Feed::Content ? row.content : "");
      }
      const Run fromFile = run(feed == Feed::PastTheLimit ? 2s : 60s);
      ASSERT_TRUE(fromFile.exitCode.has_value()) << name << ": the file's run is still running";
      // What the run wrote goes, so that the FIFO's run starts from the same folder.
      for (const std::string& entry : work.entries()) {
        if (given.count(entry) == 0) fs::remove_all(work.path() / entry);
      }

      test_support::makeFifo(named);
      std::optional<std::string> written;
      if (feed != Feed::PastTheLimit) written = feed == Feed::Content ? row.content : "";
      const test_support::FifoWriter writer(named, written, kWriterDelay);
      const Run fromFifo = run(feed == Feed::PastTheLimit ? kWriterDelay + 2s : kWriterDelay + 60s);
      ASSERT_TRUE(fromFifo.exitCode.has_value()) << name << ": still running";
      EXPECT_EQ(*fromFifo.exitCode, *fromFile.exitCode) << name;
      EXPECT_EQ(fromFifo.out, fromFile.out) << name;
      EXPECT_EQ(fromFifo.err, fromFile.err) << name;
      EXPECT_TRUE(fromFifo.files == fromFile.files) << name << ": the files written differ";
      if (written) {
        EXPECT_EQ(writer.written(), written->size()) << name << ": not all of it was read";
      } else {
        EXPECT_LT(fromFile.peakRssKiB, 256 * 1024) << name << ", /dev/zero";
        EXPECT_LT(fromFifo.peakRssKiB, 256 * 1024) << name;
      }
    }
  }
}

// A program whose standard output cannot be written fails with one line on standard
// error, however well the rest went; the files it writes are still written.
TEST(LostOutput, AProgramWhoseOutputCannotBeWrittenExitsWith1) {
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string errPrefix;
    std::vector<std::string> written;
  };
  const std::vector<Row> rows = {
      {"trainer_cpu",
       TRAINER_CPU_PATH,
       trainerWith({"--progress-every", "1"}),
       "",
       {"out/m.ntm", "out/m.ntm.ntt"}},
      {"trainer_host",
       TRAINER_HOST_PATH,
       trainerWith({"--progress-every", "1"}),
       "",
       {"out/m.ntm", "out/m.ntm.ntt"}},
      {"Tokara", TOKARA_PATH, {"corpus.txt", "o.ntok"}, "", {"o.ntok"}},
      {"Stagiro",
       STAGIRO_PATH,
       {PELORIN_SOURCE_DIR "/Nivora/examples/placement/demo.nplace"},
       "deployment example: ",
       {}},
      {"composite_example", COMPOSITE_EXAMPLE_PATH, {}, "composite example: ", {}},
      {"Trellan", TRELLAN_PATH, {}, "Trellan: ", {}},
  };
  for (const Row& row : rows) {
    ScratchFolder work;
    ScratchFolder capture;
    work.write("model.nivora", kSmallTransformerModel);
    work.write("corpus.txt", kTrainingCorpus);
    test_support::StartedProgram started(row.program, row.arguments, work.path(), "/dev/full",
                                         capture.path() / "err.txt");
    EXPECT_EQ(started.wait(), 1) << row.name;
    // The reason is known when the failing write is the one at the end.
    const std::string line = row.errPrefix + "cannot write standard output";
    const std::string err = started.err();
    EXPECT_TRUE(err == line + "\n" || err == line + ": " + std::strerror(ENOSPC) + "\n")
        << row.name << ": " << err;
    for (const std::string& file : row.written) {
      EXPECT_TRUE(fs::is_regular_file(work.path() / file)) << row.name << ": " << file;
    }
  }
}

}  // namespace
