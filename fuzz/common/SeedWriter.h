#pragma once

// Seed registrations: each target's seed_writer.cpp registers a function
// that makes its seeds with the project's own writers; fuzz_write_seeds
// writes them to fuzz/<target>/seeds/.

#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"

namespace Pelorin::Fuzz {

struct Seed {
  std::string name;  // file name inside seeds/
  Core::Bytes bytes;
};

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
