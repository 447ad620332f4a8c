/*
 * Implements the byte tokenizer. The constructor builds one fixed descriptor. Encode maps each
 * byte of the policy-checked text to an id of its own, with bos and eos optionally around them.
 * Decode maps ids below 256 back to bytes, drops or rejects bos and eos, then applies the UTF-8
 * policy to the joined bytes.
 */
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "Core/Nivora/Tokenizer/Utf8.h"

namespace Pelorin::Core::Nivora {

namespace {

TokenizerDescriptor makeByteDescriptor() {
  TokenizerDescriptor d;
  d.name = "byte";
  d.version = 1;
  d.vocabulary = 258;
  d.bos = ByteTokenizer::kBos;
  d.eos = ByteTokenizer::kEos;
  // The hash comes from the fixed descriptor text, so every instance carries the same identity;
  // user and assistant stay unset because byte ids have no role tokens.
  d.hash = hashToHex(hash64(ByteTokenizer::kDescriptorText));
  d.user = kNoTokenId;
  d.assistant = kNoTokenId;
  return d;
}

}  // namespace

ByteTokenizer::ByteTokenizer() : descriptor_(makeByteDescriptor()) {}

EncodedText ByteTokenizer::encode(std::string_view text,
                                  const TokenizerEncodeOptions& options) const {
  if (options.normalization != 0) {
    throw TokenizerError(TokenizerErrorCode::UnsupportedOption,
                         "byte tokenizer supports only normalization=none");
  }
  std::string storage;
  // encodeSideBytes applies the invalid-UTF-8 policy first; `storage` holds any rewritten bytes
  // and must outlive `bytes`.
  const std::string_view bytes = encodeSideBytes(text, options.invalidUtf8, storage);

  EncodedText out;
  out.ids.reserve(bytes.size() + 2);
  if (options.addBos) out.ids.push_back(kBos);
  // The cast through uint8_t makes bytes above 0x7F give ids 128..255 even where char is signed.
  for (char c : bytes) out.ids.push_back(static_cast<std::uint8_t>(c));
  if (options.addEos) out.ids.push_back(kEos);
  out.tokenizerHash = descriptor_.hash;
  return out;
}

std::string ByteTokenizer::decode(std::span<const std::uint32_t> ids,
                                  const TokenizerDecodeOptions& options) const {
  // The policy is checked before the loop, so a bad policy fails even when `ids` is empty.
  if (options.invalidUtf8 > static_cast<std::uint8_t>(InvalidUtf8Policy::Replace)) {
    throw TokenizerError(TokenizerErrorCode::UnsupportedOption, "unknown invalid UTF-8 policy");
  }
  std::string buffer;
  buffer.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (id < 256) {
      buffer.push_back(static_cast<char>(id));
    } else if (id == kBos || id == kEos) {
      if (!options.skipSpecialTokens) {
        throw TokenizerError(TokenizerErrorCode::SpecialTokenNotSkipped,
                             "special token requires skipSpecialTokens=true");
      }
    } else {
      throw TokenizerError(TokenizerErrorCode::IdOutsideVocabulary,
                           "token id is outside byte-tokenizer vocabulary");
    }
  }
  return applyInvalidUtf8Policy(buffer, options.invalidUtf8);
}

}  // namespace Pelorin::Core::Nivora
