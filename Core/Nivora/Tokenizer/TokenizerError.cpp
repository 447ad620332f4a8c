/*
 * Builds the tokenizer's exception, keeping the message in std::runtime_error and the error code
 * beside it.
 */
#include "Core/Nivora/Tokenizer/TokenizerError.h"

namespace Pelorin::Core::Nivora {

TokenizerError::TokenizerError(TokenizerErrorCode code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

}  // namespace Pelorin::Core::Nivora
