#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/Common/Utf8.h"

namespace Pelorin::Core::Nivora {

// The classifier of single sequences is shared with the JSON writers.
using Core::decodeUtf8Sequence;
using Core::Utf8Sequence;
using Core::Utf8Status;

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
