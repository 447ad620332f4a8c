#pragma once

#include <cstdint>
#include <span>

#include "Core/Common/Binary.h"

namespace Pelorin::Core::Dpsh {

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

}  // namespace Pelorin::Core::Dpsh
