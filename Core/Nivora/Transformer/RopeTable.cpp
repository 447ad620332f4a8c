/*
 * Precomputes rotary-embedding cosines and sines in two flat position-major arrays, holding
 * positions * dimension/2 entries each. The constructor validates its arguments and fills both
 * arrays in one pass. cosine and sine then share index(), which bounds-checks both coordinates
 * before turning them into a flat offset.
 */
#include "Core/Nivora/Transformer/RopeTable.h"

#include <cmath>
#include <stdexcept>

namespace Pelorin::Core::Nivora {

RopeTable::RopeTable(std::uint64_t positions, std::uint64_t dimension, double base,
                     std::uint64_t positionOffset)
    : positions_(positions), dimension_(dimension) {
  if (positions == 0 || dimension == 0 || dimension % 2 != 0) {
    throw std::invalid_argument("RoPE table dimensions must be positive and even");
  }
  if (!std::isfinite(base) || base <= 0.0) {
    throw std::invalid_argument("RoPE base must be finite and positive");
  }
  // Example: positions 3 and dimension 4 give 2 pairs and 6 entries in each array.
  const std::uint64_t pairs = dimension / 2;
  std::uint64_t entries = 0;
  // A wrapped size would let the loops below write past the arrays.
  if (__builtin_mul_overflow(positions, pairs, &entries)) {
    throw std::length_error("RoPE table is too large");
  }
  cosines_.resize(entries);
  sines_.resize(entries);
  for (std::uint64_t p = 0; p < positions; ++p) {
    for (std::uint64_t i = 0; i < pairs; ++i) {
      // Pair i rotates by (positionOffset + p) / base^(2i/dimension). With dimension 4 and base
      // 10000, pair 0 turns by the position itself and pair 1 by the position / 100.
      const double exponent = static_cast<double>(2 * i) / static_cast<double>(dimension);
      const double angle = static_cast<double>(positionOffset + p) / std::pow(base, exponent);
      cosines_[p * pairs + i] = std::cos(angle);
      sines_[p * pairs + i] = std::sin(angle);
    }
  }
}

std::uint64_t RopeTable::index(std::uint64_t position, std::uint64_t pair) const {
  // Both coordinates are checked, so the flat offset is always below positions * pairs. For
  // example, with 2 pairs, (2, 1) maps to 2*2+1 = 5.
  if (position >= positions_ || pair >= dimension_ / 2) {
    throw std::out_of_range("RoPE table index out of bounds");
  }
  return position * (dimension_ / 2) + pair;
}

double RopeTable::cosine(std::uint64_t position, std::uint64_t pair) const {
  return cosines_[index(position, pair)];
}

double RopeTable::sine(std::uint64_t position, std::uint64_t pair) const {
  return sines_[index(position, pair)];
}

}  // namespace Pelorin::Core::Nivora
