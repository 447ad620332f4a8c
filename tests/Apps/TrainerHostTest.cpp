// The `trainer` program's sources with the device-resident backend, linked
// against the host device backend (trainer_host), run as a user runs them and
// compared with trainer_cpu. `trainer` itself needs a GPU and is not run here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/Apps/SmallTransformer.h"
#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;
using test_support::ProgramResult;
using test_support::runProgram;

namespace {

std::map<std::string, std::string> fieldMap(const std::string& line) {
  std::map<std::string, std::string> map;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    map[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
  }
  return map;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Printed with six significant digits: two values that agree to ~1e-10 print
// the same digits or, across a rounding boundary, neighbouring last digits.
void expectSamePrinted(const std::string& a, const std::string& b, const std::string& what) {
  const double x = std::strtod(a.c_str(), nullptr);
  const double y = std::strtod(b.c_str(), nullptr);
  // The tolerance scales with y. For y = 2.34567 it allows about 3.5e-5, so 2.34568 passes and
  // 2.34571 fails. The tiny absolute term lets two zeros pass.
  EXPECT_LE(std::fabs(x - y), 1.5e-5 * std::fabs(y) + 1e-300) << what << ": " << a << " vs " << b;
}

// Each test gets a fresh work folder holding the model and corpus files, plus a second scratch
// folder that runProgram receives with every run.
class TrainerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.write("model.nivora", kSmallTransformerModel);
    work_.write("corpus.txt", kTrainingCorpus);
  }
  // Both builds get the same model, network, corpus, two evaluation windows and batch size 2. Only
  // the program, the output path and the extra flags differ.
  ProgramResult run(const char* program, const std::string& output,
                    std::vector<std::string> extra) const {
    std::vector<std::string> arguments = {
        "--model",  "model.nivora", "--network",      "Small", "--corpus",     "corpus.txt",
        "--output", output,         "--eval-windows", "2",     "--batch-size", "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runProgram(program, arguments, work_.path(), capture_.path());
  }
  // The programs' relative output paths resolve inside the work folder, so files are read from
  // there.
  std::string read(const std::string& relative) const {
    return test_support::StartedProgram::readAll(work_.path() / relative);
  }

  // Summaries of the two builds: equal but for the backend, the model hash
  // (the weights agree to rounding, not to the bit) and the output path; the
  // validation losses to their printed precision.
  static void expectSameSummary(const std::string& cuda, const std::string& cpu) {
    std::map<std::string, std::string> a = fieldMap(cuda);
    std::map<std::string, std::string> b = fieldMap(cpu);
    // The host-linked build still reports the device trainer's backend tag, because it runs the
    // device trainer's sources.
    EXPECT_EQ(a["backend"], "cuda");
    EXPECT_EQ(b["backend"], "cpu");
    for (const char* key : {"val_loss_before", "val_loss_after", "val_perplexity"}) {
      expectSamePrinted(a[key], b[key], key);
    }
    // Reading these keys with operator[] may have inserted empty entries. Erasing them from both
    // maps leaves only the remaining fields, which must match exactly.
    for (const char* key : {"backend", "model_hash", "output", "val_loss_before", "val_loss_after",
                            "val_perplexity"}) {
      a.erase(key);
      b.erase(key);
    }
    EXPECT_EQ(a, b);
  }

  ScratchFolder work_;
  ScratchFolder capture_;
};

TEST_F(TrainerHost, StepReportsAgreeWithTrainerCpuOverTwentySteps) {
  const ProgramResult cuda =
      run(TRAINER_HOST_PATH, "cuda/m.ntm", {"--steps", "20", "--progress-every", "1"});
  const ProgramResult cpu =
      run(TRAINER_CPU_PATH, "cpu/m.ntm", {"--steps", "20", "--progress-every", "1"});
  ASSERT_EQ(cuda.exitCode, 0) << cuda.err;
  ASSERT_EQ(cpu.exitCode, 0) << cpu.err;
  EXPECT_EQ(cuda.err, "");
  const std::vector<std::string> a = linesOf(cuda.out);
  const std::vector<std::string> b = linesOf(cpu.out);
  // Twenty steps reported every step give 20 step lines plus one summary line, and line i must
  // carry step=i+1.
  ASSERT_EQ(a.size(), 21u);
  ASSERT_EQ(b.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(a[i]);
    std::map<std::string, std::string> x = fieldMap(a[i]);
    std::map<std::string, std::string> y = fieldMap(b[i]);
    EXPECT_EQ(x["step"], std::to_string(i + 1));
    EXPECT_EQ(x["step"], y["step"]);
    for (const char* key : {"train_loss", "grad_norm", "clip", "lr"}) {
      expectSamePrinted(x[key], y[key], key);
    }
  }
  expectSameSummary(a[20], b[20]);
  // The checkpoint is written beside the model, under the model's name with ".ntt" appended.
  EXPECT_TRUE(fs::is_regular_file(work_.path() / "cuda/m.ntm.ntt"));
}

TEST_F(TrainerHost, NoStepsWriteTheSameFilesAsTrainerCpu) {
  const ProgramResult cuda = run(TRAINER_HOST_PATH, "cuda/m.ntm", {"--steps", "0"});
  const ProgramResult cpu = run(TRAINER_CPU_PATH, "cpu/m.ntm", {"--steps", "0"});
  ASSERT_EQ(cuda.exitCode, 0) << cuda.err;
  ASSERT_EQ(cpu.exitCode, 0) << cpu.err;
  // With zero steps no update runs, so the files must be byte-identical and not just close to
  // rounding.
  EXPECT_EQ(read("cuda/m.ntm"), read("cpu/m.ntm"));
  EXPECT_EQ(read("cuda/m.ntm.ntt"), read("cpu/m.ntm.ntt"));
  // Equality alone would also hold for two empty checkpoints.
  EXPECT_FALSE(read("cuda/m.ntm.ntt").empty());
  // Same weights, so even the model hash agrees.
  EXPECT_EQ(fieldMap(cuda.out)["model_hash"], fieldMap(cpu.out)["model_hash"]);
}

// A checkpoint of either program resumes in the other; 3 + 4 steps agree with
// 3 + 4 steps of the writer.
TEST_F(TrainerHost, CheckpointsResumeAcrossThePrograms) {
  // Both phases pass --schedule-steps 7, so 3 steps plus 4 resumed steps form one 7-step run, and
  // the final summary must report steps=7.
  const std::vector<std::string> first = {"--steps", "3", "--schedule-steps", "7"};
  const std::vector<std::string> rest = {
      "--steps", "4", "--schedule-steps", "7", "--resume", "--progress-every", "1"};
  struct Direction {
    const char* writer;
    const char* reader;
  };
  for (const Direction& d : {Direction{TRAINER_CPU_PATH, TRAINER_HOST_PATH},
                             Direction{TRAINER_HOST_PATH, TRAINER_CPU_PATH}}) {
    SCOPED_TRACE(d.writer);
    // Each direction starts from empty folders, so the second pass cannot resume from the first
    // pass's checkpoint.
    fs::remove_all(work_.path() / "w");
    fs::remove_all(work_.path() / "r");
    ASSERT_EQ(run(d.writer, "w/m.ntm", first).exitCode, 0);
    fs::create_directories(work_.path() / "r");
    // Only the checkpoint is copied. The reader resumes from it alone, while the writer continues
    // from its own copy as the reference.
    fs::copy_file(work_.path() / "w/m.ntm.ntt", work_.path() / "r/m.ntm.ntt");
    const ProgramResult same = run(d.writer, "w/m.ntm", rest);
    const ProgramResult other = run(d.reader, "r/m.ntm", rest);
    ASSERT_EQ(same.exitCode, 0) << same.err;
    ASSERT_EQ(other.exitCode, 0) << other.err;
    const std::vector<std::string> a = linesOf(other.out);
    const std::vector<std::string> b = linesOf(same.out);
    // Four step lines plus the summary give 5 lines, and the steps are numbered 4 to 7 because the
    // run continues after step 3.
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
      std::map<std::string, std::string> x = fieldMap(a[i]);
      std::map<std::string, std::string> y = fieldMap(b[i]);
      EXPECT_EQ(x["step"], std::to_string(4 + i));
      EXPECT_EQ(x["step"], y["step"]);
      for (const char* key : {"train_loss", "grad_norm", "clip", "lr"}) {
        expectSamePrinted(x[key], y[key], key);
      }
    }
    EXPECT_EQ(fieldMap(a[4])["steps"], "7");
    // The host-build summary goes first, because expectSameSummary checks the backend tags by
    // argument position.
    if (std::string(d.reader) == TRAINER_HOST_PATH) {
      expectSameSummary(a[4], b[4]);
    } else {
      expectSameSummary(b[4], a[4]);
    }
  }
}

TEST_F(TrainerHost, ConfigurationAndCheckpointErrorsUseTheDeviceTrainerTexts) {
  const ProgramResult badRate =
      run(TRAINER_HOST_PATH, "out/m.ntm", {"--steps", "1", "--learning-rate", "-1"});
  EXPECT_EQ(badRate.exitCode, 1);
  EXPECT_EQ(badRate.err, "invalid CUDA trainer configuration\n");
  // Puts a text file where --resume looks for the checkpoint, so the host build must refuse it
  // with the device trainer's checksum message.
  work_.write("out/m.ntm.ntt", "NIVONTT1 but not a checkpoint, only some bytes of text");
  const ProgramResult badCheckpoint = run(TRAINER_HOST_PATH, "out/m.ntm", {"--resume"});
  EXPECT_EQ(badCheckpoint.exitCode, 1);
  EXPECT_EQ(badCheckpoint.err, "CUDA NTT checksum mismatch\n");
}

}  // namespace
