#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Pelorin::Core::Mind {

// The 32-bit Mersenne Twister MT19937, output for output the same sequence as
// std::mt19937. It keeps its state as the 624 most recent state words, so the
// whole state can be read out and put back exactly (snapshots store it as
// those 624 words, oldest first, the engine's standard textual order).
class Mt19937 {
 public:
  static constexpr std::size_t kStateWords = 624;
  using State = std::array<std::uint32_t, kStateWords>;

  static constexpr std::uint32_t kDefaultSeed = 5489u;

  explicit Mt19937(std::uint32_t seed = kDefaultSeed) { this->seed(seed); }

  // Initialises the state from a 32-bit seed by the standard recurrence
  // (multiplier 1812433253).
  void seed(std::uint32_t value) {
    words_[0] = value;
    for (std::size_t i = 1; i < kStateWords; ++i) {
      const std::uint32_t prev = words_[i - 1];
      words_[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<std::uint32_t>(i);
    }
    oldest_ = 0;
  }

  // The next 32-bit output.
  std::uint32_t next() {
    constexpr std::size_t kShift = 397;
    const std::uint32_t y =
        (words_[oldest_] & 0x80000000u) | (words_[(oldest_ + 1) % kStateWords] & 0x7fffffffu);
    std::uint32_t x = words_[(oldest_ + kShift) % kStateWords] ^ (y >> 1);
    if ((y & 1u) != 0) x ^= 0x9908b0dfu;
    words_[oldest_] = x;
    oldest_ = (oldest_ + 1) % kStateWords;
    x ^= x >> 11;
    x ^= (x << 7) & 0x9d2c5680u;
    x ^= (x << 15) & 0xefc60000u;
    x ^= x >> 18;
    return x;
  }

  std::uint32_t operator()() { return next(); }

  // The 624 most recent state words, oldest first.
  State state() const {
    State out{};
    for (std::size_t i = 0; i < kStateWords; ++i) out[i] = words_[(oldest_ + i) % kStateWords];
    return out;
  }

  // Installs a state read by state(); the generator continues exactly where
  // the one it was read from stood.
  void setState(const State& words) {
    words_ = words;
    oldest_ = 0;
  }

  friend bool operator==(const Mt19937& a, const Mt19937& b) { return a.state() == b.state(); }

 private:
  State words_{};
  std::size_t oldest_ = 0;  // index of the oldest word in the ring
};

}  // namespace Pelorin::Core::Mind
