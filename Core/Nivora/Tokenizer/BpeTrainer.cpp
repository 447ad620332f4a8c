#include "Core/Nivora/Tokenizer/BpeTrainer.h"

#include <algorithm>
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

// The distinct words that can still hold a pair.
std::vector<PretokenizedWord> wordsWithPairs(std::span<const std::uint8_t> corpus) {
  std::vector<PretokenizedWord> words = pretokenizeCorpus(corpus);
  // A word of one symbol has no pair and merging never lengthens a word, so
  // such words can leave the working set for good.
  std::erase_if(words, [](const PretokenizedWord& w) { return w.symbols.size() < 2; });
  return words;
}

std::vector<std::string> bytePieces() {
  std::vector<std::string> pieces(256);
  for (std::size_t b = 0; b < 256; ++b) pieces[b] = std::string(1, static_cast<char>(b));
  return pieces;
}

constexpr std::uint64_t pairKey(std::uint32_t left, std::uint32_t right) {
  return (std::uint64_t{left} << 32) | std::uint64_t{right};
}

// Where one pair's word list lies in the WordLists buffer.
struct WordList {
  std::uint64_t offset = 0;
  std::uint32_t bytes = 0;  // written so far
  std::uint32_t last = 0;   // the last word written
};

// Lists of word numbers, each in ascending order and stored as the gaps
// between them in LEB128 (most gaps fit one byte), one after another in one
// buffer, which spares each list its own allocation: these lists are the bulk
// of the trainer's memory. A list is laid out once at its final size, filled,
// and read when its pair is merged; released lists are squeezed out now and
// then.
class WordLists {
 public:
  static std::size_t gapBytes(std::uint32_t gap) {
    std::size_t bytes = 1;
    for (; gap >= 0x80; gap >>= 7) ++bytes;
    return bytes;
  }

  // Places an empty list with room for `bytes`.
  WordList place(std::size_t bytes) {
    WordList list;
    list.offset = buffer_.size();
    buffer_.resize(buffer_.size() + bytes);
    return list;
  }

  // `word` must be above every word already in the list, and the list must
  // have been placed with room for it.
  void append(WordList& list, std::uint32_t word) {
    std::uint32_t gap = list.bytes == 0 ? word : word - list.last;
    std::uint8_t* out = buffer_.data() + list.offset + list.bytes;
    for (; gap >= 0x80; gap >>= 7) {
      *out++ = static_cast<std::uint8_t>(gap | 0x80);
      ++list.bytes;
    }
    *out = static_cast<std::uint8_t>(gap);
    ++list.bytes;
    list.last = word;
  }

  template <typename Visit>
  void forEach(const WordList& list, Visit&& visit) const {
    std::uint32_t word = 0;
    const std::uint8_t* in = buffer_.data() + list.offset;
    const std::uint8_t* const end = in + list.bytes;
    while (in < end) {
      std::uint32_t gap = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *in++;
        gap |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if (b < 0x80) break;
      }
      word += gap;
      visit(word);
    }
  }

  void release(WordList& list) {
    released_ += list.bytes;
    list = WordList{};
  }

  // Squeezes released lists out once they take half the buffer. `forEachList`
  // must visit every list still in use.
  template <typename ForEachList>
  void compactIfHalfReleased(ForEachList&& forEachList) {
    if (released_ * 2 <= buffer_.size()) return;
    std::vector<std::uint8_t> kept;
    kept.reserve(buffer_.size() - released_);
    forEachList([&](WordList& list) {
      const std::uint64_t offset = kept.size();
      kept.insert(kept.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(list.offset),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(list.offset + list.bytes));
      list.offset = offset;
    });
    buffer_ = std::move(kept);
    released_ = 0;
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::uint64_t released_ = 0;
};

// One eligible pair of the incremental trainer.
struct PairEntry {
  std::uint64_t count = 0;  // weighted occurrences in the current words
  // Every word that held the pair since it was first counted, each once; a
  // word may have lost the pair since (checked when the pair is merged).
  // Released for good once the count is below the minimum.
  WordList words;
};

// Pair key -> entry, open addressing; entries go only through compact().
class PairTable {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  PairTable() { rehash(1u << 12); }

