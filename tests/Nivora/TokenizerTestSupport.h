#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Core/Nivora/Tokenizer/ITransformerTokenizer.h"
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

// The byte values of `bytes` as token ids.
inline std::vector<std::uint32_t> idsOf(const std::string& bytes) {
  std::vector<std::uint32_t> ids;
  for (unsigned char c : bytes) ids.push_back(c);
  return ids;
}

// A decode call that must fail with this code and message.
struct DecodeFailure {
  const char* name;
  std::vector<std::uint32_t> ids;
  Pelorin::Core::Nivora::TokenizerDecodeOptions options;
  Pelorin::Core::Nivora::TokenizerErrorCode code;
  const char* message;
};

inline void expectDecodeFailures(const Pelorin::Core::Nivora::ITransformerTokenizer& tokenizer,
                                 std::span<const DecodeFailure> rows) {
  for (const DecodeFailure& row : rows) {
    expectTokenizerError([&] { tokenizer.decode(row.ids, row.options); }, row.code, row.message,
                         row.name);
  }
}

}  // namespace tokenizer_test
