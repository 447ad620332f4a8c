/*
 * Turns corpus text into token sequences with per-token loss masks and cuts them into fixed-width
 * training windows. Files are read under a byte limit. tokenizeCorpus either encodes text whole
 * or, for chat data, marks only assistant replies and their end markers as targets.
 * splitDialogueRecords cuts chat text into records that each start with BOS. buildTrainingWindow
 * makes every window. drawTrainingExample picks windows at random, evaluateValidation picks evenly
 * spread ones, and both rely on activeTargetCount to skip or weight windows by their live targets.
 */
#include "Core/Trainer/Corpus.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Trainer {

namespace {

constexpr std::string_view kUserMarker = "<|user|>";
constexpr std::string_view kAssistantMarker = "<|assistant|>";
constexpr std::string_view kEndMarker = "<|end|>";

std::vector<std::uint32_t> encodePlain(std::string_view text,
                                       const Nivora::ITransformerTokenizer& tokenizer) {
  return tokenizer.encode(text, Nivora::TokenizerEncodeOptions{}).ids;
}

// Each piece is encoded on its own so no subword merge crosses a mask boundary.
void appendEncodedSpan(TokenizedText& out, std::string_view piece,
                       const Nivora::ITransformerTokenizer& tokenizer, std::uint8_t mask) {
  const std::vector<std::uint32_t> ids = encodePlain(piece, tokenizer);
  out.tokens.insert(out.tokens.end(), ids.begin(), ids.end());
  out.lossMask.insert(out.lossMask.end(), ids.size(), mask);
}

// The corpus reader's rule for any file it reads, as text or as bytes.
template <class Read>
auto readCorpusBytes(const std::string& path, std::uint64_t maxBytes, const OversizedFile& refuse,
                     Read read) {
  try {
    return read(path, maxBytes, Platform::NonRegularFile::ReadToLimit);
  } catch (const Platform::FileReadError& error) {
    // Only a size overrun reaches `refuse`, which is told one byte more than the limit. Any other
    // read failure becomes a runtime_error naming the path. If `refuse` returns, the original
    // FileReadError is rethrown.
    if (error.problem() != Platform::FileReadProblem::TooLarge) {
      throw std::runtime_error("cannot open corpus: " + path);
    }
    refuse(maxBytes + 1);
    throw;
  }
}

bool recordHasTarget(const TokenizedText& record) {
  // Entry 0 is never a target: every window's targets start one past its offset.
  for (std::size_t k = 1; k < record.lossMask.size() && k < record.tokens.size(); ++k) {
    if (record.lossMask[k] == 1) return true;
  }
  return false;
}

}  // namespace

std::string readCorpusFile(const std::string& path) {
  // With the default limit, an oversized file becomes std::invalid_argument naming the limit and
  // the path.
  return readCorpusFile(path, kMaxCorpusBytes, [&](std::uint64_t) {
    throw std::invalid_argument("corpus exceeds size limit of " + std::to_string(kMaxCorpusBytes) +
                                " bytes: " + path);
  });
}

std::string readCorpusFile(const std::string& path, std::uint64_t maxBytes,
                           const OversizedFile& refuse) {
  return readCorpusBytes(path, maxBytes, refuse, Platform::readFileWithin);
}

std::vector<std::uint8_t> readTokenizerArtifact(const std::string& path, std::uint64_t sizeLimit) {
  // The size verdict is left to the tokenizer's artifact rule; if that rule does not throw, the
  // read's own TooLarge error is rethrown.
  return readCorpusBytes(
      path, sizeLimit,
      [&](std::uint64_t bytes) { Nivora::SubwordTokenizer::checkArtifactSize(bytes, sizeLimit); },
      Platform::readFileBytesWithin);
}

