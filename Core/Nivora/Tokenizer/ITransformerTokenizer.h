#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Core/Nivora/Tokenizer/TokenizerDescriptor.h"
#include "Core/Nivora/Tokenizer/TokenizerOptions.h"

namespace Pelorin::Core::Nivora {

// Text to token ids and back. Implementations keep no mutable state after
// construction, so one instance may be shared (std::shared_ptr) and used from
// several threads. Failures are TokenizerError; nothing is returned partially.
class ITransformerTokenizer {
 public:
  virtual ~ITransformerTokenizer() = default;

  // Encodes a byte string (expected to be UTF-8). The result carries a copy of
  // descriptor().hash.
  virtual EncodedText encode(std::string_view text,
                             const TokenizerEncodeOptions& options) const = 0;

  // Turns ids back into bytes.
  virtual std::string decode(std::span<const std::uint32_t> ids,
                             const TokenizerDecodeOptions& options) const = 0;

  // A copy of the tokenizer's identity.
  virtual TokenizerDescriptor descriptor() const = 0;
};

}  // namespace Pelorin::Core::Nivora
