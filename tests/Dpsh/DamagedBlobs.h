#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"

// Damaged copies of a good save blob, for the tests that loading refuses them.
namespace dpsh_test {

using NamedBlobs = std::vector<std::pair<std::string, Pelorin::Core::Bytes>>;

// Every proper prefix of good, named by its length.
inline NamedBlobs truncations(const Pelorin::Core::Bytes& good) {
  NamedBlobs out;
  for (std::size_t n = 0; n < good.size(); ++n) {
    out.emplace_back("truncated to " + std::to_string(n),
                     Pelorin::Core::Bytes(good.begin(), good.begin() + n));
  }
  return out;
}

// good with one more byte after its end.
inline Pelorin::Core::Bytes withTrailingByte(const Pelorin::Core::Bytes& good) {
  Pelorin::Core::Bytes b = good;
  b.push_back(0);
  return b;
}

// good with the byte at `at` set to value.
inline Pelorin::Core::Bytes patchedBlob(const Pelorin::Core::Bytes& good, std::size_t at,
                                        std::uint8_t value) {
  Pelorin::Core::Bytes b = good;
  b[at] = value;
  return b;
}

// The u64 stored at `at` in blob (offsets are found by walking a layout).
inline std::uint64_t u64At(const Pelorin::Core::Bytes& blob, std::size_t at) {
  std::uint64_t v = 0;
  Pelorin::Core::ByteReader(std::span(blob).subspan(at)).readU64(v);
  return v;
}

}  // namespace dpsh_test