TokenizedText tokenizeCorpus(std::string_view text, const Nivora::ITransformerTokenizer& tokenizer,
                             bool assistantOnly) {
  TokenizedText out;
  // In plain mode the text is encoded once, the hash comes from that encoding, and lossMask stays
  // empty, which activeTargetCount reads as every position counting.
  if (!assistantOnly) {
    Nivora::EncodedText encoded = tokenizer.encode(text, Nivora::TokenizerEncodeOptions{});
    out.tokens = std::move(encoded.ids);
    out.tokenizerHash = std::move(encoded.tokenizerHash);
    return out;
  }

  out.tokenizerHash = tokenizer.descriptor().hash;
  const std::size_t n = text.size();
  std::size_t b = 0;
  if (n >= kAssistantMarker.size()) {
    while (n - b >= kAssistantMarker.size()) {
      const std::size_t marker = text.find(kAssistantMarker, b);
      if (marker == std::string_view::npos) break;
      // Line breaks right after the assistant marker stay in the masked prefix, so the reply's
      // targets begin at its first other character.
      std::size_t i = marker + kAssistantMarker.size();
      while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
      const std::size_t c =
          n - i < kEndMarker.size() ? std::string_view::npos : text.find(kEndMarker, i);
      // Every assistant marker needs a later end marker; one missing end rejects the whole text.
      if (c == std::string_view::npos) {
        throw std::invalid_argument("unterminated assistant span in corpus");
      }
      // For "<|user|>hi<|assistant|>\nyo<|end|>", the pieces are "<|user|>hi<|assistant|>\n" with
      // mask 0, then "yo" and "<|end|>" with mask 1, so the end marker is a target too.
      appendEncodedSpan(out, text.substr(b, i - b), tokenizer, 0);
      appendEncodedSpan(out, text.substr(i, c - i), tokenizer, 1);
      appendEncodedSpan(out, kEndMarker, tokenizer, 1);
      b = c + kEndMarker.size();
      if (b == n) return out;
    }
  }
  // Text after the last end marker, or the whole text when no assistant marker occurs, is masked
  // 0.
  if (b < n) appendEncodedSpan(out, text.substr(b), tokenizer, 0);
  return out;
}

