/*
 * Tests the trainer's corpus functions: reading corpus and tokenizer artifact files under size
 * limits, tokenizing text with an assistant-only loss mask, splitting chat text into dialogue
 * records, and cutting fixed-width windows padded with eos. They also cover drawing random
 * training windows and averaging validation loss over spread-out windows. Stub generators and loss
 * objects record every call they get, so each test checks both the result and the exact sequence
 * of draws or windows. Expected token lists come from bytePieces, and synthetic records from
 * counting, whose token values equal their indices.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/ChatTokenizer.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "Core/Trainer/Corpus.h"
#include "tests/Support/ScratchFolder.h"

namespace {

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
using Nivora::ByteTokenizer;
using Nivora::ChatTokenizer;

// Windows are padded with kEos, and the chat tokenizer emits it for the end marker; kBos is put in
// front of each split dialogue record.
constexpr std::uint32_t kEos = ByteTokenizer::kEos;
constexpr std::uint32_t kBos = ByteTokenizer::kBos;

// The byte tokenizer maps each byte to its value, so expectations are built
// from (text, mask) pieces directly.
TokenizedText bytePieces(const std::vector<std::pair<std::string, int>>& pieces) {
  TokenizedText out;
  for (const auto& [text, mask] : pieces) {
    for (const char c : text) {
      // The cast through unsigned char keeps bytes above 127 as ids 128 to 255 instead of negative
      // values.
      out.tokens.push_back(static_cast<unsigned char>(c));
      // Every byte of a piece carries that piece's mask, so a three-byte piece with mask 1 adds
      // three 1 entries.
      out.lossMask.push_back(static_cast<std::uint8_t>(mask));
    }
  }
  return out;
}

// Passes only when the call throws std::invalid_argument with exactly this text; a normal return
// records a failure, and any other exception type escapes and fails the test.
template <class F>
void expectMessage(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

class CorpusTest : public ::testing::Test {
 protected:
  ByteTokenizer bytes;
};

TEST_F(CorpusTest, ReadsFilesWholeAndNamesMissingOnes) {
  const auto dir = std::filesystem::temp_directory_path() / "pelorin-corpus-test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "corpus.txt").string();
  // The explicit length keeps the embedded NUL; building from the literal alone would stop at it
  // and give only four bytes.
  const std::string content("a\r\nb\0c\n", 7);
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  EXPECT_EQ(readCorpusFile(path), content);
  EXPECT_EQ(readTokenizerArtifact(path, content.size()),
            std::vector<std::uint8_t>(content.begin(), content.end()));

  const std::string missing = (dir / "missing.txt").string();
  // Both readers are run against the same missing path, and both must report it with the corpus
  // wording.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) {
        readCorpusFile(missing);
      } else {
        readTokenizerArtifact(missing, 100);
      }
      ADD_FAILURE() << "missing file was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open corpus: " + missing);
    }
  }
  std::filesystem::remove_all(dir);
}

// The trainer's corpus limit is 64 MiB, exactly; a tokenizer artifact's is the caller's,
// refused with the tokenizer's own text. Files are sparse: nothing but the length matters.
TEST_F(CorpusTest, FilesAboveTheLimitAreRefusedWithTheirFormatsText) {
  const ScratchFolder scratch;
  // Each file is created empty and then extended with resize_file, so only its length is set.
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    const std::string path = scratch.write(name, "");
    std::filesystem::resize_file(path, size);
    return path;
  };
  // 67108864 is 64 × 1024 × 1024.
  EXPECT_EQ(kMaxCorpusBytes, 67108864u);
  // A file of exactly the limit is read in full and one byte more is refused, so the check is
  // strictly greater than the limit.
  EXPECT_EQ(readCorpusFile(sized("limit.txt", kMaxCorpusBytes)).size(), kMaxCorpusBytes);
  const std::string above = sized("above.txt", kMaxCorpusBytes + 1);
  expectMessage([&] { readCorpusFile(above); },
                "corpus exceeds size limit of 67108864 bytes: " + above);

  const std::string artifact = sized("t.ntok", 1000);
  EXPECT_EQ(readTokenizerArtifact(artifact, 1000).size(), 1000u);
  // The artifact limit comes from the caller: 1000 bytes pass at limit 1000 and fail at 999, with
  // TokenizerError rather than invalid_argument.
  try {
    readTokenizerArtifact(artifact, 999);
    ADD_FAILURE() << "artifact above the limit was read";
  } catch (const Nivora::TokenizerError& e) {
    EXPECT_STREQ(e.what(), "invalid BPE tokenizer artifact");
  }
}

TEST_F(CorpusTest, WithoutAssistantOnlyTheWholeTextIsOnePieceWithoutMask) {
  // With the flag off, markers are plain bytes and the mask stays empty rather than all zeros.
  const TokenizedText t = tokenizeCorpus("<|assistant|>x<|end|>", bytes, false);
  EXPECT_EQ(t.tokens, bytePieces({{"<|assistant|>x<|end|>", 0}}).tokens);
  EXPECT_TRUE(t.lossMask.empty());
  EXPECT_EQ(t.tokenizerHash, bytes.descriptor().hash);
}

TEST_F(CorpusTest, AssistantOnlyMasksAssistantSpansAndTheirEndMarkers) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, int>> pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"short text", {{"short text", 0}}},
      // 12 bytes: too short to hold a marker, so never searched.
      {"<|end|>abcde", {{"<|end|>abcde", 0}}},
      {"<|user|>q\n<|assistant|>\r\nab<|end|>tail",
       {{"<|user|>q\n<|assistant|>\r\n", 0}, {"ab", 1}, {"<|end|>", 1}, {"tail", 0}}},
      // Only line breaks: an empty assistant piece, the end marker alone is active.
      {"<|assistant|>\n\n<|end|>", {{"<|assistant|>\n\n", 0}, {"<|end|>", 1}}},
      {"u<|assistant|>a<|end|><|assistant|>b<|end|>\n",
       {{"u<|assistant|>", 0},
        {"a", 1},
        {"<|end|>", 1},
        {"<|assistant|>", 0},
        {"b", 1},
        {"<|end|>", 1},
        {"\n", 0}}},
      {"no marker in this text", {{"no marker in this text", 0}}},
  };
  // In every case the assistant content and the end marker that closes it get mask 1, while the
  // assistant marker and the line breaks right after it stay 0.
  for (const Case& c : cases) {
    const TokenizedText expected = bytePieces(c.pieces);
    const TokenizedText t = tokenizeCorpus(c.text, bytes, true);
    EXPECT_EQ(t.tokens, expected.tokens) << c.text;
    EXPECT_EQ(t.lossMask, expected.lossMask) << c.text;
    EXPECT_EQ(t.tokenizerHash, bytes.descriptor().hash);
  }
}

TEST_F(CorpusTest, UnterminatedAssistantSpanFails) {
  // Each text must fail: an open span, a bare marker, an end marker missing its closing '>', and a
  // second span left open after a complete first one.
  for (const std::string text : {"<|assistant|>ab", "<|assistant|>", "<|assistant|>\n<|end|",
                                 "<|assistant|>a<|end|><|assistant|>b"}) {
    expectMessage([&] { tokenizeCorpus(text, bytes, true); },
                  "unterminated assistant span in corpus");
  }
}

TEST_F(CorpusTest, ChatTokenizerEncodesEachPieceOnItsOwn) {
  const ChatTokenizer chat(std::make_shared<ByteTokenizer>());
  const std::uint32_t user = chat.descriptor().user;
  const std::uint32_t assistant = chat.descriptor().assistant;
  // Each piece is encoded on its own, so the user and assistant markers become single special ids
  // and the end marker becomes kEos with mask 1.
  const TokenizedText t = tokenizeCorpus("<|user|>hi<|assistant|>yo<|end|>", chat, true);
  EXPECT_EQ(t.tokens, (std::vector<std::uint32_t>{user, 'h', 'i', assistant, 'y', 'o', kEos}));
  EXPECT_EQ(t.lossMask, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(t.tokenizerHash, chat.descriptor().hash);
}

TEST_F(CorpusTest, SplitsRecordsAtUserMarkers) {
  // The preamble before the first user marker is dropped, and so are the blank lines after each
  // record, as the expected pieces show.
  const std::string text =
      "preamble<|user|>a<|assistant|>b<|end|>\n\n<|user|>c\r\n<|user|>d<|assistant|>e<|end|>";
  const std::vector<TokenizedText> records = splitDialogueRecords(text, bytes);
  const std::vector<std::vector<std::pair<std::string, int>>> expected = {
      {{"<|user|>a<|assistant|>", 0}, {"b", 1}, {"<|end|>", 1}},
      {{"<|user|>c", 0}},
      {{"<|user|>d<|assistant|>", 0}, {"e", 1}, {"<|end|>", 1}},
  };
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    TokenizedText want = bytePieces(expected[r]);
    // Every record starts with kBos, which is never a target and so carries mask 0.
    want.tokens.insert(want.tokens.begin(), kBos);
    want.lossMask.insert(want.lossMask.begin(), 0);
    EXPECT_EQ(records[r].tokens, want.tokens) << r;
    EXPECT_EQ(records[r].lossMask, want.lossMask) << r;
    EXPECT_EQ(records[r].tokenizerHash, bytes.descriptor().hash);
  }
}

TEST_F(CorpusTest, TrailingUserMarkerIsARecordOfItsOwn) {
  const std::vector<TokenizedText> records = splitDialogueRecords("<|user|>x<|user|>", bytes);
  ASSERT_EQ(records.size(), 2u);
  // "<|user|>x" is 9 bytes and a lone "<|user|>" is 8, each with kBos in front, so a marker with
  // no text after it still forms a record.
  EXPECT_EQ(records[0].tokens.size(), 1u + 9u);
  EXPECT_EQ(records[1].tokens.size(), 1u + 8u);
}

TEST_F(CorpusTest, RecordSplittingFailures) {
  // Empty text, a truncated user marker and text without any user marker all yield no records.
  for (const std::string text : {"", "<|user|", "just text <|assistant|>x<|end|>"}) {
    expectMessage([&] { splitDialogueRecords(text, bytes); },
                  "chat corpus contains no complete dialogue records");
  }
  // The span's end marker lies in the next record.
  expectMessage([&] { splitDialogueRecords("<|user|>a<|assistant|>b<|user|>c<|end|>", bytes); },
                "unterminated assistant span in corpus");
}

TEST_F(CorpusTest, BuildsWindowsAndPadsWithEos) {
  const std::vector<std::uint32_t> tokens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Offset 2 with width 4 gives inputs tokens[2..5] = 3,4,5,6 and targets one position later,
  // 4..7. An empty mask stays empty and makes all 4 targets active.
  TrainingExample full = buildTrainingWindow(tokens, {}, 2, 4, bytes);
  EXPECT_EQ(full.batch.batch, 1u);
  EXPECT_EQ(full.batch.width, 4u);
  EXPECT_EQ(full.batch.lengths, std::vector<std::uint64_t>{4});
  EXPECT_EQ(full.batch.tokens, (std::vector<std::uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(full.targets, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  EXPECT_TRUE(full.batch.lossMask.empty());
  EXPECT_EQ(activeTargetCount(full), 4u);

  // A short record: the mask follows the targets, padding is eos with mask 0.
  const TrainingExample shortWindow = buildTrainingWindow({1, 2, 3}, {0, 1, 1}, 0, 5, bytes);
  // Three tokens from offset 0 leave 3 - 0 - 1 = 2 valid positions, and the mask is read at the
  // target indices 1 and 2.
  EXPECT_EQ(shortWindow.batch.lengths, std::vector<std::uint64_t>{2});
  EXPECT_EQ(shortWindow.batch.tokens, (std::vector<std::uint32_t>{1, 2, kEos, kEos, kEos}));
  EXPECT_EQ(shortWindow.targets, (std::vector<std::uint32_t>{2, 3, kEos, kEos, kEos}));
  EXPECT_EQ(shortWindow.batch.lossMask, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(activeTargetCount(shortWindow), 2u);

  const TrainingExample last = buildTrainingWindow({1, 2, 3}, {1, 1, 1}, 2, 2, bytes);
  // Offset 2 of 3 tokens leaves 3 - 2 - 1 = 0 valid positions, so the window is all eos with no
  // active target.
  EXPECT_EQ(last.batch.lengths, std::vector<std::uint64_t>{0});
  EXPECT_EQ(last.batch.tokens, (std::vector<std::uint32_t>{kEos, kEos}));
  EXPECT_EQ(activeTargetCount(last), 0u);
}

TEST_F(CorpusTest, WindowOutsideTheTokensIsRefused) {
  // The unsigned valid length would wrap and read past the tokens.
  EXPECT_THROW(buildTrainingWindow({1, 2, 3}, {}, 3, 2, bytes), std::out_of_range);
  // Empty tokens and a mask whose length differs from the tokens are refused as well.
  EXPECT_THROW(buildTrainingWindow({}, {}, 0, 2, bytes), std::out_of_range);
  EXPECT_THROW(buildTrainingWindow({1, 2, 3}, {1}, 0, 2, bytes), std::out_of_range);
}

// Returns scripted values and records every n it was asked for.
struct ScriptedDraw {
  std::deque<std::uint64_t> answers;
  std::vector<std::uint64_t> asked;
  std::uint64_t uniformIndex(std::uint64_t n) {
    asked.push_back(n);
    // Answers are used front first, one per call, whatever n is.
    const std::uint64_t v = answers.front();
    answers.pop_front();
    return v;
  }
};

TokenizedText counting(std::uint32_t count, std::vector<std::uint8_t> mask = {}) {
  TokenizedText t;
  // Token value equals its index, so a window's first input is its offset.
  for (std::uint32_t i = 0; i < count; ++i) t.tokens.push_back(i);
  t.lossMask = std::move(mask);
  return t;
}

TEST_F(CorpusTest, DrawsCorpusWindowsFromTokenCountMinusLength) {
  ScriptedDraw draw{{3}, {}};
  const TrainingExample e = drawTrainingExample(draw, counting(10), {}, false, 4, bytes);
  // 10 tokens with width 4 give bound 10 - 4 = 6, offsets 0 to 5; the scripted answer 3 picks
  // inputs 3..6.
  EXPECT_EQ(draw.asked, std::vector<std::uint64_t>{6});
  EXPECT_EQ(e.batch.tokens, (std::vector<std::uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(e.targets, (std::vector<std::uint32_t>{4, 5, 6, 7}));
}

TEST_F(CorpusTest, AssistantOnlyDrawRedrawsUntilATargetIsActive) {
  // Record 0 has no target; record 1 (7 tokens, L = 3) has one at index 6.
  const std::vector<TokenizedText> records = {counting(3, {0, 0, 0}),
                                              counting(7, {0, 0, 0, 0, 0, 0, 1})};
  ScriptedDraw draw{{0, 0, 1, 0, 1, 3}, {}};
  const TrainingExample e = drawTrainingExample(draw, counting(10), records, true, 3, bytes);
  // Record 0 (short: draw(1)), record 1 at offset 0 (no target), record 1 at 3.
  EXPECT_EQ(draw.asked, (std::vector<std::uint64_t>{2, 1, 2, 4, 2, 4}));
  EXPECT_EQ(e.batch.tokens, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(e.batch.lossMask, (std::vector<std::uint8_t>{0, 0, 1}));
}

TEST_F(CorpusTest, AssistantOnlyDrawWithoutAnyTargetFailsBeforeDrawing) {
  ScriptedDraw draw;
  // The only 1 sits at index 0, which is never a target because targets start one past the first
  // input.
  const std::vector<TokenizedText> records = {counting(4, {1, 0, 0, 0})};
  expectMessage([&] { drawTrainingExample(draw, counting(10), records, true, 2, bytes); },
                "no dialogue record contains an assistant target");
  EXPECT_TRUE(draw.asked.empty());
}

// The trainers' data-order generator with seed 1.
struct DataOrderTrainer {
  // Seeded by hashing a fixed name and xoring in the seed 1.
  std::uint64_t state = hash64(std::string_view("transformer.training.data_order")) ^ 1u;
  std::uint64_t draws = 0;
  std::uint64_t uniformIndex(std::uint64_t n) {
    ++draws;
    // These are xorshift64* steps; the product is reduced modulo n to give the index.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (state * 0x2545F4914F6CDD1Dull) % n;
  }
};

TEST_F(CorpusTest, DrawSequenceFromTheDataOrderGenerator) {
  // Offsets computed separately from the same generator: draw(92) five times.
  DataOrderTrainer trainer;
  std::vector<std::uint32_t> firstInputs;
  for (int i = 0; i < 5; ++i) {
    firstInputs.push_back(
        drawTrainingExample(trainer, counting(100), {}, false, 8, bytes).batch.tokens.front());
  }
  // 100 tokens with width 8 give bound 92 for every draw.
  EXPECT_EQ(firstInputs, (std::vector<std::uint32_t>{2, 60, 40, 44, 37}));

  // Only offset 11 and up of record 0 reach its one target: 19 attempts of two draws.
  std::vector<std::uint8_t> mask(20, 0);
  mask[19] = 1;
  // With width 8 the bound for record 0 is 20 - 8 = 12, so offsets 0 to 11; only offset 11 has
  // targets 12..19 that reach index 19. Record 1 is all zeros and never succeeds.
  const std::vector<TokenizedText> records = {counting(20, mask), counting(5, {0, 0, 0, 0, 0})};
  DataOrderTrainer chat;
  const TrainingExample e = drawTrainingExample(chat, counting(100), records, true, 8, bytes);
  EXPECT_EQ(chat.draws, 38u);
  EXPECT_EQ(e.batch.tokens.front(), 11u);
  EXPECT_EQ(activeTargetCount(e), 1u);
}

// Summed loss: the sum of the active targets' ids, so each window is identifiable.
struct TargetSumLoss {
  std::vector<std::uint32_t> firstInputs;
  // Only the first input of each window is recorded, which identifies the window's offset.
  double evaluateLoss(const Nivora::TokenBatch& batch, const std::vector<std::uint32_t>& targets) {
    firstInputs.push_back(batch.tokens.front());
    double sum = 0.0;
    for (std::size_t k = 0; k < targets.size(); ++k) {
      // An empty mask counts every target as active.
      if (batch.lossMask.empty() || batch.lossMask[k] == 1) sum += targets[k];
    }
    return sum;
  }
};

TEST_F(CorpusTest, ValidationSpreadsWindowsEvenly) {
  // T - L - 1 = 10: offsets 0, 5, 10; window o has mean target o + 2.5 (L = 4).
  TargetSumLoss loss;
  // Window o sums targets o+1 to o+4, that is 4o + 10: 10, 30 and 50 make 90 over 12 active
  // targets, giving 7.5. The result is the summed loss divided by the active target count.
  EXPECT_DOUBLE_EQ(evaluateValidation(loss, 3, 4, counting(15), {}, bytes), 7.5);
  EXPECT_EQ(loss.firstInputs, (std::vector<std::uint32_t>{0, 5, 10}));

  TargetSumLoss one;
  // A single window sits at offset 0: targets 1+2+3+4 = 10 over 4 targets gives 2.5.
  EXPECT_DOUBLE_EQ(evaluateValidation(one, 1, 4, counting(15), {}, bytes), 2.5);
  EXPECT_EQ(one.firstInputs, std::vector<std::uint32_t>{0});
}

TEST_F(CorpusTest, ValidationOverRecordsStartsMidRecordAndMovesToATarget) {
  // m = 7 - 2 = 5, first offset 2; offsets 2, 3, 4 have no target, 0 has target 1.
  const std::vector<TokenizedText> records = {counting(7, {0, 1, 0, 0, 0, 0, 0}),
                                              counting(4, {0, 0, 1, 1})};
  TargetSumLoss loss;
  // W = 3 over R = 2: record indices 0, 0, 1. Record 1 is short: offset 0,
  // targets 1 (inactive) and 2 (active).
  const double mean = evaluateValidation(loss, 3, 2, counting(20), records, bytes);
  EXPECT_EQ(loss.firstInputs, (std::vector<std::uint32_t>{0, 0, 0}));
  // The summed losses 1, 1 and 2 are divided by 3 active targets in total.
  EXPECT_DOUBLE_EQ(mean, (1.0 + 1.0 + 2.0) / 3.0);
}

TEST_F(CorpusTest, ValidationRecordWithoutAssistantTurnFails) {
  // Record 0 has a target at index 2, but record 1 has none, so the window drawn from it must
  // fail.
  const std::vector<TokenizedText> records = {counting(5, {0, 0, 1, 0, 0}),
                                              counting(5, {0, 0, 0, 0, 0})};
  TargetSumLoss loss;
  expectMessage([&] { evaluateValidation(loss, 2, 2, counting(20), records, bytes); },
                "validation window has no assistant targets");
}

TEST_F(CorpusTest, ValidationAcceptsAPlainLossFunction) {
  const WindowLoss loss = [](const Nivora::TokenBatch&, const std::vector<std::uint32_t>&) {
    return 8.0;
  };
  // Two windows of 4 targets each give 8.0 + 8.0 over 8 targets, which is 2.0.
  EXPECT_DOUBLE_EQ(evaluateValidation(loss, 2, 4, counting(15), {}, bytes), 2.0);

  // The device trainer names its summed loss `evaluate`.
  struct DeviceTrainer {
    double evaluate(const Nivora::TokenBatch&, const std::vector<std::uint32_t>&) { return 4.0; }
  } device;
  // evaluateValidation also takes an object whose summed loss member is named evaluate: 4.0 + 4.0
  // over 8 targets is 1.0.
  EXPECT_DOUBLE_EQ(evaluateValidation(device, 2, 4, counting(15), {}, bytes), 1.0);
}

}  // namespace
