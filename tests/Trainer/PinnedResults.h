#pragma once

// What the pinned-results tests of both trainers share: the padded batch they end with
// and the check of the recorded bits.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Trainer/Corpus.h"

// Two drawn windows of `width` positions as one batch of two rows, the second cut seven
// positions short, so that gradients of padded positions are accumulated too.
inline Pelorin::Core::Trainer::TrainingExample paddedPair(
    Pelorin::Core::Trainer::TrainingExample first,
    const Pelorin::Core::Trainer::TrainingExample& second, std::uint64_t width) {
  first.batch.batch = 2;
  first.batch.tokens.insert(first.batch.tokens.end(), second.batch.tokens.begin(),
                            second.batch.tokens.end());
  first.batch.lengths = {width, width - 7};
  first.targets.insert(first.targets.end(), second.targets.begin(), second.targets.end());
  return first;
}

// The recorded values bit for bit: the first one itself, all of them through their hash,
// and the final checkpoint image through its hash.
inline void expectPinnedBits(const std::vector<double>& record,
                             std::span<const std::uint8_t> checkpoint, double firstLoss,
                             std::uint64_t lossHash, std::uint64_t checkpointHash) {
  using Pelorin::Core::hash64;
  std::vector<std::uint64_t> bits;
  for (double x : record) bits.push_back(std::bit_cast<std::uint64_t>(x));
  const std::uint64_t recordHash = hash64(bits.data(), bits.size() * sizeof(std::uint64_t));
  const std::uint64_t imageHash = hash64(checkpoint);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(record.front()), std::bit_cast<std::uint64_t>(firstLoss))
      << std::hexfloat << record.front() << " expected " << firstLoss;
  EXPECT_EQ(recordHash, lossHash) << std::hex << "0x" << recordHash;
  EXPECT_EQ(imageHash, checkpointHash) << std::hex << "0x" << imageHash;
}
