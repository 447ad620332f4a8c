// `--resume` as users meet it in trainer_cpu and trainer_host: whatever regular file lies
// at the checkpoint path, of any length, gets the checkpoint's own text for what is wrong
// with it, leaves the file as it was and takes little more memory than the model's own
// checkpoint.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/Apps/SmallTransformer.h"
#include "tests/Support/FileKinds.h"
#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

// "Small" with a larger and a smaller declaration beside it. Larger's checkpoint is about
// 42 MB, far above what a resume of Small may take.
std::string modelFile() {
  const auto declaration = [](const std::string& name, int layers, int modelDim, int ffnDim,
                              int headDim) {
    return "transformer " + name + " {\n  vocabulary 258;\n  context 8;\n  layers " +
           std::to_string(layers) + ";\n  model_dim " + std::to_string(modelDim) + ";\n  ffn_dim " +
           std::to_string(ffnDim) + ";\n  query_heads 4;\n  kv_heads 2;\n  head_dim " +
           std::to_string(headDim) +
           ";\n  feed_forward swiglu;\n  tied_embeddings false;\n"
           "  input { name tokens; kind token_ids; width 1; schema \"\"; }\n"
           "  output { name logits; kind logits; width 258; schema \"bytes\"; }\n}\n";
  };
  return kSmallTransformerModel + declaration("Larger", 2, 256, 512, 64) +
         declaration("Smaller", 1, 8, 4, 2);
}