  std::uint32_t find(std::uint64_t key) const {
    for (std::size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
      if (slots_[slot].entry == kNone || slots_[slot].key == key) return slots_[slot].entry;
    }
  }

  // The entry of `key`, created with count 0 when missing (`added` says so).
  std::uint32_t findOrAdd(std::uint64_t key, bool& added) {
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
    std::size_t slot = slotOf(key);
    while (slots_[slot].entry != kNone && slots_[slot].key != key) slot = (slot + 1) & mask_;
    added = slots_[slot].entry == kNone;
    if (added) {
      slots_[slot] = Slot{key, static_cast<std::uint32_t>(entries_.size())};
      entries_.emplace_back();
    }
    return slots_[slot].entry;
  }

  PairEntry& operator[](std::uint32_t entry) { return entries_[entry]; }
  std::size_t size() const { return entries_.size(); }

  template <typename Visit>
  void forEach(Visit&& visit) {
    for (const Slot& slot : slots_) {
      if (slot.entry != kNone) visit(slot.key, entries_[slot.entry]);
    }
  }

  // Drops every entry for which `keep` is false; the others are renumbered.
  template <typename Keep>
  void compact(Keep&& keep) {
    std::vector<Slot> live;
    for (const Slot& slot : slots_) {
      if (slot.entry != kNone && keep(entries_[slot.entry])) live.push_back(slot);
    }
    std::vector<PairEntry> kept;
    kept.reserve(live.size());
    for (Slot& slot : live) {
      kept.push_back(std::move(entries_[slot.entry]));
      slot.entry = static_cast<std::uint32_t>(kept.size() - 1);
    }
    entries_ = std::move(kept);
    std::size_t capacity = 1u << 12;
    while (entries_.size() * 2 > capacity) capacity *= 2;
    slots_ = std::move(live);
    rehash(capacity);
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t entry = kNone;
  };

  std::size_t slotOf(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (const Slot& taken : old) {
      if (taken.entry == kNone) continue;
      std::size_t slot = slotOf(taken.key);
      while (slots_[slot].entry != kNone) slot = (slot + 1) & mask_;
      slots_[slot] = taken;
    }
  }

  std::vector<Slot> slots_;
  std::vector<PairEntry> entries_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// The pairs that one merge creates, gathered apart until their counts are
// final: most come from rare words, stay below the minimum and never need an
// entry or a word list.
class FreshPairs {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  FreshPairs() : slots_(1u << 10, kNone), mask_(slots_.size() - 1), shift_(54) {}

  void add(std::uint64_t key, std::uint64_t count, std::uint32_t word) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t slot = slotOf(key);
    while (slots_[slot] != kNone && keys_[slots_[slot]] != key) slot = (slot + 1) & mask_;
    std::uint32_t i = slots_[slot];
    if (i == kNone) {
      i = static_cast<std::uint32_t>(keys_.size());
      slots_[slot] = i;
      used_.push_back(slot);
      keys_.push_back(key);
      counts_.push_back(0);
      listBytes_.push_back(0);
      lastWord_.push_back(kNone);
    }
    counts_[i] += count;
    // A word's pairs arrive together, so a repeat is always the last one.
    if (lastWord_[i] != word) {
      listBytes_[i] += WordLists::gapBytes(lastWord_[i] == kNone ? word : word - lastWord_[i]);
      lastWord_[i] = word;
      incidences_.push_back(Incidence{i, word});
    }
  }

  std::size_t size() const { return keys_.size(); }
  std::uint64_t key(std::uint32_t i) const { return keys_[i]; }
  std::uint64_t count(std::uint32_t i) const { return counts_[i]; }
  std::size_t listBytes(std::uint32_t i) const { return listBytes_[i]; }

  // Every (pair, word) once, words in the order they were rewritten: the
  // merged pair's word list order, which is ascending.
  template <typename Visit>
  void forEachIncidence(Visit&& visit) const {
    for (const Incidence& incidence : incidences_) visit(incidence.pair, incidence.word);
  }

