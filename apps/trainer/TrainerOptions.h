#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Pelorin::Apps::Trainer {

// The usage text; also the error message for any argument the program does not accept.
// Both builds name the program "trainer".
inline constexpr std::string_view kTrainerUsage =
    "usage: trainer [--model FILE.nivora] [--network NAME] [--corpus FILE] "
    "[--validation FILE] [--tokenizer FILE.ntok] [--init FILE.ntm] [--output FILE] "
    "[--steps N] [--schedule-steps N] [--learning-rate RATE] [--batch-size N] "
    "[--sequence-length N] [--eval-windows N] [--progress-every N] [--checkpoint-every N] "
    "[--seed N] [--assistant-only] [--resume] [--dry-run]";

// Every option of the trainer with its default. Paths are relative to the working
// directory; an empty validation, tokenizer or init path means the option is not given.
struct TrainerOptions {
  std::string model =
      "Nivora/examples/17-dravenko-czech-transformer/dravenko-czech-transformer.nivora";
  std::string network = "DravenkoCzechTransformer";
  std::string corpus = "Nivora/examples/17-dravenko-czech-transformer/data/bootstrap.txt";
  std::string validation;  // empty: the training text is also the validation text
  std::string tokenizer;   // empty: the byte tokenizer
  std::string init;        // empty: fresh initialisation
  std::string output =
      "Nivora/examples/17-dravenko-czech-transformer/output/dravenko-czech-transformer.ntm";
  std::uint64_t steps = 200;
  std::uint64_t scheduleSteps = 0;  // 0: the value of steps
  double learningRate = 0.0002;
  std::uint64_t batchSize = 4;
  std::uint64_t sequenceLength = 0;  // 0: the declared context length
  std::uint64_t evalWindows = 8;
  std::uint64_t progressEvery = 10;   // 0: no progress lines
  std::uint64_t checkpointEvery = 0;  // 0: no checkpoints during training
  std::uint64_t seed = 20260901;
  bool resume = false;
  bool assistantOnly = false;
  bool dryRun = false;
};

// Parses the arguments after the program name, left to right; options may repeat and
// the last value wins. Throws std::invalid_argument(kTrainerUsage) for an argument that
// is not an option or a value option without its value, and the conversion errors of
// convertUnsigned64 / convertDouble for a bad number. An integer value is digits after
// optional leading white space; a sign or any text after the digits fails like a value
// without digits ("invalid stoull argument").
TrainerOptions parseTrainerOptions(std::span<const std::string> arguments);

// The checkpoint kept beside a model artifact: the output path with ".ntt" appended.
std::string checkpointPathFor(const std::string& outputPath);

}  // namespace Pelorin::Apps::Trainer
