/*
 * Tests the example composite's two runtimes through the IRuntime calls inject, read, advance,
 * snapshot and restore, and then runs both inside a RuntimeEngine bridge. MemoryRuntime takes a
 * two-float query, recalls scored hits from a shared MemoryEngine and exposes their score-weighted
 * mean embedding as a two-float context. PelorinSyncRuntime smooths two-float feedback into a
 * perception and a response. Every refused call or snapshot must leave the snapshot and progress
 * unchanged, and aborting a bridged step must restore the engine snapshot taken before prepare.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/MemoryEngine.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/TensorStore.h"
#include "apps/composite_example/ExampleRuntimes.h"
#include "tests/Orchestration/FakeEngines.h"
#include "tests/Orchestration/MemoryBlob.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace Pelorin::Apps::CompositeExample;
using Pelorin::Core::Runtime::IRuntime;
using Pelorin::Core::Runtime::RuntimeProgress;
using test_support::expectThrow;

namespace {

std::array<float, 2> readPair(IRuntime& runtime, const std::string& region) {
  // Prefilled with -1, so a read that writes nothing shows up in the result.
  std::array<float, 2> out{-1.0f, -1.0f};
  runtime.read(region, out);
  return out;
}

void injectPair(IRuntime& runtime, const std::string& channel, float a, float b,
                std::int64_t time) {
  const float values[2] = {a, b};
  runtime.inject(channel, values, time);
}

// Returns the hit ids in the runtime's ranking order.
std::vector<std::string> hitIds(const std::vector<MemoryHit>& hits) {
  std::vector<std::string> out;
  for (const MemoryHit& h : hits) out.push_back(h.record.id);
  return out;
}

// A runtime snapshot around an engine blob, built from the header layout.
Bytes memoryRuntimeBlob(std::int64_t lastTime, std::array<float, 2> query,
                        std::array<float, 2> context, const Bytes& engineBlob) {
  // The runtime snapshot is a 32-byte header followed by the engine blob. The header holds a u64
  // length of the engine blob, the i64 last time, two f32 query values and two f32 context values.
  Bytes out;
  appendU64(out, engineBlob.size());
  appendI64(out, lastTime);
  for (float v : query) appendF32(out, v);
  for (float v : context) appendF32(out, v);
  appendBytes(out, engineBlob);
  return out;
}

MemoryRecord exampleRecord(const std::string& id, std::int64_t time, std::vector<double> e) {
  // Builds the record with the example's own operation builder and keeps only the record.
  MemoryRecord r = makeExampleMemoryOperation(id, "", 0, time, std::move(e)).record;
  return r;
}

}  // namespace

TEST(ExampleMemory, IsSeededOneRecordPerLaneWithItsUtf8Texts) {
  const EmbeddingSpaceId space = exampleEmbeddingSpace();
  EXPECT_EQ(canonicalEmbeddingSpaceText(space),
            "embedding-space-v1;model=example20-inline-memory;tokenizer=none;pooling=identity;"
            "normalization=l2;metric=cosine;dimension=2;dtype=6;projection=;lora=");
  // The space's id must equal the id computed from its other fields.
  EXPECT_EQ(space.id, computeEmbeddingSpaceId(space));

  const auto engine = makeExampleMemoryEngine();
  // Lanes 0 and 1 hold 16 records each and lane 2 holds 8.
  EXPECT_EQ(engine->capacity(0), 16u);
  EXPECT_EQ(engine->capacity(1), 16u);
  EXPECT_EQ(engine->capacity(2), 8u);
  EXPECT_EQ(engine->scoring().similarityWeight, 0.7);
  EXPECT_EQ(engine->scoring().recencyWeight, 0.2);
  EXPECT_EQ(engine->scoring().confidenceWeight, 0.1);
  EXPECT_EQ(engine->scoring().halfLife, 100);

  struct Row {
    std::size_t lane;
    const char* id;
    const char* content;  // spelled out in UTF-8 bytes
    std::int64_t time;
    std::vector<double> embedding;
  };
  const Row rows[] = {
      {0,
       "launch",
       "Example 20 byl spu\xC5\xA1t\xC4\x9Bn v monitorovac\xC3\xADm re\xC5\xBEimu.",
       3,
       {0.1, 0.9}},
      {1,
       "language",
       "U\xC5\xBEivatel komunikuje \xC4\x8D"
       "esky.",
       1,
       {1.0, 0.0}},
      {2,
       "goal",
       "C\xC3\xADlem je sledovat kompozitn\xC3\xAD syst\xC3\xA9m v Nivora Desktop.",
       2,
       {0.8, 0.2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Each lane is seeded with exactly one record, and its kind equals its lane.
    ASSERT_EQ(engine->lane(row.lane).size(), 1u);
    const MemoryRecord& r = engine->lane(row.lane)[0];
    EXPECT_EQ(r.id, row.id);
    EXPECT_EQ(r.content, row.content);
    EXPECT_EQ(r.kind, row.lane);
    EXPECT_EQ(r.time, row.time);
    EXPECT_EQ(r.embedding, row.embedding);
    EXPECT_FALSE(r.payload.has_value());
    EXPECT_EQ(r.source, "pelorin-sync");
    EXPECT_EQ(r.session, "orchestration");
    EXPECT_EQ(r.confidence, 0.9);
    EXPECT_EQ(r.provenance, std::string("example20:") + row.id);
    EXPECT_EQ(r.space, space);
  }
  // The snapshot lists the records in lane order.
  const Bytes blob = engine->snapshot();
  // The snapshot bytes are searched as text, and only the relative positions of the ids are
  // checked.
  const std::string text(blob.begin(), blob.end());
  EXPECT_LT(text.find("launch"), text.find("language"));
  EXPECT_LT(text.find("language"), text.find("goal"));
}

// Expected values from an independent f64 model of the scoring rule (python3):
//   similarity = dot / sqrt(|q|^2 |r|^2), recency = 2^-(age/100),
//   score = (recency*0.2 + similarity*0.7 + 0.9*0.1) / 1.0
// query (1, 0) at time 5:
//   language 0.9845309894824572, goal 0.9649838096191177, launch 0.3645486091510645
// query (0, 1) at time 5:
//   launch 0.9829651551702051, goal 0.45565899704281854, language 0.2845309894824572
// and the context as the f32 score-weighted mean of the hits' embeddings:
//   (1, 0) -> (0.7748158574104309, 0.22518420219421387)
//   (0, 1) -> (0.43371298909187317, 0.5662870407104492)
TEST(MemoryRuntime, RecallsTheExampleMemoryIntoAContext) {
  struct Row {
    float q0, q1;
    std::vector<std::string> order;
    std::vector<double> scores;
    float c0, c1;
  };
  // Worked example for language with query (1, 0) at time 5: the similarity is 1, the age is 4,
  // recency is 2^-0.04 ≈ 0.972655, and the score is 0.2·0.972655 + 0.7 + 0.09 ≈ 0.984531.
  const Row rows[] = {
      {1.0f,
       0.0f,
       {"language", "goal", "launch"},
       {0.9845309894824572, 0.9649838096191177, 0.3645486091510645},
       0.7748158574104309f,
       0.22518420219421387f},
      {0.0f,
       1.0f,
       {"launch", "goal", "language"},
       {0.9829651551702051, 0.45565899704281854, 0.2845309894824572},
       0.43371298909187317f,
       0.5662870407104492f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.order[0]);
    MemoryRuntime runtime(makeExampleMemoryEngine());
    // Before any query, the context of a fresh runtime is zero.
    EXPECT_EQ(readPair(runtime, "context"), (std::array<float, 2>{0.0f, 0.0f}));
    injectPair(runtime, "query", row.q0, row.q1, 5);
    ASSERT_EQ(hitIds(runtime.hits()), row.order);
    for (std::size_t i = 0; i < row.scores.size(); ++i) {
      // An absolute tolerance of 1e-15 allows only last-bit differences in the f64 scores.
      EXPECT_NEAR(runtime.hits()[i].score, row.scores[i], 1e-15) << row.order[i];
    }
    const std::array<float, 2> context = readPair(runtime, "context");
    // Worked example for query (1, 0): x = (0.984531·1 + 0.964984·0.8 + 0.364549·0.1) / (0.984531
    // + 0.964984 + 0.364549) ≈ 1.792975 / 2.314064 ≈ 0.774816.
    EXPECT_FLOAT_EQ(context[0], row.c0);
    EXPECT_FLOAT_EQ(context[1], row.c1);
    // The query moves the time without counting an advance.
    EXPECT_EQ(runtime.progress(), (RuntimeProgress{5, 0}));
  }
}

TEST(MemoryRuntime, GivesAZeroContextWhenNothingIsRecalled) {
  // Recall ablated (only a snapshot can set that).
  MemoryRuntime ablated(
      std::make_shared<MemoryEngine>(MemoryCapacities{1, 1, 1}, MemoryScoring{1, 0, 0, 1}));
  const Bytes engineBlob =
      memory_test::blob({exampleRecord("a", 0, {1, 0})}, {}, {},
                        memory_test::header({4, 4, 4}, {0.7, 0.2, 0.1, 100}, 0, 1));
  // The restore replaces the engine's contents with the blob's single record and installs that
  // header.
  ablated.restore(memoryRuntimeBlob(0, {0, 0}, {0, 0}, engineBlob));
  injectPair(ablated, "query", 1.0f, 0.0f, 2);
  EXPECT_TRUE(ablated.hits().empty());
  EXPECT_EQ(readPair(ablated, "context"), (std::array<float, 2>{0.0f, 0.0f}));

  // Records of another space only.
  auto engine =
      std::make_shared<MemoryEngine>(MemoryCapacities{4, 4, 4}, MemoryScoring{0.7, 0.2, 0.1, 100});
  MemoryRecord foreign = exampleRecord("foreign", 0, {1, 0});
  // Changing the model name moves the record into another embedding space, so a query in the
  // example space never recalls it.
  foreign.space.model = "another-model";
  ASSERT_TRUE(engine->apply(std::vector<MemoryOperation>{memory_test::commit(foreign)}).applied);
  MemoryRuntime runtime(engine);
  injectPair(runtime, "query", 1.0f, 0.0f, 2);
  EXPECT_TRUE(runtime.hits().empty());
  EXPECT_EQ(readPair(runtime, "context"), (std::array<float, 2>{0.0f, 0.0f}));

  // Only hits with a negative score: they weigh nothing.
  auto opposite =
      std::make_shared<MemoryEngine>(MemoryCapacities{4, 4, 4}, MemoryScoring{1, 0, 0, 100});
  // The embedding (-1, 0) against the query (1, 0) has cosine -1, and with only the similarity
  // weight set to 1 the score is exactly -1.
  ASSERT_TRUE(opposite
                  ->apply(std::vector<MemoryOperation>{
                      memory_test::commit(exampleRecord("back", 0, {-1, 0}))})
                  .applied);
  MemoryRuntime negative(opposite);
  injectPair(negative, "query", 1.0f, 0.0f, 2);
  ASSERT_EQ(negative.hits().size(), 1u);
  EXPECT_EQ(negative.hits()[0].score, -1.0);
  // A negative score gets no weight, so with no positive weight at all the context stays zero.
  EXPECT_EQ(readPair(negative, "context"), (std::array<float, 2>{0.0f, 0.0f}));
}

// A record taken over by a snapshot with a NaN embedding scores NaN and ranks
// last; it weighs nothing, so the context is the mean of the other two
// (independently: language and goal for (1, 0) at 5 give
// (0.9010027050971985, 0.0989973321557045)).
TEST(MemoryRuntime, ANaNScoredHitLeavesTheContextFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MemoryRecord language = exampleRecord("language", 1, {1.0, 0.0});
  MemoryRecord goal = exampleRecord("goal", 2, {0.8, 0.2});
  // The NaN first component makes the dot product, and therefore the score, NaN.
  MemoryRecord broken = exampleRecord("broken", 3, {nan, 0.5});
  language.confidence = goal.confidence = broken.confidence = 0.9;
  MemoryRuntime runtime(makeExampleMemoryEngine());
  // The restored blob replaces the seeded records with these three.
  runtime.restore(memoryRuntimeBlob(
      0, {0, 0}, {0, 0},
      memory_test::blob({broken}, {language}, {goal}, memory_test::header({16, 16, 8}))));
  injectPair(runtime, "query", 1.0f, 0.0f, 5);
  // The NaN hit still ranks last, after the two finite scores.
  ASSERT_EQ(hitIds(runtime.hits()), (std::vector<std::string>{"language", "goal", "broken"}));
  EXPECT_TRUE(std::isnan(runtime.hits()[2].score));
  const std::array<float, 2> context = readPair(runtime, "context");
  // Worked example: x = (0.984531 + 0.964984·0.8) / (0.984531 + 0.964984) ≈ 1.756518 / 1.949515 ≈
  // 0.901003. Only these two hits carry weight.
  EXPECT_FLOAT_EQ(context[0], 0.9010027050971985f);
  EXPECT_FLOAT_EQ(context[1], 0.0989973321557045f);
}

TEST(MemoryRuntime, RefusesBadCallsWithoutChange) {
  MemoryRuntime runtime(makeExampleMemoryEngine());
  injectPair(runtime, "query", 1.0f, 0.0f, 5);
  runtime.advance(5);
  const Bytes before = runtime.snapshot();
  const RuntimeProgress progress = runtime.progress();

  const float three[3] = {1, 2, 3};
  const float one[1] = {1};
  // Channel names must match exactly, so the trailing blank in "query " is refused. The context
  // channel cannot be injected, and the query must hold exactly two values.
  expectThrow<std::invalid_argument>([&] { injectPair(runtime, "query ", 0, 1, 6); },
                                     "memory query mismatch");
  expectThrow<std::invalid_argument>([&] { injectPair(runtime, "context", 0, 1, 6); },
                                     "memory query mismatch");
  expectThrow<std::invalid_argument>([&] { runtime.inject("query", three, 6); },
                                     "memory query mismatch");
  expectThrow<std::invalid_argument>([&] { runtime.inject("query", one, 6); },
                                     "memory query mismatch");
  std::array<float, 3> wide{};
  // Reads must target the context region with exactly two values, so a three-value buffer and the
  // query channel are both refused.
  expectThrow<std::invalid_argument>([&] { runtime.read("context", wide); },
                                     "memory context mismatch");
  expectThrow<std::invalid_argument>([&] { readPair(runtime, "query"); },
                                     "memory context mismatch");
  // After time 5, advancing to 4 would move the time backwards.
  expectThrow<std::invalid_argument>([&] { runtime.advance(4); }, "memory time reversal");
  EXPECT_EQ(runtime.snapshot(), before);
  EXPECT_EQ(runtime.progress(), progress);
  EXPECT_EQ(runtime.capabilities(), 0x8000u);

  // Equal times advance; a query may move the time backwards.
  runtime.advance(5);
  // Progress holds the time and the count of advances; the earlier advance(5) and this one make 2.
  EXPECT_EQ(runtime.progress(), (RuntimeProgress{5, 2}));
  injectPair(runtime, "query", 0.0f, 1.0f, 2);
  // The query moves the time back to 2 without counting an advance, so advance(3) is allowed
  // afterwards.
  EXPECT_EQ(runtime.progress(), (RuntimeProgress{2, 2}));
  runtime.advance(3);
  EXPECT_EQ(runtime.progress(), (RuntimeProgress{3, 3}));

  // A null engine is refused at construction.
  EXPECT_THROW(MemoryRuntime(nullptr), std::invalid_argument);
}

TEST(MemoryRuntime, SnapshotRoundTripsAndRestoreReplacesTheSharedEngine) {
  MemoryRuntime source(makeExampleMemoryEngine());
  injectPair(source, "query", 1.0f, 0.0f, 5);
  source.advance(7);
  const Bytes bytes = source.snapshot();
  const Bytes engineBlob = source.engine()->snapshot();
  // The snapshot is exactly the header layout around the engine's own snapshot, with last time 7
  // taken from the advance.
  EXPECT_EQ(bytes, memoryRuntimeBlob(7, {1.0f, 0.0f}, readPair(source, "context"), engineBlob));

  // Two runtimes sharing one empty engine: restoring one refills both.
  auto shared =
      std::make_shared<MemoryEngine>(MemoryCapacities{1, 1, 1}, MemoryScoring{1, 0, 0, 1});
  MemoryRuntime target(shared);
  MemoryRuntime sibling(shared);
  injectPair(target, "query", 0.5f, 0.5f, 1);
  target.advance(2);
  // The restore replaces the contents of the shared engine, and the sibling, which shares it, then
  // ranks the example's seeded records.
  target.restore(bytes);
  EXPECT_EQ(target.snapshot(), bytes);
  EXPECT_EQ(readPair(target, "context"), readPair(source, "context"));
  EXPECT_TRUE(target.hits().empty());
  // The time 7 comes from the snapshot, while the advance count 1 is the target's own.
  EXPECT_EQ(target.progress(), (RuntimeProgress{7, 1}));  // advances are kept
  EXPECT_EQ(shared->snapshot(), engineBlob);
  injectPair(sibling, "query", 0.0f, 1.0f, 5);
  EXPECT_EQ(hitIds(sibling.hits()), (std::vector<std::string>{"launch", "goal", "language"}));
}

TEST(MemoryRuntime, RefusedSnapshotsChangeNothing) {
  MemoryRuntime runtime(makeExampleMemoryEngine());
  injectPair(runtime, "query", 1.0f, 0.0f, 5);
  const Bytes good = runtime.snapshot();
  const Bytes engineBefore = runtime.engine()->snapshot();

  // Rewrites only the leading u64 length field and leaves the rest of the good snapshot intact.
  auto withLength = [&](std::uint64_t length) {
    Bytes b = good;
    patchLe(b, 0, length, 8);
    return b;
  };
  // This header has a correct length, so the refusal must come from the engine blob. Byte 40 is 8
  // bytes past the 32-byte header.
  Bytes corrupt = memoryRuntimeBlob(99, {9, 9}, {9, 9}, engineBefore);
  corrupt[40] ^= 1;  // inside the engine blob: its checksum no longer holds
  Bytes otherLength = good;
  otherLength.push_back(0);

  struct Row {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Below 32 bytes a snapshot is truncated; from 32 bytes on, the length field must equal the
  // total size minus 32, otherwise it is a size mismatch.
  const Row rows[] = {
      {"empty", {}, "memory snapshot truncated"},
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), "memory snapshot truncated"},
      {"header only", Bytes(good.begin(), good.begin() + 32), "memory snapshot size mismatch"},
      {"length one short", withLength(good.size() - 33), "memory snapshot size mismatch"},
      {"length one long", withLength(good.size() - 31), "memory snapshot size mismatch"},
      {"huge length", withLength(std::numeric_limits<std::uint64_t>::max()),
       "memory snapshot size mismatch"},
      {"extra byte", otherLength, "memory snapshot size mismatch"},
      {"engine blob refused", corrupt, "memory snapshot checksum mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectThrow<std::invalid_argument>([&] { runtime.restore(row.bytes); }, row.message);
    EXPECT_EQ(runtime.snapshot(), good);
    // The three hits from the earlier query remain, which shows the refused restore left the
    // runtime as it was.
    EXPECT_EQ(runtime.hits().size(), 3u);
    EXPECT_EQ(runtime.progress(), (RuntimeProgress{5, 0}));
  }
}

TEST(PelorinSyncRuntime, SmoothsFeedbackInFloat32) {
  PelorinSyncRuntime runtime;
  // The initial perception is (1, 0.25) and the initial response is (0, 0).
  EXPECT_EQ(readPair(runtime, "perception"), (std::array<float, 2>{1.0f, 0.25f}));
  EXPECT_EQ(readPair(runtime, "response"), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_EQ(runtime.capabilities(), 0x1u);

  // Expected values: each step p = f32(f32(v*0.2f) + f32(p*0.8f)), response
  // (f32(p0 - p1), f32(f32(p1 + p0) * 0.5f)), rounded to f32 with python3's
  // struct module.
  struct Step {
    float v0, v1;
    double p0, p1, r0, r1;
  };
  // Worked first step with feedback (0, 0): p = (0·0.2 + 1·0.8, 0 + 0.25·0.8) = (0.8, 0.2), and
  // the response is (0.8 − 0.2, (0.2 + 0.8)·0.5) = (0.6, 0.5).
  const Step steps[] = {
      {0.0f, 0.0f, 0.800000011920929, 0.20000000298023224, 0.6000000238418579, 0.5},
      {1.0f, -1.0f, 0.8400000333786011, -0.03999999165534973, 0.8799999952316284,
       0.40000003576278687},
  };
  for (const Step& s : steps) {
    injectPair(runtime, "feedback", s.v0, s.v1, 123);
    EXPECT_EQ(readPair(runtime, "perception"),
              (std::array<float, 2>{static_cast<float>(s.p0), static_cast<float>(s.p1)}));
    EXPECT_EQ(readPair(runtime, "response"),
              (std::array<float, 2>{static_cast<float>(s.r0), static_cast<float>(s.r1)}));
  }
  // The feedback's time is not used.
  EXPECT_EQ(runtime.progress(), (RuntimeProgress{0, 0}));
}

TEST(PelorinSyncRuntime, RefusesBadCallsWithoutChange) {
  PelorinSyncRuntime runtime;
  injectPair(runtime, "feedback", 0.5f, 0.5f, 0);
  runtime.advance(4);
  runtime.advance(4);
  EXPECT_EQ(runtime.progress(), (RuntimeProgress{4, 2}));
  const Bytes before = runtime.snapshot();

  const float three[3] = {1, 2, 3};
  std::array<float, 1> narrow{};
  expectThrow<std::invalid_argument>([&] { injectPair(runtime, "feedback ", 0, 1, 0); },
                                     "sync feedback mismatch");
  expectThrow<std::invalid_argument>([&] { runtime.inject("feedback", three, 0); },
                                     "sync feedback mismatch");
  expectThrow<std::invalid_argument>([&] { readPair(runtime, "feedback"); },
                                     "sync output mismatch");
  expectThrow<std::invalid_argument>([&] { runtime.read("perception", narrow); },
                                     "sync output mismatch");
  expectThrow<std::invalid_argument>([&] { runtime.advance(3); }, "time reversal");
  // A sync snapshot must be exactly 24 bytes, so 0, 23 and 25 bytes are all refused.
  for (std::size_t size : {0, 23, 25}) {
    SCOPED_TRACE(size);
    expectThrow<std::invalid_argument>([&] { runtime.restore(Bytes(size, 0)); },
                                       "sync snapshot mismatch");
  }
  EXPECT_EQ(runtime.snapshot(), before);
  EXPECT_EQ(runtime.progress(), (RuntimeProgress{4, 2}));
}

TEST(PelorinSyncRuntime, SnapshotIs24BytesAndRoundTrips) {
  PelorinSyncRuntime source;
  injectPair(source, "feedback", 0.0f, 0.0f, 0);
  source.advance(9);
  const Bytes bytes = source.snapshot();
  Bytes expected;
  // The 24 bytes are the i64 time followed by the perception pair and the response pair as f32.
  appendI64(expected, 9);
  appendF32(expected, 0.800000011920929f);
  appendF32(expected, 0.20000000298023224f);
  appendF32(expected, 0.6000000238418579f);
  appendF32(expected, 0.5f);
  EXPECT_EQ(bytes, expected);

  PelorinSyncRuntime target;
  target.advance(2);
  target.restore(bytes);
  EXPECT_EQ(target.snapshot(), bytes);
  // The time 9 comes from the snapshot, while the advance count 1 is the target's own.
  EXPECT_EQ(target.progress(), (RuntimeProgress{9, 1}));
  // After the restore the time is 9, so advancing to 8 would move it backwards.
  expectThrow<std::invalid_argument>([&] { target.advance(8); }, "time reversal");
  EXPECT_EQ(readPair(target, "response"), readPair(source, "response"));
}

// Both runtimes as orchestrated engines: a delivered payload is injected, the
// runtime advances, the mapped region goes out as a sealed payload, and an
// aborted step leaves the runtime exactly as it was.
namespace {

PortSpec vectorPort(const std::string& id, std::uint8_t direction) {
  // Both ports share the schema, shape {2}, Float32 and clock 1. Direction 0 is used for the input
  // and 1 for the output.
  PortSpec p;
  p.id = id;
  p.direction = direction;
  p.schema = "Vector/1";
  p.shape = {2};
  p.dtype = DType::Float32;
  p.clock = 1;
  return p;
}

PayloadHandle storePair(TensorStore& store, float a, float b) {
  return orchestration_test::storeFloats(store, {a, b}, 9);
}

std::array<float, 2> loadPair(TensorStore& store, const PayloadHandle& handle) {
  TensorReadLease lease = store.resolve(handle);
  ByteReader r(lease.bytes());
  std::array<float, 2> out{};
  // Reads two f32 values from the resolved payload; a short payload leaves the rest at 0.
  for (float& v : out) r.readF32(v);
  return out;
}

WorkItem delivery(std::uint64_t token, std::int64_t time, const std::string& engine,
                  const std::string& port, const PayloadHandle& payload) {
  // Engine epoch 3 is the epoch the Bridged engines are started with.
  WorkItem w;
  w.token = token;
  w.modelTime = time;
  w.engine = engine;
  w.engineEpoch = 3;
  w.kind = 1;
  w.key = "in";
  Message m;
  m.id = {1, token};
  m.connection = "in";
  m.destinationEngine = engine;
  m.destinationPort = port;
  m.payload = payload;
  w.envelope = m;
  return w;
}

// store is declared before engine, so it is destroyed after the engine, which holds a pointer to
// it.
struct Bridged {
  TensorStore store{"composite", 1 << 20, 1};
  std::unique_ptr<RuntimeEngine> engine;

  Bridged(const std::string& id, const std::string& input, const std::string& output,
          std::unique_ptr<IRuntime> runtime) {
    EngineSpec spec;
    spec.id = id;
    spec.kind = EngineClass::Sync;
    spec.implementation = "example";
    spec.semanticApiVersion = 1;
    spec.ports = {vectorPort(input, 0), vectorPort(output, 1)};
    RuntimeMapping mapping;
    // Each port maps to the runtime channel or region of the same name. The output entry also
    // carries that name with "-out" appended.
    mapping.inputs = {{input, input}};
    mapping.outputs = {{output, output, output + "-out"}};
    engine = std::make_unique<RuntimeEngine>(spec, EngineDescriptor{}, mapping, std::move(runtime),
                                             &store);
    engine->start(3);
  }
};

}  // namespace

TEST(ExampleRuntimes, RunInsideTheRuntimeEngineBridge) {
  // Sync: feedback (0, 0) at model time 2 gives the perception (0.8f, 0.2f).
  {
    Bridged b("pelorin-sync", "feedback", "perception", std::make_unique<PelorinSyncRuntime>());
    const Bytes before = b.engine->snapshot();
    const PayloadHandle input = storePair(b.store, 0.0f, 0.0f);
    PreparedWork p = b.engine->prepare(delivery(1, 2, "pelorin-sync", "feedback", input));
    ASSERT_EQ(p.outputs.size(), 1u);
    EXPECT_EQ(loadPair(b.store, p.outputs[0].payload),
              (std::array<float, 2>{0.800000011920929f, 0.20000000298023224f}));
    // Aborting token 1 must roll the runtime back, so the engine snapshot matches the one taken
    // before prepare.
    b.engine->abort(1);
    EXPECT_EQ(b.engine->snapshot(), before);
    p = b.engine->prepare(delivery(2, 2, "pelorin-sync", "feedback", input));
    b.engine->commit(2);
    EXPECT_EQ(b.engine->stats(), (EngineStats{2, 1, 1, 1}));
  }
  // Memory: a query (0, 1) at model time 5 gives the example context.
  {
    auto memory = makeExampleMemoryEngine();
    Bridged b("memory-engine", "query", "context", std::make_unique<MemoryRuntime>(memory));
    const Bytes before = b.engine->snapshot();
    const Bytes memoryBefore = memory->snapshot();
    const PayloadHandle input = storePair(b.store, 0.0f, 1.0f);
    PreparedWork p = b.engine->prepare(delivery(1, 5, "memory-engine", "query", input));
    ASSERT_EQ(p.outputs.size(), 1u);
    const std::array<float, 2> context = loadPair(b.store, p.outputs[0].payload);
    EXPECT_FLOAT_EQ(context[0], 0.43371298909187317f);
    EXPECT_FLOAT_EQ(context[1], 0.5662870407104492f);
    b.engine->abort(1);
    EXPECT_EQ(b.engine->snapshot(), before);
    // The abort also leaves the shared MemoryEngine as it was before prepare.
    EXPECT_EQ(memory->snapshot(), memoryBefore);
    b.engine->prepare(delivery(2, 5, "memory-engine", "query", input));
    b.engine->commit(2);
    EXPECT_EQ(b.engine->stats(), (EngineStats{5, 1, 1, 1}));

    // The engine snapshot carries the runtime's and restores it elsewhere.
    Bridged copy("memory-engine", "query", "context",
                 std::make_unique<MemoryRuntime>(std::make_shared<MemoryEngine>(
                     MemoryCapacities{1, 1, 1}, MemoryScoring{1, 0, 0, 1})));
    // The copy starts from an empty, differently scored memory engine. It reproduces the snapshot
    // exactly, so both the runtime state and the memory contents travel inside the engine
    // snapshot.
    copy.engine->restore(b.engine->snapshot());
    EXPECT_EQ(copy.engine->snapshot(), b.engine->snapshot());
  }
}
