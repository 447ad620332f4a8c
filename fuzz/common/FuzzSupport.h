#pragma once

// Helpers shared by the fuzz targets and their seed writers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "Core/Common/Binary.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Fuzz {

// A folder of this process for readers that take a path; removed at exit.
inline const ScratchFolder& scratch() {
  static const ScratchFolder folder;
  return folder;
}

// Writes the bytes to `name` in the scratch folder and returns its path.
inline std::string scratchFile(const std::string& name, std::span<const std::uint8_t> bytes) {
  return scratch().write(
      name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A broken promise of the code under test: reported like a sanitizer
// finding, so libFuzzer saves the input.
[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void require(bool condition, const char* what) {
  if (!condition) fault(what);
}

// The image with its checksum word at `at` recomputed by `checksum`, so a
// mutated image reaches the checks behind the checksum.
template <typename Checksum>
Core::Bytes resealed(std::span<const std::uint8_t> image, std::size_t at, Checksum checksum) {
  Core::Bytes out(image.begin(), image.end());
  if (out.size() < at + 8) return out;
  Core::patchLe(out, at, 0, 8);
  Core::patchLe(out, at, checksum(out), 8);
  return out;
}

// Splits one input into parts: a part is a little-endian u32 length (cut to
// what is left) and that many bytes; rest() is everything after the parts
// taken so far. Every input splits, so the fuzzer can reach any layout.
class InputParts {
 public:
  explicit InputParts(std::span<const std::uint8_t> input) : input_(input) {}

  std::span<const std::uint8_t> take() {
    std::uint32_t length = 0;
    for (int i = 0; i < 4 && !input_.empty(); ++i) {
      length |= std::uint32_t{input_[0]} << (8 * i);
      input_ = input_.subspan(1);
    }
    const std::size_t n = length < input_.size() ? length : input_.size();
    std::span<const std::uint8_t> part = input_.first(n);
    input_ = input_.subspan(n);
    return part;
  }

  std::uint8_t byte() {
    if (input_.empty()) return 0;
    const std::uint8_t b = input_[0];
    input_ = input_.subspan(1);
    return b;
  }

  std::span<const std::uint8_t> rest() const { return input_; }

 private:
  std::span<const std::uint8_t> input_;
};

}  // namespace Pelorin::Fuzz
