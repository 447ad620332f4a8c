#pragma once

#include <string_view>

#include "Core/Nivora/Tokenizer/ITransformerTokenizer.h"

namespace Pelorin::Core::Nivora {

// One id per byte: ids 0..255 are the byte values, 256 is bos, 257 is eos.
// The default tokenizer when no artifact is given.
class ByteTokenizer final : public ITransformerTokenizer {
 public:
  // The text whose hash64 identifies this tokenization.
  static constexpr std::string_view kDescriptorText =
      "nivora-byte-tokenizer-v1;vocabulary=258;bytes=0..255;bos=256;eos=257;"
      "normalization=none;invalid_utf8=explicit;";
  static constexpr std::uint32_t kBos = 256;
  static constexpr std::uint32_t kEos = 257;

  // Cannot fail.
  ByteTokenizer();

  // Throws TokenizerError: UnsupportedOption for a normalization other than
  // none; InvalidUtf8 under the Error policy.
  EncodedText encode(std::string_view text, const TokenizerEncodeOptions& options) const override;

  // Throws TokenizerError: UnsupportedOption for a policy of 3 or more (before
  // any id is looked at); SpecialTokenNotSkipped for bos/eos without
  // skipSpecialTokens; IdOutsideVocabulary for ids above 257; InvalidUtf8
  // under the Error policy. The first offending id decides.
  std::string decode(std::span<const std::uint32_t> ids,
                     const TokenizerDecodeOptions& options) const override;

  TokenizerDescriptor descriptor() const override { return descriptor_; }

 private:
  const TokenizerDescriptor descriptor_;
};

}  // namespace Pelorin::Core::Nivora
