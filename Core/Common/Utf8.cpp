/*
 * Classifies one UTF-8 sequence. The lead byte fixes the expected length and the lowest value that
 * length may encode. The continuation bytes are then checked and accumulated, and the decoded
 * value is range-checked.
 */
#include "Core/Common/Utf8.h"

#include <stdexcept>

namespace Pelorin::Core {

Utf8Sequence decodeUtf8Sequence(std::string_view bytes, std::size_t position) {
  if (position >= bytes.size()) {
    throw std::out_of_range("UTF-8 position is outside the text");
  }
  const auto lead = static_cast<std::uint8_t>(bytes[position]);
  if (lead < 0x80) return {Utf8Status::Valid, 1};

  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t value = 0;
  // C0 and C1 are excluded because they could only encode values below 0x80, and leads from F5 up
  // would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    value = lead & 0x07u;
  } else {
    return {Utf8Status::Invalid, 1};
  }

  // This is decided before any continuation byte is read, so E2 28 at the end of the text is
  // Incomplete with length 3.
  if (bytes.size() - position < length) return {Utf8Status::Incomplete, length};

  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(bytes[position + i]);
    // Length 1 lets a caller resume at the byte after the lead.
    if (next < 0x80 || next > 0xBF) return {Utf8Status::Invalid, 1};
    // Each continuation byte adds six bits. For E2 82 AC the value goes 2, then 0x82, then 0x20AC,
    // which is valid with length 3.
    value = (value << 6) | (next & 0x3Fu);
  }
  // E0 80 80 decodes to 0 (overlong), ED A0 80 to 0xD800 (a surrogate) and F4 90 80 80 to 0x110000
  // (out of range).
  if (value < lowest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return {Utf8Status::Invalid, 1};
  }
  return {Utf8Status::Valid, length};
}

}  // namespace Pelorin::Core
