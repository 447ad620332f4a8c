// trainer_cpu as a user runs it: the built program in a scratch working folder, its
// streams, files and exit codes. The write-failure tests drive the same run in process,
// where the file layer's faults can be injected.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Platform/FaultInjection.h"
#include "Core/Trainer/TrainingState.h"
#include "Core/Trainer/WeightInit.h"
#include "apps/trainer/TrainerBackend.h"
#include "apps/trainer/TrainerRun.h"
#include "tests/Apps/SmallTransformer.h"
#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;
using test_support::ProgramResult;
using test_support::runProgram;

namespace {

const std::string kUsage =
    "usage: trainer [--model FILE.nivora] [--network NAME] [--corpus FILE] [--validation FILE] "
    "[--tokenizer FILE.ntok] [--init FILE.ntm] [--output FILE] [--steps N] [--schedule-steps N] "
    "[--learning-rate RATE] [--batch-size N] [--sequence-length N] [--eval-windows N] "
    "[--progress-every N] [--checkpoint-every N] [--seed N] [--assistant-only] [--resume] "
    "[--dry-run]\n";

// hash64 of the byte tokenizer's descriptor text, printed as 16 hex digits (computed with
// a separate FNV-1a script over "nivora-byte-tokenizer-v1;vocabulary=258;...").
const std::string kByteTokenizerHash = "754ef4b6dc2065aa";

// A model small enough for a run to take a fraction of a second: context 8, one layer,
// model_dim 8 (2 query heads of 4, one kv head), ffn 16, tied embeddings.
std::string tinyDeclaration(const std::string& name, std::uint32_t vocabulary,
                            const std::string& schema = "bytes") {
  return "transformer " + name + " {\n  vocabulary " + std::to_string(vocabulary) +
         ";\n  context 8;\n  layers 1;\n  model_dim 8;\n  ffn_dim 16;\n  query_heads 2;\n"
         "  kv_heads 1;\n  head_dim 4;\n  feed_forward swiglu;\n  tied_embeddings true;\n"
         "  input { name tokens; kind token_ids; width 1; schema \"\"; }\n"
         "  output { name logits; kind logits; width " +
         std::to_string(vocabulary) + "; schema \"" + schema + "\"; }\n}\n";
}

// TinyOther differs from Tiny in its output schema, so even at 258 ids its spec hash does.
std::string tinyModelFile(std::uint32_t chatOrSubwordVocabulary = 260) {
  return "nivora \"3.0\";\nruntime \"transformer\";\n" + tinyDeclaration("Tiny", 258) +
         tinyDeclaration("TinyChat", 260) + tinyDeclaration("TinyOdd", 259) +
         tinyDeclaration("TinyOther", chatOrSubwordVocabulary, "other-bytes");
}

const std::string& kCorpus = kTrainingCorpus;

// Splits "a=1 b=2 ..." into (key, value) pairs in order; a word without '=' is a key
// with an empty value.
std::vector<std::pair<std::string, std::string>> fieldsOf(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
      fields.emplace_back(word, "");
    } else {
      fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
  }
  return fields;
}

std::map<std::string, std::string> fieldMap(const std::string& line) {
  std::map<std::string, std::string> map;
  for (auto& [key, value] : fieldsOf(line)) map[key] = value;
  return map;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string summaryOf(const ProgramResult& result) {
  const std::vector<std::string> lines = linesOf(result.out);
  return lines.empty() ? std::string() : lines.back();
}

std::uint64_t u64At(const std::string& bytes, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | static_cast<std::uint8_t>(bytes.at(offset + static_cast<std::size_t>(i)));
  }
  return v;
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_regular_file() ? test_support::StartedProgram::readAll(entry.path())
                                          : std::string("<folder>");
  }
  return files;
}

class TrainerCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.write("model.nivora", tinyModelFile());
    work_.write("corpus.txt", kCorpus);
  }

  ProgramResult run(const std::vector<std::string>& arguments) const {
    return runProgram(TRAINER_CPU_PATH, arguments, work_.path(), capture_.path());
  }

  // The tiny model and corpus with the given extra options.
  ProgramResult runTiny(std::vector<std::string> extra, const std::string& network = "Tiny") const {
    std::vector<std::string> arguments = {
        "--model",  "model.nivora", "--network",      network, "--corpus",     "corpus.txt",
        "--output", "out/m.ntm",    "--eval-windows", "2",     "--batch-size", "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }

  std::string read(const std::string& relative) const {
    return test_support::StartedProgram::readAll(work_.path() / relative);
  }

  ScratchFolder work_;
  ScratchFolder capture_;
};

// ---------------------------------------------------------------------------------------
// Options

TEST_F(TrainerCpu, UsageAndOptionErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"help is not an option", {"--help"}, kUsage},
      {"positional argument", {"model.nivora"}, kUsage},
      {"value joined by =", {"--steps=3"}, kUsage},
      {"case matters", {"--Steps", "3"}, kUsage},
      {"abbreviation", {"--step", "3"}, kUsage},
      {"value option last", {"--steps"}, kUsage},
      {"value option last after others", {"--dry-run", "--output"}, kUsage},
      {"unknown after good options", {"--steps", "3", "--bogus"}, kUsage},
      {"unknown before a bad number", {"--bogus", "--steps", "x"}, kUsage},
      {"a bad number before an unknown", {"--steps", "x", "--bogus"}, "invalid stoull argument\n"},
      {"value taken even when it looks like an option",
       {"--steps", "--dry-run"},
       "invalid stoull argument\n"},
      {"empty number", {"--seed", ""}, "invalid stoull argument\n"},
      // A count is digits only: a sign or text after the digits is no count, not a
      // wrapped or cut value (-1 would be 2^64 - 1 steps, 1e3 one step).
      {"negative count", {"--steps", "-1"}, "invalid stoull argument\n"},
      {"count with a plus sign", {"--steps", "+5"}, "invalid stoull argument\n"},
      {"count in exponent form", {"--steps", "1e3"}, "invalid stoull argument\n"},
      {"count with a fraction", {"--batch-size", "2.5"}, "invalid stoull argument\n"},
      {"count followed by a space", {"--eval-windows", "3 "}, "invalid stoull argument\n"},
      {"seed with a suffix", {"--seed", "12abc"}, "invalid stoull argument\n"},
      // Leading white space is still skipped: " 0" is the count 0.
      {"leading white space",
       {"--batch-size", " 0"},
       "batch-size and eval-windows must be positive\n"},
      {"beyond 64 bits",
       {"--batch-size", "18446744073709551616"},
       "stoull argument out of range\n"},
      {"rate without digits", {"--learning-rate", "fast"}, "invalid stod argument\n"},
      {"rate out of range", {"--learning-rate", "1e999"}, "stod argument out of range\n"},
      {"resume with init",
       {"--resume", "--init", "a.ntm"},
       "--resume and --init are mutually exclusive\n"},
      {"batch size 0", {"--batch-size", "0"}, "batch-size and eval-windows must be positive\n"},
      {"eval windows 0", {"--eval-windows", "0"}, "batch-size and eval-windows must be positive\n"},
      // Checked before any file is read: the default model does not exist here.
      {"last value wins",
       {"--batch-size", "0", "--batch-size", "3", "--eval-windows", "0"},
       "batch-size and eval-windows must be positive\n"},
  };
  for (const Row& row : rows) {
    const ProgramResult result = run(row.arguments);
    EXPECT_EQ(result.exitCode, 1) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_EQ(result.out, "") << row.name;
  }
}

// Checks that need the model and corpus, each failing before anything is written.
TEST_F(TrainerCpu, RunChecks) {
  work_.write("eight.txt", "12345678");  // as many byte tokens as the context
  work_.write("nine.txt", "123456789");
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    std::string network;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"sequence above context",
       {"--sequence-length", "9"},
       "Tiny",
       "sequence-length exceeds model context\n"},
      {"vocabulary one above the byte tokenizer",
       {},
       "TinyOdd",
       "Nivora vocabulary does not match tokenizer artifact\n"},
      {"corpus as long as the window",
       {"--corpus", "eight.txt"},
       "Tiny",
       "corpus must contain more tokens than model context\n"},
      {"corpus as long as a shorter window",
       {"--corpus", "nine.txt", "--sequence-length", "9"},
       "Tiny",
       "sequence-length exceeds model context\n"},
      {"validation as long as the window",
       {"--validation", "eight.txt"},
       "Tiny",
       "validation corpus must contain more tokens than model context\n"},
      {"schedule shorter than the run",
       {"--steps", "5", "--schedule-steps", "4"},
       "Tiny",
       "schedule-steps must not be smaller than steps\n"},
      {"rate refused by the trainer",
       {"--learning-rate", "0"},
       "Tiny",
       "learning_rate must be positive\n"},
      {"negative rate", {"--learning-rate", "-0.1"}, "Tiny", "learning_rate must be positive\n"},
      {"resume without checkpoint",
       {"--resume"},
       "Tiny",
       "resume checkpoint does not exist: out/m.ntm.ntt\n"},
      {"unknown declaration", {}, "Missing", "transformer declaration not found: Missing\n"},
  };
  for (const Row& row : rows) {
    const ProgramResult result = runTiny(row.extra, row.network);
    EXPECT_EQ(result.exitCode, 1) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_EQ(result.out, "") << row.name;
  }
  EXPECT_FALSE(fs::exists(work_.path() / "out"));

  // One token more than the window is enough; a window equal to the context is accepted.
  const ProgramResult nine =
      runTiny({"--corpus", "nine.txt", "--sequence-length", "8", "--dry-run"});
  EXPECT_EQ(nine.exitCode, 0) << nine.err;
  EXPECT_EQ(fieldMap(summaryOf(nine))["tokens"], "9");
  EXPECT_EQ(fieldMap(summaryOf(nine))["sequence_length"], "8");
  const ProgramResult shorter = runTiny({"--sequence-length", "4", "--steps", "2"});
  EXPECT_EQ(shorter.exitCode, 0) << shorter.err;
  EXPECT_EQ(fieldMap(summaryOf(shorter))["sequence_length"], "4");
}

