#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Tokenizer/ITransformerTokenizer.h"

namespace Pelorin::Core::Nivora {

// One learned merge; merge k of a list creates id 256 + k.
struct BpeMerge {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::string piece;  // bytes(left) followed by bytes(right)

  bool operator==(const BpeMerge&) const = default;
};

// Byte-level byte-pair encoding. Ids 0..255 are the bytes, 256 + k is merge k,
// n + 256 is bos and n + 257 is eos (n merges). Its whole content is the merge
// list; its file form is the canonical ".ntok" artifact.
class SubwordTokenizer final : public ITransformerTokenizer {
 public:
  // Largest merge count a loader accepts: keeps the vocabulary within 2^20 ids.
  static constexpr std::uint32_t kMaxMerges = 1048318;
  static constexpr std::size_t kHeaderSize = 28;

  // Builds pieces, artifact and descriptor from the list. The list is trusted
  // (files enter only through load); keeping it consistent is the producer's
  // duty. Throws std::length_error only when the artifact could not state its
  // own length in 32 bits.
  explicit SubwordTokenizer(std::vector<BpeMerge> merges);

  // Rebuilds a tokenizer from artifact bytes. Accepts exactly the bytes that a
  // tokenizer built from the same merges produces; anything else, or more than
  // `sizeLimit` bytes, throws TokenizerError (InvalidArtifact).
  static SubwordTokenizer load(std::span<const std::uint8_t> bytes, std::uint64_t sizeLimit);

  // The load's size check alone: throws its TokenizerError (InvalidArtifact) for
  // an artifact of `bytes` above `sizeLimit`. A reader calls it to refuse a file
  // by its size before reading it.
  static void checkArtifactSize(std::uint64_t bytes, std::uint64_t sizeLimit);

  // The canonical artifact image, to be stored unchanged as the ".ntok" file.
  const Bytes& artifact() const { return artifact_; }
  // The merge list in learning order.
  const std::vector<BpeMerge>& merges() const { return merges_; }

  // Throws TokenizerError: UnsupportedOption for a normalization other than
  // none; InvalidUtf8 under the Error policy. White-space runs and other runs
  // are encoded separately; within a run the lowest-id pair is merged first.
  EncodedText encode(std::string_view text, const TokenizerEncodeOptions& options) const override;

  // Throws TokenizerError: IdOutsideVocabulary, SpecialTokenNotSkipped (ids
  // are checked first, in order), then UnsupportedOption for a policy of 3 or
  // more, then InvalidUtf8 under the Error policy.
  std::string decode(std::span<const std::uint32_t> ids,
                     const TokenizerDecodeOptions& options) const override;

  TokenizerDescriptor descriptor() const override { return descriptor_; }

 private:
  // (left, right) -> lowest merge id with that pair, open addressing.
  class PairTable {
   public:
    void build(const std::vector<BpeMerge>& merges);
    // kNoTokenId when the pair is not a merge.
    std::uint32_t find(std::uint32_t left, std::uint32_t right) const;

   private:
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
    std::uint64_t mask_ = 0;
    int shift_ = 64;
  };
  struct Scratch;

  // Runs up to this length are merged in a small array instead of a heap.
  static constexpr std::size_t kShortRun = 32;
  // Bound on the distinct runs one encode call remembers.
  static constexpr std::size_t kMaxRememberedRuns = 1u << 16;

  void encodeShortRun(const std::uint8_t* run, std::size_t length,
                      std::vector<std::uint32_t>& out) const;
  void encodeRun(const std::uint8_t* run, std::size_t length, std::vector<std::uint32_t>& out,
                 Scratch& scratch) const;

  TokenizerDescriptor descriptor_;
  std::vector<std::string> pieces_;
  std::vector<BpeMerge> merges_;
  Bytes artifact_;
  PairTable pairs_;
};

}  // namespace Pelorin::Core::Nivora