  // Empties the set; only the slots in use are touched.
  void clear() {
    for (const std::size_t slot : used_) slots_[slot] = kNone;
    used_.clear();
    keys_.clear();
    counts_.clear();
    listBytes_.clear();
    lastWord_.clear();
    incidences_.clear();
  }

 private:
  struct Incidence {
    std::uint32_t pair;
    std::uint32_t word;
  };

  std::size_t slotOf(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    slots_.assign(slots_.size() * 2, kNone);
    mask_ = slots_.size() - 1;
    --shift_;
    used_.clear();
    for (std::uint32_t i = 0; i < keys_.size(); ++i) {
      std::size_t slot = slotOf(keys_[i]);
      while (slots_[slot] != kNone) slot = (slot + 1) & mask_;
      slots_[slot] = i;
      used_.push_back(slot);
    }
  }

  std::vector<std::uint32_t> slots_;  // index into the arrays below, or kNone
  std::vector<std::size_t> used_;     // slots in use
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> counts_;
  std::vector<std::size_t> listBytes_;  // the size of its word list
  std::vector<std::uint32_t> lastWord_;
  std::vector<Incidence> incidences_;
  std::size_t mask_;
  int shift_;
};

// A pair's place in the queue with the count it had when queued. Counts of a
// pair only fall once it exists (a merge rewrites occurrences away, and only
// pairs with the newest id appear), so a queued count is never below the true
// one and a stale entry is requeued with its true count when it surfaces.
struct Candidate {
  std::uint64_t count = 0;
  std::uint64_t key = 0;
};

// Heap order: the highest count on top, the smaller key between equal counts.
bool lowerPriority(const Candidate& a, const Candidate& b) {
  return a.count < b.count || (a.count == b.count && a.key > b.key);
}

// The working set of the incremental trainer. Words and pairs are numbered in
// 32 bits: exceeding that would take billions of distinct words.
class IncrementalTrainer {
 public:
  IncrementalTrainer(std::vector<PretokenizedWord> words, const BpeTrainingLimits& limits)
      : words_(std::move(words)), limits_(limits), pieceBytes_(256, 1) {
    // Counts first, then each word list at its exact size: the lists are the
    // bulk of the trainer's memory. Pairs of two bytes are always eligible.
    std::vector<std::size_t> listBytes;
    std::vector<std::uint32_t> lastWord;
    for (std::uint32_t w = 0; w < words_.size(); ++w) {
      const std::vector<std::uint32_t>& s = words_[w].symbols;
      for (std::size_t j = 1; j < s.size(); ++j) {
        bool added = false;
        const std::uint32_t e = pairs_.findOrAdd(pairKey(s[j - 1], s[j]), added);
        if (added) {
          listBytes.push_back(0);
          lastWord.push_back(PairTable::kNone);
        }
        pairs_[e].count += words_[w].count;
        if (lastWord[e] != w) {
          listBytes[e] +=
              WordLists::gapBytes(lastWord[e] == PairTable::kNone ? w : w - lastWord[e]);
          lastWord[e] = w;
        }
      }
    }
    for (std::uint32_t e = 0; e < pairs_.size(); ++e) {
      if (pairs_[e].count >= limits_.minimumPairCount) pairs_[e].words = lists_.place(listBytes[e]);
      lastWord[e] = PairTable::kNone;
    }
    listBytes = {};
    for (std::uint32_t w = 0; w < words_.size(); ++w) {
      const std::vector<std::uint32_t>& s = words_[w].symbols;
      for (std::size_t j = 1; j < s.size(); ++j) {
        const std::uint32_t e = pairs_.find(pairKey(s[j - 1], s[j]));
        if (pairs_[e].count < limits_.minimumPairCount || lastWord[e] == w) continue;
        lastWord[e] = w;
        lists_.append(pairs_[e].words, w);
      }
    }
    pairs_.forEach([this](std::uint64_t key, PairEntry& pair) {
      if (pair.count >= limits_.minimumPairCount) {
        heap_.push_back(Candidate{pair.count, key});
      } else {
        ++dead_;
      }
    });
    std::make_heap(heap_.begin(), heap_.end(), lowerPriority);
    compactIfMostlyDead();
  }

