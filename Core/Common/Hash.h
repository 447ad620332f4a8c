#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Pelorin::Core {

// The one 64-bit hash of the whole system: FNV-1a (XOR, then multiply by the
// 64-bit FNV prime) from the offset basis 0x14650fb0739d0383. Every stored
// format depends on these exact constants; never change them.
inline constexpr std::uint64_t kHash64Basis = 0x14650fb0739d0383ULL;
inline constexpr std::uint64_t kHash64Prime = 0x100000001b3ULL;

// Continues a hash over more bytes; hash64(a + b) == hash64Update(hash64(a), b).
constexpr std::uint64_t hash64Update(std::uint64_t h, const std::uint8_t* data,
                                     std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= kHash64Prime;
  }
  return h;
}

// hash64Update over `count` zero bytes without reading them: XOR with zero
// leaves the state as it is, so each byte only multiplies it by the prime.
constexpr std::uint64_t hash64UpdateZeros(std::uint64_t h, std::uint64_t count) noexcept {
  std::uint64_t factor = kHash64Prime;
  for (; count != 0; count >>= 1) {
    if (count & 1) h *= factor;
    factor *= factor;
  }
  return h;
}

inline std::uint64_t hash64(const void* data, std::size_t size) noexcept {
  return hash64Update(kHash64Basis, static_cast<const std::uint8_t*>(data), size);
}

inline std::uint64_t hash64(std::span<const std::uint8_t> bytes) noexcept {
  return hash64Update(kHash64Basis, bytes.data(), bytes.size());
}

// Text is hashed as its bytes, without a terminator.
constexpr std::uint64_t hash64(std::string_view text) noexcept {
  std::uint64_t h = kHash64Basis;
  for (char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kHash64Prime;
  }
  return h;
}

// Unsigned base 10, no sign, separators or leading zeros.
std::string hashToDecimal(std::uint64_t value);

// Exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hashToHex16(std::uint64_t value);

}  // namespace Pelorin::Core
