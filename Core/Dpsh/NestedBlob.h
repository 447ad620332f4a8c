#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"

// Pieces shared by the engine's blob readers.
namespace Pelorin::Core::Dpsh {

// Equal bit patterns: what a reader compares a stored double with when the
// value must save back as it was read (-0.0 == 0.0 would not).
inline bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A nested blob: u64 length, then the bytes.
inline void appendNested(Bytes& out, const Bytes& blob) {
  appendU64(out, blob.size());
  appendBytes(out, blob);
}

// A view of the nested bytes; false when the length cannot be read or exceeds
// what remains (the reader is then to be abandoned).
inline bool readNested(ByteReader& in, std::span<const std::uint8_t>& out) {
  std::uint64_t length = 0;
  if (!in.readU64(length) || length > in.remaining()) return false;
  return in.readView(static_cast<std::size_t>(length), out);
}

// A u64 list count the remaining bytes can hold at `minBytes` per element.
inline bool readCount(ByteReader& in, std::size_t minBytes, std::uint64_t& count) {
  return in.readU64(count) && count <= in.remaining() / minBytes;
}

// A u64 count, then that many records of `recordBytes` each, read by `read`
// (which returns false for a record it refuses). The count is checked against
// the bytes left before anything is allocated; `out` is replaced only when
// the whole list is read.
template <typename T, typename Read>
bool readList(ByteReader& in, std::size_t recordBytes, std::vector<T>& out, Read read) {
  std::uint64_t count = 0;
  if (!readCount(in, recordBytes, count)) return false;
  std::vector<T> v(static_cast<std::size_t>(count));
  for (T& x : v) {
    if (!read(in, x)) return false;
  }
  out = std::move(v);
  return true;
}

}  // namespace Pelorin::Core::Dpsh
