#pragma once

// Seed registrations: each target's seed_writer.cpp registers a function
// that makes its seeds with the project's own writers; fuzz_write_seeds
// writes them to fuzz/<target>/seeds/.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"

namespace Pelorin::Fuzz {

struct Seed {
  std::string name;  // file name inside seeds/
  Core::Bytes bytes;
};

// A seed for a target that reads several kinds of input: the first byte
// picks the reader, the rest is what the project's writer wrote.
template <typename Reader>
Seed taggedSeed(std::string name, Reader reader, const Core::Bytes& image) {
  Core::Bytes bytes;
  bytes.reserve(image.size() + 1);
  bytes.push_back(static_cast<std::uint8_t>(reader));
  bytes.insert(bytes.end(), image.begin(), image.end());
  return {std::move(name), std::move(bytes)};
}

using SeedMaker = std::vector<Seed> (*)();

struct SeedRegistry {
  std::vector<std::pair<std::string, SeedMaker>> makers;  // target, maker

  static SeedRegistry& instance() {
    static SeedRegistry registry;
    return registry;
  }
};

// One static object per seed writer registers it.
struct SeedRegistration {
  SeedRegistration(const char* target, SeedMaker maker) {
    SeedRegistry::instance().makers.emplace_back(target, maker);
  }
};

}  // namespace Pelorin::Fuzz
