// Tokara: learns a byte-pair-encoding tokenizer from a corpus file, publishes
// its .ntok artifact and prints one statistics line.

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Nivora/Tokenizer/BpeTrainer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Nivora/Tokenizer/TokenizerArtifactFile.h"
#include "Core/Platform/StandardOutput.h"
#include "Core/Trainer/Corpus.h"

namespace {

using namespace Pelorin::Core::Nivora;
using Pelorin::Core::Trainer::kMaxCorpusBytes;
using Pelorin::Core::Trainer::readCorpusFile;

constexpr const char* kUsage = "usage: Tokara CORPUS OUTPUT.ntok [VOCABULARY=2048]";

bool isCWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unsigned base-10 conversion into 32 bits with strtoul's rules for a 32-bit
// unsigned long: a sign is accepted and a negative value wraps, trailing text
// is ignored, a magnitude beyond 32 bits is out of range.
std::uint32_t parseVocabulary(const std::string& text) {
  const unsigned long value = std::stoul(text);  // throws on no digits / beyond 64 bits
  std::size_t i = 0;
  while (i < text.size() && isCWhitespace(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  const unsigned long long magnitude = negative ? 0ull - value : value;
  if (magnitude > 0xFFFFFFFFull) throw std::out_of_range("stoul");
  return static_cast<std::uint32_t>(value);
}

int run(int argc, char** argv) {
  if (argc < 3) throw std::invalid_argument(kUsage);
  const std::string corpusPath = argv[1];
  const std::string output = argv[2];

  BpeTrainingLimits limits;
  limits.vocabulary = argc > 3 ? parseVocabulary(argv[3]) : 2048;
  limits.minimumPairCount = 2;
  limits.maximumPieceBytes = 16;
  limits.maximumCorpusBytes = kMaxCorpusBytes;

  // A corpus above the limit is refused by its size, with training's own check, before it
  // is read.
  const std::string corpus =
      readCorpusFile(corpusPath, limits.maximumCorpusBytes,
                     [&](std::uint64_t bytes) { checkBpeTrainingLimits(limits, bytes); });
  const std::span<const std::uint8_t> corpusBytes(
      reinterpret_cast<const std::uint8_t*>(corpus.data()), corpus.size());
  const SubwordTokenizer tokenizer = trainBpe(corpusBytes, limits);
  const std::vector<std::uint32_t> ids = tokenizer.encode(corpus, TokenizerEncodeOptions{}).ids;

  publishTokenizerArtifact(output, tokenizer.artifact());

  const TokenizerDescriptor descriptor = tokenizer.descriptor();
  std::vector<std::uint64_t> uses(descriptor.vocabulary, 0);
  for (const std::uint32_t id : ids) ++uses.at(id);
  std::int64_t used = 0;
  for (const std::uint64_t n : uses) used += n != 0 ? 1 : 0;

  const double bytesPerToken = static_cast<double>(corpus.size()) / static_cast<double>(ids.size());
  const double utilization = static_cast<double>(used) / static_cast<double>(descriptor.vocabulary);
  std::cout << "tokenizer=bpe vocabulary=" << descriptor.vocabulary
            << " pieces=" << tokenizer.merges().size() << " hash=" << descriptor.hash
            << " corpus_tokens=" << ids.size() << " bytes_per_token=" << bytesPerToken
            << " used_tokens=" << used << " utilization=" << utilization
            << " bytes=" << tokenizer.artifact().size() << " output=" << output << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 1;
  try {
    code = run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return Pelorin::Core::Platform::exitCodeAfterStandardOutput(code);
}