// The schedule length S enters the configuration (and so the checkpoint) as warm-up
// min(50, max(1, S / 20)) and decay S; S is --steps when --schedule-steps is 0.
TEST_F(TrainerCpu, ScheduleInConfiguration) {
  struct Row {
    std::vector<std::string> extra;
    std::uint64_t warmup;
    std::uint64_t decay;
  };
  const std::vector<Row> rows = {
      {{"--steps", "0", "--schedule-steps", "1000"}, 50, 1000},
      {{"--steps", "0", "--schedule-steps", "2000"}, 50, 2000},
      {{"--steps", "0", "--schedule-steps", "100"}, 5, 100},
      {{"--steps", "0", "--schedule-steps", "30"}, 1, 30},
      {{"--steps", "0"}, 1, 0},
      {{"--steps", "2", "--schedule-steps", "0"}, 1, 2},
  };
  for (const Row& row : rows) {
    const ProgramResult result = runTiny(row.extra);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Pelorin::Core::Trainer::TransformerTrainingConfig config;
    config.learningRate = 0.0002;
    config.warmupSteps = row.warmup;
    config.decaySteps = row.decay;
    config.seed = 20260901;
    config.datasetHash = std::to_string(Pelorin::Core::hash64(std::string_view(kCorpus)));
    EXPECT_EQ(u64At(read("out/m.ntm.ntt"), 16),
              Pelorin::Core::Trainer::trainingConfigHash(config))
        << row.warmup << " " << row.decay;
    EXPECT_EQ(fieldMap(summaryOf(result))["schedule_steps"], std::to_string(row.decay));
  }
}

TEST_F(TrainerCpu, FileErrors) {
  work_.write("bad.ntok", "not a tokenizer artifact");
  fs::create_directory(work_.path() / "dir");
  work_.write("broken.nivora", "nivora \"3.0\";\nruntime \"transformer\";\ntransformer Tiny {");
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"missing model", {"--model", "none.nivora"}, "cannot open Nivora model: none.nivora\n"},
      {"missing corpus",
       {"--model", "model.nivora", "--network", "Tiny", "--corpus", "none.txt"},
       "cannot open corpus: none.txt\n"},
      {"missing validation",
       {"--model", "model.nivora", "--network", "Tiny", "--corpus", "corpus.txt", "--validation",
        "none.txt"},
       "cannot open corpus: none.txt\n"},
      // The tokenizer is read before the model file.
      {"missing tokenizer",
       {"--model", "none.nivora", "--tokenizer", "none.ntok"},
       "cannot open corpus: none.ntok\n"},
      {"damaged tokenizer", {"--tokenizer", "bad.ntok"}, "invalid BPE tokenizer artifact\n"},
      // A folder opens on Linux but is no file to read.
      {"corpus that is a folder",
       {"--model", "model.nivora", "--network", "Tiny", "--corpus", "dir"},
       "cannot open corpus: dir\n"},
      {"validation that is a folder",
       {"--model", "model.nivora", "--network", "Tiny", "--corpus", "corpus.txt", "--validation",
        "dir"},
       "cannot open corpus: dir\n"},
      {"tokenizer that is a folder", {"--tokenizer", "dir"}, "cannot open corpus: dir\n"},
      {"model that is a folder", {"--model", "dir"}, "cannot open Nivora model: dir\n"},
      {"init that is not an artifact",
       {"--model", "model.nivora", "--network", "Tiny", "--corpus", "corpus.txt", "--init",
        "corpus.txt"},
       "artifact magic mismatch\n"},
  };
  for (const Row& row : rows) {
    const ProgramResult result = run(row.arguments);
    EXPECT_EQ(result.exitCode, 1) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_EQ(result.out, "") << row.name;
  }

  // Parser errors arrive with the model language's own message.
  std::string parserMessage;
  try {
    Pelorin::Core::Nivora::loadTransformerDeclaration(work_.path() / "broken.nivora", "Tiny");
  } catch (const std::exception& e) {
    parserMessage = e.what();
  }
  ASSERT_FALSE(parserMessage.empty());
  const ProgramResult broken = run({"--model", "broken.nivora", "--network", "Tiny"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err, parserMessage + "\n");
  EXPECT_EQ(broken.out, "");

  // A missing init artifact fails with the file system's own error naming the file.
  const ProgramResult missingInit = runTiny({"--init", "none.ntm"});
  EXPECT_EQ(missingInit.exitCode, 1);
  EXPECT_NE(missingInit.err.find("none.ntm"), std::string::npos) << missingInit.err;

  // Without arguments the defaults name the example, absent here.
  const ProgramResult defaults = run({});
  EXPECT_EQ(defaults.exitCode, 1);
  EXPECT_EQ(defaults.err,
            "cannot open Nivora model: "
            "Nivora/examples/17-dravenko-czech-transformer/dravenko-czech-transformer.nivora\n");
}

// ---------------------------------------------------------------------------------------
// Runs

