#include "Core/Nivora/Tokenizer/BpeTrainer.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Pelorin::Core::Nivora {

namespace {

constexpr std::uint32_t kMinimumVocabulary = 258;
constexpr std::uint32_t kMaximumVocabulary = 1048576;

// The "C" locale's white space; bytes of 128 and above never are.
bool isCWhitespace(std::uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
}

// Pair key -> weighted count, open addressing, refilled every round. Ids stay
// below 2^21, so an all-ones key never occurs and marks a free slot.
class PairCounts {
 public:
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};

  // Frees only the slots in use, so a table that grew large in early rounds
  // costs nothing extra later.
  void clear() {
    if (keys_.empty()) resize(1u << 12);
    for (const std::size_t slot : occupied_) keys_[slot] = kFree;
    occupied_.clear();
  }

  void add(std::uint64_t key, std::uint64_t count) {
    if ((occupied_.size() + 1) * 2 > keys_.size()) resize(keys_.size() * 2);
    std::size_t slot = slotOf(key);
    while (keys_[slot] != kFree && keys_[slot] != key) slot = (slot + 1) & mask_;
    if (keys_[slot] == kFree) {
      keys_[slot] = key;
      counts_[slot] = 0;
      occupied_.push_back(slot);
    }
    counts_[slot] += count;
  }

  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const std::size_t slot : occupied_) visit(keys_[slot], counts_[slot]);
  }

 private:
  std::size_t slotOf(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void resize(std::size_t capacity) {
    std::vector<std::uint64_t> oldKeys = std::move(keys_);
    std::vector<std::uint64_t> oldCounts = std::move(counts_);
    keys_.assign(capacity, kFree);
    counts_.assign(capacity, 0);
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    std::vector<std::size_t> oldOccupied = std::move(occupied_);
    occupied_.clear();
    for (const std::size_t old : oldOccupied) {
      std::size_t slot = slotOf(oldKeys[old]);
      while (keys_[slot] != kFree) slot = (slot + 1) & mask_;
      keys_[slot] = oldKeys[old];
      counts_[slot] = oldCounts[old];
      occupied_.push_back(slot);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> counts_;
  std::vector<std::size_t> occupied_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace

std::vector<PretokenizedWord> pretokenizeCorpus(std::span<const std::uint8_t> corpus) {
  std::vector<PretokenizedWord> words;
  std::unordered_map<std::string_view, std::size_t> indexOf;
  const char* base = reinterpret_cast<const char*>(corpus.data());
  std::size_t start = 0;
  while (start < corpus.size()) {
    const bool space = isCWhitespace(corpus[start]);
    std::size_t end = start + 1;
    while (end < corpus.size() && isCWhitespace(corpus[end]) == space) ++end;
    const std::string_view run(base + start, end - start);
    const auto [it, inserted] = indexOf.try_emplace(run, words.size());
    if (inserted) {
      PretokenizedWord word;
      word.symbols.assign(corpus.begin() + static_cast<std::ptrdiff_t>(start),
                          corpus.begin() + static_cast<std::ptrdiff_t>(end));
      words.push_back(std::move(word));
    }
    ++words[it->second].count;
    start = end;
  }
  return words;
}

SubwordTokenizer trainBpe(std::span<const std::uint8_t> corpus, const BpeTrainingLimits& limits) {
  if (limits.vocabulary < kMinimumVocabulary || limits.vocabulary > kMaximumVocabulary) {
    throw std::invalid_argument("BPE vocabulary must be in [258, 1048576]");
  }
  if (limits.maximumPieceBytes < 2 || limits.maximumPieceBytes > 256 ||
      limits.minimumPairCount == 0) {
    throw std::invalid_argument("invalid BPE training limits");
  }
  if (corpus.size() > limits.maximumCorpusBytes) {
    throw std::invalid_argument("BPE training corpus exceeds configured size limit");
  }

  const std::uint32_t target = limits.vocabulary - kMinimumVocabulary;
  std::vector<BpeMerge> merges;
  if (target == 0) return SubwordTokenizer(std::move(merges));

  std::vector<PretokenizedWord> words = pretokenizeCorpus(corpus);
  // A word of one symbol has no pair and merging never lengthens a word, so
  // such words can leave the working set for good.
  std::erase_if(words, [](const PretokenizedWord& w) { return w.symbols.size() < 2; });

  std::vector<std::string> pieces(256);
  for (std::size_t b = 0; b < 256; ++b) pieces[b] = std::string(1, static_cast<char>(b));

  PairCounts pairs;
  while (merges.size() < target) {
    pairs.clear();
    for (const PretokenizedWord& word : words) {
      for (std::size_t j = 1; j < word.symbols.size(); ++j) {
        const std::uint64_t key =
            (std::uint64_t{word.symbols[j - 1]} << 32) | std::uint64_t{word.symbols[j]};
        pairs.add(key, word.count);
      }
    }

    // Highest count wins, the smaller key breaks ties: a total order, so the
    // table's iteration order cannot matter.
    std::uint64_t bestCount = 0;
    std::uint64_t bestKey = 0;
    pairs.forEach([&](std::uint64_t key, std::uint64_t count) {
      const std::size_t length = pieces[key >> 32].size() + pieces[key & 0xFFFFFFFFu].size();
      if (length > limits.maximumPieceBytes) return;
      if (count > bestCount || (count == bestCount && key < bestKey)) {
        bestCount = count;
        bestKey = key;
      }
    });
    if (bestCount < limits.minimumPairCount) break;

    const auto left = static_cast<std::uint32_t>(bestKey >> 32);
    const auto right = static_cast<std::uint32_t>(bestKey & 0xFFFFFFFFu);
    const auto id = static_cast<std::uint32_t>(256 + merges.size());
    pieces.push_back(pieces[left] + pieces[right]);
    merges.push_back(BpeMerge{left, right, pieces.back()});

    for (PretokenizedWord& word : words) {
      std::vector<std::uint32_t>& s = word.symbols;
      std::size_t out = 0;
      for (std::size_t j = 0; j < s.size();) {
        if (j + 1 < s.size() && s[j] == left && s[j + 1] == right) {
          s[out++] = id;
          j += 2;
        } else {
          s[out++] = s[j++];
        }
      }
      s.resize(out);
    }
    std::erase_if(words, [](const PretokenizedWord& w) { return w.symbols.size() < 2; });
  }
  return SubwordTokenizer(std::move(merges));
}

}  // namespace Pelorin::Core::Nivora
