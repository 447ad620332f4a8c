/*
 * Checks hash64, a 64-bit FNV-1a hash, against fixed expected values and against a reference loop
 * written out independently. It then checks that hash64Update continues a hash across split input
 * and that hash64UpdateZeros matches hashing real zero bytes from several starting states. Finally
 * it checks the decimal and the 16-digit hexadecimal text forms of a hash.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Common/Hash.h"

using Pelorin::Core::hash64;
using Pelorin::Core::hash64Update;
using Pelorin::Core::hash64UpdateZeros;
using Pelorin::Core::hashToDecimal;
using Pelorin::Core::hashToHex16;
using Pelorin::Core::kHash64Basis;

// Reference FNV-1a written out independently of the library's loop.
static std::uint64_t referenceFnv(const std::vector<unsigned>& bytes) {
  // The accumulator is 128 bits wide, so the product is computed wide and then masked to 64 bits
  // explicitly instead of relying on wraparound. It starts from the value the empty input must
  // hash to.
  unsigned __int128 h = 0x14650fb0739d0383ULL;
  for (unsigned b : bytes) {
    // Each byte is XORed in before the multiply, which is the FNV-1a order.
    h = static_cast<std::uint64_t>(h) ^ b;
    h = (h * 0x100000001b3ULL) & 0xFFFFFFFFFFFFFFFFULL;
  }
  return static_cast<std::uint64_t>(h);
}

TEST(Hash64, PublishedVectors) {
  struct Row {
    const char* name;
    std::string input;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"empty", "", 0x14650fb0739d0383ULL},
      {"abc", "abc", 0xe16801510db89efdULL},
      {"data order base", "transformer.training.data_order", 0x3ed108d5f88c171fULL},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hash64(row.input), row.expected) << row.name;
    EXPECT_EQ(hash64(row.input.data(), row.input.size()), row.expected) << row.name;
  }
  EXPECT_EQ(std::string("transformer.training.data_order").size(), 31u);
}

TEST(Hash64, HighBytesAreUnsigned) {
  // Bytes of 0x80 and above must hash as 128..255 and not as negative chars. The std::string
  // overload is checked with the same bytes.
  const std::vector<std::uint8_t> bytes = {0x80, 0xFF, 0x00, 0x7F};
  EXPECT_EQ(hash64(bytes.data(), bytes.size()), referenceFnv({0x80, 0xFF, 0x00, 0x7F}));
  const std::string text("\x80\xff", 2);
  EXPECT_EQ(hash64(text), referenceFnv({0x80, 0xFF}));
}

TEST(Hash64, UpdateContinuesAHash) {
  const std::string a = "transformer.";
  const std::string b = "training.data_order";
  const auto* bp = reinterpret_cast<const std::uint8_t*>(b.data());
  EXPECT_EQ(hash64Update(hash64(a), bp, b.size()), hash64(a + b));
}

// A run of zeros hashes as its bytes would, whatever the state it continues.
TEST(Hash64, ZerosHashAsTheirBytes) {
  // The counts cover the empty run, runs below and at eight bytes, and long runs. Each count is
  // tried from the basis, from a hash continued after "ntt", and from state 0.
  for (const std::uint64_t count : {0, 1, 2, 7, 8, 1000, 65537}) {
    const std::vector<std::uint8_t> zeros(count, 0);
    for (const std::uint64_t state : {kHash64Basis, hash64(std::string("ntt")), std::uint64_t{0}}) {
      EXPECT_EQ(hash64UpdateZeros(state, count), hash64Update(state, zeros.data(), zeros.size()))
          << count << " zeros after " << state;
    }
  }
}

TEST(Hash64, TextForms) {
  struct Row {
    std::uint64_t value;
    const char* decimal;
    const char* hex;
  };
  const Row rows[] = {
      {0, "0", "0000000000000000"},
      {0x14650fb0739d0383ULL, "1469598103934665603", "14650fb0739d0383"},
      {0xFFFFFFFFFFFFFFFFULL, "18446744073709551615", "ffffffffffffffff"},
      {0xe16801510db89efdULL, "16242233503745875709", "e16801510db89efd"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hashToDecimal(row.value), row.decimal);
    EXPECT_EQ(hashToHex16(row.value), row.hex);
  }
}
