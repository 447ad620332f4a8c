// fuzz_write_seeds FUZZ-FOLDER [TARGET...]: replaces the files of
// FUZZ-FOLDER/<target>/seeds/ with the seeds each registered writer makes
// (every target when none is named).

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/common/SeedWriter.h"

namespace fs = std::filesystem;
using Pelorin::Fuzz::Seed;
using Pelorin::Fuzz::SeedRegistry;

// An empty target list writes every registered target, and names that match no registration
// produce nothing.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_write_seeds FUZZ-FOLDER [TARGET...]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::vector<std::string> wanted(argv + 2, argv + argc);
  try {
    for (const auto& [target, maker] : SeedRegistry::instance().makers) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), target) == wanted.end()) {
        continue;
      }
      const fs::path folder = root / target / "seeds";
      // The folder is emptied before the maker runs, so seeds from an earlier run vanish; if the
      // maker throws, this target is left with an empty seeds folder and the program exits with
      // status 1.
      fs::remove_all(folder);
      fs::create_directories(folder);
      const std::vector<Seed> seeds = maker();
      for (const Seed& seed : seeds) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        // A failed open or write leaves the stream failed, and the exception ends the whole run,
        // skipping every target registered after this one.
        if (!out) throw std::runtime_error("cannot write " + (folder / seed.name).string());
      }
      std::printf("%s: %zu seeds\n", target.c_str(), seeds.size());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fuzz_write_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
