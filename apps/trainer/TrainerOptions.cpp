/*
 * Turns the trainer's arguments into a TrainerOptions by matching each argument against three
 * tables that pair an option name with a member pointer. Flags set their bool, path options store
 * the next argument unchanged, count options parse it with parseCount, and --learning-rate
 * converts it with convertDouble. An argument that matches nothing, or a value option with no
 * argument after it, throws the usage text. Because each argument simply overwrites its member, a
 * repeated option keeps its last value.
 */
#include "apps/trainer/TrainerOptions.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Common/NumberText.h"

namespace Pelorin::Apps::Trainer {
namespace {

[[noreturn]] void usage() { throw std::invalid_argument(std::string(kTrainerUsage)); }

// These are the six characters std::isspace accepts in the C locale, compared directly.
bool isCWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A count is digits only (after leading white space): a sign would wrap ("-1" is 2^64 - 1
// steps) and text after the digits would be dropped ("1e3" is 1 step), so both are the
// same error as a value without digits.
std::uint64_t parseCount(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isCWhitespace(text[i])) ++i;
  // The digit check runs from the first non-space character to the end, so trailing white space
  // also fails: "12 " is rejected. An empty or all-white-space text stops at i == size.
  if (i == text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("invalid stoull argument");
  }
  // The whole text, leading white space included, is converted; a value too large for 64 bits is
  // left to convertUnsigned64's own error.
  return Core::convertUnsigned64(text);
}

}  // namespace

TrainerOptions parseTrainerOptions(std::span<const std::string> arguments) {
  TrainerOptions options;
  struct PathOption {
    std::string_view name;
    std::string TrainerOptions::*member;
  };
  struct CountOption {
    std::string_view name;
    std::uint64_t TrainerOptions::*member;
  };
  struct FlagOption {
    std::string_view name;
    bool TrainerOptions::*member;
  };
  // Member pointers let one loop per table assign whichever field the name selects, so adding an
  // option only takes a new table row.
  static constexpr PathOption kTexts[] = {
      {"--model", &TrainerOptions::model},         {"--network", &TrainerOptions::network},
      {"--corpus", &TrainerOptions::corpus},       {"--validation", &TrainerOptions::validation},
      {"--tokenizer", &TrainerOptions::tokenizer}, {"--init", &TrainerOptions::init},
      {"--output", &TrainerOptions::output},
  };
  static constexpr CountOption kCounts[] = {
      {"--steps", &TrainerOptions::steps},
      {"--schedule-steps", &TrainerOptions::scheduleSteps},
      {"--batch-size", &TrainerOptions::batchSize},
      {"--sequence-length", &TrainerOptions::sequenceLength},
      {"--eval-windows", &TrainerOptions::evalWindows},
      {"--progress-every", &TrainerOptions::progressEvery},
      {"--checkpoint-every", &TrainerOptions::checkpointEvery},
      {"--seed", &TrainerOptions::seed},
  };
  static constexpr FlagOption kFlags[] = {
      {"--resume", &TrainerOptions::resume},
      {"--assistant-only", &TrainerOptions::assistantOnly},
      {"--dry-run", &TrainerOptions::dryRun},
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool matched = false;
    // The loop does not break; all names are distinct, so at most one entry matches.
    for (const FlagOption& flag : kFlags) {
      if (argument == flag.name) {
        options.*flag.member = true;
        matched = true;
      }
    }
    if (matched) continue;

    // Every other option takes the next argument as its value, whatever it looks like.
    const bool hasValue = i + 1 < arguments.size();
    for (const PathOption& text : kTexts) {
      if (argument != text.name) continue;
      if (!hasValue) usage();
      // The value is taken as it stands, so "--output --steps" stores "--steps" as the output
      // path.
      options.*text.member = arguments[++i];
      matched = true;
    }
    for (const CountOption& count : kCounts) {
      if (argument != count.name) continue;
      if (!hasValue) usage();
      options.*count.member = parseCount(arguments[++i]);
      matched = true;
    }
    if (argument == "--learning-rate") {
      if (!hasValue) usage();
      options.learningRate = Core::convertDouble(arguments[++i]);
      matched = true;
    }
    if (!matched) usage();
  }
  return options;
}

// For example, "out/model.ntm" gives "out/model.ntm.ntt".
std::string checkpointPathFor(const std::string& outputPath) { return outputPath + ".ntt"; }

}  // namespace Pelorin::Apps::Trainer
