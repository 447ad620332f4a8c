/*
 * Checks that checkedAdd and checkedMultiply on 64-bit unsigned values return the exact result, or
 * nullopt when it does not fit, including cases that sit exactly on the boundary. It also checks
 * that checkedSum and checkedProduct fold left to right from their identities and stay failed once
 * any step has overflowed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Core/Common/CheckedMath.h"

using Pelorin::Core::checkedAdd;
using Pelorin::Core::checkedMultiply;
using Pelorin::Core::checkedProduct;
using Pelorin::Core::checkedSum;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Marks the rows whose result must not fit in 64 bits.
constexpr std::optional<std::uint64_t> kOverflow = std::nullopt;

TEST(CheckedMath, AddAndMultiplyStopAtTheTopOfSixtyFourBits) {
  struct Row {
    const char* name;
    std::uint64_t a;
    std::uint64_t b;
    std::optional<std::uint64_t> sum;
    std::optional<std::uint64_t> product;
  };
  // Row layout: a, b, the expected sum and the expected product. In "2^32 squared" the sum 2^33
  // fits while the product 2^64 is one past the maximum.
  const std::vector<Row> rows = {
      {"zeros", 0, 0, 0, 0},
      {"max plus zero", kMax, 0, kMax, 0},
      {"max plus one", kMax, 1, kOverflow, kMax},
      {"one plus max", 1, kMax, kOverflow, kMax},
      {"zero times max", 0, kMax, kMax, 0},
      {"halves", 1ULL << 63, 1ULL << 63, kOverflow, kOverflow},
      {"2^32 squared", 1ULL << 32, 1ULL << 32, (1ULL << 33), kOverflow},
      // (2^64 - 1) = 3 * 6148914691236517205 exactly; one more overflows.
      {"three times a third", 3, 6148914691236517205ULL, 6148914691236517208ULL, kMax},
      {"three times a third plus one", 3, 6148914691236517206ULL, 6148914691236517209ULL,
       kOverflow},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(checkedAdd(row.a, row.b), row.sum) << row.name;
    EXPECT_EQ(checkedMultiply(row.a, row.b), row.product) << row.name;
  }
}

TEST(CheckedMath, SumFoldsFromZeroAndFailsAtTheFirstOverflow) {
  EXPECT_EQ(checkedSum({}), 0u);
  EXPECT_EQ(checkedSum({1, 2, 3}), 6u);
  EXPECT_EQ(checkedSum({kMax - 1, 1}), kMax);
  // Adding 1 to kMax already overflows, so the trailing 0 cannot bring the sum back.
  EXPECT_EQ(checkedSum({kMax, 1, 0}), kOverflow);
  // An overflow is not undone by later terms: there is no wrap-around.
  EXPECT_EQ(checkedSum({kMax, kMax, 2}), kOverflow);
}

TEST(CheckedMath, ProductFoldsFromOneAndFailsAtTheFirstOverflow) {
  // An empty product is its identity 1, just as an empty sum gives 0.
  EXPECT_EQ(checkedProduct({}), 1u);
  EXPECT_EQ(checkedProduct({2, 3, 7}), 42u);
  // 2^32 · (2^32 − 1) = 2^64 − 2^32, which is kMax − (2^32 − 1) and still fits.
  EXPECT_EQ(checkedProduct({1ULL << 32, (1ULL << 32) - 1}), kMax - ((1ULL << 32) - 1));
  // Left to right: an overflow stays one even when a later factor is 0.
  EXPECT_EQ(checkedProduct({1ULL << 32, 1ULL << 32, 0}), kOverflow);
}

}  // namespace