// Progress every 7 and checkpoints every 4 over 10 steps: checkpoint lines after steps 4
// and 8, progress lines after 7 and 10, the final checkpoint written silently.
TEST_F(TrainerCpu, ShortRunLinesAndFiles) {
  const ProgramResult result =
      runTiny({"--steps", "10", "--progress-every", "7", "--checkpoint-every", "4", "--seed", "77",
               "--batch-size", "3"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[0], "checkpoint=out/m.ntm.ntt step=4");
  EXPECT_EQ(lines[2], "checkpoint=out/m.ntm.ntt step=8");

  // %g-style numbers: digits, optional fraction, optional exponent, or inf/nan.
  const std::string number = R"((-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?|inf|nan))";
  const std::regex progress("step=([0-9]+) train_loss=" + number + " grad_norm=" + number +
                            " clip=" + number + " lr=" + number + " step_s=" + number +
                            " elapsed_s=" + number + " eta_s=" + number);
  // The schedule: S = 10, warm-up min(50, max(1, 10 / 20)) = 1, decay 10; step t > 1 uses
  // 0.0002 * (1 - (t - 1) / 10): step 7 -> 8e-05, step 10 -> 2e-05.
  const std::vector<std::pair<std::string, std::string>> expected = {{"7", "8e-05"},
                                                                     {"10", "2e-05"}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const std::string& line = lines[k == 0 ? 1 : 3];
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, progress)) << line;
    const auto fields = fieldMap(line);
    EXPECT_EQ(fields.at("step"), expected[k].first);
    EXPECT_EQ(fields.at("lr"), expected[k].second);
    const double loss = std::stod(fields.at("train_loss"));
    EXPECT_GT(loss, 0.0);
    EXPECT_LT(loss, 10.0);
    const double norm = std::stod(fields.at("grad_norm"));
    const double clip = std::stod(fields.at("clip"));
    EXPECT_NEAR(clip, norm > 1.0 ? 1.0 / norm : 1.0, 1e-4) << line;
    // eta = (steps - j) * step_s; elapsed = j * step_s.
    const double perStep = std::stod(fields.at("step_s"));
    const double j = std::stod(fields.at("step"));
    EXPECT_NEAR(std::stod(fields.at("elapsed_s")), j * perStep, 1e-4 * (1 + j * perStep));
    EXPECT_NEAR(std::stod(fields.at("eta_s")), (10 - j) * perStep, 1e-4 * (1 + 10 * perStep));
  }
  EXPECT_EQ(fieldMap(lines[3]).at("eta_s"), "0");

  const std::vector<std::string> summaryKeys = {"dravenko-transformer",
                                                "format",
                                                "backend",
                                                "declaration",
                                                "tokens",
                                                "validation_tokens",
                                                "steps",
                                                "schedule_steps",
                                                "batch_size",
                                                "sequence_length",
                                                "val_loss_before",
                                                "assistant_only",
                                                "tokenizer",
                                                "tokenizer_hash",
                                                "val_loss_after",
                                                "val_perplexity",
                                                "spec_hash",
                                                "model_hash",
                                                "output"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : fieldsOf(lines[4])) keys.push_back(key);
  EXPECT_EQ(keys, summaryKeys);
  auto summary = fieldMap(lines[4]);
  const std::string corpusBytes = std::to_string(kCorpus.size());
  EXPECT_EQ(summary["format"], "2");
  EXPECT_EQ(summary["backend"], "cpu");
  EXPECT_EQ(summary["declaration"], "Tiny");
  EXPECT_EQ(summary["tokens"], corpusBytes);  // one byte, one token
  EXPECT_EQ(summary["validation_tokens"], corpusBytes);
  EXPECT_EQ(summary["steps"], "10");
  EXPECT_EQ(summary["schedule_steps"], "10");
  EXPECT_EQ(summary["batch_size"], "3");
  EXPECT_EQ(summary["sequence_length"], "8");
  EXPECT_EQ(summary["assistant_only"], "false");
  EXPECT_EQ(summary["tokenizer"], "byte");
  EXPECT_EQ(summary["tokenizer_hash"], kByteTokenizerHash);
  EXPECT_EQ(summary["output"], "out/m.ntm");
  const double after = std::stod(summary["val_loss_after"]);
  EXPECT_NEAR(std::stod(summary["val_perplexity"]), std::exp(after), std::exp(after) * 1e-4);

  const Pelorin::Core::Nivora::TransformerSpec spec =
      Pelorin::Core::Nivora::loadTransformerDeclaration(work_.path() / "model.nivora", "Tiny");
  const std::uint64_t specHash = Pelorin::Core::Nivora::transformerSpecHash(spec);
  EXPECT_EQ(summary["spec_hash"], std::to_string(specHash));

  // The model hash is the artifact's checksum, stored at offset 32.
  const std::string artifact = read("out/m.ntm");
  ASSERT_GE(artifact.size(), 40u);
  EXPECT_EQ(artifact.substr(0, 8), "NIVONTM1");
  EXPECT_EQ(summary["model_hash"], std::to_string(u64At(artifact, 32)));

  // The checkpoint: magic, spec hash, the configuration built from the options, step 10.
  Pelorin::Core::Trainer::TransformerTrainingConfig config;
  config.learningRate = 0.0002;
  config.warmupSteps = 1;
  config.decaySteps = 10;
  config.seed = 77;
  config.datasetHash = std::to_string(Pelorin::Core::hash64(std::string_view(kCorpus)));
  const std::string checkpoint = read("out/m.ntm.ntt");
  ASSERT_GE(checkpoint.size(), 72u);
  EXPECT_EQ(checkpoint.substr(0, 8), "NIVONTT1");
  EXPECT_EQ(u64At(checkpoint, 8), specHash);
  EXPECT_EQ(u64At(checkpoint, 16), Pelorin::Core::Trainer::trainingConfigHash(config));
  EXPECT_EQ(u64At(checkpoint, 24), 10u);
  // 11 tensors (embedding, 9 layer tensors, final norm) of 2664 values: 2064 embedding,
  // 592 layer (8 + 64 + 32 + 32 + 64 + 8 + 3 * 128), 8 final norm. Four groups of records.
  EXPECT_EQ(checkpoint.size(), 72u + 4u * (8u * 11u + 8u * 2664u) + 8u);

  EXPECT_EQ(snapshot(work_.path() / "out").size(), 2u);  // no temporary left
}

