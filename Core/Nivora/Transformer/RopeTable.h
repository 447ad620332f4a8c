#pragma once

#include <cstdint>
#include <vector>

namespace Pelorin::Core::Nivora {

// Cosines and sines of the rotary position embedding for `positions` consecutive
// positions starting at the absolute position `positionOffset`, one entry per adjacent
// pair (2i, 2i+1) of a head of width `dimension`.
class RopeTable {
 public:
  // Throws std::invalid_argument when positions or dimension is 0 or the dimension is
  // odd, or when base is not finite and positive; std::length_error when the table size
  // does not fit in 64 bits.
  RopeTable(std::uint64_t positions, std::uint64_t dimension, double base,
            std::uint64_t positionOffset);

  std::uint64_t positions() const { return positions_; }
  std::uint64_t dimension() const { return dimension_; }

  // Throw std::out_of_range unless position < positions() and pair < dimension() / 2.
  double cosine(std::uint64_t position, std::uint64_t pair) const;
  double sine(std::uint64_t position, std::uint64_t pair) const;

 private:
  std::uint64_t index(std::uint64_t position, std::uint64_t pair) const;

  std::uint64_t positions_;
  std::uint64_t dimension_;
  std::vector<double> cosines_;  // positions * dimension/2, position-major
  std::vector<double> sines_;
};

}  // namespace Pelorin::Core::Nivora
