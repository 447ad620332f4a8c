#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Pelorin::Core::Nivora {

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

// Returns the bytes after `policy` (an InvalidUtf8Policy value): Error throws
// TokenizerError (InvalidUtf8) at the first bad sequence; Replace writes
// EF BF BD for each invalid byte and one for an incomplete tail; any other
// value returns the bytes unchanged.
std::string applyInvalidUtf8Policy(std::string_view bytes, std::uint8_t policy);

// The bytes an encoder works on: `text` itself for policy Keep (no copy),
// otherwise applyInvalidUtf8Policy written into `storage`. The result views
// either `text` or `storage`.
std::string_view encodeSideBytes(std::string_view text, std::uint8_t policy, std::string& storage);

}  // namespace Pelorin::Core::Nivora
