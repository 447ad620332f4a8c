#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace test_support {

// Expects `call` to throw any standard exception whose text is `message`.
inline void expectMessage(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Expects `call` to throw exactly an `E` (or a subclass) whose text is `message`.
template <typename E, typename F>
void expectThrow(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what() << ", expected: " << message;
  }
}

}  // namespace test_support
