#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Pelorin::Core {

enum class Utf8Status : std::uint8_t { Valid, Incomplete, Invalid };

struct Utf8Sequence {
  Utf8Status status;
  std::size_t length;  // bytes covered; 1 for an invalid sequence
};

// Classifies the UTF-8 sequence starting at `position` (which must be below
// bytes.size(), else std::out_of_range). Incomplete means the lead byte asks
// for more bytes than remain; it is decided from the count alone and its
// length is the length the lead byte asks for. Overlong forms, surrogates and
// values above U+10FFFF are invalid.
Utf8Sequence decodeUtf8Sequence(std::string_view bytes, std::size_t position);

}  // namespace Pelorin::Core
