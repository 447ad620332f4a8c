// Training time and peak memory of the BPE trainer.
//
//   bench_bpe_train [--recounting] [--tiny]
//
// The corpus is generated, with a fixed seed: about 10 MiB of sentences whose
// words are drawn with Zipf frequencies from 250,000 made-up word forms built
// of syllables (frequent words short, some Czech UTF-8), with capitals,
// punctuation, numbers and line breaks, so well over 100,000 distinct words
// occur. The vocabulary is 2,048 with Tokara's limits. `--recounting` times
// the plain trainer that recounts every pair each round instead of the
// incremental one; run each in its own process, since the peak memory
// (getrusage ru_maxrss) covers the whole process, the corpus included.
// `--tiny` trains a small corpus with both trainers and fails when they differ.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "Core/Nivora/Tokenizer/BpeTrainer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;

namespace {

constexpr std::uint64_t kSeed = 20261217;

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

struct CorpusShape {
  std::size_t bytes;
  std::size_t wordForms;
};

std::string makeSyllable(SplitMix64& rng) {
  static const char* kOnsets[] = {"",   "b",  "c",  "d",        "f",        "g",       "h",  "j",
                                  "k",  "l",  "m",  "n",        "p",        "r",       "s",  "t",
                                  "v",  "w",  "z",  "st",       "tr",       "pr",      "ch", "sh",
                                  "th", "br", "kl", "\xC4\x8D", "\xC5\x99", "\xC5\xA1"};
  static const char* kVowels[] = {"a",  "e",  "i",  "o",        "u",        "y",       "ou",
                                  "ea", "ie", "ai", "\xC3\xA1", "\xC3\xA9", "\xC3\xAD"};
  static const char* kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "ng", "ck", "m", "st"};
  std::string s = kOnsets[rng.below(std::size(kOnsets))];
  s += kVowels[rng.below(std::size(kVowels))];
  s += kCodas[rng.below(std::size(kCodas))];
  return s;
}

// Distinct word forms by rank; frequent ranks get shorter words.
std::vector<std::string> makeWordForms(SplitMix64& rng, std::size_t count) {
  std::vector<std::string> forms;
  std::unordered_set<std::string> seen;
  forms.reserve(count);
  while (forms.size() < count) {
    const std::size_t rank = forms.size();
    const std::uint64_t longest = rank < 50 ? 1 : rank < 2000 ? 2 : rank < 30000 ? 3 : 4;
    std::string word;
    const std::uint64_t syllables = 1 + rng.below(longest);
    for (std::uint64_t k = 0; k < syllables; ++k) word += makeSyllable(rng);
    if (seen.insert(word).second) forms.push_back(std::move(word));
  }
  return forms;
}

std::string makeCorpus(const CorpusShape& shape) {
  SplitMix64 rng(kSeed);
  const std::vector<std::string> forms = makeWordForms(rng, shape.wordForms);
  // Zipf with exponent 1: the weight of rank r is 1 / (r + 1).
  std::vector<double> cumulative(forms.size());
  double total = 0.0;
  for (std::size_t r = 0; r < forms.size(); ++r) {
    total += 1.0 / static_cast<double>(r + 1);
    cumulative[r] = total;
  }

  std::string text;
  text.reserve(shape.bytes + 64);
  bool sentenceStart = true;
  while (text.size() < shape.bytes) {
    std::string word;
    if (rng.below(60) == 0) {
      word = std::to_string(rng.below(rng.below(2) == 0 ? 100 : 100000));
    } else {
      const double u = rng.unit() * total;
      const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), u);
      word = forms[std::min<std::size_t>(at - cumulative.begin(), forms.size() - 1)];
    }
    if (sentenceStart && word[0] >= 'a' && word[0] <= 'z')
      word[0] = static_cast<char>(word[0] - 32);
    sentenceStart = false;
    text += word;
    const std::uint64_t mark = rng.below(100);
    if (mark < 7) {
      text += ",";
    } else if (mark < 14) {
      text += rng.below(6) == 0 ? "?" : ".";
      sentenceStart = true;
    }
    if (sentenceStart && rng.below(5) == 0) {
      text += rng.below(8) == 0 ? "\n\n" : "\n";
    } else {
      text += " ";
    }
  }
  return text;
}

double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

SubwordTokenizer timedTraining(bool recounting, const std::string& corpus,
                               const BpeTrainingLimits& limits, double& seconds) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(corpus.data()),
                                            corpus.size());
  const double start = Platform::monotonicSeconds();
  SubwordTokenizer tokenizer =
      recounting ? trainBpeByRecounting(bytes, limits) : trainBpe(bytes, limits);
  seconds = Platform::monotonicSeconds() - start;
  return tokenizer;
}

void report(const char* trainer, const SubwordTokenizer& tokenizer, double seconds, double peak) {
  std::printf("trainer=%s merges=%zu seconds=%.3f peak_rss_mib=%.1f hash=%s\n", trainer,
              tokenizer.merges().size(), seconds, peak, tokenizer.descriptor().hash.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  bool recounting = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) {
      tiny = true;
    } else if (std::strcmp(argv[i], "--recounting") == 0) {
      recounting = true;
    } else {
      std::fprintf(stderr, "usage: bench_bpe_train [--recounting] [--tiny]\n");
      return 2;
    }
  }
  const CorpusShape shape = tiny ? CorpusShape{64u << 10, 3000} : CorpusShape{10u << 20, 250000};
  BpeTrainingLimits limits;
  limits.vocabulary = tiny ? 512 : 2048;
  limits.minimumPairCount = 2;
  limits.maximumPieceBytes = 16;
  limits.maximumCorpusBytes = 67108864;

  const std::string corpus = makeCorpus(shape);
  double seconds = 0.0;
  const SubwordTokenizer trained = timedTraining(recounting, corpus, limits, seconds);
  const double peak = peakMiB();

  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(corpus.data()),
                                            corpus.size());
  std::printf("corpus: %zu bytes, %zu distinct words, seed %llu; vocabulary %u\n", corpus.size(),
              pretokenizeCorpus(bytes).size(), static_cast<unsigned long long>(kSeed),
              limits.vocabulary);
  report(recounting ? "recounting" : "incremental", trained, seconds, peak);

  if (tiny) {
    double otherSeconds = 0.0;
    const SubwordTokenizer other = timedTraining(!recounting, corpus, limits, otherSeconds);
    report(recounting ? "incremental" : "recounting", other, otherSeconds, peakMiB());
    if (other.artifact() != trained.artifact()) {
      std::fprintf(stderr, "the trainers disagree\n");
      return 1;
    }
  }
  return 0;
}
