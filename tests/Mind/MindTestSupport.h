#pragma once

// Helpers shared by the Mind tests: quiet construction and ticking, file
// reading and printf-style expected lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Core/Common/Binary.h"
#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {

inline const std::string kTrainingLine =
    "[Mind] self-supervised trenink pri startu: NE (prepinac 'g')\n";
inline const std::string kBuiltinLine =
    "[Mind] zabudovany substrat: 1280 neuronu (senzory vis 384 + aud 384), 4 vrstvy, 8 "
    "workspace modulu (vrchol), 7989 synapsi\n";

// Runs `f` with standard output captured and returns its result; what it
// printed goes to `printed` when given. The capture ends also when `f` throws.
template <typename F>
auto quietly(F&& f, std::string* printed = nullptr) {
  testing::internal::CaptureStdout();
  try {
    auto result = f();
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return result;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
}

// A Mind loading `path` (the built-in network when empty), built quietly.
inline std::unique_ptr<Mind> quietMind(const std::string& path = "",
                                       const std::string& network = "",
                                       std::string* printed = nullptr) {
  return quietly([&] { return std::make_unique<Mind>(path, network); }, printed);
}

// Ticks with standard output captured; returns what was printed.
inline std::string ticks(Mind& mind, int count) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < count; ++i) mind.tick();
  return testing::internal::GetCapturedStdout();
}

inline std::string format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace Pelorin::Core::Mind
