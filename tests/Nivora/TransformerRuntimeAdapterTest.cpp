/*
 * Exercises TransformerRuntimeAdapter from outside: its progress pairs a time with an advance
 * count, token and embedding inputs fill the logits and embedding regions, and every rejected
 * input or restore leaves the snapshot and progress unchanged. Expected logits come from an
 * independent full forward pass over the whole token prefix, so the adapter's incremental session
 * must match it exactly. Snapshot tests pin the 48-byte header, the session blob and the float
 * tail, then damage them byte by byte. The last test wraps the adapter in a RuntimeEngine and
 * checks prepare, commit, abort and engine snapshots that carry the adapter's state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerForward.h"
#include "Core/Nivora/Transformer/TransformerRuntimeAdapter.h"
#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/TensorStore.h"
#include "KvModelFixture.h"
#include "TransformerModelFixture.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;
using namespace Pelorin::Core::Nivora::testing;
using test_support::expectThrow;

namespace {

// Exact exception messages shared by several tests below.
const std::string kAdvance =
    "transformer cannot advance token time without an explicit token batch";
const std::string kRead = "unknown transformer region or output width mismatch";
const std::string kTokenId = "token id is not an integer in vocabulary";
const std::string kShape = "transformer runtime snapshot shape/config mismatch";

// vocabulary 3, model_dim 2, context 4; token embedding rows (-5, 2), (-2, 5), (1, -3) / 16.
std::shared_ptr<const TransformerModel> tinyModel() {
  // Spec and weights both come from untiedSpec, so the weights fit the spec; the third argument is
  // left empty.
  return std::make_shared<const TransformerModel>(untiedSpec(), fixtureWeights(untiedSpec()),
                                                  std::nullopt);
}

std::vector<float> readRegion(TransformerRuntimeAdapter& a, const std::string& region,
                              std::size_t n) {
  // Prefilled with -99 so any entry the read leaves untouched shows up as a mismatch in the
  // comparison.
  std::vector<float> out(n, -99.0f);
  a.read(region, out);
  return out;
}

// What must not change when an operation fails.
struct AdapterState {
  // Full adapter snapshot bytes, which include the session, both regions and the header.
  Bytes snapshot;
  Runtime::RuntimeProgress progress;
  // Defaulted equality compares both members, so any change to bytes or progress is detected.
  bool operator==(const AdapterState&) const = default;
};

// Taken before a call that must fail and compared afterwards to prove the failure had no effect.
AdapterState stateOf(TransformerRuntimeAdapter& a) { return {a.snapshot(), a.progress()}; }

// The last row of the full forward pass in float32 mode, as floats.
std::vector<float> expectedLogits(const TransformerModel& model,
                                  const std::vector<std::uint32_t>& prefix) {
  TransformerForwardOptions options;
  // Float32 is chosen because the tests compare the adapter's floats with exact equality.
  options.precision = kPrecisionFloat32;
  const Tensor logits =
      runTransformerForward(model.spec(), model.weights(), batchOf(prefix), options);
  const std::size_t v = model.spec().vocabulary;
  std::vector<float> out;
  // Starting at size - v keeps only the last row. With prefix {0, 2} and vocabulary 3, the loop
  // takes indices 3 to 5 of 6 values.
  for (std::size_t i = logits.values.size() - v; i < logits.values.size(); ++i) {
    out.push_back(static_cast<float>(logits.values[i]));
  }
  return out;
}

// Reads eight bytes little-endian: byte offset+7 is shifted in first, so bytes 05 00 00 00 00 00
// 00 00 give 5. at() throws if the field runs past the end.
std::uint64_t u64At(const Bytes& b, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(offset + static_cast<std::size_t>(i));
  return v;
}

}  // namespace

TEST(TransformerRuntimeAdapter, FreshAdapterTimeAndRegions) {
  TransformerRuntimeAdapter a(tinyModel(), 1);
  // Progress is {time, advances}; a fresh adapter starts at zero for both.
  EXPECT_EQ((Runtime::RuntimeProgress{0, 0}), a.progress());
  // Before any input, both regions are empty and accept a zero-width read.
  a.read("logits", std::span<float>());
  a.read("embedding", std::span<float>());
  std::vector<float> three(3);
  // Logits have no content yet, so a width of 3 is rejected.
  expectThrow<std::invalid_argument>([&] { a.read("logits", three); }, kRead);
  // intent is a port name in the bridge below, not a region of the adapter.
  expectThrow<std::invalid_argument>([&] { a.read("intent", std::span<float>()); }, kRead);
  // Each advance sets the time and counts one advance.
  a.advance(5);
  EXPECT_EQ((Runtime::RuntimeProgress{5, 1}), a.progress());
  a.advance(2);  // before any token, the time simply follows
  EXPECT_EQ((Runtime::RuntimeProgress{2, 2}), a.progress());
  // Negative times are rejected even before any token.
  expectThrow<std::invalid_argument>([&] { a.advance(-1); }, kAdvance);
  const std::vector<float> ids = {0.0f, 2.0f};
  // A token batch must arrive at the session position, here 0, not at an arbitrary time.
  expectThrow<std::invalid_argument>([&] { a.inject("tokens", ids, 5); },
                                     "token batch time/size mismatch");
  // An empty batch is rejected even at the right time.
  expectThrow<std::invalid_argument>([&] { a.inject("tokens", {}, 0); },
                                     "token batch time/size mismatch");
  // Time 0 is accepted although progress time is 2: token time is checked against the session
  // position, not the last advance.
  a.inject("tokens", ids, 0);
  EXPECT_EQ(2u, a.session().position());
  EXPECT_EQ(kTransformerRuntimeCapabilities, a.capabilities());
  // The raw value is pinned as well, so a change to the constant itself is caught.
  EXPECT_EQ(0x3C180u, a.capabilities());
}

TEST(TransformerRuntimeAdapter, TokenInputRunsTheSessionAndFillsBothRegions) {
  const auto model = tinyModel();
  TransformerRuntimeAdapter a(model, 1);
  a.inject("tokens", std::vector<float>{0.0f, 2.0f}, 0);
  // Two tokens move time to the new position 2; the advance count stays 0 because inject is not an
  // advance.
  EXPECT_EQ((Runtime::RuntimeProgress{2, 0}), a.progress());
  EXPECT_EQ(expectedLogits(*model, {0, 2}), readRegion(a, "logits", 3));
  // Mean of rows 0 and 2: ((-5 + 1) / 32, (2 - 3) / 32).
  EXPECT_EQ((std::vector<float>{-0.125f, -0.03125f}), readRegion(a, "embedding", 2));
  std::vector<float> two(2);
  // After tokens the logits region has vocabulary width 3, so width 2 is rejected.
  expectThrow<std::invalid_argument>([&] { a.read("logits", two); }, kRead);

  // Advancing to exactly the current position is allowed and counted.
  a.advance(2);
  EXPECT_EQ((Runtime::RuntimeProgress{2, 1}), a.progress());
  a.advance(1);  // an earlier time is answered with the position
  EXPECT_EQ((Runtime::RuntimeProgress{2, 2}), a.progress());
  // Once tokens exist, moving past the position needs a token batch, and the failed call leaves
  // progress as it was.
  expectThrow<std::invalid_argument>([&] { a.advance(3); }, kAdvance);
  EXPECT_EQ((Runtime::RuntimeProgress{2, 2}), a.progress());

  a.inject("tokens", std::vector<float>{1.0f}, 2);
  EXPECT_EQ(expectedLogits(*model, {0, 2, 1}), readRegion(a, "logits", 3));
  // The second batch holds only token 1, so the embedding is row 1 alone, (-2, 5) / 16, not a mean
  // over the whole prefix.
  EXPECT_EQ((std::vector<float>{-0.125f, 0.3125f}), readRegion(a, "embedding", 2));
  EXPECT_EQ(3, a.progress().time);
}

TEST(TransformerRuntimeAdapter, TokenValuesMustBeIdsOfTheVocabulary) {
  TransformerRuntimeAdapter a(tinyModel(), 1);
  a.inject("tokens", std::vector<float>{1.0f}, 0);
  const AdapterState before = stateOf(a);
  // Non-integer, negative, infinite, NaN, and 3, which equals the vocabulary size and is out of
  // range.
  const float bad[] = {2.5f, -1.0f, std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(), 3.0f};
  for (float value : bad) {
    SCOPED_TRACE(value);
    // The bad value comes after a good one: nothing of the batch may be applied.
    expectThrow<std::invalid_argument>(
        [&] {
          // Valid id 2 comes first, so partial application would be visible in the state check.
          a.inject("tokens", std::vector<float>{2.0f, value}, 1);
        },
        kTokenId);
    EXPECT_TRUE(before == stateOf(a));
  }
  // Negative zero is accepted as token id 0.
  a.inject("tokens", std::vector<float>{-0.0f}, 1);
  EXPECT_EQ((std::vector<std::uint32_t>{1, 0}), a.session().tokens());
}

TEST(TransformerRuntimeAdapter, EmbeddingInputReadsOutAgainstTheTokenEmbedding) {
  TransformerRuntimeAdapter a(tinyModel(), 1);
  a.inject("tokens", std::vector<float>{2.0f}, 0);
  // Advancing to the position 1 reached by the single token is allowed.
  a.advance(1);
  // Embedding input may carry any non-negative time; the logits are its dot product with each
  // token embedding row.
  a.inject("embedding", std::vector<float>{1.0f, 2.0f}, 7);
  // ((-5 + 4), (-2 + 10), (1 - 6)) / 16
  EXPECT_EQ((std::vector<float>{-0.0625f, 0.5f, -0.3125f}), readRegion(a, "logits", 3));
  EXPECT_EQ((std::vector<float>{1.0f, 2.0f}), readRegion(a, "embedding", 2));
  // Time follows the embedding input to 7, while the advance count stays 1.
  EXPECT_EQ((Runtime::RuntimeProgress{7, 1}), a.progress());
  EXPECT_EQ(1u, a.session().position());
  // Token time stays the session position.
  expectThrow<std::invalid_argument>([&] { a.inject("tokens", std::vector<float>{1.0f}, 7); },
                                     "token batch time/size mismatch");
  // The token batch must be at position 1 even after progress time moved to 7.
  a.inject("tokens", std::vector<float>{1.0f}, 1);
  EXPECT_EQ(2, a.progress().time);
}

TEST(TransformerRuntimeAdapter, InputErrorsLeaveTheAdapterUnchanged) {
  TransformerRuntimeAdapter a(tinyModel(), 1);  // context 4
  // Three tokens of a context of 4 leave room for one more.
  a.inject("tokens", std::vector<float>{0.0f, 1.0f, 2.0f}, 0);
  const AdapterState before = stateOf(a);
  expectThrow<std::invalid_argument>([&] { a.inject("embedding", std::vector<float>{1.0f}, -1); },
                                     "negative transformer model time");
  // One value against model_dim 2.
  expectThrow<std::invalid_argument>([&] { a.inject("embedding", std::vector<float>{1.0f}, 3); },
                                     "transformer embedding width mismatch");
  expectThrow<std::invalid_argument>([&] { a.inject("tokenz", std::vector<float>{1.0f}, 3); },
                                     "unknown transformer input channel");
  // Two more tokens would reach 5 positions, past the context of 4. This error is a
  // TransformerKvError with a code, not invalid_argument.
  try {
    a.inject("tokens", std::vector<float>{0.0f, 0.0f}, 3);
    // Reached only if the inject did not throw.
    ADD_FAILURE() << "no exception";
  } catch (const TransformerKvError& e) {
    EXPECT_EQ(KvErrorCode::ContextExceeded, e.code());
    EXPECT_STREQ("decode exceeds model context", e.what());
  }
  // None of the four failures changed the adapter.
  EXPECT_TRUE(before == stateOf(a));
  // A null model is rejected when the adapter is constructed.
  expectThrow<std::invalid_argument>([] { TransformerRuntimeAdapter(nullptr, 1); },
                                     "session requires a model");
}

TEST(TransformerRuntimeAdapter, ConfigurationIdentityCoversTheModelHash) {
  const auto model = tinyModel();
  TransformerRuntimeAdapter a(model, 1);
  // The key is hash64 of the decimal model hash followed by ":0:", written in decimal; the
  // configuration hash is hash64 of that key string.
  const std::string text = std::to_string(model->modelHash()) + ":0:";
  const std::string key = std::to_string(hash64(std::string_view(text)));
  EXPECT_EQ(key, a.configurationKey());
  EXPECT_EQ(hash64(std::string_view(key)), a.configurationHash());
}

TEST(TransformerRuntimeAdapter, SnapshotLayout) {
  const auto model = tinyModel();
  TransformerRuntimeAdapter a(model, 1);
  const Bytes fresh = a.snapshot();
  const Bytes session = a.session().save();
  // Header of 48 bytes followed by the session blob; no region floats exist yet.
  ASSERT_EQ(48 + session.size(), fresh.size());
  // Eight-byte magic at offset 0.
  EXPECT_EQ(0, std::memcmp(fresh.data(), "NTRTV1\r\n", 8));
  // Session blob length at offset 8.
  EXPECT_EQ(session.size(), u64At(fresh, 8));
  // Logits count at 16 and embedding count at 24 are zero before any output.
  EXPECT_EQ(0u, u64At(fresh, 16));
  EXPECT_EQ(0u, u64At(fresh, 24));
  // The field at 32 is zero; the restore tests reject a 1 here.
  EXPECT_EQ(0u, u64At(fresh, 32));
  // The configuration hash at 40 ties the snapshot to this model.
  EXPECT_EQ(a.configurationHash(), u64At(fresh, 40));
  EXPECT_TRUE(std::equal(session.begin(), session.end(), fresh.begin() + 48));

  a.inject("embedding", std::vector<float>{1.0f, 2.0f}, 0);
  const Bytes withRegions = a.snapshot();
  // Three logits and two embedding values, four bytes each, follow the session.
  ASSERT_EQ(48 + session.size() + 4 * 5, withRegions.size());
  EXPECT_EQ(3u, u64At(withRegions, 16));
  EXPECT_EQ(2u, u64At(withRegions, 24));
  Bytes floats;
  // Logits first, then embedding, matching the values computed for embedding (1, 2) earlier.
  for (float v : {-0.0625f, 0.5f, -0.3125f, 1.0f, 2.0f}) appendF32(floats, v);
  EXPECT_TRUE(std::equal(floats.begin(), floats.end(), withRegions.end() - 20));

  TransformerRuntimeAdapter b(model, 1);
  // Restoring and snapshotting again must reproduce the bytes exactly, with and without regions.
  b.restore(fresh);
  EXPECT_EQ(fresh, b.snapshot());
  b.restore(withRegions);
  EXPECT_EQ(withRegions, b.snapshot());
  EXPECT_EQ(0, b.progress().time);  // the session position
}

TEST(TransformerRuntimeAdapter, RestoredAdapterContinuesIdentically) {
  // Reads below show this model has vocabulary 11 and model_dim 8.
  const auto model = makeModel(groupedSpec(), 3);
  TransformerRuntimeAdapter a(model, 1);
  a.inject("tokens", std::vector<float>{4.0f, 9.0f, 1.0f}, 0);
  a.advance(3);
  a.inject("tokens", std::vector<float>{7.0f}, 3);
  const Bytes snap = a.snapshot();

  TransformerRuntimeAdapter b(model, 1);
  // b gets two advances before the restore, to show that restore keeps its advance count.
  b.advance(0);
  b.advance(0);
  b.restore(snap);
  EXPECT_EQ(readRegion(a, "logits", 11), readRegion(b, "logits", 11));
  EXPECT_EQ(readRegion(a, "embedding", 8), readRegion(b, "embedding", 8));
  // Time comes from the restored session position 4, not from b's own history.
  EXPECT_EQ(4, b.progress().time);
  EXPECT_EQ(2u, b.progress().advances);  // kept from before the restore
  EXPECT_EQ(4u, b.session().position());
  a.inject("tokens", std::vector<float>{2.0f, 5.0f}, 4);
  b.inject("tokens", std::vector<float>{2.0f, 5.0f}, 4);
  EXPECT_EQ(readRegion(a, "logits", 11), readRegion(b, "logits", 11));
  // The restored adapter continues to match a full forward pass over all six tokens.
  EXPECT_EQ(expectedLogits(*model, {4, 9, 1, 7, 2, 5}), readRegion(b, "logits", 11));
}

TEST(TransformerRuntimeAdapter, RestoreRejectsForeignOrDamagedSnapshots) {
  const auto model = tinyModel();
  TransformerRuntimeAdapter a(model, 1);
  a.inject("tokens", std::vector<float>{1.0f, 2.0f}, 0);
  const Bytes snap = a.snapshot();

  TransformerRuntimeAdapter target(model, 1);
  // Target holds different regions and time, so a partial restore would be visible in the state
  // check.
  target.inject("embedding", std::vector<float>{3.0f, 1.0f}, 9);
  const AdapterState before = stateOf(target);
  // Each case carries a name for the trace, damaged bytes and the expected message.
  struct Row {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Row> rows;
  // One byte short of the header.
  rows.push_back(
      {"47 bytes", Bytes(snap.begin(), snap.begin() + 47), "invalid transformer runtime snapshot"});
  Bytes magic = snap;
  // Alters one magic byte.
  magic[5] = '2';
  rows.push_back({"magic", magic, "invalid transformer runtime snapshot"});
  Bytes appended = snap;
  // A trailing byte makes the size disagree with the header counts.
  appended.push_back(0);
  rows.push_back({"one byte appended", appended, kShape});
  Bytes code = snap;
  code[32] = 1;
  rows.push_back({"configuration code 1", code, kShape});
  // Count fields must not exceed the model's vocabulary 3 or model_dim 2.
  Bytes logits = snap;
  patchLe(logits, 16, 4, 8);  // above the vocabulary
  rows.push_back({"logits count", logits, kShape});
  Bytes emb = snap;
  patchLe(emb, 24, 3, 8);  // above model_dim
  rows.push_back({"embedding count", emb, kShape});
  Bytes length = snap;
  // A session length equal to the whole snapshot runs past its end.
  patchLe(length, 8, snap.size(), 8);
  rows.push_back({"session length beyond the end", length, kShape});
  Bytes huge = snap;
  // The largest length would overflow when added to the header size and must still be rejected.
  patchLe(huge, 8, std::numeric_limits<std::uint64_t>::max(), 8);
  rows.push_back({"session length 2^64 - 1", huge, kShape});
  Bytes shorter = snap;  // the session blob loses its last 4 bytes, the header agrees
  // End of the session blob, 48 header bytes plus its recorded length.
  const std::size_t sessionEnd = 48 + u64At(snap, 8);
  shorter.erase(shorter.begin() + sessionEnd - 4, shorter.begin() + sessionEnd);
  patchLe(shorter, 8, u64At(snap, 8) - 4, 8);
  // The header agrees with the shortened blob, so the rejection comes from the session's own
  // length check.
  rows.push_back({"session blob cut short", shorter, "artifact lengths do not match file"});
  Bytes session = snap;
  // A flipped bit inside the session is caught by the session's checksum.
  session[48 + 100] ^= 1;
  rows.push_back({"session byte", session, "artifact global checksum mismatch"});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every case fails with its own message and leaves target unchanged.
    expectThrow<std::invalid_argument>([&] { target.restore(r.bytes); }, r.message);
    EXPECT_TRUE(before == stateOf(target));
  }

  // Another model: the configuration hash covers the model hash.
  TransformerRuntimeAdapter other(makeModel(untiedSpec(), 2), 1);
  // Same spec, different weights: the configuration hash differs, so the snapshot is rejected.
  expectThrow<std::invalid_argument>([&] { other.restore(snap); }, kShape);
}

TEST(TransformerRuntimeAdapter, EveryHeaderOrSessionByteFlipAndEveryTruncationIsRejected) {
  const auto model = tinyModel();
  TransformerRuntimeAdapter a(model, 1);
  a.inject("tokens", std::vector<float>{1.0f, 2.0f}, 0);
  const Bytes snap = a.snapshot();
  const std::size_t regions = 4 * (3 + 2);  // float values carry no checksum
  TransformerRuntimeAdapter target(model, 1);
  const AdapterState before = stateOf(target);
  // Flips one bit of each header and session byte in turn; each must be rejected.
  for (std::size_t i = 0; i < snap.size() - regions; ++i) {
    Bytes flipped = snap;
    flipped[i] ^= 0x01;
    EXPECT_THROW(target.restore(flipped), std::invalid_argument) << "byte " << i;
  }
  // Each proper prefix, including the empty one, must be rejected.
  for (std::size_t n = 0; n < snap.size(); ++n) {
    EXPECT_THROW(target.restore(std::span(snap).first(n)), std::invalid_argument) << "length " << n;
  }
  // None of the failed restores changed the target.
  EXPECT_TRUE(before == stateOf(target));
}

// ---- inside the orchestration bridge ----

namespace {

using namespace Pelorin::Core::Orchestration;

// Direction 0 marks the bridge's inputs and 1 its outputs, as used below; the shape is a single
// width.
PortSpec floatPort(const std::string& id, std::uint8_t direction, std::uint64_t width) {
  PortSpec p;
  p.id = id;
  p.direction = direction;
  p.schema = "Vector/1";
  p.shape = {width};
  p.clock = 1;
  return p;
}

// Wires one adapter into a RuntimeEngine backed by a TensorStore, mapping ports ids and context to
// the channels tokens and embedding, and scores and intent to the regions logits and embedding.
struct Bridge {
  TensorStore store{"store", 1 << 20, 1};
  // Non-owning: the engine owns the adapter, and the pointer stays valid while the engine lives.
  TransformerRuntimeAdapter* adapter = nullptr;
  std::unique_ptr<RuntimeEngine> engine;

  explicit Bridge(std::shared_ptr<const TransformerModel> model) {
    EngineSpec spec;
    spec.id = "intuition";
    spec.kind = EngineClass::Transformer;
    spec.implementation = "transformer-v2";
    spec.semanticApiVersion = 1;
    // The ids port is two wide, so each token delivery below carries two values.
    spec.ports = {floatPort("ids", 0, 2), floatPort("context", 0, model->spec().modelDim),
                  floatPort("scores", 1, model->spec().vocabulary),
                  floatPort("intent", 1, model->spec().modelDim)};
    RuntimeMapping mapping;
    mapping.inputs = {{"ids", "tokens"}, {"context", "embedding"}};
    // Each output maps a port to a region and the connection it is sent on.
    mapping.outputs = {{"scores", "logits", "c.scores"}, {"intent", "embedding", "c.intent"}};
    auto runtime = std::make_unique<TransformerRuntimeAdapter>(model, 1);
    // The raw pointer is taken before ownership moves into the engine.
    adapter = runtime.get();
    engine = std::make_unique<RuntimeEngine>(spec, EngineDescriptor{}, mapping, std::move(runtime),
                                             &store);
    // The same epoch 3 is set as engineEpoch in every delivery.
    engine->start(3);
  }

  // Packs the floats into a sealed store payload and wraps it in a message and work item addressed
  // to one port at a model time.
  WorkItem delivery(std::uint64_t token, std::int64_t time, const std::string& port,
                    const std::vector<float>& values) {
    TensorDescriptor d;
    d.schema = "Vector/1";
    d.shape = {values.size()};
    d.dtype = DType::Float32;
    TensorWriteLease lease = store.allocate(d, 9);
    Bytes packed;
    for (float v : values) appendF32(packed, v);
    // The lease was allocated for exactly values.size() floats, matching the packed byte count.
    std::copy(packed.begin(), packed.end(), lease.hostBytes().begin());
    Message m;
    m.id = {9, token};
    m.connection = "c.in";
    m.destinationEngine = "intuition";
    m.destinationPort = port;
    m.payload = lease.seal();
    WorkItem w;
    w.token = token;
    w.modelTime = time;
    w.engine = "intuition";
    w.engineEpoch = 3;
    w.key = "c.in";
    w.envelope = m;
    return w;
  }

  std::vector<float> floatsOf(const PayloadHandle& handle) {
    TensorReadLease lease = store.resolve(handle);
    ByteReader r(lease.bytes());
    // Four bytes per float32 value in the payload.
    std::vector<float> out(lease.bytes().size() / 4);
    for (float& v : out) r.readF32(v);
    return out;
  }
};

}  // namespace

TEST(TransformerRuntimeAdapter, RunsAsAnEngineOfTheOrchestrationBridge) {
  const auto model = makeModel(groupedSpec(), 5);
  Bridge bridge(model);

  // Token ids 3 and 8 at time 0.
  PreparedWork first = bridge.engine->prepare(bridge.delivery(1, 0, "ids", {3.0f, 8.0f}));
  // Outputs follow the mapping order, so scores come first.
  ASSERT_EQ(2u, first.outputs.size());
  EXPECT_EQ("c.scores", first.outputs[0].connection);
  EXPECT_EQ(expectedLogits(*model, {3, 8}), bridge.floatsOf(first.outputs[0].payload));
  bridge.engine->commit(1);
  EXPECT_EQ(2u, bridge.adapter->session().position());

  // An aborted step rolls the session back through the adapter's snapshot.
  const Bytes committed = bridge.engine->snapshot();
  // Prepare applies the tokens at once: the position reaches 4 before any commit.
  bridge.engine->prepare(bridge.delivery(2, 2, "ids", {1.0f, 1.0f}));
  EXPECT_EQ(4u, bridge.adapter->session().position());
  // Abort restores the snapshot taken before the step, back to position 2.
  bridge.engine->abort(2);
  EXPECT_EQ(2u, bridge.adapter->session().position());
  EXPECT_EQ(committed, bridge.engine->snapshot());

  // Tokens at a time other than the position fail inside prepare and roll back too.
  expectThrow<std::invalid_argument>(
      [&] {
        // Time 1 is not the position 2, so the adapter throws inside prepare.
        bridge.engine->prepare(bridge.delivery(3, 1, "ids", {1.0f, 1.0f}));
      },
      "token batch time/size mismatch");
  EXPECT_EQ(committed, bridge.engine->snapshot());

  // Time 2 matches the position, so this step succeeds.
  PreparedWork second = bridge.engine->prepare(bridge.delivery(4, 2, "ids", {1.0f, 1.0f}));
  bridge.engine->commit(4);
  EXPECT_EQ(expectedLogits(*model, {3, 8, 1, 1}), bridge.floatsOf(second.outputs[0].payload));

  // An embedding delivery leaves the session alone and reads out against the embedding.
  std::vector<float> context(8, 0.0f);
  // A one-hot context picks column 0 of the token embedding, element t * 8 of each of the 11 rows
  // of width 8.
  context[0] = 1.0f;
  PreparedWork third = bridge.engine->prepare(bridge.delivery(5, 4, "context", context));
  bridge.engine->commit(5);
  std::vector<float> column;
  for (std::uint64_t t = 0; t < 11; ++t) {
    column.push_back(static_cast<float>(model->weights().tokenEmbedding.values[t * 8]));
  }
  EXPECT_EQ(column, bridge.floatsOf(third.outputs[0].payload));
  // The intent output echoes the injected context.
  EXPECT_EQ(context, bridge.floatsOf(third.outputs[1].payload));
  EXPECT_EQ(4u, bridge.adapter->session().position());

  // The bridge's own snapshot carries the adapter's and restores into a fresh engine.
  Bridge copy(model);
  copy.engine->restore(bridge.engine->snapshot());
  // Engine snapshots match byte for byte after the restore.
  EXPECT_EQ(bridge.engine->snapshot(), copy.engine->snapshot());
  EXPECT_EQ(4u, copy.adapter->session().position());
}