TEST_F(TrainerCpu, DryRunWritesNothing) {
  const auto before = snapshot(work_.path());
  const ProgramResult result = runTiny({"--dry-run", "--steps", "5", "--checkpoint-every", "1"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(snapshot(work_.path()), before);
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 1u) << result.out;
  auto summary = fieldMap(lines[0]);
  EXPECT_EQ(summary["output"], "none");
  EXPECT_EQ(summary["steps"], "0");
  EXPECT_EQ(summary["schedule_steps"], "5");
  EXPECT_EQ(summary["val_loss_before"], summary["val_loss_after"]);

  // The model hash is that of the untrained weights.
  const auto spec =
      Pelorin::Core::Nivora::loadTransformerDeclaration(work_.path() / "model.nivora", "Tiny");
  const Pelorin::Core::Nivora::TransformerModel untrained(
      spec, Pelorin::Core::Trainer::initializeWeights(spec), kByteTokenizerHash);
  EXPECT_EQ(summary["model_hash"], std::to_string(untrained.modelHash()));
}

// N steps and a resume for M more give the same files as N + M steps at once.
TEST_F(TrainerCpu, ResumeContinuesExactly) {
  const std::vector<std::string> common = {"--schedule-steps", "7", "--progress-every", "1"};
  auto with = [&common](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };
  const ProgramResult whole = runTiny(with({"--steps", "7", "--output", "whole/m.ntm"}));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const ProgramResult first = runTiny(with({"--steps", "3"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const ProgramResult second = runTiny(with({"--steps", "4", "--resume"}));
  ASSERT_EQ(second.exitCode, 0) << second.err;

  EXPECT_EQ(read("out/m.ntm"), read("whole/m.ntm"));
  EXPECT_EQ(read("out/m.ntm.ntt"), read("whole/m.ntm.ntt"));

  // Reported steps are totals; the losses of steps 4..7 are those of the long run.
  const std::vector<std::string> resumed = linesOf(second.out);
  const std::vector<std::string> longRun = linesOf(whole.out);
  ASSERT_EQ(resumed.size(), 5u);
  ASSERT_EQ(longRun.size(), 8u);
  for (std::size_t k = 0; k < 4; ++k) {
    auto a = fieldMap(resumed[k]);
    auto b = fieldMap(longRun[k + 3]);
    EXPECT_EQ(a["step"], std::to_string(k + 4));
    for (const char* key : {"step", "train_loss", "grad_norm", "clip", "lr"}) {
      EXPECT_EQ(a[key], b[key]) << key << " at step " << k + 4;
    }
  }
  auto firstSummary = fieldMap(summaryOf(first));
  auto secondSummary = fieldMap(summaryOf(second));
  auto wholeSummary = fieldMap(summaryOf(whole));
  EXPECT_EQ(secondSummary["steps"], "7");
  EXPECT_EQ(secondSummary["val_loss_before"], firstSummary["val_loss_after"]);
  EXPECT_EQ(secondSummary["model_hash"], wholeSummary["model_hash"]);

  // --steps 0 on a resume writes the same state back, with the start step.
  const std::string checkpoint = read("out/m.ntm.ntt");
  const ProgramResult none = runTiny(with({"--steps", "0", "--resume"}));
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(fieldMap(summaryOf(none))["steps"], "7");
  EXPECT_EQ(read("out/m.ntm.ntt"), checkpoint);
  EXPECT_EQ(u64At(checkpoint, 24), 7u);

  // A dry resume reports the restored model and writes nothing.
  const ProgramResult dry = runTiny(with({"--steps", "3", "--resume", "--dry-run"}));
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(fieldMap(summaryOf(dry))["model_hash"], wholeSummary["model_hash"]);
  EXPECT_EQ(fieldMap(summaryOf(dry))["steps"], "7");
  EXPECT_EQ(read("out/m.ntm.ntt"), checkpoint);
}

TEST_F(TrainerCpu, ResumeRefusals) {
  ASSERT_EQ(runTiny({"--steps", "2"}).exitCode, 0);
  const std::string checkpoint = read("out/m.ntm.ntt");
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"other seed", {"--steps", "2", "--seed", "5"}, "NTT training config mismatch\n"},
      {"other rate",
       {"--steps", "2", "--learning-rate", "0.001"},
       "NTT training config mismatch\n"},
      {"other schedule",
       {"--steps", "2", "--schedule-steps", "9"},
       "NTT training config mismatch\n"},
      {"fewer steps, same schedule", {"--steps", "1", "--schedule-steps", "2"}, ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> extra = row.extra;
    extra.push_back("--resume");
    const ProgramResult result = runTiny(extra);
    EXPECT_EQ(result.exitCode, row.err.empty() ? 0 : 1) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
  }
  // Another declaration of the same vocabulary: the spec hash differs.
  work_.write("model.nivora", tinyModelFile(258));
  EXPECT_EQ(runTiny({"--steps", "2", "--resume"}, "TinyOther").err, "NTT model spec mismatch\n");
  // Another corpus changes the dataset hash.
  work_.write("model.nivora", tinyModelFile());
  work_.write("corpus.txt", kCorpus + "!");
  EXPECT_EQ(runTiny({"--steps", "2", "--resume"}).err, "NTT training config mismatch\n");
  work_.write("corpus.txt", kCorpus);

  std::string damaged = checkpoint;
  damaged[100] = static_cast<char>(damaged[100] ^ 1);
  work_.write("out/m.ntm.ntt", damaged);
  EXPECT_EQ(runTiny({"--steps", "2", "--resume"}).err, "NTT checksum mismatch\n");

  // A query that fails for another reason than a missing path is the file system's error.
  const std::string longName = "out/" + std::string(300, 'n') + ".ntm";
  const std::string expected =
      fs::filesystem_error("status", fs::path(longName + ".ntt"),
                           std::make_error_code(std::errc::filename_too_long))
          .what();
  EXPECT_EQ(runTiny({"--steps", "2", "--resume", "--output", longName}).err, expected + "\n");

  fs::remove(work_.path() / "out/m.ntm.ntt");
  fs::create_directories(work_.path() / "out/m.ntm.ntt");
  const ProgramResult folder = runTiny({"--steps", "2", "--resume"});
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.err, "resume checkpoint does not exist: out/m.ntm.ntt\n");
}

TEST_F(TrainerCpu, InitStartsFromAnArtifact) {
  const ProgramResult trained = runTiny({"--steps", "4"});
  ASSERT_EQ(trained.exitCode, 0) << trained.err;

  // Zero steps from the artifact write it back byte for byte.
  const ProgramResult copy =
      runTiny({"--steps", "0", "--init", "out/m.ntm", "--output", "copy/m.ntm"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(read("copy/m.ntm"), read("out/m.ntm"));
  EXPECT_EQ(fieldMap(summaryOf(copy))["val_loss_before"],
            fieldMap(summaryOf(trained))["val_loss_after"]);
  EXPECT_EQ(fieldMap(summaryOf(copy))["steps"], "0");

  // The artifact is bound to its declaration and tokenizer.
  const ProgramResult otherSpec = runTiny({"--init", "out/m.ntm"}, "TinyOther");
  EXPECT_EQ(otherSpec.exitCode, 1);
  EXPECT_EQ(otherSpec.err, "model spec hash mismatch\n");
}

TEST_F(TrainerCpu, SubwordTokenizerFromTokara) {
  std::string corpus;
  for (int i = 0; i < 6; ++i) corpus += kCorpus;
  work_.write("corpus.txt", corpus);
  const ProgramResult tokara =
      runProgram(TOKARA_PATH, {"corpus.txt", "t.ntok", "300"}, work_.path(), capture_.path());
  ASSERT_EQ(tokara.exitCode, 0) << tokara.err;
  auto made = fieldMap(tokara.out);
  const std::uint32_t vocabulary = static_cast<std::uint32_t>(std::stoul(made["vocabulary"]));

  work_.write("model.nivora", tinyModelFile(vocabulary));
  const ProgramResult result = runTiny({"--tokenizer", "t.ntok", "--steps", "2"}, "TinyOther");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto summary = fieldMap(summaryOf(result));
  EXPECT_EQ(summary["tokenizer"], "bpe");
  EXPECT_EQ(summary["tokenizer_hash"], made["hash"]);
  EXPECT_EQ(summary["tokens"], made["corpus_tokens"]);

  // Two ids more than the tokenizer select the chat wrapper over it.
  work_.write("model.nivora", tinyModelFile(vocabulary + 2));
  const ProgramResult chat = runTiny({"--tokenizer", "t.ntok", "--dry-run"}, "TinyOther");
  ASSERT_EQ(chat.exitCode, 0) << chat.err;
  EXPECT_EQ(fieldMap(summaryOf(chat))["tokenizer"], "chat-v2/bpe");

  // The byte-level declaration does not fit the subword vocabulary.
  const ProgramResult mismatch = runTiny({"--tokenizer", "t.ntok"}, "Tiny");
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(mismatch.err, "Nivora vocabulary does not match tokenizer artifact\n");
}

const std::string kChat =
    "<|user|>\nAhoj, jak se máš?\n<|assistant|>\nDobře, děkuji. A ty?<|end|>\n"
    "<|user|>\nKolik je hodin?\n<|assistant|>\nJe přesně poledne.<|end|>\n"
    "<|user|>\nCo budeme vařit?\n<|assistant|>\nUděláme polévku a knedlíky.<|end|>\n";

// Markers become one id each with the chat wrapper; every other byte is one token.
std::size_t chatTokenCount(const std::string& text) {
  std::size_t count = text.size();
  for (const std::string marker : {"<|user|>", "<|assistant|>", "<|end|>"}) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + marker.size())) {
      count -= marker.size() - 1;
    }
  }
  return count;
}

TEST_F(TrainerCpu, AssistantOnlyChatCorpus) {
  work_.write("chat.txt", kChat);
  const ProgramResult result =
      runTiny({"--corpus", "chat.txt", "--assistant-only", "--steps", "3", "--progress-every", "1"},
              "TinyChat");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto summary = fieldMap(summaryOf(result));
  EXPECT_EQ(summary["assistant_only"], "true");
  EXPECT_EQ(summary["tokenizer"], "chat-v2/byte");
  EXPECT_EQ(summary["tokens"], std::to_string(chatTokenCount(kChat)));
  EXPECT_EQ(linesOf(result.out).size(), 4u);

  // Checks in order: tokenize, split into dialogue records, then the mask.
  work_.write("user-only.txt", "<|user|>\nAhoj, je tu někdo? Haló, haló!\n");
  work_.write("no-user.txt", "<|assistant|>\nDobrý den, jak vám mohu pomoci?<|end|>\n");
  work_.write("plain.txt", kCorpus);
  work_.write("open.txt", "<|user|>\nAhoj\n<|assistant|>\nDobrý den, co potřebujete?");
  // Spans before the first user marker train nothing: no record holds a target.
  work_.write("spans-first.txt",
              "<|assistant|>\nDobrý den, jak vám mohu pomoci?<|end|>\n<|user|>\nAhoj, nic.\n");
  // The second record has no assistant span; a validation window falls on it.
  work_.write("one-empty.txt",
              "<|user|>\nAhoj\n<|assistant|>\nDobrý den!<|end|>\n<|user|>\nNic, díky.\n");
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"no assistant span",
       {"--corpus", "user-only.txt"},
       "assistant-only corpus contains no assistant spans\n"},
      {"no user marker",
       {"--corpus", "no-user.txt"},
       "chat corpus contains no complete dialogue records\n"},
      {"neither marker: the split fails first",
       {"--corpus", "plain.txt"},
       "chat corpus contains no complete dialogue records\n"},
      {"unterminated span", {"--corpus", "open.txt"}, "unterminated assistant span in corpus\n"},
      {"validation without spans",
       {"--corpus", "chat.txt", "--validation", "user-only.txt"},
       "assistant-only validation contains no assistant spans\n"},
      {"validation window without targets",
       {"--corpus", "chat.txt", "--validation", "one-empty.txt"},
       "validation window has no assistant targets\n"},
      {"no record with a target",
       {"--corpus", "spans-first.txt", "--validation", "chat.txt"},
       "no dialogue record contains an assistant target\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> extra = row.extra;
    extra.push_back("--assistant-only");
    const ProgramResult failed = runTiny(extra, "TinyChat");
    EXPECT_EQ(failed.exitCode, 1) << row.name;
    EXPECT_EQ(failed.err, row.err) << row.name;
  }
}

