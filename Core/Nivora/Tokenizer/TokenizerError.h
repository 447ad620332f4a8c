#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Pelorin::Core::Nivora {

enum class TokenizerErrorCode : std::uint8_t {
  InvalidUtf8 = 0,
  IdOutsideVocabulary = 1,
  SpecialTokenNotSkipped = 2,
  InvalidArtifact = 3,
  UnsupportedOption = 5,  // 4 is not used
};

// Every failure of encoding, decoding or loading a tokenizer.
class TokenizerError : public std::runtime_error {
 public:
  TokenizerError(TokenizerErrorCode code, const std::string& message);

  TokenizerErrorCode code() const noexcept { return code_; }

 private:
  TokenizerErrorCode code_;
};

}  // namespace Pelorin::Core::Nivora
