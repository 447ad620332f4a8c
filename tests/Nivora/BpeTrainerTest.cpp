/*
 * Tests the BPE trainer: limit checks, pretokenizing on C-locale white space, hand-worked merge
 * sequences, the tokenizer and artifact it returns, and agreement among trainBpe,
 * trainBpeByRecounting and a plain reference defined here. The reference recounts every pair in
 * every run after each merge. Matching it merge for merge on random corpora therefore checks the
 * trainers' counting, piece limit and tie rules. Merged ids start at 256 after the byte ids, and
 * two more ids, bos and eos, follow the merges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/BpeTrainer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"

using namespace Pelorin::Core::Nivora;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  // Views the string's bytes without copying, so the span is only valid while text lives and is
  // unchanged.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Arguments follow the aggregate's field order; the defaults are minimum count 2, 16-byte pieces
// and a 1 MiB corpus.
BpeTrainingLimits limitsFor(std::uint32_t vocabulary, std::uint32_t minimumPairCount = 2,
                            std::uint32_t maximumPieceBytes = 16,
                            std::uint64_t maximumCorpusBytes = 1u << 20) {
  return BpeTrainingLimits{vocabulary, minimumPairCount, maximumPieceBytes, maximumCorpusBytes};
}

std::vector<BpeMerge> train(const std::string& corpus, const BpeTrainingLimits& limits) {
  return trainBpe(bytesOf(corpus), limits).merges();
}

// Straightforward reference: every occurrence of every run is kept as its own
// list of ids (no distinct-word counting), pairs are counted in an ordered map
// and the first maximum in key order wins.
std::vector<BpeMerge> referenceTrain(const std::string& corpus, const BpeTrainingLimits& limits) {
  // The six C-locale white-space characters; bytes such as 0xA0 are not among them.
  auto space = [](char c) { return std::string(" \t\n\v\f\r").find(c) != std::string::npos; };
  std::vector<std::vector<std::uint32_t>> runs;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // A new run starts wherever a byte switches between white space and not, so "ab  cd" gives
    // "ab", "  ", "cd", and no pair ever joins white space with other bytes.
    if (i == 0 || space(corpus[i]) != space(corpus[i - 1])) runs.emplace_back();
    runs.back().push_back(static_cast<std::uint8_t>(corpus[i]));
  }
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  std::vector<BpeMerge> merges;
  // The 256 byte ids plus bos and eos use 258 slots, so merges fill the rest; vocabulary 258
  // allows none.
  while (merges.size() + 258 < limits.vocabulary) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> counts;
    for (const auto& run : runs) {
      // Pairs are counted overlapping: "aaa" counts (a,a) twice.
      for (std::size_t j = 1; j < run.size(); ++j) ++counts[{run[j - 1], run[j]}];
    }
    std::pair<std::uint32_t, std::uint32_t> best{};
    std::uint64_t bestCount = 0;
    // std::map walks pairs in ascending (left, right) order and only a strictly larger count
    // replaces best, so ties go to the smaller left id, then the smaller right.
    for (const auto& [pair, count] : counts) {
      // A pair that would make a piece longer than maximumPieceBytes is skipped; another pair can
      // still win this round.
      if (pieces[pair.first].size() + pieces[pair.second].size() > limits.maximumPieceBytes) {
        continue;
      }
      if (count > bestCount) {
        bestCount = count;
        best = pair;
      }
    }
    // Ends training when the best eligible pair is too rare. With no eligible pair bestCount stays
    // 0, below any minimum the limit checks accept, since a minimum of 0 is rejected.
    if (bestCount < limits.minimumPairCount) break;
    const auto id = static_cast<std::uint32_t>(256 + merges.size());
    pieces.push_back(pieces[best.first] + pieces[best.second]);
    merges.push_back({best.first, best.second, pieces.back()});
    for (auto& run : runs) {
      std::vector<std::uint32_t> next;
      // Matches are rewritten left to right, skipping the second element of each match, so they
      // never overlap: "aaa" with (a,a) becomes (aa, a).
      for (std::size_t j = 0; j < run.size(); ++j) {
        if (j + 1 < run.size() && run[j] == best.first && run[j + 1] == best.second) {
          next.push_back(id);
          ++j;
        } else {
          next.push_back(run[j]);
        }
      }
      run = std::move(next);
    }
  }
  return merges;
}

}  // namespace

// The checks run in a fixed order: vocabulary range first, then the other limits, then corpus
// size, all before training starts.
TEST(BpeTrainerTest, RejectsBadLimitsInOrderBeforeAnyWork) {
  const std::string vocabularyMessage = "BPE vocabulary must be in [258, 1048576]";
  const std::string limitsMessage = "invalid BPE training limits";
  const std::string corpusMessage = "BPE training corpus exceeds configured size limit";
  struct Case {
    BpeTrainingLimits limits;
    std::string corpus;
    std::string message;  // empty: accepted
  };
  // From these cases: pieces of 2 to 256 bytes and a minimum above 0 pass. A corpus exactly at
  // maximumCorpusBytes passes and one byte more is rejected, even at a limit of 0.
  const std::vector<Case> cases = {
      {limitsFor(257), "", vocabularyMessage},
      {limitsFor(0), "", vocabularyMessage},
      {limitsFor(1048577), "", vocabularyMessage},
      {limitsFor(0xFFFFFFFFu), "", vocabularyMessage},
      {limitsFor(257, 0, 1), "", vocabularyMessage},  // vocabulary is checked first
      {limitsFor(300, 2, 1), "", limitsMessage},
      {limitsFor(300, 2, 257), "", limitsMessage},
      {limitsFor(300, 0, 16), "", limitsMessage},
      {limitsFor(300, 0, 16, 1), "abc", limitsMessage},  // limits before corpus size
      {limitsFor(300, 2, 16, 3), "abcd", corpusMessage},
      {limitsFor(258, 2, 16, 0), "a", corpusMessage},
      {limitsFor(258), "", ""},
      {limitsFor(1048576, 1, 2), "", ""},
      {limitsFor(300, 1, 256, 4), "abcd", ""},  // exactly at the size limit
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.message.empty()) {
      EXPECT_NO_THROW(trainBpe(bytesOf(c.corpus), c.limits)) << "case " << i;
      continue;
    }
    // Catches by hand instead of EXPECT_THROW so the exact what() text can be compared.
    try {
      trainBpe(bytesOf(c.corpus), c.limits);
      ADD_FAILURE() << "case " << i << ": nothing thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << "case " << i;
    }
  }
}

TEST(BpeTrainerTest, PretokenizeSplitsOnCWhitespaceAndCountsRuns) {
  // \xA0 and \x85 are not white space in the "C" locale.
  const std::string corpus = "ab  cd\tab\r\n\v\f\xA0\x85  ab";
  // Each distinct run appears once with its count; a repeated word fails the test, so runs are
  // grouped by content, not by position.
  std::vector<PretokenizedWord> words = pretokenizeCorpus(bytesOf(corpus));
  std::map<std::string, std::uint64_t> got;
  for (const PretokenizedWord& w : words) {
    const std::string text(w.symbols.begin(), w.symbols.end());
    EXPECT_EQ(got.count(text), 0u) << "duplicate word " << text;
    got[text] = w.count;
  }
  // "ab" occurs three times, the two double-space runs fold into one word of count 2, and the two
  // high bytes stay together as one non-space run.
  const std::map<std::string, std::uint64_t> expected = {
      {"ab", 3}, {"  ", 2}, {"cd", 1}, {"\t", 1}, {"\r\n\v\f", 1}, {"\xA0\x85", 1}};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(pretokenizeCorpus({}).empty());
}

TEST(BpeTrainerTest, HandComputedMerges) {
  struct Case {
    std::string name;
    std::string corpus;
    BpeTrainingLimits limits;
    std::vector<BpeMerge> merges;
  };
  // Each merge is {left id, right id, piece bytes}; the first merge takes id 256, so {256, 256,
  // "abab"} joins two "ab" tokens.
  const std::vector<Case> cases = {
      // abab x2: (a,b) count 4, then (ab,ab) count 2, then nothing left.
      {"abab", "abab abab", limitsFor(2048, 2), {{97, 98, "ab"}, {256, 256, "abab"}}},
      {"abab min 3", "abab abab", limitsFor(2048, 3), {{97, 98, "ab"}}},
      {"abab vocabulary 259", "abab abab", limitsFor(259, 2), {{97, 98, "ab"}}},
      {"vocabulary 258 no merges", "abab abab", limitsFor(258, 1), {}},
      {"empty corpus", "", limitsFor(2048, 1), {}},
      {"single-byte words", "a b c a b c", limitsFor(2048, 1), {}},
      // Ties at count 1: the smaller left id wins, then the smaller right id.
      {"tie by left", "ba ac", limitsFor(259, 1), {{97, 99, "ac"}}},
      {"tie by right", "ac ab", limitsFor(259, 1), {{97, 98, "ab"}}},
      // Overlapping pairs count twice, rewriting never overlaps:
      // aaa x2 -> (a,a) count 4 -> (aa,a) x2 -> (aa,a) count 2.
      {"overlap", "aaa aaa", limitsFor(2048, 2), {{97, 97, "aa"}, {256, 97, "aaa"}}},
      {"overlap single", "aaa", limitsFor(2048, 2), {{97, 97, "aa"}}},
      {"below minimum", "aaa", limitsFor(2048, 3), {}},
      // Piece limit 2: (aa,aa) would be four bytes, so training stops.
      {"piece limit 2", "aaaa aaaa", limitsFor(2048, 2, 2), {{97, 97, "aa"}}},
      {"piece limit 4", "aaaa aaaa", limitsFor(2048, 2, 4), {{97, 97, "aa"}, {256, 256, "aaaa"}}},
      // White-space runs merge like any bytes: (\n,' ') and (' ',' ') tie at 2.
      {"white space", "x\n  x\n  x", limitsFor(2048, 2), {{10, 32, "\n "}, {256, 32, "\n  "}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(train(c.corpus, c.limits), c.merges) << c.name;
  }
}

TEST(BpeTrainerTest, TokenizerCarriesMergesAndLoadsBack) {
  // Two merges give a vocabulary of 256 + 2 + 2 = 260, with bos and eos right after merge ids 256
  // and 257.
  const SubwordTokenizer trained = trainBpe(bytesOf("abab abab"), limitsFor(2048, 2));
  const TokenizerDescriptor d = trained.descriptor();
  EXPECT_EQ(d.name, "bpe");
  EXPECT_EQ(d.vocabulary, 260u);
  EXPECT_EQ(d.bos, 258u);
  EXPECT_EQ(d.eos, 259u);
  // The descriptor hash is hash64 of the artifact bytes in hex, so any change to the serialized
  // artifact changes it.
  EXPECT_EQ(d.hash, Pelorin::Core::hashToHex16(
                        Pelorin::Core::hash64(std::span<const std::uint8_t>(trained.artifact()))));

  // The loaded tokenizer must carry the same merges and descriptor as the trained one.
  const SubwordTokenizer loaded = SubwordTokenizer::load(trained.artifact(), 1u << 20);
  EXPECT_EQ(loaded.merges(), trained.merges());
  EXPECT_EQ(loaded.descriptor(), d);
  // Both merges apply, so each "abab" becomes id 257 and the space stays byte 32.
  EXPECT_EQ(loaded.encode("abab abab", TokenizerEncodeOptions{}).ids,
            (std::vector<std::uint32_t>{257, 32, 257}));

  // An empty corpus still gives a tokenizer: no merges, so bos and eos take 256 and 257.
  const SubwordTokenizer none = trainBpe({}, limitsFor(2048, 2));
  EXPECT_EQ(none.descriptor().vocabulary, 258u);
  EXPECT_EQ(none.descriptor().bos, 256u);
  EXPECT_EQ(none.descriptor().eos, 257u);
}

TEST(BpeTrainerTest, MatchesReferenceAndIsDeterministic) {
  std::mt19937 random(20261217);
  const std::string alphabet = "aab  c\n\xC3\xA9";
  // Each round draws a corpus of 0 to 399 bytes from a small alphabet with repeated characters to
  // skew counts, plus a random vocabulary (258 to 297), minimum count and piece limit; the random
  // generator's fixed seed keeps runs reproducible.
  for (int round = 0; round < 60; ++round) {
    std::string corpus;
    const int length = static_cast<int>(random() % 400);
    for (int i = 0; i < length; ++i) corpus += alphabet[random() % alphabet.size()];
    const BpeTrainingLimits limits =
        limitsFor(258 + random() % 40, 1 + random() % 4, 2 + random() % 8);
    const std::vector<BpeMerge> merges = train(corpus, limits);
    ASSERT_EQ(merges, referenceTrain(corpus, limits)) << "round " << round;
    ASSERT_EQ(trainBpeByRecounting(bytesOf(corpus), limits).merges(), merges) << "round " << round;
    // Training the same input twice must give byte-identical artifacts.
    EXPECT_EQ(trainBpe(bytesOf(corpus), limits).artifact(),
              trainBpe(bytesOf(corpus), limits).artifact());
  }

  // Many distinct pairs (the pair table has to grow), long runs and a target
  // large enough that training ends for want of frequent pairs.
  std::string wide;
  // 8000 bytes, about one in nine a space and the rest printable ASCII from 0x21 to 0x7E.
  for (int i = 0; i < 8000; ++i) {
    wide += random() % 9 == 0 ? ' ' : static_cast<char>(0x21 + random() % 94);
  }
  const BpeTrainingLimits limits = limitsFor(2000, 3, 5);
  const std::vector<BpeMerge> merges = train(wide, limits);
  EXPECT_GT(merges.size(), 20u);
  // Vocabulary 2000 leaves room for 1742 merges, so fewer than that means training stopped when no
  // pair occurred three times.
  EXPECT_LT(merges.size(), 2000u - 258u);
  EXPECT_EQ(merges, referenceTrain(wide, limits));
}

TEST(BpeTrainerTest, WordOrderDoesNotMatter) {
  // Words are grouped by content, so shuffling the newline-separated words must not change the
  // merges or how ties are broken.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> words;
    for (int w = 0; w < 60; ++w) {
      std::string word;
      const int length = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < length; ++i) word += "abcab"[random() % 5];
      words.push_back(word);
    }
    auto join = [](const std::vector<std::string>& list) {
      std::string text;
      for (const std::string& w : list) text += w + "\n";
      return text;
    };
    const std::string forward = join(words);
    std::shuffle(words.begin(), words.end(), random);
    const BpeTrainingLimits limits = limitsFor(300, 2, 16);
    EXPECT_EQ(train(join(words), limits), train(forward, limits)) << "round " << round;
  }
}

// The incremental trainer against the recounting one, merge for merge and byte
// for byte, on corpora that stress the bookkeeping.
TEST(BpeTrainerTest, IncrementalMatchesRecountingOnAdversarialCorpora) {
  std::mt19937 random(45);
  // Draws from the shared generator, so every corpus depends on the order the corpora are built.
  auto letters = [&](std::size_t length, const std::string& alphabet) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  struct Corpus {
    std::string name;
    std::string text;
  };
  std::vector<Corpus> corpora;
  // Every pair of a small alphabet once, in words of two: all counts tie.
  {
    std::string text;
    // Sixteen letters give 256 two-letter words, each pair occurring exactly once.
    for (char a = 'a'; a <= 'p'; ++a) {
      for (char b = 'a'; b <= 'p'; ++b) text += std::string{a, b} + " ";
    }
    corpora.push_back({"all pairs tie", text});
  }
  // Every word twice with a different neighbour order: ties after each merge.
  {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      const std::string word = letters(2 + random() % 5, "abcd");
      text += word + " " + word + "\n";
    }
    corpora.push_back({"ties everywhere", text});
  }
  // One 20000-byte run with no white space, so each merge rewrites one long word.
  corpora.push_back({"one long word", letters(20000, "abcab")});
  corpora.push_back({"one long word, wide alphabet", letters(20000, "abcdefghijklmnop")});
  {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += letters(1 + random() % 3, "abcdefg") + " ";
    corpora.push_back({"many short words", text});
  }
  // Runs of one byte: pairs counted overlapping, rewritten without overlap.
  {
    std::string text;
    for (int length = 1; length <= 40; ++length) text += std::string(length, 'a') + " ";
    for (int i = 0; i < 200; ++i) text += std::string(1 + random() % 17, "ab"[random() % 2]) + " ";
    // A final run of 5000 'a' bytes gives many overlapping (a,a) pairs but only half as many
    // rewrites.
    text += std::string(5000, 'a');
    corpora.push_back({"runs of one byte", text});
  }
  {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text += std::string(1 + random() % 9, 'a') + std::string(random() % 3, 'b') +
              std::string(random() % 9, 'a') + (random() % 4 == 0 ? "\n  " : " ");
    }
    corpora.push_back({"runs with breaks", text});
  }
  // Words repeated with Zipf-like frequencies over a few syllables.
  {
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 400; ++i) {
      std::string word;
      const int syllables = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < syllables; ++k) {
        static const char* kSyllables[] = {"ka",
                                           "to",
                                           "ne",
                                           "ri",
                                           "sta",
                                           "mo",
                                           "\xC5\xA1"
                                           "e",
                                           "ing"};
        word += kSyllables[random() % 8];
      }
      vocabulary.push_back(word);
    }
    std::string text;
    for (int i = 0; i < 6000; ++i) {
      // Cubing skews indices toward 0: u = 0.5 gives index 50 of 400, so early words repeat far
      // more often; u stays below 1, so the index stays below 400.
      const double u = static_cast<double>(random() % 100000) / 100000.0;
      text += vocabulary[static_cast<std::size_t>(u * u * u * 400)];
      text += random() % 10 == 0 ? ",\n" : " ";
    }
    corpora.push_back({"zipf words", text});
  }
  for (int round = 0; round < 20; ++round) {
    // The explicit length 10 covers every byte of the literal, up to and including the tab.
    corpora.push_back({"random " + std::to_string(round),
                       letters(random() % 3000, std::string("aab  c\n\xC3\xA9\t", 10))});
  }

  // The limit sets vary vocabulary, the minimum count (1 lets pairs seen once merge) and piece
  // limits down to 2 bytes.
  const std::vector<BpeTrainingLimits> limitSets = {limitsFor(2048, 2, 16), limitsFor(2048, 1, 16),
                                                    limitsFor(600, 3, 16),  limitsFor(2048, 1, 2),
                                                    limitsFor(2048, 2, 3),  limitsFor(400, 1, 5)};
  for (const Corpus& corpus : corpora) {
    for (std::size_t l = 0; l < limitSets.size(); ++l) {
      const SubwordTokenizer fast = trainBpe(bytesOf(corpus.text), limitSets[l]);
      const SubwordTokenizer plain = trainBpeByRecounting(bytesOf(corpus.text), limitSets[l]);
      ASSERT_EQ(fast.merges(), plain.merges()) << corpus.name << ", limits " << l;
      // Comparing artifacts as well as merges checks that the two trainers also serialize
      // identically.
      ASSERT_EQ(fast.artifact(), plain.artifact()) << corpus.name << ", limits " << l;
    }
  }
}