TEST_F(TrainerCpu, LossesFall) {
  std::string corpus;
  for (int i = 0; i < 20; ++i) corpus += "abcabcabd ";
  work_.write("corpus.txt", corpus);
  const ProgramResult result = runTiny(
      {"--steps", "40", "--learning-rate", "0.02", "--progress-every", "5", "--batch-size", "4"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 9u);
  const double firstLoss = std::stod(fieldMap(lines.front())["train_loss"]);
  const double lastLoss = std::stod(fieldMap(lines[7])["train_loss"]);
  auto summary = fieldMap(lines.back());
  const double before = std::stod(summary["val_loss_before"]);
  const double after = std::stod(summary["val_loss_after"]);
  // A uniform guess over 258 ids costs ln 258 = 5.55; the text has four letters and a space.
  EXPECT_GT(before, 5.0);
  EXPECT_LT(after, 2.0);
  EXPECT_LT(lastLoss, firstLoss - 2.0);
}

// Without options the defaults name the example's files, relative to the working folder.
TEST_F(TrainerCpu, DefaultsUseTheExamplePaths) {
  const std::string folder = "Nivora/examples/17-dravenko-czech-transformer/";
  work_.write(folder + "dravenko-czech-transformer.nivora",
              "nivora \"3.0\";\nruntime \"transformer\";\n" +
                  tinyDeclaration("DravenkoCzechTransformer", 258));
  work_.write(folder + "data/bootstrap.txt", kCorpus);
  const ProgramResult result = run({});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 21u);  // a progress line every 10 of 200 steps, then the summary
  EXPECT_EQ(fieldMap(lines[0])["step"], "10");
  EXPECT_EQ(fieldMap(lines[19])["step"], "200");
  // Warm-up 10 of 200 steps: step 10 runs at the peak rate 0.0002.
  EXPECT_EQ(fieldMap(lines[0])["lr"], "0.0002");
  auto summary = fieldMap(lines.back());
  EXPECT_EQ(summary["declaration"], "DravenkoCzechTransformer");
  EXPECT_EQ(summary["steps"], "200");
  EXPECT_EQ(summary["schedule_steps"], "200");
  EXPECT_EQ(summary["batch_size"], "4");
  EXPECT_EQ(summary["sequence_length"], "8");
  EXPECT_EQ(summary["output"], folder + "output/dravenko-czech-transformer.ntm");
  EXPECT_TRUE(fs::is_regular_file(work_.path() / folder / "output/dravenko-czech-transformer.ntm"));
  EXPECT_TRUE(
      fs::is_regular_file(work_.path() / folder / "output/dravenko-czech-transformer.ntm.ntt"));
}