std::vector<TokenizedText> splitDialogueRecords(std::string_view text,
                                                const Nivora::ITransformerTokenizer& tokenizer) {
  const std::uint32_t bos = tokenizer.descriptor().bos;
  const std::size_t n = text.size();
  std::vector<TokenizedText> records;
  std::size_t a = 0;
  while (a < n && n - a >= kUserMarker.size()) {
    // Text before the first user marker belongs to no record and is dropped.
    const std::size_t b = text.find(kUserMarker, a);
    if (b == std::string_view::npos) break;
    const std::size_t after = b + kUserMarker.size();
    const std::size_t next =
        n - after < kUserMarker.size() ? std::string_view::npos : text.find(kUserMarker, after);
    // A record runs up to the next user marker or the end of the text, with its trailing CR/LF
    // trimmed.
    std::size_t end = next == std::string_view::npos ? n : next;
    while (end > b && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;

    // Each record is tokenized in assistant mode, so an unterminated assistant span in any record
    // aborts the whole split.
    TokenizedText record = tokenizeCorpus(text.substr(b, end - b), tokenizer, true);
    record.tokens.insert(record.tokens.begin(), bos);
    record.lossMask.insert(record.lossMask.begin(), 0);
    // BOS is always present, so this keeps only records whose text encoded to at least one token.
    if (record.tokens.size() >= 2) records.push_back(std::move(record));

    if (next == std::string_view::npos) break;
    a = next;
  }
  if (records.empty()) {
    throw std::invalid_argument("chat corpus contains no complete dialogue records");
  }
  return records;
}

TrainingExample buildTrainingWindow(const std::vector<std::uint32_t>& tokens,
                                    const std::vector<std::uint8_t>& lossMask, std::uint64_t offset,
                                    std::uint64_t sequenceLength,
                                    const Nivora::ITransformerTokenizer& tokenizer) {
  const std::uint64_t count = tokens.size();
  // Past the end the valid length would wrap around and read beyond the tokens.
  if (offset >= count) throw std::out_of_range("training window offset beyond the tokens");
  if (!lossMask.empty() && lossMask.size() < count) {
    throw std::out_of_range("loss mask shorter than the tokens");
  }
  const std::uint32_t eos = tokenizer.descriptor().eos;
  // With 10 tokens, offset 7 and width 4, valid is min(2, 4) = 2: inputs tokens[7..8], targets
  // tokens[8..9], and positions 2 and 3 are padded with EOS.
  const std::uint64_t valid = std::min<std::uint64_t>(count - offset - 1, sequenceLength);

  TrainingExample example;
  example.batch.batch = 1;
  example.batch.width = sequenceLength;
  example.batch.lengths = {valid};
  example.batch.tokens.assign(sequenceLength, eos);
  example.targets.assign(sequenceLength, eos);
  // Padded positions keep mask 0, so they never count as targets.
  if (!lossMask.empty()) example.batch.lossMask.assign(sequenceLength, 0);
  for (std::uint64_t k = 0; k < valid; ++k) {
    example.batch.tokens[k] = tokens[offset + k];
    example.targets[k] = tokens[offset + k + 1];
    // The mask is read at the target's index, not the input's, so position k trains only when
    // token offset+k+1 is an assistant token.
    if (!lossMask.empty()) example.batch.lossMask[k] = lossMask[offset + k + 1];
  }
  return example;
}

std::uint64_t activeTargetCount(const TrainingExample& example) {
  // With no mask, every position counts, padding included.
  if (example.batch.lossMask.empty()) return example.batch.width;
  return static_cast<std::uint64_t>(
      std::count(example.batch.lossMask.begin(), example.batch.lossMask.end(), 1));
}

TrainingExample drawTrainingExample(const UniformDraw& draw, const TokenizedText& corpus,
                                    const std::vector<TokenizedText>& records, bool assistantOnly,
                                    std::uint64_t sequenceLength,
                                    const Nivora::ITransformerTokenizer& tokenizer) {
  if (!assistantOnly) {
    const std::uint64_t count = corpus.tokens.size();
    const std::uint64_t offset = draw(count - sequenceLength);
    return buildTrainingWindow(corpus.tokens, corpus.lossMask, offset, sequenceLength, tokenizer);
  }
  // Without a target in any record the redraw below would never end.
  if (std::none_of(records.begin(), records.end(), recordHasTarget)) {
    throw std::invalid_argument("no dialogue record contains an assistant target");
  }
  while (true) {
    const TokenizedText& record = records[draw(records.size())];
    const std::uint64_t n = record.tokens.size();
    // A record no longer than the width has only offset 0; drawing from one keeps the draw
    // sequence the same shape for every record.
    const std::uint64_t offset = n > sequenceLength ? draw(n - sequenceLength) : draw(1);
    TrainingExample example =
        buildTrainingWindow(record.tokens, record.lossMask, offset, sequenceLength, tokenizer);
    // A window with no assistant target is discarded and a new record and offset are drawn.
    if (activeTargetCount(example) > 0) return example;
  }
}

double evaluateValidation(const WindowLoss& loss, std::uint64_t windows,
                          std::uint64_t sequenceLength, const TokenizedText& validation,
                          const std::vector<TokenizedText>& records,
                          const Nivora::ITransformerTokenizer& tokenizer) {
  double sum = 0.0;
  for (std::uint64_t i = 0; i < windows; ++i) {
    TrainingExample example;
    if (records.empty()) {
      const std::uint64_t count = validation.tokens.size();
      const std::uint64_t offset =
          windows == 1 ? 0 : (count - sequenceLength - 1) * i / (windows - 1);
      example = buildTrainingWindow(validation.tokens, validation.lossMask, offset, sequenceLength,
                                    tokenizer);
    } else {
      const std::uint64_t index =
          (records.size() - 1) * i / std::max<std::uint64_t>(1, windows - 1);
      const TokenizedText& record = records[index];
      const std::uint64_t n = record.tokens.size();
      const std::uint64_t m = n > sequenceLength ? n - sequenceLength : 1;
      // The search starts at the middle offset and steps forward cyclically through all m offsets
      // until a window has a target.
      std::uint64_t offset = (m - 1) / 2;
      example =
          buildTrainingWindow(record.tokens, record.lossMask, offset, sequenceLength, tokenizer);
      for (std::uint64_t moves = 0; moves < m && activeTargetCount(example) == 0; ++moves) {
        offset = (offset + 1) % m;
        example =
            buildTrainingWindow(record.tokens, record.lossMask, offset, sequenceLength, tokenizer);
      }
    }
    const std::uint64_t active = activeTargetCount(example);
    if (active == 0) throw std::invalid_argument("validation window has no assistant targets");
    // Each window's loss is divided by its own active targets, then averaged over windows, so
    // every window weighs the same however many targets it holds.
    sum += loss(example.batch, example.targets) / static_cast<double>(active);
  }
  return sum / static_cast<double>(windows);
}

}  // namespace Pelorin::Core::Trainer
