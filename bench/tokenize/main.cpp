// Encoding throughput of the subword tokenizer on generated text.
//
// The text is words drawn from a fixed syllable set (with some Czech UTF-8),
// separated by spaces and line breaks. The merges spell out the most common
// words left to right, as a trainer would learn them, until a few thousand
// merges exist. Everything is seeded, so every run measures the same work.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;

namespace {

// Sizes of the full run; --tiny shrinks them so the suite can run it once.
std::size_t gTextBytes = 8u << 20;
// The long run is 1 MiB of words with no separators, and the text is 8 MiB; both are only lower
// bounds, since whole words are appended until the size is reached.
std::size_t gLongRunBytes = 1u << 20;
std::size_t gMergeCount = 4000;
int gRepeats = 3;

// A 64-bit linear congruential generator: the same seed always gives the same sequence, so the
// text, the vocabulary and the merges are identical on every run.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps bits 33 to 63, so each value is below 2^31; the high bits are used because the low
    // bits of a power-of-two-modulus LCG cycle quickly.
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_;
};

std::vector<std::string> makeVocabulary(Lcg& rng, std::size_t count) {
  const std::vector<std::string> syllables = {"ka",
                                              "to",
                                              "ne",
                                              "pro",
                                              "st",
                                              "ri",
                                              "mo",
                                              "va",
                                              "li",
                                              "da",
                                              "\xC5\xA1"
                                              "e",
                                              "\xC4\x8D"
                                              "i",
                                              "\xC5\x99\xC3\xAD",
                                              "ze",
                                              "bu",
                                              "ho",
                                              "tra",
                                              "ns",
                                              "for",
                                              "mer",
                                              "ing",
                                              "the",
                                              "and",
                                              "\xC3\xA9"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < count; ++i) {
    std::string w;
    // One to four syllables, so no word is empty; makeMerges reads w[0] without a check. Words may
    // repeat, which makeMerges absorbs through its map.
    const std::uint32_t parts = 1 + rng.next() % 4;
    for (std::uint32_t p = 0; p < parts; ++p) w += syllables[rng.next() % syllables.size()];
    words.push_back(w);
  }
  return words;
}

// Zipf-like choice: low indices are much more frequent.
std::size_t pickWord(Lcg& rng, std::size_t count) {
  // u lies in [0, 0.999999], so u cubed times count is always below count. With count 6000, u =
  // 0.5 gives index 750 and u = 0.9 gives 4374, so half the draws land in the first eighth of the
  // vocabulary.
  const double u = (rng.next() % 1000000) / 1000000.0;
  return static_cast<std::size_t>(u * u * u * static_cast<double>(count));
}

std::string makeText(Lcg& rng, const std::vector<std::string>& words, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    text += words[pickWord(rng, words.size())];
    const std::uint32_t sep = rng.next() % 16;
    // One separator in 16 is a line break, one in 16 is a comma and two spaces, and the rest are a
    // single space.
    text += sep == 0 ? "\n" : sep == 1 ? ",  " : " ";
  }
  return text;
}

// Chains each word's bytes left to right into merges, most frequent words
// first, reusing merges already made, until `count` merges exist.
std::vector<BpeMerge> makeMerges(const std::vector<std::string>& words, std::size_t count) {
  std::vector<BpeMerge> merges;
  std::vector<std::string> pieces;
  // Ids 0 to 255 are the single bytes, so the first merge gets id 256, and every later merge's id
  // is its index in merges plus 256.
  for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> known;
  auto mergeOf = [&](std::uint32_t left, std::uint32_t right) {
    // The pair is inserted with a placeholder only when it is new; the id is then set to the next
    // piece index. A known pair returns its old id and adds no merge.
    auto [it, added] = known.emplace(std::make_pair(left, right), 0);
    if (added) {
      it->second = static_cast<std::uint32_t>(pieces.size());
      merges.push_back({left, right, pieces[left] + pieces[right]});
      pieces.push_back(merges.back().piece);
    }
    return it->second;
  };
  // The double space from the comma separator gets merge 256. With "kato" as the first word, the
  // next merges are (k,a) as 257, (257,t) as 258 and (258,o) as 259.
  mergeOf(' ', ' ');
  for (const std::string& w : words) {
    std::uint32_t id = static_cast<unsigned char>(w[0]);
    // Stops mid-word once count merges exist, so the last word may be merged only partly. Words
    // are taken in vocabulary order, and pickWord makes those the most frequent.
    for (std::size_t i = 1; i < w.size() && merges.size() < count; ++i) {
      id = mergeOf(id, static_cast<unsigned char>(w[i]));
    }
    if (merges.size() >= count) break;
  }
  return merges;
}

// Returns the fastest of gRepeats encodings of the same text. tokens is set on every repeat, so it
// holds the count from the last one.
double bestSeconds(const ITransformerTokenizer& tok, const std::string& text,
                   const TokenizerEncodeOptions& options, std::size_t& tokens) {
  double best = 1e30;
  for (int r = 0; r < gRepeats; ++r) {
    const double start = Platform::monotonicSeconds();
    const EncodedText enc = tok.encode(text, options);
    const double seconds = Platform::monotonicSeconds() - start;
    tokens = enc.ids.size();
    if (seconds < best) best = seconds;
  }
  return best;
}

void report(const char* name, const ITransformerTokenizer& tok, const std::string& text,
            const TokenizerEncodeOptions& options) {
  std::size_t tokens = 0;
  const double seconds = bestSeconds(tok, text, options, tokens);
  // MiB/s divides bytes per second by 2^20; bytes per token shows how much the merges compress the
  // text.
  std::printf("%-34s %10.1f MiB/s  %12.0f bytes/s  %9zu tokens  %.2f bytes/token\n", name,
              static_cast<double>(text.size()) / seconds / (1024.0 * 1024.0),
              static_cast<double>(text.size()) / seconds, tokens,
              static_cast<double>(text.size()) / static_cast<double>(tokens));
}

}  // namespace

int main(int argc, char** argv) {
  // --tiny gives 64 KiB of text, a 16 KiB long run, 300 merges and a single repeat. Any other
  // argument prints the usage line and exits with 2.
  if (argc == 2 && std::string(argv[1]) == "--tiny") {
    gTextBytes = 64u << 10;
    gLongRunBytes = 16u << 10;
    gMergeCount = 300;
    gRepeats = 1;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_tokenize [--tiny]\n");
    return 2;
  }
  Lcg rng(20261216);
  const std::vector<std::string> words = makeVocabulary(rng, 6000);
  const std::string text = makeText(rng, words, gTextBytes);
  const SubwordTokenizer subword(makeMerges(words, gMergeCount));
  const ByteTokenizer bytes;

  std::printf("text: %zu bytes, subword merges: %zu, best of %d runs\n", text.size(),
              subword.merges().size(), gRepeats);
  TokenizerEncodeOptions keep;
  TokenizerEncodeOptions replace;
  // Differs from keep only in invalidUtf8, so the gap between the two lines is what that option
  // costs.
  replace.invalidUtf8 = 2;
  report("subword encode (keep)", subword, text, keep);
  report("subword encode (replace)", subword, text, replace);
  // The byte tokenizer encodes the same text with no merges, as a baseline for the subword
  // figures.
  report("byte encode (keep, reference)", bytes, text, keep);

  // One long run without white space: the worst case for pair merging.
  std::string longRun;
  while (longRun.size() < gLongRunBytes) longRun += words[pickWord(rng, words.size())];
  report("subword encode (one long run)", subword, longRun, keep);
  return 0;
}
