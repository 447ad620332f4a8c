/*
 * Checks TransformerSession's incremental decoding. The main test proves that logits and the cache
 * after a run of steps match a full forward pass over the whole prefix, bit for bit, in both
 * float64 and float32. The other tests cover the cache layout and statistics, the context and byte
 * limits, batch checks, setter checks, and the helpers cachedLinear and appendKvRows. Each failing
 * call is checked with expectKvError for its code and exact message. SessionState records the
 * position, tokens and cache before such a call, so the test can show the call left them
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/Nivora/Transformer/TransformerCachedForward.h"
#include "Core/Nivora/Transformer/TransformerForward.h"
#include "Core/Nivora/Transformer/TransformerSession.h"
#include "KvModelFixture.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;
using namespace Pelorin::Core::Nivora::testing;
using test_support::expectThrow;

namespace {

// 1 selects float64 activations and 0 selects float32. Float32ModeRoundsEveryValue shows that 0
// rounds every value to float.
KvDecodeOptions optionsWith(std::uint8_t float64) {
  KvDecodeOptions options;
  options.float64Activations = float64;
  return options;
}

// Runs `batch` expecting a TransformerKvError with this code and message.
void expectKvError(const std::function<void()>& call, KvErrorCode code,
                   const std::string& message) {
  // ADD_FAILURE after call() catches a call that returns without throwing. Any other exception
  // type is reported separately from a wrong code or message.
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const TransformerKvError& e) {
    // Both codes are cast to int so gtest can print them when they differ.
    EXPECT_EQ(static_cast<int>(code), static_cast<int>(e.code())) << message;
    EXPECT_EQ(message, std::string(e.what()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what() << ", expected: " << message;
  }
}

// Everything a session holds, for "unchanged" checks.
struct SessionState {
  std::uint64_t position;
  std::vector<std::uint32_t> tokens;
  std::vector<std::vector<std::uint64_t>> shapes;
  std::vector<std::vector<double>> values;

  // Each cache tensor's shape and values are copied, so the defaulted == detects any change to
  // position, tokens or cache.
  explicit SessionState(const TransformerSession& s) : position(s.position()), tokens(s.tokens()) {
    for (const Tensor& t : s.cache()) {
      shapes.push_back(t.shape);
      values.push_back(t.values);
    }
  }
  bool operator==(const SessionState&) const = default;
};

// The last row of logits {1, n, vocabulary}.
std::vector<double> row(const Tensor& logits, std::uint64_t j) {
  // Row j spans values j * vocabulary to (j + 1) * vocabulary. For example, with vocabulary 11, j
  // = 2 covers indices 22 to 32.
  const std::uint64_t vocabulary = logits.shape.at(2);
  return std::vector<double>(logits.values.begin() + j * vocabulary,
                             logits.values.begin() + (j + 1) * vocabulary);
}

// Row t of the full forward pass's logits {1, width, vocabulary}.
std::vector<double> fullForwardRow(const TransformerModel& model,
                                   const std::vector<std::uint32_t>& prefix, std::uint64_t t,
                                   std::uint8_t precision) {
  TransformerForwardOptions options;
  options.precision = precision;
  // The full pass is recomputed from the whole prefix on each call and never touches a session, so
  // it serves as an independent reference.
  const Tensor logits =
      runTransformerForward(model.spec(), model.weights(), batchOf(prefix), options);
  return row(logits, t);
}

}  // namespace

// The main property: a token's logits do not depend on how the sequence was split into
// steps. Each step's rows must equal, bit for bit, the rows of the full forward pass over
// the whole prefix, and the cache after the steps must equal that of one step over all.
TEST(TransformerSession, IncrementalStepsEqualFullPrefixBitForBit) {
  struct Case {
    const char* name;
    TransformerSpec spec;
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> split;  // step sizes, summing to tokens.size()
  };
  // Each split sums to its token count: twelve 1s for 12 tokens, 4+1+3+1+1 = 10, and 2+1+5+1 = 9.
  const Case cases[] = {
      {"grouped one by one",
       groupedSpec(),
       {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"grouped prefill then steps",
       groupedSpec(),
       {10, 0, 7, 7, 2, 9, 4, 1, 0, 6},
       {4, 1, 3, 1, 1}},
      {"gelu tied", geluSpec(), {6, 0, 5, 1, 4, 2, 3, 3, 6}, {2, 1, 5, 1}},
  };
  for (const Case& c : cases) {
    const auto model = makeModel(c.spec, 7);
    for (std::uint8_t f64 : {std::uint8_t{1}, std::uint8_t{0}}) {
      const std::string name = std::string(c.name) + (f64 ? " f64" : " f32");
      TransformerSession stepped(model, 1);
      std::uint64_t done = 0;
      for (std::uint64_t n : c.split) {
        // Takes the n tokens that follow the done tokens already decoded.
        const std::vector<std::uint32_t> ids(c.tokens.begin() + done, c.tokens.begin() + done + n);
        const KvDecodeResult result = decode(batchOf(ids), stepped, optionsWith(f64));
        ASSERT_EQ((std::vector<std::uint64_t>{1, n, c.spec.vocabulary}), result.logits.shape);
        EXPECT_EQ(f64 ? kPrecisionFloat64 : kPrecisionFloat32, result.logits.precision);
        const std::vector<std::uint32_t> prefix(c.tokens.begin(), c.tokens.begin() + done + n);
        for (std::uint64_t j = 0; j < n; ++j) {
          // Row j of this step must equal row done + j of the full pass over every token seen so
          // far.
          expectSameBits(fullForwardRow(*model, prefix, done + j, f64 ? 1 : 0),
                         row(result.logits, j), name + " position " + std::to_string(done + j));
        }
        done += n;
        EXPECT_EQ(done, stepped.position());
        EXPECT_EQ(prefix, stepped.tokens());
      }

      // Decoding all tokens in one step must leave the same cache as the run of smaller steps. The
      // cache holds two tensors per layer, each of shape {1, tokens, kvHeads, headDim}.
      TransformerSession whole(model, 1);
      decode(batchOf(c.tokens), whole, optionsWith(f64));
      ASSERT_EQ(2u * c.spec.layers, stepped.cache().size());
      ASSERT_EQ(whole.cache().size(), stepped.cache().size());
      for (std::size_t i = 0; i < whole.cache().size(); ++i) {
        EXPECT_EQ((std::vector<std::uint64_t>{1, c.tokens.size(), c.spec.kvHeads, c.spec.headDim}),
                  stepped.cache()[i].shape);
        expectSameBits(whole.cache()[i].values, stepped.cache()[i].values,
                       name + " cache " + std::to_string(i));
      }
    }
  }
}

// f32 mode really rounds: its logits differ from f64 ones and are all floats.
TEST(TransformerSession, Float32ModeRoundsEveryValue) {
  const auto model = makeModel(groupedSpec(), 3);
  TransformerSession a(model, 1);
  TransformerSession b(model, 1);
  const Tensor f64 = decode(batchOf({1, 2, 3}), a, optionsWith(1)).logits;
  const Tensor f32 = decode(batchOf({1, 2, 3}), b, optionsWith(0)).logits;
  EXPECT_NE(f64.values, f32.values);
  // A value survives a round trip through float only if float32 mode already rounded it. The cache
  // values are checked the same way.
  for (double v : f32.values) EXPECT_EQ(static_cast<double>(static_cast<float>(v)), v);
  for (const Tensor& t : b.cache()) {
    for (double v : t.values) EXPECT_EQ(static_cast<double>(static_cast<float>(v)), v);
  }
}

TEST(TransformerSession, CacheLayoutHoldsTheRotatedKeysAndValuesOfEveryPosition) {
  // The cache of layer 0 is the key and value projection of the first layer's normalized
  // input; for one token at position 0 RoPE is the identity, so keys = K · rmsNorm(e).
  const TransformerSpec spec = geluSpec();
  const auto model = makeModel(spec, 5);
  TransformerSession session(model, 1);
  decode(batchOf({4}), session, optionsWith(1));
  const TransformerWeights& w = model->weights();
  const std::uint64_t d = spec.modelDim;
  // The sum of squares of token 4's embedding row is added left to right. The bitwise comparison
  // below holds only if the runtime adds in this same order.
  double q = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    q = q + w.tokenEmbedding.values[4 * d + j] * w.tokenEmbedding.values[4 * d + j];
  }
  // This is the reciprocal of the root mean square, with the spec's epsilon added before the
  // square root.
  const double inv = 1.0 / std::sqrt(q / static_cast<double>(d) + spec.normalization.epsilon);
  std::vector<double> a(d);
  for (std::uint64_t j = 0; j < d; ++j) {
    a[j] = w.layers[0].attentionNorm.values[j] * (w.tokenEmbedding.values[4 * d + j] * inv);
  }
  // cache[0] holds layer 0's keys and cache[1] its values.
  for (int which = 0; which < 2; ++which) {
    const Tensor& weight = which == 0 ? w.layers[0].key : w.layers[0].value;
    std::vector<double> expected;
    // There are 4 output rows, matching the {1, 1, 2, 2} cache shape checked below.
    for (std::uint64_t r = 0; r < 4; ++r) {  // kv_heads * head_dim rows
      double s = 0.0;
      for (std::uint64_t k = 0; k < d; ++k) s = s + a[k] * weight.values[r * d + k];
      expected.push_back(s);
    }
    EXPECT_EQ((std::vector<std::uint64_t>{1, 1, 2, 2}), session.cache()[which].shape);
    expectSameBits(expected, session.cache()[which].values, which == 0 ? "keys" : "values");
  }
}

TEST(TransformerSession, StatsCountTheDeclaredElementSize) {
  // grouped: 2 layers x 2 KV heads x head_dim 2 -> 2*2*2*2 = 16 cached elements per token.
  struct Row {
    TransformerDtype dtype;
    std::uint64_t bytesPerToken;
  };
  // 16 cached elements per token take 64 bytes at 4 bytes each for fp32, and 32 bytes at 2 bytes
  // each for fp16 and bf16.
  for (const Row& r : {Row{TransformerDtype::fp32, 64}, Row{TransformerDtype::fp16, 32},
                       Row{TransformerDtype::bf16, 32}}) {
    TransformerSpec spec = groupedSpec();
    spec.precision.kvCache = r.dtype;
    EXPECT_EQ(r.bytesPerToken, kvBytesPerToken(spec));
    TransformerSession session(makeModel(spec), 1);
    std::vector<KvCacheStats> seen;
    KvDecodeOptions options;
    // The observer is called once per decode and must see the same stats the result returns.
    options.observer = [&seen](const KvCacheStats& s) { seen.push_back(s); };
    const KvDecodeResult first = decode(batchOf({1, 2, 3}), session, options);
    const KvDecodeResult second = decode(batchOf({4}), session, options);
    // After three tokens, 3 * 16 = 48 elements are cached; after four, 64.
    const KvCacheStats expectFirst{3, 48, 3 * r.bytesPerToken, 3 * r.bytesPerToken, 1.0};
    const KvCacheStats expectSecond{4, 64, 4 * r.bytesPerToken, 4 * r.bytesPerToken, 1.0};
    EXPECT_EQ(expectFirst, first.stats);
    EXPECT_EQ(expectSecond, second.stats);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(expectFirst, seen[0]);
    EXPECT_EQ(expectSecond, seen[1]);
  }
}

TEST(TransformerSession, KvBytesPerTokenRejectsUnknownTypesAndOverflow) {
  TransformerSpec spec = groupedSpec();
  // 3 is not one of the enum values used above, so it is an unknown type.
  spec.precision.kvCache = static_cast<TransformerDtype>(3);
  expectKvError([&] { kvBytesPerToken(spec); }, KvErrorCode::BadInput, "unknown KV dtype");
  spec.precision.kvCache = TransformerDtype::fp32;
  // With layers, kvHeads and headDim each at 2^32 - 1, their product alone exceeds 64 bits.
  spec.layers = spec.kvHeads = spec.headDim = std::numeric_limits<std::uint32_t>::max();
  expectKvError([&] { kvBytesPerToken(spec); }, KvErrorCode::SizeOverflow,
                "KV cache size overflows");
}

TEST(TransformerSession, ContextBoundsTheSequence) {
  const auto model = makeModel(groupedSpec());  // context 12
  TransformerSession session(model, 1);
  // After 10 tokens, three more would reach 13, one past the context of 12.
  decode(batchOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), session, optionsWith(1));
  const SessionState before(session);
  expectKvError(
      [&] {
        decode(batchOf({1, 2, 3}), session, optionsWith(1));
      },
      KvErrorCode::ContextExceeded, "decode exceeds model context");
  EXPECT_TRUE(before == SessionState(session));
  // Two tokens fill the context to exactly 12, and after that even one more token is refused.
  decode(batchOf({1, 2}), session, optionsWith(1));  // ends exactly at the context
  EXPECT_EQ(12u, session.position());
  expectKvError([&] { decode(batchOf({0}), session, optionsWith(1)); },
                KvErrorCode::ContextExceeded, "decode exceeds model context");
  EXPECT_EQ(12u, session.position());
}

TEST(TransformerSession, MalformedBatchesAreBadInput) {
  const auto model = makeModel(groupedSpec());
  TransformerSession session(model, 1);
  const std::string dense = "KV runtime requires one dense relation per session";
  struct Row {
    const char* name;
    TokenBatch batch;
    const char* message;
  };
  // Two ids declared as batch 2 with width 1 form two rows, not the single dense row required.
  TokenBatch two = batchOf({1, 2});
  two.batch = 2;
  two.width = 1;
  TokenBatch empty = batchOf({});
  TokenBatch twoLengths = batchOf({1, 2});
  twoLengths.lengths = {2, 2};
  TokenBatch shortLength = batchOf({1, 2});
  shortLength.lengths = {1};
  // Three ids do not fit the declared width of 2.
  TokenBatch storage = batchOf({1, 2, 3});
  storage.width = 2;
  // The rows run every violation of the single dense row, then id 11, which equals the vocabulary
  // size and so lies past the last valid id. After each rejection the position must still be 0.
  const Row rows[] = {
      {"batch size 2", two, dense.c_str()},
      {"width 0", empty, dense.c_str()},
      {"two lengths", twoLengths, dense.c_str()},
      {"length other than the width", shortLength, dense.c_str()},
      {"ids not matching the width", storage, dense.c_str()},
      {"id equal to the vocabulary", batchOf({1, 11}), "token id exceeds vocabulary"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    expectKvError([&] { decode(r.batch, session, optionsWith(1)); }, KvErrorCode::BadInput,
                  r.message);
    EXPECT_EQ(0u, session.position());
  }
  // A lengths list holding the width, and any loss mask, are accepted.
  TokenBatch withLength = batchOf({1, 2});
  withLength.lengths = {2};
  // The loss mask holds arbitrary values and has a different length from the batch.
  withLength.lossMask = {0, 7, 9};
  decode(withLength, session, optionsWith(1));
  EXPECT_EQ(2u, session.position());
}

TEST(TransformerSession, ByteLimitIsCheckedBeforeAnythingElse) {
  const auto model = makeModel(groupedSpec());  // 64 bytes per token
  TransformerSession session(model, 1);
  decode(batchOf({1, 2}), session, optionsWith(1));
  const SessionState before(session);
  bool observed = false;
  KvDecodeOptions options;
  options.observer = [&observed](const KvCacheStats&) { observed = true; };
  // Two cached tokens plus three new ones need 5 * 64 = 320 bytes, so 319 is one byte short. The
  // refusal happens before the observer runs and before the session changes.
  options.maximumCacheBytes = 64 * 5 - 1;
  expectKvError(
      [&] {
        decode(batchOf({3, 4, 5}), session, options);
      },
      KvErrorCode::SizeOverflow, "KV cache exceeds configured byte limit");
  EXPECT_FALSE(observed);
  EXPECT_TRUE(before == SessionState(session));
  options.maximumCacheBytes = 64 * 5;
  decode(batchOf({3, 4, 5}), session, options);
  EXPECT_TRUE(observed);
  EXPECT_EQ(5u, session.position());
}

TEST(TransformerSession, ObserverErrorLeavesTheSessionUnchanged) {
  TransformerSession session(makeModel(groupedSpec()), 1);
  decode(batchOf({1}), session, optionsWith(1));
  const SessionState before(session);
  KvDecodeOptions options;
  // The observer's exception passes through with its own type and message, and the session must be
  // left unchanged.
  options.observer = [](const KvCacheStats&) { throw std::runtime_error("observer says no"); };
  expectThrow<std::runtime_error>([&] { decode(batchOf({2}), session, options); },
                                  "observer says no");
  EXPECT_TRUE(before == SessionState(session));
}

TEST(TransformerSession, InconsistentStateIsAStateMismatch) {
  const TransformerSpec spec = groupedSpec();
  const auto model = makeModel(spec);
  TransformerSession good(model, 1);
  decode(batchOf({1, 2}), good, optionsWith(1));
  const std::vector<Tensor> cache = good.cache();
  // The setters build sessions that decode never would, so each row breaks exactly one consistency
  // rule that decode must detect.
  auto sessionWith = [&](std::vector<std::uint32_t> tokens, std::vector<Tensor> tensors,
                         std::uint64_t position) {
    auto s = std::make_unique<TransformerSession>(model, 1);
    s->setTokens(std::move(tokens));
    s->setCache(std::move(tensors));
    s->advancePosition(position);
    return s;
  };
  std::vector<Tensor> wrongKey = cache;
  // Index 2 is layer 1's keys; the last extent is cut from 2 to 1.
  wrongKey[2].shape = {1, 2, 2, 1};
  std::vector<Tensor> wrongValue = cache;
  // Index 3 is layer 1's values, with 3 rows while the position is 2.
  wrongValue[3].shape = {1, 3, 2, 2};
  std::vector<Tensor> fewValues = cache;
  // Dropping one value from layer 0's keys leaves the shape intact but the data short, which is
  // reported as a key shape mismatch.
  fewValues[0].values.pop_back();
  struct Row {
    const char* name;
    std::unique_ptr<TransformerSession> session;
    const char* message;
  };
  Row rows[] = {
      {"prefix longer than position", sessionWith({1, 2, 3}, cache, 2),
       "session position and token prefix differ"},
      {"cache without position", sessionWith({}, cache, 0), "session KV layer count is invalid"},
      {"one tensor missing", sessionWith({1, 2}, {cache.begin(), cache.end() - 1}, 2),
       "session KV layer count is invalid"},
      {"second layer keys", sessionWith({1, 2}, wrongKey, 2),
       "cached key shape does not match session"},
      {"second layer values", sessionWith({1, 2}, wrongValue, 2),
       "cached value shape does not match session"},
      {"values shorter than the shape", sessionWith({1, 2}, fewValues, 2),
       "cached key shape does not match session"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    expectKvError([&] { decode(batchOf({3}), *r.session, optionsWith(1)); },
                  KvErrorCode::StateMismatch, r.message);
  }
}

TEST(TransformerSession, CachedLinearRejectsWrongShapes) {
  const Tensor in({2, 3}, 1.0);
  const Tensor weight({4, 3}, 1.0);
  // The input is {2, 3} and the weight {4, 3}. Passing 2 where the input has 3 columns, or 5 where
  // the weight has 4 rows, must fail.
  expectKvError([&] { cachedLinear(in, weight, 2, 2, 4, 1); }, KvErrorCode::StateMismatch,
                "linear input shape does not match session");
  expectKvError([&] { cachedLinear(in, weight, 2, 3, 5, 1); }, KvErrorCode::StateMismatch,
                "linear weight shape does not match session");
  // Each output sums three products of 1 × 1, giving 3.0 for each of the 2 × 4 outputs.
  const Tensor out = cachedLinear(in, weight, 2, 3, 4, 1);
  EXPECT_EQ(std::vector<double>(8, 3.0), out.values);
}

TEST(TransformerSession, NonFiniteResultIsADomainErrorAndChangesNothing) {
  // Token 2's embedding row is beyond float range: harmless in float64, but rounding it
  // through float32 gives an infinity.
  const TransformerSpec spec = geluSpec();
  TransformerWeights weights = seededWeights(spec, 1);
  for (std::uint64_t j = 0; j < spec.modelDim; ++j) {
    weights.tokenEmbedding.values[2 * spec.modelDim + j] = 1e300;
  }
  // The model is built directly from the changed weights with no tokenizer binding.
  const auto model = std::make_shared<const TransformerModel>(spec, weights, std::nullopt);
  TransformerSession session(model, 1);
  // The float64 step with token 1 succeeds, so only the float32 step with token 2 produces the
  // infinity.
  decode(batchOf({1}), session, optionsWith(1));
  const SessionState before(session);
  expectThrow<std::domain_error>([&] { decode(batchOf({2}), session, optionsWith(0)); },
                                 "cached transformer produced NaN/Inf");
  EXPECT_TRUE(before == SessionState(session));
}

TEST(TransformerSession, ConstructionAndSetters) {
  expectThrow<std::invalid_argument>([] { TransformerSession(nullptr, 1); },
                                     "session requires a model");
  const auto model = makeModel(groupedSpec());  // vocabulary 11, context 12
  // A parameter of 0 is stored as 1.
  TransformerSession session(model, 0);
  EXPECT_EQ(1u, session.sessionParameter());
  EXPECT_EQ(0u, session.reservedCounter());
  EXPECT_EQ(7u, TransformerSession(model, 7).sessionParameter());

  // Thirteen tokens exceed the context of 12, and id 11 equals the vocabulary size. Neither
  // rejected call may leave any tokens behind.
  expectThrow<std::out_of_range>([&] { session.setTokens(std::vector<std::uint32_t>(13, 0)); },
                                 "session input exceeds context");
  expectThrow<std::out_of_range>(
      [&] {
        session.setTokens({1, 11});
      },
      "session token exceeds vocabulary");
  EXPECT_TRUE(session.tokens().empty());
  session.setTokens(std::vector<std::uint32_t>(12, 10));
  EXPECT_EQ(12u, session.tokens().size());

  Tensor bad({1, 1, 2, 2}, 0.0);
  bad.values[3] = std::numeric_limits<double>::quiet_NaN();
  expectThrow<std::invalid_argument>(
      [&] {
        // The first tensor is finite, but the NaN in the second rejects the whole list and leaves
        // the cache empty.
        session.setCache({Tensor({2}, 0.0), bad});
      },
      "session cache contains NaN/Inf");
  EXPECT_TRUE(session.cache().empty());

  // advancePosition adds to the current position. From 5, adding 8 would reach 13 and is refused,
  // adding 2^64 - 1 overflows, and adding 7 reaches exactly 12.
  session.advancePosition(5);
  expectThrow<std::invalid_argument>(
      [&] { session.advancePosition(std::numeric_limits<std::uint64_t>::max()); },
      "artifact offset overflows");
  expectThrow<std::out_of_range>([&] { session.advancePosition(8); },
                                 "session position exceeds context");
  EXPECT_EQ(5u, session.position());
  session.advancePosition(7);
  EXPECT_EQ(12u, session.position());
}

TEST(TransformerSession, AppendKvRowsCopiesOldRowsThenProjection) {
  Tensor old({1, 2, 1, 2}, 0.0);
  old.values = {1, 2, 3, 4};
  Tensor projection({1, 2}, 0.0);
  projection.values = {5, 6};
  // The old tensor's two rows come first and the projection is appended as row 3, giving shape {1,
  // 3, 1, 2}.
  const Tensor grown = appendKvRows(&old, projection, 1, 1, 2);
  EXPECT_EQ((std::vector<std::uint64_t>{1, 3, 1, 2}), grown.shape);
  EXPECT_EQ((std::vector<double>{1, 2, 3, 4, 5, 6}), grown.values);
  // With no old tensor, the result holds only the projection as a single row.
  const Tensor fresh = appendKvRows(nullptr, projection, 1, 1, 2);
  EXPECT_EQ((std::vector<std::uint64_t>{1, 1, 1, 2}), fresh.shape);
  EXPECT_EQ((std::vector<double>{5, 6}), fresh.values);
}