  // Pops the best eligible pair whose count reaches the minimum; false when
  // none is left.
  bool takeBest(std::uint32_t& left, std::uint32_t& right, std::uint32_t& entry) {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), lowerPriority);
      Candidate top = heap_.back();
      heap_.pop_back();
      const std::uint32_t e = pairs_.find(top.key);
      if (e == PairTable::kNone) continue;  // dropped by a compaction
      PairEntry& pair = pairs_[e];
      if (pair.count == top.count) {
        left = static_cast<std::uint32_t>(top.key >> 32);
        right = static_cast<std::uint32_t>(top.key & 0xFFFFFFFFu);
        entry = e;
        return true;
      }
      if (pair.count >= limits_.minimumPairCount) {
        top.count = pair.count;
        heap_.push_back(top);
        std::push_heap(heap_.begin(), heap_.end(), lowerPriority);
      } else {
        lists_.release(pair.words);  // can never be merged
        ++dead_;
      }
    }
    return false;
  }

  // Rewrites (left, right) into `id` in every word that holds it and updates
  // the counts of the pairs around each occurrence.
  void merge(std::uint32_t left, std::uint32_t right, std::uint32_t entry, std::uint32_t id,
             std::uint32_t idBytes) {
    pieceBytes_.push_back(idBytes);
    // Rewriting only gathers fresh pairs; the lists change after it.
    lists_.forEach(pairs_[entry].words, [&](std::uint32_t w) { rewrite(w, left, right, id); });
    lists_.release(pairs_[entry].words);
    ++dead_;
    admitFresh();
    compactIfMostlyDead();
    lists_.compactIfHalfReleased([this](auto&& visit) {
      pairs_.forEach([&](std::uint64_t, PairEntry& pair) {
        if (pair.words.bytes != 0) visit(pair.words);
      });
    });
  }

 private:
  bool eligible(std::uint32_t left, std::uint32_t right) const {
    return pieceBytes_[left] + pieceBytes_[right] <= limits_.maximumPieceBytes;
  }

  // Ineligible pairs can never be merged (pieces never change), so they are
  // neither counted nor indexed.
  void add(std::uint32_t left, std::uint32_t right, std::uint64_t count, std::uint32_t word) {
    if (eligible(left, right)) fresh_.add(pairKey(left, right), count, word);
  }

  void remove(std::uint32_t left, std::uint32_t right, std::uint64_t count) {
    if (!eligible(left, right)) return;
    const std::uint32_t e = pairs_.find(pairKey(left, right));
    if (e != PairTable::kNone) pairs_[e].count -= count;
  }

  // Moves the pairs of the last merge into the table and the queue. Counts
  // never grow, so a pair below the minimum now never reaches it: it is left
  // out for good.
  void admitFresh() {
    entryOf_.assign(fresh_.size(), PairTable::kNone);
    for (std::uint32_t i = 0; i < fresh_.size(); ++i) {
      if (fresh_.count(i) < limits_.minimumPairCount) continue;
      bool added = false;
      entryOf_[i] = pairs_.findOrAdd(fresh_.key(i), added);
      PairEntry& pair = pairs_[entryOf_[i]];
      pair.count = fresh_.count(i);
      pair.words = lists_.place(fresh_.listBytes(i));
      heap_.push_back(Candidate{pair.count, fresh_.key(i)});
      std::push_heap(heap_.begin(), heap_.end(), lowerPriority);
    }
    fresh_.forEachIncidence([this](std::uint32_t i, std::uint32_t word) {
      if (entryOf_[i] != PairTable::kNone) lists_.append(pairs_[entryOf_[i]].words, word);
    });
    fresh_.clear();
  }

  // Entries whose count fell below the minimum only cost memory, and no later
  // merge counts them again.
  void compactIfMostlyDead() {
    if (dead_ * 2 <= pairs_.size()) return;
    pairs_.compact([this](PairEntry& pair) {
      if (pair.count >= limits_.minimumPairCount) return true;
      lists_.release(pair.words);
      return false;
    });
    dead_ = 0;
  }

  // The pairs that change are exactly those that touch an occurrence before
  // the rewrite and those that touch the new id after it; each is counted
  // once even where occurrences are adjacent.
  void rewrite(std::uint32_t w, std::uint32_t left, std::uint32_t right, std::uint32_t id) {
    std::vector<std::uint32_t>& s = words_[w].symbols;
    const std::uint64_t count = words_[w].count;
    const std::size_t n = s.size();

    bool found = false;
    std::size_t next = 0;  // pair positions below this are already taken off
    for (std::size_t j = 0; j + 1 < n;) {
      if (s[j] != left || s[j + 1] != right) {
        ++j;
        continue;
      }
      found = true;
      for (std::size_t p = std::max(j, next + 1) - 1; p <= j + 1 && p + 1 < n; ++p) {
        remove(s[p], s[p + 1], count);
        next = p + 1;
      }
      j += 2;
    }
    if (!found) return;  // the word lost the pair to an earlier merge

    std::size_t out = 0;
    for (std::size_t j = 0; j < n;) {
      if (j + 1 < n && s[j] == left && s[j + 1] == right) {
        s[out++] = id;
        j += 2;
      } else {
        s[out++] = s[j++];
      }
    }
    s.resize(out);

    next = 0;
    for (std::size_t k = 0; k < out; ++k) {
      if (s[k] != id) continue;
      for (std::size_t p = std::max(k, next + 1) - 1; p <= k && p + 1 < out; ++p) {
        add(s[p], s[p + 1], count, w);
        next = p + 1;
      }
    }
  }

  std::vector<PretokenizedWord> words_;
  const BpeTrainingLimits limits_;
  std::vector<std::uint32_t> pieceBytes_;  // by id
  PairTable pairs_;
  WordLists lists_;
  std::vector<Candidate> heap_;
  FreshPairs fresh_;
  std::vector<std::uint32_t> entryOf_;  // fresh pair -> table entry, or kNone
  std::size_t dead_ = 0;                // entries below the minimum since the last compaction
};

}  // namespace

