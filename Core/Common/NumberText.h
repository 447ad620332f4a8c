#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decimal conversions with the standard library's semantics (std::stoull, std::stod:
// leading white space and a sign accepted, conversion stops at the first character that
// does not belong to the number) but with fixed messages and the "C" number format
// whatever locale the process has set. Messages and file formats depend on these exact
// texts.
namespace Pelorin::Core {

// Throws std::invalid_argument("invalid stoull argument") when no digit is found and
// std::out_of_range("stoull argument out of range") beyond 2^64 - 1. When `consumed` is
// given it receives the number of characters converted.
std::uint64_t convertUnsigned64(const std::string& text, std::size_t* consumed = nullptr);

// Throws std::invalid_argument("invalid stod argument") when no number is found and
// std::out_of_range("stod argument out of range") when it overflows or underflows a double.
double convertDouble(const std::string& text, std::size_t* consumed = nullptr);

}  // namespace Pelorin::Core