// The example shipped with the sources loads and trains (one step, output elsewhere).
TEST_F(TrainerCpu, ShippedExampleTrains) {
  const std::string output = (work_.path() / "example.ntm").string();
  const ProgramResult result =
      runProgram(TRAINER_CPU_PATH, {"--steps", "1", "--eval-windows", "1", "--output", output},
                 PELORIN_SOURCE_DIR, capture_.path());
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto summary = fieldMap(summaryOf(result));
  const fs::path corpus = fs::path(PELORIN_SOURCE_DIR) /
                          "Nivora/examples/17-dravenko-czech-transformer/data/bootstrap.txt";
  EXPECT_EQ(summary["tokens"], std::to_string(fs::file_size(corpus)));
  EXPECT_EQ(summary["declaration"], "DravenkoCzechTransformer");
  EXPECT_TRUE(fs::is_regular_file(output + ".ntt"));
}

// A run killed at once still has every line it printed: the streams are unit-buffered.
TEST_F(TrainerCpu, LinesAreOutBeforeTheRunEnds) {
  test_support::StartedProgram started(
      TRAINER_CPU_PATH,
      {"--model", "model.nivora", "--network", "Tiny", "--corpus", "corpus.txt", "--output",
       "out/m.ntm", "--steps", "1000000", "--progress-every", "1", "--checkpoint-every", "1"},
      work_.path(), capture_.path() / "out.txt", capture_.path() / "err.txt");
  // The first checkpoint is saved after the first progress line was printed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(work_.path() / "out/m.ntm.ntt") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  started.kill();
  const std::vector<std::string> lines = linesOf(started.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("step=1 train_loss=", 0), 0u) << lines[0];
}

