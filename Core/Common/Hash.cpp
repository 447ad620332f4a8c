/*
 * Formats a 64-bit hash as text, either plain decimal or as fixed-width hex.
 */
#include "Core/Common/Hash.h"

namespace Pelorin::Core {

std::string hashToDecimal(std::uint64_t value) { return std::to_string(value); }

std::string hashToHex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right with the low nibble at each step, so 0x1A gives fourteen zeros and then
  // "1a".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace Pelorin::Core