void checkBpeTrainingLimits(const BpeTrainingLimits& limits, std::uint64_t corpusBytes) {
  if (limits.vocabulary < kMinimumVocabulary || limits.vocabulary > kMaximumVocabulary) {
    throw std::invalid_argument("BPE vocabulary must be in [258, 1048576]");
  }
  if (limits.maximumPieceBytes < 2 || limits.maximumPieceBytes > 256 ||
      limits.minimumPairCount == 0) {
    throw std::invalid_argument("invalid BPE training limits");
  }
  if (corpusBytes > limits.maximumCorpusBytes) {
    throw std::invalid_argument("BPE training corpus exceeds configured size limit");
  }
}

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
  checkBpeTrainingLimits(limits, corpus.size());
  const std::uint32_t target = limits.vocabulary - kMinimumVocabulary;
  std::vector<BpeMerge> merges;
  if (target == 0) return SubwordTokenizer(std::move(merges));

  std::vector<std::string> pieces = bytePieces();
  IncrementalTrainer trainer(wordsWithPairs(corpus), limits);
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t entry = 0;
  while (merges.size() < target && trainer.takeBest(left, right, entry)) {
    const auto id = static_cast<std::uint32_t>(256 + merges.size());
    pieces.push_back(pieces[left] + pieces[right]);
    merges.push_back(BpeMerge{left, right, pieces.back()});
    trainer.merge(left, right, entry, id, static_cast<std::uint32_t>(pieces.back().size()));
  }
  return SubwordTokenizer(std::move(merges));
}

SubwordTokenizer trainBpeByRecounting(std::span<const std::uint8_t> corpus,
                                      const BpeTrainingLimits& limits) {
  checkBpeTrainingLimits(limits, corpus.size());

  const std::uint32_t target = limits.vocabulary - kMinimumVocabulary;
  std::vector<BpeMerge> merges;
  if (target == 0) return SubwordTokenizer(std::move(merges));

  std::vector<PretokenizedWord> words = wordsWithPairs(corpus);
  std::vector<std::string> pieces = bytePieces();

  PairCounts pairs;
  while (merges.size() < target) {
    pairs.clear();
    for (const PretokenizedWord& word : words) {
      for (std::size_t j = 1; j < word.symbols.size(); ++j) {
        pairs.add(pairKey(word.symbols[j - 1], word.symbols[j]), word.count);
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
