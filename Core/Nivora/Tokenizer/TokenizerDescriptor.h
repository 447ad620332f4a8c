#pragma once

#include <cstdint>
#include <string>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Nivora {

// Marks a role id that a tokenizer does not have.
inline constexpr std::uint32_t kNoTokenId = 0xFFFFFFFFu;

// Identity of one exact tokenization. Model artifacts and the trainer bind to
// `hash`, so two tokenizers with equal hashes must tokenize identically.
struct TokenizerDescriptor {
  std::string name;           // "byte", "bpe" or "chat-v2/<base name>"
  std::uint32_t version = 0;  // version of that kind
  std::uint32_t vocabulary = 0;
  std::uint32_t bos = 0;
  std::uint32_t eos = 0;
  std::string hash;  // hashToHex of a hash64
  std::uint32_t user = kNoTokenId;
  std::uint32_t assistant = kNoTokenId;

  bool operator==(const TokenizerDescriptor&) const = default;
};

// The hash text carried by descriptors: exactly 16 lower-case hexadecimal
// digits, most significant first, zero-padded.
inline std::string hashToHex(std::uint64_t value) { return hashToHex16(value); }

}  // namespace Pelorin::Core::Nivora
