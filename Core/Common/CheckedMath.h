#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

// Unsigned 64-bit size arithmetic that reports overflow instead of wrapping or
// saturating. None of these functions throws.
namespace Pelorin::Core {

// a + b, or empty when the sum exceeds 2^64 - 1.
constexpr std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b) noexcept {
  if (a > ~b) return std::nullopt;
  return a + b;
}

// a * b, or empty when the product exceeds 2^64 - 1. A factor 0 never overflows.
constexpr std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// The sum of `values` from 0, or empty at the first overflow; an empty list gives 0.
constexpr std::optional<std::uint64_t> checkedSum(std::initializer_list<std::uint64_t> values) noexcept {
  std::uint64_t total = 0;
  for (std::uint64_t value : values) {
    const std::optional<std::uint64_t> next = checkedAdd(total, value);
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}

// The product of `values` left to right from 1, or empty at the first
// overflow; an empty list gives 1.
constexpr std::optional<std::uint64_t> checkedProduct(
    std::initializer_list<std::uint64_t> values) noexcept {
  std::uint64_t total = 1;
  for (std::uint64_t value : values) {
    const std::optional<std::uint64_t> next = checkedMultiply(total, value);
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}

}  // namespace Pelorin::Core
