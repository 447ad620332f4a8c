#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Pelorin::Core::Nivora {

// How bytes that do not form valid UTF-8 are treated. The option fields hold
// the raw byte, so values outside this list can reach the tokenizers.
enum class InvalidUtf8Policy : std::uint8_t {
  Keep = 0,     // bad sequences pass through unchanged
  Error = 1,    // a bad sequence is a TokenizerError (code InvalidUtf8)
  Replace = 2,  // a bad sequence becomes U+FFFD (EF BF BD)
};

// All zero is the plain default: no bos/eos, no normalization, keep bad bytes.
struct TokenizerEncodeOptions {
  bool addBos = false;
  bool addEos = false;
  std::uint8_t normalization = 0;  // 0 = none, the only accepted value
  std::uint8_t invalidUtf8 = 0;    // an InvalidUtf8Policy value
};

struct TokenizerDecodeOptions {
  bool skipSpecialTokens = false;  // drop special ids instead of failing
  std::uint8_t invalidUtf8 = 0;    // an InvalidUtf8Policy value
};

// The result of encoding, tagged with the encoding tokenizer's descriptor hash.
struct EncodedText {
  std::vector<std::uint32_t> ids;
  std::string tokenizerHash;
};

}  // namespace Pelorin::Core::Nivora
