#pragma once

#include <memory>
#include <string_view>

#include "Core/Nivora/Tokenizer/ITransformerTokenizer.h"

namespace Pelorin::Core::Nivora {

// Wraps a base tokenizer for dialogue text: adds a user id (V) and an
// assistant id (V + 1) after the base's V ids, and maps the markers in the
// text to them and to the base's eos. Text between markers goes to the base.
class ChatTokenizer final : public ITransformerTokenizer {
 public:
  static constexpr std::string_view kUserMarker = "<|user|>";
  static constexpr std::string_view kAssistantMarker = "<|assistant|>";
  static constexpr std::string_view kEndMarker = "<|end|>";

  // Throws std::invalid_argument when `base` is empty or its vocabulary leaves
  // no room for two more 32-bit ids. The base is shared, not copied.
  explicit ChatTokenizer(std::shared_ptr<const ITransformerTokenizer> base);

  // Each stretch between markers is encoded by the base on its own (no bos or
  // eos, the caller's normalization and policy); empty stretches never reach
  // the base, so options are checked only when some text is encoded. Throws
  // the base's TokenizerError.
  EncodedText encode(std::string_view text, const TokenizerEncodeOptions& options) const override;

  // Ids between role ids are decoded by the base (same options), before the
  // role id itself is looked at. Role ids are dropped with skipSpecialTokens,
  // else TokenizerError (SpecialTokenNotSkipped). Every other id, bos and eos
  // included, follows the base's rules.
  std::string decode(std::span<const std::uint32_t> ids,
                     const TokenizerDecodeOptions& options) const override;

  TokenizerDescriptor descriptor() const override { return descriptor_; }

 private:
  std::shared_ptr<const ITransformerTokenizer> base_;
  TokenizerDescriptor descriptor_;
};

}  // namespace Pelorin::Core::Nivora