// FNV-1a from the basis 0x14650fb0739d0383, as the checkpoint's trailing checksum.
std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 0x14650fb0739d0383ULL;
  for (const char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string littleEndian(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

// What a write would change: the file's identity, size and time, and its bytes as a
// checksum (read in pieces, so the test's own memory stays small while programs run);
// the bytes of the 2 GiB file are not read.
struct FileStamp {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::uint64_t contentHash = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  FileStamp stamp{status.st_ino, status.st_size,
                  std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec, 0};
  if (status.st_size <= (off_t{1} << 30)) {
    std::ifstream in(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    std::uint64_t h = 0x14650fb0739d0383ULL;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i) {
        h ^= static_cast<std::uint8_t>(piece[static_cast<std::size_t>(i)]);
        h *= 0x100000001b3ULL;
      }
    }
    stamp.contentHash = h;
  }
  return stamp;
}

std::vector<std::string> trainerArguments(const std::string& network, const std::string& output,
                                          std::vector<std::string> extra) {
  std::vector<std::string> arguments = {"--model",        "model.nivora",
                                        "--network",      network,
                                        "--corpus",       "corpus.txt",
                                        "--output",       output,
                                        "--steps",        "1",
                                        "--batch-size",   "1",
                                        "--eval-windows", "1"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

struct Build {
  const char* name;
  std::string program;
  std::string prefix;  // before "NTT ..." in the build's texts
  std::string trailing;
};

TEST(ResumeCheckpoint, EveryWrongFileGetsItsTextUntouchedInBoundedMemory) {
  const std::vector<Build> builds = {
      {"trainer_cpu", TRAINER_CPU_PATH, "", "NTT checkpoint has trailing payload"},
      {"trainer_host", TRAINER_HOST_PATH, "CUDA ", "CUDA NTT trailing payload"},
  };
  for (const Build& build : builds) {
    ScratchFolder work;
    ScratchFolder capture;
    work.write("model.nivora", modelFile());
    work.write("corpus.txt", kTrainingCorpus);
    for (const auto& [network, output] : {std::pair<std::string, std::string>{"Small", "own/m.ntm"},
                                          {"Larger", "larger/m.ntm"},
                                          {"Smaller", "smaller/m.ntm"}}) {
      const test_support::ProgramResult result = test_support::runProgram(
          build.program, trainerArguments(network, output, {}), work.path(), capture.path());
      ASSERT_EQ(result.exitCode, 0) << build.name << " " << network << ": " << result.err;
    }
    const std::string own = test_support::readWholeFile(work.path() / "own/m.ntm.ntt");
    ASSERT_GT(own.size(), 64u) << build.name;

    std::string extraByte = own.substr(0, own.size() - 8) + '\0';
    extraByte += littleEndian(fnv1a(extraByte));
    std::string changed = own;
    changed[own.size() / 2] = static_cast<char>(changed[own.size() / 2] ^ 0x01);

    const std::string ntt = build.prefix + "NTT ";
    struct Row {
      const char* name;
      std::string source;                // a file of the work folder copied into place, or
      std::optional<std::string> bytes;  // the bytes written there, or, when neither,
                                         // the 2 GiB sparse file
      std::vector<std::string> extra;
      std::string err;
    };
    const std::vector<Row> rows = {
        {"a larger declaration's",
         "larger/m.ntm.ntt",
         std::nullopt,
         {},
         ntt + "model spec mismatch"},
        {"a smaller declaration's",
         "smaller/m.ntm.ntt",
         std::nullopt,
         {},
         ntt + "model spec mismatch"},
        {"resumed with another --seed",
         "own/m.ntm.ntt",
         std::nullopt,
         {"--seed", "5"},
         ntt + "training config mismatch"},
        {"one byte more before a matching checksum", "", extraByte, {}, build.trailing},
        {"2 GiB of holes", "", std::nullopt, {}, ntt + "checksum mismatch"},
        {"one byte changed", "", changed, {}, ntt + "checksum mismatch"},
        // 32 bytes or more: the last eight are no checksum of the rest.
        {"cut in half", "", own.substr(0, own.size() / 2), {}, ntt + "checksum mismatch"},
        {"cut to 31 bytes",
         "",
         own.substr(0, 31),
         {},
         "truncated " + build.prefix + "NTT checkpoint"},
    };

    // Up to the checkpoint read the resume is the run that finds no checkpoint; reading one
    // adds the kept bytes (at most the model's checkpoint), the copy the restore reads into
    // and, in the device-resident build, the host image it reads into first: three times the
    // checkpoint. The constant holds the 1 MiB read buffer and the allocator's and the page
    // tables' rounding. Taken with the test's own buffers above already in place, as a
    // started program counts them too.
    const std::vector<std::string> resume = trainerArguments("Small", "out/m.ntm", {"--resume"});
    long baselineKiB = 0;
    {
      test_support::StartedProgram started(build.program, resume, work.path(),
                                           capture.path() / "out.txt", capture.path() / "err.txt");
      ASSERT_EQ(started.wait(), 1) << build.name;
      ASSERT_EQ(started.err(), "resume checkpoint does not exist: out/m.ntm.ntt\n") << build.name;
      baselineKiB = started.peakRssKiB();
    }
    const long boundKiB = baselineKiB + 3 * static_cast<long>(own.size() / 1024 + 1) + 4 * 1024;

    fs::create_directories(work.path() / "out");
    for (const Row& row : rows) {
      const std::string name = std::string(build.name) + ", " + row.name;
      const fs::path path = work.path() / "out/m.ntm.ntt";
      fs::remove(path);
      if (!row.source.empty()) {
        fs::copy_file(work.path() / row.source, path);
      } else if (row.bytes) {
        work.write("out/m.ntm.ntt", *row.bytes);
      } else {
        // A regular file: no writer comes with it.
        (void)test_support::placeFileKind(test_support::FileKind::HugeSparseFile, path);
      }
      const FileStamp before = stampOf(path);

      std::vector<std::string> arguments = resume;
      arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
      test_support::StartedProgram started(build.program, arguments, work.path(),
                                           capture.path() / "out.txt", capture.path() / "err.txt");
      // The 2 GiB file is one hole, hashed without reading it; the bound only catches a
      // program that never ends.
      const std::optional<int> exitCode = started.waitWithin(std::chrono::seconds(20));
      ASSERT_TRUE(exitCode.has_value()) << name << ": still running after 20 s";
      EXPECT_EQ(*exitCode, 1) << name;
      EXPECT_EQ(started.err(), row.err + "\n") << name;
      EXPECT_EQ(started.out(), "") << name;
      EXPECT_TRUE(stampOf(path) == before) << name << ": the checkpoint changed";
      EXPECT_LE(started.peakRssKiB(), boundKiB) << name << " (baseline " << baselineKiB << " KiB)";
    }
  }
}

}  // namespace
