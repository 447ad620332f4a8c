/*
 * Tests the schema adapter, which converts a tensor on one port into a tensor on another, together
 * with the element codec and the adapter factory. Helpers write input tensors into a TensorStore
 * as raw little-endian bytes and read results back the same way, so the codec is checked against
 * encodings it did not produce. Running starts an adapter at epoch 3 and pushes one tensor per
 * call through execute at a chosen model time. The tests cover constructor validation, the program
 * of each kind and each variant, one training step, and the weight hash over the parameter lists.
 * They also cover the snapshot byte layout and restore faults that leave the adapter's snapshot
 * unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/ElementCodec.h"
#include "Core/Orchestration/SchemaAdapter.h"
#include "Core/Orchestration/TensorStore.h"
#include "OrchestrationTestSupport.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using orchestration_test::port;
using test_support::expectThrow;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Weight hashes below come from a separate python3 script: FNV-1a from the
// basis 0x14650fb0739d0383 (prime 0x100000001b3) over each value as 8
// little-endian bytes of binary64, printed in decimal.
const char* kHashHalfHalf = "16494645320637267363";  // w1 = [0.5, 0.5]
const char* kHashEmpty = "1469598103934665603";      // four empty lists (the basis)

// Starts from the shared port helper and replaces its dtype.
PortSpec typedPort(const std::string& id, std::uint8_t direction, std::vector<std::uint64_t> shape,
                   DType dtype) {
  PortSpec p = port(id, direction, std::move(shape));
  p.dtype = dtype;
  return p;
}

// Every adapter built here has id "ad" and config hash "cfg-1", and the provenance and snapshot
// checks expect these values. The weight hash stays empty unless it is given.
AdapterSpec spec(AdapterKind kind, PortSpec in, PortSpec out, std::string weightHash = "",
                 std::uint8_t variant = 0) {
  AdapterSpec s;
  s.id = "ad";
  s.kind = kind;
  s.input = std::move(in);
  s.output = std::move(out);
  s.configHash = "cfg-1";
  s.variant = variant;
  s.weightHash = std::move(weightHash);
  return s;
}

// Linear map from two Float32 inputs to two Float64 outputs.
AdapterSpec linearSpec(std::uint8_t variant = 0) {
  return spec(AdapterKind::Linear, typedPort("i", 0, {2}, DType::Float32),
              typedPort("o", 1, {2}, DType::Float64), "", variant);
}
// w1 is row-major with one row per output. On [1, 1] it gives [0.5 + 1 + 2, -0.5 + 3 + 4] = [3.5,
// 6.5]. Its four weights and two biases make the parameter count 6.
AdapterParameters linearParameters() {
  AdapterParameters p;
  p.w1 = {1, 2, 3, 4};
  p.b1 = {0.5, -0.5};
  return p;
}
// Declares the hash computed from the same parameters, so the weight-hash check in the constructor
// passes.
AdapterSpec withHash(AdapterSpec s, const AdapterParameters& p) {
  s.weightHash = adapterWeightHash(p);
  return s;
}

// Raw little-endian bytes of a tensor, written without the codec under test.
Bytes rawBytes(DType dtype, const std::vector<double>& values) {
  Bytes out;
  for (double v : values) {
    // Values are cast to the port dtype before they are appended. A dtype the helper does not
    // cover fails the test instead of writing bytes.
    if (dtype == DType::Float32) appendF32(out, static_cast<float>(v));
    else if (dtype == DType::Float64) appendF64(out, v);
    else if (dtype == DType::Int32) appendI32(out, static_cast<std::int32_t>(v));
    else ADD_FAILURE() << "unsupported test dtype";
  }
  return out;
}

// Allocates a tensor with the port's schema, shape and dtype, owned by epoch 9, fills its host
// bytes, and seals it. The sealed handle is what execute receives.
PayloadHandle put(TensorStore& store, const PortSpec& p, const std::vector<double>& values,
                  std::uint64_t epoch = 9) {
  TensorDescriptor d;
  d.schema = p.schema;
  d.shape = p.shape;
  d.dtype = p.dtype;
  TensorWriteLease lease = store.allocate(d, epoch);
  const Bytes bytes = rawBytes(p.dtype, values);
  std::copy(bytes.begin(), bytes.end(), lease.hostBytes().begin());
  return lease.seal();
}

// Reads values of the payload's dtype until the bytes run out. Other dtypes yield an empty vector.
std::vector<double> get(TensorStore& store, const PayloadHandle& h) {
  TensorReadLease lease = store.resolve(h);
  ByteReader r(lease.bytes());
  std::vector<double> out;
  if (h.descriptor.dtype == DType::Float64) {
    double v = 0;
    while (r.readF64(v)) out.push_back(v);
  } else if (h.descriptor.dtype == DType::Float32) {
    float v = 0;
    while (r.readF32(v)) out.push_back(v);
  } else if (h.descriptor.dtype == DType::Int32) {
    std::int32_t v = 0;
    while (r.readI32(v)) out.push_back(v);
  }
  return out;
}

struct Running {
  TensorStore store{"store", 1 << 20, 1};
  SchemaAdapter adapter;
  Running(AdapterSpec s, AdapterParameters p) : adapter(std::move(s), std::move(p)) {
    adapter.start(3);
  }
  AdapterContext context(std::int64_t t = 0, std::uint64_t producer = 0) {
    // Adapter epoch 3 matches start(3). The single input message is {4, 5}. Producer 0 leaves the
    // output owned by the adapter's own epoch.
    return AdapterContext{&store, t, 3, {MessageId{4, 5}}, producer};
  }
  std::optional<std::vector<double>> run(const std::vector<double>& x, std::int64_t t = 0) {
    const PayloadHandle in = put(store, adapter.spec().input, x);
    const AdapterResult r = adapter.execute(in, context(t));
    // A result without a payload, as the no-output variant gives, becomes nullopt.
    if (!r.payload) return std::nullopt;
    return get(store, *r.payload);
  }
};

std::vector<std::uint8_t> encoded(DType dtype, double value) {
  std::vector<std::uint8_t> bytes(dtypeElementSize(dtype));
  encodeElement(dtype, value, bytes, 0);
  return bytes;
}

// Gives the expected bytes of an element: the low width bytes of v, least significant first.
std::vector<std::uint8_t> le(std::uint64_t v, std::size_t width) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

// Integer types truncate toward zero. UInt8 saturates at 0 and 255 and maps NaN to 0. Int32 and
// Int64 map NaN, infinity and any value outside their range to the smallest value of the type.
// Bool stores 1 for anything nonzero, NaN included.
TEST(ElementCodec, EncodesEachTypeByItsRule) {
  struct Row {
    const char* name;
    DType dtype;
    double value;
    std::uint64_t bits;
  };
  const Row rows[] = {
      {"bool zero", DType::Bool, 0.0, 0},
      {"bool negative zero", DType::Bool, -0.0, 0},
      {"bool half", DType::Bool, 0.5, 1},
      {"bool NaN", DType::Bool, kNaN, 1},
      {"u8 above", DType::UInt8, 300.0, 255},
      {"u8 below", DType::UInt8, -3.5, 0},
      {"u8 truncates", DType::UInt8, 7.9, 7},
      {"u8 NaN", DType::UInt8, kNaN, 0},
      {"i32 truncates up", DType::Int32, -7.9, 0xFFFFFFF9},
      {"i32 top", DType::Int32, 2147483647.9, 0x7FFFFFFF},
      {"i32 above", DType::Int32, 2147483648.0, 0x80000000},
      {"i32 bottom", DType::Int32, -2147483648.5, 0x80000000},
      {"i32 NaN", DType::Int32, kNaN, 0x80000000},
      {"i32 inf", DType::Int32, kInf, 0x80000000},
      {"i64 small", DType::Int64, -1.5, 0xFFFFFFFFFFFFFFFF},
      {"i64 above", DType::Int64, 9.3e18, 0x8000000000000000},
      {"i64 NaN", DType::Int64, kNaN, 0x8000000000000000},
      // binary16, half a unit added then truncated:
      {"f16 one", DType::Float16, 1.0, 0x3C00},
      {"f16 carry into exponent", DType::Float16, 1.9999999, 0x4000},
      {"f16 largest", DType::Float16, 65504.0, 0x7BFF},
      {"f16 rounds down to largest", DType::Float16, 65519.0, 0x7BFF},
      {"f16 overflow", DType::Float16, 65520.0, 0x7C00},
      {"f16 tie goes away from zero", DType::Float16, 1.0 + std::ldexp(1.0, -11), 0x3C01},
      {"f16 smallest subnormal", DType::Float16, std::ldexp(1.0, -24), 0x0001},
      {"f16 subnormal tie", DType::Float16, std::ldexp(1.0, -25), 0x0001},
      {"f16 negative subnormal tie", DType::Float16, -std::ldexp(1.0, -25), 0x8001},
      {"f16 underflow", DType::Float16, std::ldexp(1.0, -26), 0x0000},
      {"f16 subnormal carries to normal", DType::Float16, 1023.5 * std::ldexp(1.0, -24), 0x0400},
      {"f16 negative zero", DType::Float16, -0.0, 0x8000},
      {"f16 infinity", DType::Float16, -kInf, 0xFC00},
      {"f16 NaN becomes infinity", DType::Float16, kNaN, 0x7C00},
      // bfloat16 keeps the upper half of the binary32: no rounding.
      {"bf16 one", DType::BFloat16, 1.0, 0x3F80},
      {"bf16 above half unit truncates", DType::BFloat16, 1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -9),
       0x3F80},
      {"bf16 negative truncates", DType::BFloat16, -(1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -9)),
       0xBF80},
      {"bf16 largest float", DType::BFloat16, 3.4028234663852886e38, 0x7F7F},
      {"bf16 beyond float", DType::BFloat16, 1e39, 0x7F80},
      {"bf16 NaN", DType::BFloat16, kNaN, 0x7FC0},
      {"f32 rounds", DType::Float32, 0.1, 0x3DCCCCCD},
      {"f64 exact", DType::Float64, 0.1, 0x3FB999999999999A},
  };
  // Each expected value is the row's bits laid out little-endian at the element width of the
  // dtype.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encoded(row.dtype, row.value), le(row.bits, dtypeElementSize(row.dtype)));
  }
}

// Decoding is exact. Any nonzero bool byte reads as 1, and a NaN pattern is accepted as any NaN,
// because NaN never compares equal.
TEST(ElementCodec, DecodesEachTypeExactly) {
  struct Row {
    const char* name;
    DType dtype;
    std::uint64_t bits;
    double value;  // NaN: expect NaN
  };
  const Row rows[] = {
      {"bool other byte", DType::Bool, 7, 1.0},
      {"u8", DType::UInt8, 200, 200.0},
      {"i32 negative", DType::Int32, 0xFFFFFFFF, -1.0},
      {"i64 negative", DType::Int64, 0xFFFFFFFFFFFFFFFE, -2.0},
      {"f16 third", DType::Float16, 0x3555, 0.333251953125},
      {"f16 smallest subnormal", DType::Float16, 0x0001, std::ldexp(1.0, -24)},
      {"f16 largest subnormal", DType::Float16, 0x03FF, 1023 * std::ldexp(1.0, -24)},
      {"f16 lowest", DType::Float16, 0xFBFF, -65504.0},
      {"f16 infinity", DType::Float16, 0x7C00, kInf},
      {"f16 NaN", DType::Float16, 0x7E00, kNaN},
      {"bf16", DType::BFloat16, 0x3FC0, 1.5},
      {"bf16 negative infinity", DType::BFloat16, 0xFF80, -kInf},
      {"f32", DType::Float32, 0x3DCCCCCD, static_cast<double>(0.1f)},
      {"f64", DType::Float64, 0x3FB999999999999A, 0.1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = le(row.bits, dtypeElementSize(row.dtype));
    const double got = decodeElement(row.dtype, bytes, 0);
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, row.value);
    }
  }
}

// The hash reads only the four value lists, as one byte stream. The scalars window, pooling and
// trainable leave it unchanged, and the same values in a different list give the same hash.
TEST(SchemaAdapter, WeightHashCoversTheFourListsInOrder) {
  AdapterParameters p;
  EXPECT_EQ(adapterWeightHash(p), kHashEmpty);
  p.w1 = {0.5, 0.5};
  EXPECT_EQ(adapterWeightHash(p), kHashHalfHalf);
  p.window = 7;
  p.pooling = 2;
  p.trainable = 1;
  EXPECT_EQ(adapterWeightHash(p), kHashHalfHalf);
  AdapterParameters moved;
  moved.b2 = {0.5, 0.5};  // same bytes, another list: still the same byte stream
  EXPECT_EQ(adapterWeightHash(moved), kHashHalfHalf);
}

// Each row starts from a valid linear spec with matching parameters and hash, changes one thing,
// and expects construction to fail with that row's message.
TEST(SchemaAdapter, ConstructorChecksSpecAndParameters) {
  using Mutate = std::function<void(AdapterSpec&, AdapterParameters&)>;
  struct Row {
    const char* name;
    Mutate mutate;
    const char* message;
  };
  const PortSpec f32x2 = typedPort("i", 0, {2}, DType::Float32);
  // Returns a mutation that swaps the kind and both ports and drops the declared weight hash.
  const auto as = [&](AdapterKind kind, PortSpec in, PortSpec out) {
    return [=](AdapterSpec& s, AdapterParameters&) {
      s.kind = kind;
      s.input = in;
      s.output = out;
      s.weightHash.clear();
    };
  };
  // An output port with an embedding space, used to show that a cast may not move data into a
  // semantic space.
  EmbeddingSpaceId space;
  space.id = "abc";
  PortSpec spaced = typedPort("o", 1, {2}, DType::Float32);
  spaced.embeddingSpace = space;
  const Row rows[] = {
      {"overlay", [](AdapterSpec& s, AdapterParameters&) { s.lowRankOverlay = 1; },
       "invalid schema adapter identity"},
      {"no config hash", [](AdapterSpec& s, AdapterParameters&) { s.configHash.clear(); },
       "invalid schema adapter identity"},
      {"zero extent", [](AdapterSpec& s, AdapterParameters&) { s.output.shape = {0}; },
       "adapter port element count overflows host size"},
      {"identity dtype", as(AdapterKind::Identity, f32x2, typedPort("o", 1, {1}, DType::Float64)),
       "identity/reshape byte contract mismatch"},
      {"reshape size", as(AdapterKind::Reshape, f32x2, typedPort("o", 1, {3}, DType::Float32)),
       "identity/reshape byte contract mismatch"},
      {"cast count", as(AdapterKind::Cast, f32x2, typedPort("o", 1, {3}, DType::Int32)),
       "cast element count mismatch"},
      {"linear weights", [](AdapterSpec&, AdapterParameters& p) { p.w1.pop_back(); },
       "linear parameter shape mismatch"},
      {"linear bias", [](AdapterSpec&, AdapterParameters& p) { p.b1 = {1}; },
       "linear parameter shape mismatch"},
      {"mlp hidden", as(AdapterKind::Mlp, f32x2, typedPort("o", 1, {2}, DType::Float64)),
       "MLP parameter shape mismatch"},
      {"token input", as(AdapterKind::TokenEmbedding, f32x2, typedPort("o", 1, {2}, DType::Float64)),
       "token embedding table shape mismatch"},
      {"token table",
       [&](AdapterSpec& s, AdapterParameters& p) {
         // The input is one token id and the output is two wide, so the table needs a multiple of
         // two values; three values break that.
         as(AdapterKind::TokenEmbedding, typedPort("i", 0, {1}, DType::Float32),
            typedPort("o", 1, {2}, DType::Float64))(s, p);
         p.w1 = {1, 2, 3};
       },
       "token embedding table shape mismatch"},
      {"pool window", as(AdapterKind::TemporalPooling, f32x2, typedPort("o", 1, {2}, DType::Float32)),
       "temporal pooling width/window mismatch"},
      {"cast space", as(AdapterKind::Cast, f32x2, spaced),
       "schema-preserving adapter changes semantic space"},
      {"identity control",
       [](AdapterSpec& s, AdapterParameters& p) {
         // Variant 1 passes the input through (see the variant test). The parameters stay a
         // consistent 1x2 linear map with a matching hash, so only the shape change of the control
         // trips the check.
         s.variant = 1;
         s.output.shape = {1};
         p.w1 = {1, 2};
         p.b1.clear();
         s.weightHash = adapterWeightHash(p);
       },
       "identity control cannot change representation"},
      {"no training owner", [](AdapterSpec&, AdapterParameters& p) { p.trainable = 1; },
       "trainable adapter has no training owner"},
      {"no weight hash", [](AdapterSpec& s, AdapterParameters&) { s.weightHash.clear(); },
       "parameterized adapter has no weight hash"},
      {"wrong weight hash", [](AdapterSpec& s, AdapterParameters&) { s.weightHash = "123"; },
       "adapter weight hash does not match named parameters"},
      {"identity wrong hash",
       [&](AdapterSpec& s, AdapterParameters& p) {
         as(AdapterKind::Identity, f32x2, typedPort("o", 1, {2}, DType::Float32))(s, p);
         // Identity takes no parameters, but a wrong declared hash is still rejected.
         s.weightHash = "1";
       },
       "adapter weight hash does not match named parameters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AdapterParameters p = linearParameters();
    AdapterSpec s = withHash(linearSpec(), p);
    row.mutate(s, p);
    expectThrow<std::invalid_argument>([&] { SchemaAdapter(s, p); }, row.message);
  }
  // Keeping the bytes while renaming the schema counts as changing the semantic space.
  AdapterSpec renamed = spec(AdapterKind::Identity, f32x2, typedPort("o", 1, {2}, DType::Float32));
  renamed.output.schema = "Other/1";
  expectThrow<std::invalid_argument>([&] { SchemaAdapter(renamed, {}); },
                                     "schema-preserving adapter changes semantic space");

  // A valid linear adapter has a fixed type and version, no capabilities, and its input and output
  // ports in that order.
  SchemaAdapter ok(withHash(linearSpec(), linearParameters()), linearParameters());
  const AdapterDescriptor d = ok.descriptor();
  EXPECT_EQ(d.type, "schema-adapter.3");
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.kind, AdapterKind::Linear);
  EXPECT_TRUE(d.capabilities.empty());
  EXPECT_EQ(d.ports, (std::vector<PortSpec>{ok.spec().input, ok.spec().output}));
  EXPECT_TRUE(d.descriptorFlag);
  EXPECT_EQ(ok.ports(), d.ports);
  EXPECT_EQ(ok.parameterCount(), 6u);
}

// Each block builds a running adapter of one kind and checks its output on small inputs against
// values worked out by hand or by script.
TEST(SchemaAdapter, EachKindComputesItsProgram) {
  {  // The half-half linear map: 0.5 * 2 + 0.5 * 4.
    AdapterParameters p;
    p.w1 = {0.5, 0.5};
    AdapterSpec s = spec(AdapterKind::Linear, typedPort("i", 0, {2}, DType::Float32),
                         typedPort("o", 1, {1}, DType::Float32), kHashHalfHalf);
    Running r(s, p);
    EXPECT_EQ(r.run({2, 4}), (std::vector<double>{3}));
  }
  {  // 0.5 + 1 + 2, -0.5 + 3 + 4
    Running r(withHash(linearSpec(), linearParameters()), linearParameters());
    EXPECT_EQ(r.run({1, 1}), (std::vector<double>{3.5, 6.5}));
  }
  {  // tanh hidden layer; expected from the python3 script of the training test.
    AdapterParameters p;
    p.w1 = {0.5, -0.25, 0.1, 0.2};
    p.b1 = {0.0, 0.1};
    p.w2 = {1.0, -2.0};
    p.b2 = {0.5};
    Running r(spec(AdapterKind::Mlp, typedPort("i", 0, {2}, DType::Float32),
                   typedPort("o", 1, {1}, DType::Float64), adapterWeightHash(p)),
              p);
    EXPECT_EQ(r.run({1, 2}), (std::vector<double>{-0.5740991339960708}));
  }
  {  // Rows of two; the token id is truncated toward zero.
    AdapterParameters p;
    p.w1 = {0, 1, 10, 11, 20, 21};
    Running r(spec(AdapterKind::TokenEmbedding, typedPort("i", 0, {1}, DType::Float32),
                   typedPort("o", 1, {2}, DType::Float64), adapterWeightHash(p)),
              p);
    // 2.9 truncates to row 2, which holds [20, 21]; -0.5 truncates to row 0.
    EXPECT_EQ(r.run({2.9}), (std::vector<double>{20, 21}));
    EXPECT_EQ(r.run({-0.5}), (std::vector<double>{0, 1}));
    // Six values in rows of two give three rows, so ids -1 and 3 fall outside the table.
    expectThrow<std::out_of_range>([&] { r.run({-1}); }, "token id outside embedding table");
    expectThrow<std::out_of_range>([&] { r.run({3}); }, "token id outside embedding table");
  }
  {  // Cast through the codec: f32 -> i32 truncates.
    Running r(spec(AdapterKind::Cast, typedPort("i", 0, {2}, DType::Float32),
                   typedPort("o", 1, {2}, DType::Int32)),
              {});
    // 1.5 becomes 1 and -2.5 becomes -2.
    EXPECT_EQ(r.run({1.5, -2.5}), (std::vector<double>{1, -2}));
  }
  {  // Reshape keeps the bytes.
    Running r(spec(AdapterKind::Reshape, typedPort("i", 0, {2, 2}, DType::Float32),
                   typedPort("o", 1, {4}, DType::Float32)),
              {});
    EXPECT_EQ(r.run({1, 2, 3, 4}), (std::vector<double>{1, 2, 3, 4}));
  }
  // Inputs (1, 2) at time 3 and (3, 0) at time 7 share one window of 10. Pooling 0 gives the mean
  // (2, 1), 2 gives the maximum (3, 2) and 1 gives the sum (4, 2). Time 10 starts a new window,
  // which holds only (-5, 9).
  struct PoolRow {
    std::uint8_t pooling;
    std::vector<double> afterTwo;  // after inputs at times 3 and 7
  };
  for (const PoolRow& row : {PoolRow{0, {2, 1}}, PoolRow{2, {3, 2}}, PoolRow{1, {4, 2}}}) {
    SCOPED_TRACE(static_cast<int>(row.pooling));
    AdapterParameters p;
    p.window = 10;
    p.pooling = row.pooling;
    Running r(spec(AdapterKind::TemporalPooling, typedPort("i", 0, {2}, DType::Float32),
                   typedPort("o", 1, {2}, DType::Float64)),
              p);
    EXPECT_EQ(r.run({1, 2}, 3), (std::vector<double>{1, 2}));
    EXPECT_EQ(r.run({3, 0}, 7), row.afterTwo);
    EXPECT_EQ(r.run({-5, 9}, 10), (std::vector<double>{-5, 9}));  // a new window
  }
}

// Same linear adapter and parameters under each variant. 0, 4 and 6 run the map, 1 passes the
// input through, 2 outputs zeros, 3 produces no payload, and 5 reverses the output order.
TEST(SchemaAdapter, VariantsChangeTheProgram) {
  struct Row {
    std::uint8_t variant;
    std::optional<std::vector<double>> expected;
  };
  const Row rows[] = {
      {0, std::vector<double>{3.5, 6.5}}, {1, std::vector<double>{1, 2}},
      {2, std::vector<double>{0, 0}},     {3, std::nullopt},
      {4, std::vector<double>{3.5, 6.5}}, {5, std::vector<double>{6.5, 3.5}},
      {6, std::vector<double>{3.5, 6.5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.variant));
    // Linear on [1, 1] gives [3.5, 6.5] (previous test); variant 1 passes [1, 2] through.
    AdapterSpec s = withHash(linearSpec(row.variant), linearParameters());
    // Every variant runs with a Float32 output, including the pass-through one.
    s.output.dtype = DType::Float32;
    Running r(s, linearParameters());
    const std::vector<double> input = row.variant == 1 ? std::vector<double>{1, 2}
                                                       : std::vector<double>{1, 1};
    EXPECT_EQ(r.run(input), row.expected);
  }
  // Variant 5 on an identity adapter reverses three elements.
  Running reversed(spec(AdapterKind::Identity, typedPort("i", 0, {3}, DType::Float32),
                        typedPort("o", 1, {3}, DType::Float32), "", 5),
                   {});
  EXPECT_EQ(reversed.run({1, 2, 3}), (std::vector<double>{3, 2, 1}));
}

// execute rejects a stale epoch and a stopped adapter as logic errors, and an input whose
// descriptor differs from the input port as invalid_argument. It never releases the caller's input
// payload.
TEST(SchemaAdapter, ExecuteChecksStateAndInputAndKeepsTheInput) {
  AdapterSpec s = withHash(linearSpec(), linearParameters());
  EmbeddingSpaceId space;
  space.id = "e1";
  s.output.embeddingSpace = space;
  Running r(s, linearParameters());
  const PayloadHandle in = put(r.store, s.input, {1, 1});

  AdapterContext stale = r.context();
  // The adapter runs at epoch 3.
  stale.adapterEpoch = 2;
  expectThrow<std::logic_error>([&] { r.adapter.execute(in, stale); },
                                "adapter is stopped or epoch is stale");
  PortSpec other = s.input;
  // Same shape and dtype but another schema, so the descriptor does not match the input port.
  other.schema = "Other/1";
  const PayloadHandle foreign = put(r.store, other, {1, 1});
  expectThrow<std::invalid_argument>([&] { r.adapter.execute(foreign, r.context()); },
                                     "adapter input descriptor mismatch");

  // A nonzero producer epoch becomes the owner of the output. Producer 0 falls back to the
  // adapter's epoch 3.
  const AdapterResult withProducer = r.adapter.execute(in, r.context(0, 42));
  EXPECT_EQ(withProducer.payload->ownerEpoch, 42u);
  const AdapterResult own = r.adapter.execute(in, r.context());
  EXPECT_EQ(own.payload->ownerEpoch, 3u);
  EXPECT_EQ(own.payload->descriptor.dtype, DType::Float64);
  EXPECT_TRUE(r.store.validate(in));  // the caller still owns the input
  // Provenance records adapter id, input messages, config hash, declared weight hash, an empty
  // field, the output's embedding space and 0.
  const AdapterProvenance expected{"ad", {MessageId{4, 5}}, "cfg-1", s.weightHash, "", "e1", 0};
  EXPECT_EQ(own.provenance, expected);

  r.adapter.stop();
  expectThrow<std::logic_error>([&] { r.adapter.execute(in, r.context()); },
                                "adapter is stopped or epoch is stale");
  // Epoch zero is refused at start.
  expectThrow<std::invalid_argument>([&] { r.adapter.start(0); }, "adapter epoch is zero");
}

// Loss is the squared error and each parameter moves by rate times 2 * error times its input. Here
// y = 0.5*2 + 0.5*4 + 0.25 = 3.25, the error against target 1 is 2.25, and the loss is 5.0625. The
// step is w1 = [0.5 - 0.1*4.5*2, 0.5 - 0.1*4.5*4] = [-0.4, -1.3] and b1 = 0.25 - 0.45 = -0.2.
TEST(SchemaAdapter, TrainingTakesOneGradientStep) {
  // Expected values from a python3 script applying the stated loss and
  // gradient formulas in binary64.
  AdapterParameters lin;
  lin.w1 = {0.5, 0.5};
  lin.b1 = {0.25};
  const AdapterSpec linSpec = spec(AdapterKind::Linear, typedPort("i", 0, {2}, DType::Float32),
                                   typedPort("o", 1, {1}, DType::Float64), adapterWeightHash(lin));
  const TrainingExample example{{2, 4}, {1}, 0.1};
  {
    SchemaAdapter frozen(linSpec, lin);
    // Without the trainable flag, train reports the loss but keeps the parameters.
    EXPECT_EQ(frozen.train(example), 5.0625);
    EXPECT_EQ(frozen.parameters(), lin);
  }
  AdapterParameters trainable = lin;
  trainable.trainable = 1;
  AdapterSpec ownedSpec = linSpec;
  ownedSpec.trainingOwner = "trainer";
  {
    // Variant 4 also leaves trainable parameters unchanged.
    AdapterSpec variant4 = ownedSpec;
    variant4.variant = 4;
    SchemaAdapter a(variant4, trainable);
    EXPECT_EQ(a.train(example), 5.0625);
    EXPECT_EQ(a.parameters(), trainable);
  }
  SchemaAdapter a(ownedSpec, trainable);
  EXPECT_EQ(a.train(example), 5.0625);
  EXPECT_EQ(a.parameters().w1, (std::vector<double>{-0.4, -1.3}));
  EXPECT_EQ(a.parameters().b1, (std::vector<double>{-0.2}));
  // weightHash() is recomputed from the new weights, while the spec keeps the hash that was
  // declared at construction.
  EXPECT_EQ(a.weightHash(), "2428454052414452043");
  EXPECT_EQ(a.spec().weightHash, linSpec.weightHash);
  // The snapshot now holds weights the declared hash no longer names.
  const Bytes trained = a.snapshot();
  SchemaAdapter fresh(ownedSpec, trainable);
  // Restoring the trained image into an adapter that declares the old hash fails, and its
  // parameters stay as they were.
  expectThrow<std::invalid_argument>([&] { fresh.restore(trained); },
                                     "adapter weight hash does not match named parameters");
  EXPECT_EQ(fresh.parameters(), trainable);

  AdapterParameters mlp;
  mlp.w1 = {0.5, -0.25, 0.1, 0.2};
  mlp.b1 = {0.0, 0.1};
  mlp.w2 = {1.0, -2.0};
  mlp.b2 = {0.5};
  mlp.trainable = 1;
  AdapterSpec mlpSpec = spec(AdapterKind::Mlp, typedPort("i", 0, {2}, DType::Float32),
                             typedPort("o", 1, {1}, DType::Float64), "5101607989975033094");
  mlpSpec.trainingOwner = "trainer";
  SchemaAdapter m(mlpSpec, mlp);
  // This MLP gives -0.5740991339960708 on (1, 2), as in the kind test. Against target 0 that is a
  // loss of 0.32959. At rate 0.5, b2 becomes 0.5 - 0.5 * 2 * (-0.5741) = 1.0741.
  EXPECT_EQ(m.train({{1, 2}, {0}, 0.5}), 0.3295898156550385);
  EXPECT_EQ(m.parameters().w1, (std::vector<double>{1.0740991339960708, 0.8981982679921416,
                                                    -0.7170323545443724, -1.4340647090887448}));
  EXPECT_EQ(m.parameters().b1, (std::vector<double>{0.5740991339960708, -0.7170323545443724}));
  EXPECT_EQ(m.parameters().w2, (std::vector<double>{1.0, -1.691680308673463}));
  EXPECT_EQ(m.parameters().b2, (std::vector<double>{1.0740991339960708}));
  EXPECT_EQ(m.weightHash(), "14022577286659508156");

  // An input of the wrong width and a zero learning rate are both rejected.
  expectThrow<std::invalid_argument>([&] { m.train({{1}, {0}, 0.5}); },
                                     "invalid adapter training example");
  expectThrow<std::invalid_argument>([&] { m.train({{1, 2}, {0}, 0.0}); },
                                     "invalid adapter training example");
  SchemaAdapter cast(spec(AdapterKind::Cast, typedPort("i", 0, {1}, DType::Float32),
                          typedPort("o", 1, {1}, DType::Float64)),
                     {});
  // A cast has no parameters to learn, so train throws a logic_error.
  expectThrow<std::logic_error>([&] { cast.train({{1}, {0}, 0.5}); },
                                "adapter kind is not trainable");
}

// A pooling adapter with two entries in its window is snapshotted, compared byte for byte with a
// hand-built image, restored elsewhere, and checked to continue the same window.
TEST(SchemaAdapter, SnapshotLayoutAndRoundTrip) {
  AdapterParameters pool;
  pool.window = 10;
  const AdapterSpec poolSpec = spec(AdapterKind::TemporalPooling,
                                    typedPort("i", 0, {2}, DType::Float32),
                                    typedPort("o", 1, {2}, DType::Float64));
  Running a(poolSpec, pool);
  a.run({1, 2}, 3);
  a.run({3, 4}, 7);
  const Bytes image = a.adapter.snapshot();

  // Strings with u32 lengths, then epoch, running, four empty lists, the
  // bucket (0) and two history entries of two values.
  Bytes expected;
  appendString32(expected, "NIVORA-SCHEMA-ADAPTER-1");
  appendString32(expected, "ad");
  appendString32(expected, "cfg-1");
  appendString32(expected, kHashEmpty);
  // Epoch 3, then the running flag, then a zero count for each of the four parameter lists.
  appendU64(expected, 3);
  appendU8(expected, 1);
  for (int i = 0; i < 4; ++i) appendU64(expected, 0);
  // Times 3 and 7 fall in window bucket 0.
  appendI64(expected, 0);
  // Two history entries, and each entry begins with its value count of 2.
  appendU64(expected, 2);
  appendU64(expected, 2);
  appendF64(expected, 1.0);
  appendF64(expected, 2.0);
  appendU64(expected, 2);
  appendF64(expected, 3.0);
  appendF64(expected, 4.0);
  EXPECT_EQ(image, expected);

  SchemaAdapter b(poolSpec, pool);
  b.restore(image);
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.epoch(), 3u);
  EXPECT_EQ(b.snapshot(), image);
  // Both continue the same window: mean of (1,2), (3,4), (5,0).
  const auto fromA = a.run({5, 0}, 8);
  TensorStore store("s2", 1 << 16, 1);
  const PayloadHandle in = put(store, poolSpec.input, {5, 0});
  // The restored adapter runs against its own store with no input messages. The epoch 3 it got
  // from the image matches the context.
  const AdapterResult rb = b.execute(in, AdapterContext{&store, 8, 3, {}, 0});
  EXPECT_EQ(get(store, *rb.payload), *fromA);
  EXPECT_EQ(*fromA, (std::vector<double>{3, 2}));

  // A fresh adapter's pooling bucket is the smallest i64.
  SchemaAdapter c(poolSpec, pool);
  const Bytes fresh = c.snapshot();
  ByteReader r(fresh);
  // Without history, the image ends with the 8-byte bucket followed by the 8-byte entry count, so
  // the bucket starts 16 bytes before the end.
  r.skip(fresh.size() - 16);
  std::int64_t bucket = 0;
  r.readI64(bucket);
  EXPECT_EQ(bucket, std::numeric_limits<std::int64_t>::min());
}

// Corrupted images, and every strict prefix of a good one, must be rejected without touching the
// target's state.
TEST(SchemaAdapter, RestoreFaultsChangeNothing) {
  AdapterParameters pool;
  pool.window = 10;
  const AdapterSpec poolSpec = spec(AdapterKind::TemporalPooling,
                                    typedPort("i", 0, {2}, DType::Float32),
                                    typedPort("o", 1, {2}, DType::Float64));
  Running source(poolSpec, pool);
  source.run({1, 2}, 3);
  const Bytes good = source.adapter.snapshot();
  // Offsets: magic 4+23, id 4+2, config 4+5, weight hash 4+19, epoch 8.
  const std::size_t runningAt = 27 + 6 + 9 + 23 + 8;
  const std::size_t w1CountAt = runningAt + 1;
  // With one history entry of two values, the last 24 bytes are that entry's count and its two
  // doubles. The history count sits 8 bytes earlier.
  const std::size_t entryCountAt = good.size() - 24;

  const auto patched = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    Bytes b = good;
    patchLe(b, at, value, width);
    return b;
  };
  Bytes otherId = good;
  otherId[31] = 'x';  // "ad" -> "ax"
  Bytes otherMagic = good;
  otherMagic[4] = 'M';
  Bytes trailing = good;
  trailing.push_back(0);
  // Claiming one value leaves 8 bytes over, which fails as trailing data. Dropping those bytes
  // gives an entry that is consistent in size but one value short for a two-wide port.
  const Bytes longEntry = patched(entryCountAt, 1, 8);
  const Bytes shortEntry(longEntry.begin(), longEntry.end() - 8);

  struct Row {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  std::vector<Row> rows = {
      {"other id", otherId, "adapter snapshot identity mismatch"},
      {"other magic", otherMagic, "adapter snapshot identity mismatch"},
      {"trailing byte", trailing, "invalid adapter snapshot"},
      {"running 2", patched(runningAt, 2, 1), "invalid adapter snapshot"},
      {"huge list", patched(w1CountAt, std::uint64_t{1} << 40, 8), "invalid adapter snapshot"},
      {"list beyond bytes", patched(w1CountAt, 1000, 8), "invalid adapter snapshot"},
      {"huge history", patched(entryCountAt - 8, 2'000'000, 8), "invalid adapter snapshot"},
      {"entry length", shortEntry, "invalid adapter snapshot"},
      {"huge magic length", patched(0, 0xFFFFFFFF, 4), "invalid adapter snapshot"},
  };
  // Every proper prefix, from empty up to one byte short, must fail as invalid.
  for (std::size_t n = 0; n < good.size(); ++n) {
    rows.push_back({"prefix", Bytes(good.begin(), good.begin() + n), "invalid adapter snapshot"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SchemaAdapter target(poolSpec, pool);
    // Epoch 8 differs from the image's 3, so a restore that took effect even in part would show up
    // in the snapshot.
    target.start(8);
    const Bytes before = target.snapshot();
    expectThrow<std::invalid_argument>([&] { target.restore(row.bytes); }, row.message);
    EXPECT_EQ(target.snapshot(), before);
  }
}

// The factory advertises the "convert" capability with fixed evidence, reports unknown
// capabilities as unsupported, and creates adapters only for its own kind and for ids it holds
// parameters for.
TEST(SchemaAdapterFactory, DescribesProbesAndCreates) {
  SchemaAdapterFactory factory(AdapterKind::Linear, {{"ad", linearParameters()}});
  const AdapterDescriptor d = factory.descriptor();
  EXPECT_EQ(d.type, "schema-adapter.3");
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.kind, AdapterKind::Linear);
  const ProbeEvidence convert{2, "nivora_adapter_test", 1, "o06-conformance-v1"};
  EXPECT_EQ(d.capabilities, (std::map<std::string, ProbeEvidence>{{"convert", convert}}));
  EXPECT_TRUE(d.ports.empty());
  EXPECT_TRUE(d.descriptorFlag);
  EXPECT_EQ(d.lowRankOverlay, 0);
  EXPECT_EQ(factory.probe("convert"), convert);
  EXPECT_EQ(factory.probe("fly"), (ProbeEvidence{3, "schema-adapter", 1, "unsupported"}));

  AdapterSpec s = withHash(linearSpec(), linearParameters());
  auto adapter = factory.create(s, nullptr);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->parameterCount(), 6u);
  AdapterSpec cast = s;
  cast.kind = AdapterKind::Cast;
  expectThrow<std::invalid_argument>([&] { factory.create(cast, nullptr); },
                                     "schema adapter factory kind mismatch");
  AdapterSpec unknown = s;
  unknown.id = "zz";
  expectThrow<std::invalid_argument>([&] { factory.create(unknown, nullptr); },
                                     "missing adapter program for 'zz'");
}
