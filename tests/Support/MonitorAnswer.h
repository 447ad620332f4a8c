#pragma once

// What the monitor answers to one raw request on a connection of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/Support/LoopbackSocket.h"

// Sends `request` to the monitor on `port` and checks its answer, which must come within
// 2 s: `status` with a JSON document whose schema (for 200) or error code is `code`.
inline void expectJsonAnswer(int port, const std::string& request, int status,
                             const std::string& code, const std::string& name) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  LoopbackSocket socket(port);
  socket.send(request);
  const auto answer = parseRawHttpResponse(socket.readUntilClosed(10s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer.has_value()) << name;
  EXPECT_EQ(answer->status, status) << name << ": " << answer->body;
  EXPECT_LT(took, 2s) << name;
  EXPECT_EQ(answer->header("content-type"), "application/json") << name;
  const nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << name << ": " << answer->body;
  EXPECT_EQ(status == 200 ? body.at("schema") : body.at("error").at("code"), code) << name;
}
