/*
 * Tests of weight initialization, each pinned to exact doubles. uniformTensor fills a tensor in
 * row-major order from a stream keyed by its stream number, scaled into [-scale, scale); the
 * Glorot variants draw the same stream with a limit of sqrt(6 / (fanIn + fanOut)), and the scaled
 * one multiplies each drawn value by a layer factor afterwards. initializeWeights gives each
 * tensor a stream chosen by its role and layer, fills norm scales with ones, and leaves the output
 * embedding empty when embeddings are tied.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Core/Trainer/WeightInit.h"

namespace {

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
using Nivora::Tensor;
using Nivora::TransformerSpec;
using Nivora::TransformerWeights;

// Expected values below come from a separate python model of the stream:
// xorshift64* seeded with s * 0xbf58476d1ce4e5b9 ^ 0x9e3779b97f4a7c15.

TransformerSpec smallSpec(bool tied) {
  TransformerSpec spec;
  spec.vocabulary = 5;
  spec.modelDim = 4;
  spec.ffnDim = 6;
  spec.queryHeads = 2;
  spec.kvHeads = 1;
  spec.headDim = 2;
  spec.layers = 2;
  spec.context = 8;
  spec.tiedEmbeddings = tied;
  return spec;
}

// Only the first values.size() elements are compared, so a short list pins the start of the stream
// and the rest is checked only through the shape.
void expectTensor(const Tensor& tensor, const std::vector<std::uint64_t>& shape,
                  const std::vector<double>& values) {
  EXPECT_EQ(tensor.shape, shape);
  EXPECT_EQ(tensor.precision, Nivora::kPrecisionFloat64);
  ASSERT_GE(tensor.values.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(tensor.values[i], values[i]) << "element " << i;
  }
}

void expectOnes(const Tensor& tensor, std::uint64_t size) {
  EXPECT_EQ(tensor.shape, std::vector<std::uint64_t>{size});
  EXPECT_EQ(tensor.values, std::vector<double>(size, 1.0));
}

TEST(UniformTensor, FollowsTheKeyedStreamInRowMajorOrder) {
  // These six values reappear as the first six of the token embedding below, which shows the
  // stream runs in the same order whatever the tensor's shape.
  expectTensor(uniformTensor({2, 3}, 1, 0.02), {2, 3},
               {-0x1.45b6935b372fap-6, -0x1.be1d4a6e4788ap-8, -0x1.7809b73ad0e69p-7,
                0x1.d4c215e7f4483p-7, -0x1.83d866e8ff3e9p-7, -0x1.05e7790f1bd41p-6});
  // Stream 0 starts from the bare xor constant.
  expectTensor(uniformTensor({3}, 0, 1.0), {3},
               {-0x1.c9f13075977aep-1, -0x1.59dd9c30700b4p-2, 0x1.422f9a1003d04p-2});
}

TEST(UniformTensor, ValuesStayInsideTheScale) {
  const Tensor tensor = uniformTensor({64, 64}, 7, 0.5);
  for (const double v : tensor.values) {
    EXPECT_GE(v, -0.5);
    // The range is half-open: -scale can be drawn, +scale cannot.
    EXPECT_LT(v, 0.5);
  }
}

TEST(UniformTensor, ZeroExtentThrows) {
  // Any zero extent is rejected, not turned into an empty tensor.
  EXPECT_THROW(uniformTensor({0, 3}, 1, 1.0), std::invalid_argument);
}

TEST(GlorotUniformTensor, ScalesByTheFanSumAndLayerFactor) {
  // Fans 2 and 4 give sqrt(6 / 6) = 1, so the Glorot tensor must equal a plain uniform tensor on
  // stream 30 with limit 1.
  const double limit = std::sqrt(6.0 / 6.0);
  const Tensor plain = uniformTensor({2, 4}, 30, limit);
  EXPECT_EQ(glorotUniformTensor({2, 4}, 30, 2, 4).values, plain.values);

  // For one layer the factor is 1 / sqrt(2).
  const Tensor scaled = scaledGlorotUniformTensor({2, 4}, 30, 2, 4, 1);
  ASSERT_EQ(scaled.values.size(), plain.values.size());
  for (std::size_t i = 0; i < plain.values.size(); ++i) {
    // The layer factor multiplies each value after it is drawn; scaling the limit before drawing
    // could round differently, and the exact comparison would catch it.
    EXPECT_EQ(scaled.values[i], plain.values[i] * 0x1.6a09e667f3bccp-1);
  }
}

TEST(InitializeWeights, EveryTensorComesFromItsRoleAndLayerStream) {
  const TransformerWeights w = initializeWeights(smallSpec(false));
  // The token embedding uses stream 1 at scale 0.02, so its first six values are those of the 2x3
  // tensor above.
  expectTensor(w.tokenEmbedding, {5, 4},
               {-0x1.45b6935b372fap-6, -0x1.be1d4a6e4788ap-8, -0x1.7809b73ad0e69p-7,
                0x1.d4c215e7f4483p-7, -0x1.83d866e8ff3e9p-7, -0x1.05e7790f1bd41p-6});
  ASSERT_EQ(w.layers.size(), 2u);
  for (const auto& layer : w.layers) {
    expectOnes(layer.attentionNorm, 4);
    expectOnes(layer.ffnNorm, 4);
    // Key has kvHeads * headDim = 2 rows of modelDim 4 columns; ffnUp has ffnDim 6 rows.
    EXPECT_EQ(layer.key.shape, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(layer.ffnUp.shape, (std::vector<std::uint64_t>{6, 4}));
  }
  expectOnes(w.finalNorm, 4);

  expectTensor(
      w.layers[1].query, {4, 4},
      {-0x1.4e58a2948212ep-1, -0x1.9fe183e44fedep-2, -0x1.35ed6aca9286dp-3, -0x1.73e87b33d8c1bp-3,
       -0x1.11c0c91037ab3p-1, -0x1.0a540dbac3848p-3, 0x1.65d245163df99p-3, -0x1.898ad91836b30p-1,
       -0x1.d79e474410c83p-2, -0x1.46393a9eaae7fp-3, -0x1.636103e94fe9fp-1, 0x1.aa12e7098438cp-1,
       0x1.7d12af9d264a1p-3, 0x1.5755c731c6952p-1, 0x1.322850a42e47cp-3, 0x1.406bb7db6e5afp-1});
  expectTensor(
      w.layers[0].value, {2, 4},
      {-0x1.22390e04b5484p-2, 0x1.f1534f294afacp-2, -0x1.008cbb397c9c8p-1, -0x1.36db821a44452p-1,
       0x1.c28bd514b2960p-2, -0x1.b1563703bbbc8p-3, 0x1.53419e0f4f24ep-1, 0x1.e8208eb163890p-4});
  expectTensor(
      w.layers[0].attentionOutput, {4, 4},
      {-0x1.fb81102f4ce74p-4, -0x1.7b3dcfaa0bb3dp-3, -0x1.951abc6016a23p-2, -0x1.f2877443113d7p-4,
       0x1.aa315f629c726p-3, 0x1.5058bbda7d10bp-2, -0x1.5954e774a94c1p-3, 0x1.87d4fa937e2c9p-2,
       0x1.079b4198b9bbap-3, 0x1.a32c3933fa8d8p-2, 0x1.207bc48760aacp-2, -0x1.160cce707a6cdp-4,
       -0x1.8a2d62019640ep-2, 0x1.c6bda9c3c0290p-3, -0x1.637da70826a28p-2, -0x1.fd90879536be8p-4});
  // The gate exists whatever the feed-forward kind.
  expectTensor(w.layers[0].ffnGate, {6, 4},
               {-0x1.067621afe8061p-3, -0x1.2e9ac754a8bd4p-1, -0x1.8489053e4475ap-1});
  expectTensor(
      w.layers[1].ffnDown, {4, 6},
      {0x1.11518765de4ddp-2,  0x1.978ef32c7575ep-3,  0x1.03ee50a58b9e7p-2,  0x1.9cc04cac21a5dp-4,
       0x1.13a6c081d3984p-2,  -0x1.8b44a705c0303p-2, -0x1.280fb905cb1f4p-2, -0x1.64416cae3ee53p-2,
       -0x1.8b2e2ea175083p-2, 0x1.2110ca1e81441p-2,  -0x1.a3811713cbee3p-3, -0x1.b1bd22e2f208cp-3,
       0x1.a23b9e65a08a0p-6,  0x1.b95a7d5a6c0e0p-4,  -0x1.4c7a8aafebba5p-7, -0x1.940c26830a04dp-3,
       -0x1.20a589eff2402p-2, 0x1.2cefc26ecb5a4p-2,  0x1.761ae47a88eedp-11, -0x1.a6c7acd692f38p-4,
       0x1.ddcfd1ff16c2bp-3,  -0x1.281ff3330cb6bp-4, -0x1.19e1a7d97a97ep-2, 0x1.3a26c7d4b30eep-2});
  expectTensor(
      w.outputEmbedding, {5, 4},
      {-0x1.1b0843ae2c416p-6, 0x1.fcb7c1edd17d0p-7,  -0x1.0be1a65362cf6p-8,  -0x1.93bf8cc4cd485p-9,
       -0x1.e28ddfead222ep-8, 0x1.259553bd59fd7p-8,  -0x1.8626bfcf89d85p-7,  0x1.1dcf0c6c708c8p-7,
       -0x1.949c7283ddfc3p-9, 0x1.19320e6346000p-11, -0x1.86fc44c2a72e1p-12, 0x1.286597493c48fp-10,
       -0x1.36c69df9fdfecp-7, 0x1.2d71e4ca60144p-6,  -0x1.66135c56ec84dp-7,  -0x1.c597d669e6680p-8,
       -0x1.0c3c6780b7c6ap-6, -0x1.3e0ed62d9a5c0p-6, 0x1.138dc9561e2c9p-6,   0x1.915b22a5e6173p-7});
}

TEST(InitializeWeights, TiedEmbeddingsLeaveTheOutputEmbeddingEmpty) {
  const TransformerWeights w = initializeWeights(smallSpec(true));
  EXPECT_TRUE(w.outputEmbedding.shape.empty());
  EXPECT_TRUE(w.outputEmbedding.values.empty());
  EXPECT_EQ(w.outputEmbedding.precision, Nivora::kPrecisionFloat64);
}

TEST(InitializeWeights, SameSpecGivesBitIdenticalWeights) {
  const TransformerWeights a = initializeWeights(smallSpec(false));
  const TransformerWeights b = initializeWeights(smallSpec(false));
  EXPECT_EQ(a.tokenEmbedding.values, b.tokenEmbedding.values);
  ASSERT_EQ(a.layers.size(), b.layers.size());
  for (std::size_t l = 0; l < a.layers.size(); ++l) {
    EXPECT_EQ(a.layers[l].query.values, b.layers[l].query.values);
    EXPECT_EQ(a.layers[l].ffnDown.values, b.layers[l].ffnDown.values);
  }
  EXPECT_EQ(a.outputEmbedding.values, b.outputEmbedding.values);
}

TEST(InitializeWeights, FirstEmbeddingValueDependsOnlyOnTheStream) {
  TransformerSpec other = smallSpec(true);
  other.vocabulary = 300;
  other.modelDim = 16;
  other.queryHeads = 8;
  other.kvHeads = 8;
  // A vocabulary of 300 and a model width of 16 leave the first value unchanged, so neither the
  // token embedding's stream nor its scale depends on the dimensions.
  EXPECT_EQ(initializeWeights(other).tokenEmbedding.values.front(), -0x1.45b6935b372fap-6);
}

TEST(InitializeWeights, ZeroLayersStillGetEmbeddingAndFinalNorm) {
  TransformerSpec spec = smallSpec(true);
  spec.layers = 0;
  const TransformerWeights w = initializeWeights(spec);
  // Zero layers is accepted and only skips the per-layer tensors.
  EXPECT_TRUE(w.layers.empty());
  EXPECT_EQ(w.tokenEmbedding.shape, (std::vector<std::uint64_t>{5, 4}));
  expectOnes(w.finalNorm, 4);
}

TEST(InitializeWeights, CoincidingStreamNumbersDrawTheSameSequence) {
  TransformerSpec spec = smallSpec(false);
  spec.layers = 11;
  const TransformerWeights w = initializeWeights(spec);
  // Layer 10's query uses stream 20 like layer 0's key, at its own limit.
  const Tensor expected = uniformTensor({4, 4}, 20, std::sqrt(6.0 / 8.0));
  EXPECT_EQ(w.layers[10].query.values, expected.values);
  // Layer 0's key draws the same stream but at the limit sqrt(6 / (2 + 4)) = 1, so its first value
  // differs even though the draws coincide.
  EXPECT_NE(w.layers[0].key.values[0], expected.values[0]);
}

}  // namespace