// ---------------------------------------------------------------------------------------
// Failed writes, in process

class TrainerWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = folder_.write("model.nivora", tinyModelFile());
    corpus_ = folder_.write("corpus.txt", kCorpus);
    output_ = folder_.file("out/m.ntm");
  }
  void TearDown() override { Pelorin::Core::Platform::clearFileFaults(); }

  int run(std::vector<std::string> extra, std::string& err) {
    std::vector<std::string> arguments = {"--model",        model_,  "--network",    "Tiny",
                                          "--corpus",       corpus_, "--output",     output_,
                                          "--eval-windows", "1",     "--batch-size", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::ostringstream out;
    std::ostringstream errors;
    const int code = Pelorin::Apps::Trainer::runTrainerProgram(
        arguments, Pelorin::Apps::Trainer::programTrainerBackend(), out, errors);
    err = errors.str();
    return code;
  }

  ScratchFolder folder_;
  std::string model_;
  std::string corpus_;
  std::string output_;
};

// A failed artifact write keeps the old artifact and the old checkpoint (which is written
// only after the artifact) and leaves no temporary behind.
TEST_F(TrainerWrites, FailedArtifactWriteKeepsOldFiles) {
  using Pelorin::Core::Platform::FileStep;
  std::string err;
  ASSERT_EQ(run({"--steps", "1"}, err), 0) << err;
  const auto old = snapshot(folder_.path() / "out");
  struct Row {
    FileStep step;
    std::string message;
  };
  const std::vector<Row> rows = {
      {FileStep::Open, "cannot create artifact temporary file\n"},
      {FileStep::Write, "cannot write artifact temporary file\n"},
      {FileStep::Sync, "cannot flush artifact\n"},
      {FileStep::Close, "cannot write artifact temporary file\n"},
      {FileStep::Rename, "cannot atomically replace artifact\n"},
  };
  for (const Row& row : rows) {
    Pelorin::Core::Platform::injectFileFault(row.step, EIO);
    EXPECT_EQ(run({"--steps", "2"}, err), 1) << row.message;
    EXPECT_EQ(err, row.message);
    EXPECT_EQ(snapshot(folder_.path() / "out"), old) << row.message;
    Pelorin::Core::Platform::clearFileFaults();
  }
}

// A folder sync that fails after the artifact was moved into place ends the run with a line
// that says so and why, not with a step's "cannot ..." text; the new artifact stays.
TEST_F(TrainerWrites, FailedFolderSyncSaysTheArtifactWasReplaced) {
  std::string err;
  Pelorin::Core::Platform::injectFileFault(Pelorin::Core::Platform::FileStep::FolderSync, EIO);
  EXPECT_EQ(run({"--steps", "1"}, err), 1);
  EXPECT_EQ(err, "folder sync failed for '" + folder_.file("out") + "' after '" + output_ +
                     "' was already replaced: " + std::strerror(EIO) + "\n");
  EXPECT_TRUE(fs::is_regular_file(output_));
  EXPECT_FALSE(fs::exists(output_ + ".ntt"));  // the run ended before the checkpoint
}

// A checkpoint that fails during training ends the run; the old checkpoint stays.
TEST_F(TrainerWrites, FailedCheckpointDuringTrainingKeepsOldFile) {
  using Pelorin::Core::Platform::FileStep;
  std::string err;
  ASSERT_EQ(run({"--steps", "1"}, err), 0) << err;
  const auto old = snapshot(folder_.path() / "out");
  Pelorin::Core::Platform::injectFileFault(FileStep::Rename, EIO);
  EXPECT_EQ(run({"--steps", "3", "--checkpoint-every", "1"}, err), 1);
  EXPECT_EQ(err, "cannot atomically replace NTT checkpoint\n");
  EXPECT_EQ(snapshot(folder_.path() / "out"), old);
}

// Targets that are folders: the artifact's refuses the write before the checkpoint is
// touched; the checkpoint's fails after the artifact was written, which then stays.
TEST_F(TrainerWrites, FolderTargets) {
  std::string err;
  fs::create_directories(output_);
  folder_.write("out/m.ntm.ntt", "old checkpoint");
  EXPECT_EQ(run({"--steps", "1"}, err), 1);
  EXPECT_EQ(err, "cannot atomically replace artifact\n");
  EXPECT_EQ(test_support::StartedProgram::readAll(output_ + ".ntt"), "old checkpoint");
  EXPECT_TRUE(fs::is_directory(output_));

  fs::remove_all(folder_.path() / "out");
  fs::create_directories(output_ + ".ntt");
  EXPECT_EQ(run({"--steps", "1"}, err), 1);
  EXPECT_EQ(err, "cannot atomically replace NTT checkpoint\n");
  EXPECT_TRUE(fs::is_regular_file(output_));
  EXPECT_TRUE(fs::is_directory(output_ + ".ntt"));
  EXPECT_EQ(snapshot(folder_.path() / "out").size(), 2u);  // no temporary left
}

}  // namespace
