#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"

namespace Pelorin::Core::Nivora {

// Bounds of one training run.
struct BpeTrainingLimits {
  std::uint32_t vocabulary = 0;         // target size, bos and eos included
  std::uint32_t minimumPairCount = 0;   // least weighted count that is still merged
  std::uint32_t maximumPieceBytes = 0;  // longest byte string a merge may create
  std::uint64_t maximumCorpusBytes = 0;
};

// One distinct run of the corpus as token ids, with how often it occurs.
struct PretokenizedWord {
  std::vector<std::uint32_t> symbols;
  std::uint64_t count = 0;

  bool operator==(const PretokenizedWord&) const = default;
};

// The checks training makes before any work, in this order, each a
// std::invalid_argument: the vocabulary outside [258, 1048576], bad piece or
// count limits, a corpus of `corpusBytes` above `limits.maximumCorpusBytes`. A
// reader calls it to refuse a corpus file by its size before reading it.
void checkBpeTrainingLimits(const BpeTrainingLimits& limits, std::uint64_t corpusBytes);

// Splits the corpus into maximal runs of equal white-space status (the "C"
// locale's six white-space bytes; white-space runs are words too) and returns
// one entry per distinct run, as byte ids, in order of first appearance.
std::vector<PretokenizedWord> pretokenizeCorpus(std::span<const std::uint8_t> corpus);

// Learns byte-pair merges until the vocabulary reaches `limits.vocabulary` or
// no eligible pair reaches `limits.minimumPairCount`. Each round merges the
// most frequent adjacent pair (overlapping occurrences counted, each weighted
// by its word's count) whose piece would be at most `limits.maximumPieceBytes`
// long; ties go to the smaller (left, right). Occurrences are rewritten left to
// right without overlap. The result depends only on the corpus and the limits.
// Pair counts are kept across rounds and only the words that hold the merged
// pair are visited, so a round costs about the size of those words.
// Throws std::invalid_argument, before any work, on a vocabulary outside
// [258, 1048576], on bad piece/count limits, or on a corpus above
// `limits.maximumCorpusBytes`.
SubwordTokenizer trainBpe(std::span<const std::uint8_t> corpus, const BpeTrainingLimits& limits);

// The same training in its plain form: every round recounts every pair of
// every distinct word and rewrites every word. Slow on large corpora; kept as
// the reference that trainBpe must match merge for merge and byte for byte,
// and as the baseline of the training benchmark.
SubwordTokenizer trainBpeByRecounting(std::span<const std::uint8_t> corpus,
                                      const BpeTrainingLimits& limits);

}  // namespace Pelorin::Core::Nivora
