#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Core/Nivora/Tokenizer/TokenizerError.h"

namespace tokenizer_test {

// Expects `action` to throw a TokenizerError with this code and message.
inline void expectTokenizerError(const std::function<void()>& action,
                                 Pelorin::Core::Nivora::TokenizerErrorCode code,
                                 const std::string& message, const std::string& row) {
  try {
    action();
    ADD_FAILURE() << row << ": expected TokenizerError \"" << message << "\", nothing thrown";
  } catch (const Pelorin::Core::Nivora::TokenizerError& e) {
    EXPECT_EQ(static_cast<int>(e.code()), static_cast<int>(code)) << row;
    EXPECT_EQ(std::string(e.what()), message) << row;
  }
}

}  // namespace tokenizer_test
