/*
 * Pins the tensor-size arithmetic and the default values and comparison rules of the orchestration
 * records. dtypeElementSize maps dtype codes to byte widths and returns 0 for unknown codes.
 * shapeElementCount and tensorByteSize return nullopt rather than a wrapped value when a shape is
 * empty or zero, a dtype is unknown, or a product passes 2^64 - 1. Port equality is set against
 * tensorContractsMatch, and ProbeEvidence is checked for equality and completeness.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "Core/Orchestration/Descriptors.h"
#include "Core/Orchestration/SystemSpec.h"
#include "Core/Orchestration/TensorSize.h"

using namespace Pelorin::Core::Orchestration;

namespace {

// Bounds around 2^32, 2^63 and 2^64 - 1 are used to hit overflow edges exactly.
constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

// Casts any number to DType so that codes with no named enumerator can be tested.
DType code(unsigned c) { return static_cast<DType>(c); }

}  // namespace

TEST(TensorSize, ElementSizes) {
  const std::uint64_t expected[] = {1, 1, 4, 8, 2, 2, 4, 8};
  for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(dtypeElementSize(code(c)), expected[c]) << c;
  // 0 is the unknown-dtype answer, which tensorByteSize turns into nullopt.
  for (unsigned c : {8u, 9u, 127u, 255u}) EXPECT_EQ(dtypeElementSize(code(c)), 0u) << c;
}

TEST(TensorSize, CountsAndBytesWithOverflow) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> shape;
    DType dtype;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> bytes;
  };
  const Row rows[] = {
      {"vector of two floats", {2}, DType::Float32, 2, 8},
      {"matrix of doubles", {3, 5}, DType::Float64, 15, 120},
      {"empty shape", {}, DType::Float32, std::nullopt, std::nullopt},
      {"zero extent", {3, 0}, DType::Float32, std::nullopt, std::nullopt},
      {"zero extent first", {0, kMax}, DType::UInt8, std::nullopt, std::nullopt},
      {"unknown dtype", {2}, code(8), 2, std::nullopt},
      {"count overflows", {k2p32, k2p32}, DType::UInt8, std::nullopt, std::nullopt},
      {"count at limit", {k2p32, k2p32 - 1}, DType::UInt8, kMax - (k2p32 - 1), kMax - (k2p32 - 1)},
      {"largest count", {kMax}, DType::Bool, kMax, kMax},
      {"bytes overflow in Int32", {k2p63}, DType::Int32, k2p63, std::nullopt},
      {"bytes exact in UInt8", {k2p63}, DType::UInt8, k2p63, k2p63},
      {"bytes just fit", {k2p63 - 1}, DType::BFloat16, k2p63 - 1, kMax - 1},
      {"bytes just overflow", {k2p63}, DType::Float16, k2p63, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shapeElementCount(row.shape), row.count) << row.name;
    EXPECT_EQ(tensorByteSize(row.shape, row.dtype), row.bytes) << row.name;
  }
  // 2^64 - 2^32 written out: the product 2^32 * (2^32 - 1).
  EXPECT_EQ(*shapeElementCount({k2p32, k2p32 - 1}), 0xFFFFFFFF00000000ULL);
}

TEST(SystemSpecRecords, Defaults) {
  EXPECT_EQ(EmbeddingSpaceId{}.dtype, DType::Float32);
  // Float32's numeric code is 6, which is why manifest text writes it as "D:6".
  EXPECT_EQ(static_cast<unsigned>(EmbeddingSpaceId{}.dtype), 6u);
  EXPECT_EQ(PortSpec{}.dtype, DType::Float32);
  EXPECT_EQ(PortSpec{}.clock, 0);
  EXPECT_FALSE(PortSpec{}.embeddingSpace.has_value());

  const AdapterSpec adapter;
  EXPECT_EQ(adapter.kind, AdapterKind::Identity);
  EXPECT_EQ(adapter.semanticApiVersion, 1u);
  EXPECT_EQ(adapter.latency, 0);
  EXPECT_EQ(adapter.input.dtype, DType::Float32);

  const ConnectionSpec connection;
  EXPECT_FALSE(connection.capacity.has_value());
  EXPECT_FALSE(connection.overflowPolicy.has_value());
  EXPECT_FALSE(connection.adapter.has_value());

  const SystemSpec system;
  EXPECT_FALSE(system.fallbackEngine.has_value());
  EXPECT_EQ(system.failurePolicy, 0);
}

TEST(SystemSpecRecords, PortEqualityIncludesLocationButContractsDoNot) {
  PortSpec a;
  a.id = "x";
  a.schema = "Vector/1";
  a.shape = {2};
  PortSpec b = a;
  EXPECT_EQ(a, b);

  b.location.column = 7;
  EXPECT_NE(a, b);
  // Locations take part in equality but not in contracts. tensorContractsMatch compares schema,
  // shape, dtype, clock and embedding space, and it ignores the id and the direction as well.
  EXPECT_TRUE(tensorContractsMatch(a, b));

  // The id and direction are not part of the contract either.
  b = a;
  b.id = "other";
  b.direction = 1;
  EXPECT_TRUE(tensorContractsMatch(a, b));

  struct Change {
    const char* name;
    void (*apply)(PortSpec&);
  };
  const Change changes[] = {
      {"schema", [](PortSpec& p) { p.schema = "Vector/01"; }},
      {"shape length",
       [](PortSpec& p) {
         p.shape = {2, 1};
       }},
      {"extent", [](PortSpec& p) { p.shape = {3}; }},
      {"dtype", [](PortSpec& p) { p.dtype = DType::Float64; }},
      {"clock", [](PortSpec& p) { p.clock = 1; }},
      {"embedding space", [](PortSpec& p) { p.embeddingSpace = EmbeddingSpaceId{}; }},
  };
  for (const Change& change : changes) {
    PortSpec c = a;
    change.apply(c);
    EXPECT_FALSE(tensorContractsMatch(a, c)) << change.name;
    EXPECT_NE(a, c) << change.name;
  }
}

TEST(SystemSpecRecords, EmbeddingSpacesDiffer) {
  EmbeddingSpaceId space;
  space.model = "m";
  EmbeddingSpaceId other = space;
  other.lora = "l";

  // Two absent spaces count as the same. An absent space and a present one always differ, even
  // when the present one is default-built.
  EXPECT_FALSE(embeddingSpacesDiffer(std::nullopt, std::nullopt));
  EXPECT_TRUE(embeddingSpacesDiffer(std::nullopt, EmbeddingSpaceId{}));
  EXPECT_TRUE(embeddingSpacesDiffer(EmbeddingSpaceId{}, std::nullopt));
  EXPECT_FALSE(embeddingSpacesDiffer(space, space));
  EXPECT_TRUE(embeddingSpacesDiffer(space, other));

  // The id takes part in equality like any other field.
  other = space;
  other.id = "1";
  EXPECT_NE(space, other);
}

TEST(Descriptors, ProbeEvidenceEqualityAndCompleteness) {
  const ProbeEvidence base{2, "tool", 1, "suite"};
  ProbeEvidence other = base;
  other.version = 2;
  EXPECT_NE(base, other);
  EXPECT_EQ(base, (ProbeEvidence{2, "tool", 1, "suite"}));

  EXPECT_TRUE(base.isComplete());
  // A zero first field still counts as complete. An empty second or fourth field, or a zero third
  // field, does not.
  EXPECT_TRUE((ProbeEvidence{0, "tool", 1, "suite"}.isComplete()));
  EXPECT_FALSE((ProbeEvidence{2, "", 1, "suite"}.isComplete()));
  EXPECT_FALSE((ProbeEvidence{2, "tool", 0, "suite"}.isComplete()));
  EXPECT_FALSE((ProbeEvidence{2, "tool", 1, ""}.isComplete()));
}
