#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Nivora/Tokenizer/ITransformerTokenizer.h"
#include "Core/Nivora/Transformer/TokenBatch.h"

namespace Pelorin::Core::Trainer {

// A token sequence with an optional per-token loss mask (1 = training target).
struct TokenizedText {
  std::vector<std::uint32_t> tokens;
  std::string tokenizerHash;           // descriptor hash of the encoding tokenizer
  std::vector<std::uint8_t> lossMask;  // empty, or one entry per token
};

// One row of L inputs and the token that follows each of them.
struct TrainingExample {
  Nivora::TokenBatch batch;  // batch 1, width L, lengths {valid length}
  std::vector<std::uint32_t> targets;
};

// The trainer's data-order draw: a uniform index in [0, n).
using UniformDraw = std::function<std::uint64_t(std::uint64_t)>;
// The trainer's summed loss over the active targets of one window.
using WindowLoss =
    std::function<double(const Nivora::TokenBatch&, const std::vector<std::uint32_t>&)>;

// Largest corpus file the trainer reads: 64 MiB, the most Tokara learns from.
inline constexpr std::uint64_t kMaxCorpusBytes = 67108864;

// Called with a byte count above a reader's limit; throws the format's refusal.
using OversizedFile = std::function<void(std::uint64_t bytes)>;

// The whole file as bytes, no newline translation, read with the shared bounded
// reader: a pipe such as `<(zcat corpus.gz)` is read to its end, a FIFO without
// a writer reads as empty. Throws std::runtime_error "cannot open corpus: <path>"
// when it cannot be opened or read (a folder included), and for a file above
// kMaxCorpusBytes std::invalid_argument "corpus exceeds size limit of 67108864
// bytes: <path>" before reading it (a stream: once it passes the limit).
std::string readCorpusFile(const std::string& path);

// As above with the caller's limit: a larger file is refused by `refuse`.
std::string readCorpusFile(const std::string& path, std::uint64_t maxBytes,
                           const OversizedFile& refuse);

// readCorpusFile returned as bytes (same open message); a file above
// `sizeLimit` gets SubwordTokenizer::load's refusal of an oversized artifact.
std::vector<std::uint8_t> readTokenizerArtifact(const std::string& path, std::uint64_t sizeLimit);

// Encodes text with plain options. With assistantOnly the text is encoded in
// pieces so that only assistant spans (and their end markers) get mask 1.
// Throws std::invalid_argument "unterminated assistant span in corpus", or the
// tokenizer's error.
TokenizedText tokenizeCorpus(std::string_view text, const Nivora::ITransformerTokenizer& tokenizer,
                             bool assistantOnly);

// One assistant-only record per "<|user|>" turn, each led by the tokenizer's
// bos with mask 0. Throws std::invalid_argument "chat corpus contains no
// complete dialogue records" when none is found, or tokenizeCorpus's errors.
std::vector<TokenizedText> splitDialogueRecords(std::string_view text,
                                                const Nivora::ITransformerTokenizer& tokenizer);

// The window of sequenceLength inputs at offset, padded with the tokenizer's
// eos (mask 0). Throws std::out_of_range when offset is not below tokens.size()
// or a non-empty mask is shorter than tokens.
TrainingExample buildTrainingWindow(const std::vector<std::uint32_t>& tokens,
                                    const std::vector<std::uint8_t>& lossMask, std::uint64_t offset,
                                    std::uint64_t sequenceLength,
                                    const Nivora::ITransformerTokenizer& tokenizer);

// The width when the mask is empty, else the number of mask entries equal to 1.
std::uint64_t activeTargetCount(const TrainingExample& example);

// Draws a random window: from the corpus, or with assistantOnly from a random
// record, redrawn until it has an active target. With assistantOnly, throws
// std::invalid_argument "no dialogue record contains an assistant target"
// (before any draw) when no redraw could ever succeed. Without it the corpus
// is expected to hold more than sequenceLength tokens; a window outside it
// throws like buildTrainingWindow. The draw's own errors pass through.
TrainingExample drawTrainingExample(const UniformDraw& draw, const TokenizedText& corpus,
                                    const std::vector<TokenizedText>& records, bool assistantOnly,
                                    std::uint64_t sequenceLength,
                                    const Nivora::ITransformerTokenizer& tokenizer);

// Mean over windows of each window's loss per active target; evenly spaced
// windows of the corpus, or of the records when records is non-empty. Draws
// nothing; windows is expected to be positive. Throws std::invalid_argument
// "validation window has no assistant targets", buildTrainingWindow's errors
// or the loss function's.
double evaluateValidation(const WindowLoss& loss, std::uint64_t windows,
                          std::uint64_t sequenceLength, const TokenizedText& validation,
                          const std::vector<TokenizedText>& records,
                          const Nivora::ITransformerTokenizer& tokenizer);

// Trainer forms: the CPU and CUDA trainers offer uniformIndex, and evaluateLoss
// or evaluate respectively.
template <class TrainerType>
requires requires(TrainerType& t, std::uint64_t n) {
  { t.uniformIndex(n) } -> std::convertible_to<std::uint64_t>;
}
TrainingExample drawTrainingExample(TrainerType& trainer, const TokenizedText& corpus,
                                    const std::vector<TokenizedText>& records, bool assistantOnly,
                                    std::uint64_t sequenceLength,
                                    const Nivora::ITransformerTokenizer& tokenizer) {
  const UniformDraw draw = [&trainer](std::uint64_t n) { return trainer.uniformIndex(n); };
  return drawTrainingExample(draw, corpus, records, assistantOnly, sequenceLength, tokenizer);
}

template <class TrainerType>
requires requires(TrainerType& t, const Nivora::TokenBatch& b,
                  const std::vector<std::uint32_t>& y) {
  t.evaluateLoss(b, y);
} || requires(TrainerType& t, const Nivora::TokenBatch& b, const std::vector<std::uint32_t>& y) {
  t.evaluate(b, y);
}
double evaluateValidation(TrainerType& trainer, std::uint64_t windows, std::uint64_t sequenceLength,
                          const TokenizedText& validation,
                          const std::vector<TokenizedText>& records,
                          const Nivora::ITransformerTokenizer& tokenizer) {
  const WindowLoss loss = [&trainer](const Nivora::TokenBatch& batch,
                                     const std::vector<std::uint32_t>& targets) -> double {
    if constexpr (requires { trainer.evaluateLoss(batch, targets); }) {
      return trainer.evaluateLoss(batch, targets);
    } else {
      return trainer.evaluate(batch, targets);
    }
  };
  return evaluateValidation(loss, windows, sequenceLength, validation, records, tokenizer);
}

}  // namespace Pelorin::Core::Trainer
