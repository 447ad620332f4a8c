/*
 * Exercises MemoryEngine through its public calls: constructor checks, batched commit and forget
 * through apply, recall filtering, scoring and ranking, and the snapshot and load byte format.
 * makeEngine uses the same scoring as the default header(), so snapshots compare byte for byte
 * with blobs built by MemoryBlob.h. expectRefused checks both the exact error and that the
 * snapshot did not change. Load tests feed hand-built blobs, including ones the engine would never
 * write, and expect std::invalid_argument with a fixed message, checked in a fixed order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Orchestration/MemoryEngine.h"
#include "MemoryBlob.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace memory_test;
using test_support::expectThrow;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Written as lane, string, shape and embedding counts far beyond the bytes present; load must
// refuse them with an error rather than act on them.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Times at both ends of int64: with now at kMaxI64, the age of a record made at kMinI64 does not
// fit in int64.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

MemoryEngine makeEngine(MemoryCapacities c = {4, 4, 4}) {
  // Weights 0.7, 0.2, 0.1 and half-life 100 match header()'s defaults and the hand-computed scores
  // below.
  return MemoryEngine(c, MemoryScoring{0.7, 0.2, 0.1, 100});
}

MemoryQuery query(std::vector<double> probe, std::int64_t now = 0, std::uint64_t topK = 10) {
  MemoryQuery q;
  // The space is built from the probe length with the default model, so it matches records from
  // record() of the same length.
  q.space = space(probe.size());
  q.embedding = std::move(probe);
  q.now = now;
  q.session = "s";
  q.topK = topK;
  // -1 is the lowest cosine similarity, so no finite similarity is filtered out unless a test
  // raises it.
  q.minSimilarity = -1.0;
  q.crossSession = true;
  return q;
}

std::vector<std::string> ids(const std::vector<MemoryHit>& hits) {
  std::vector<std::string> out;
  for (const MemoryHit& h : hits) out.push_back(h.record.id);
  return out;
}

std::vector<std::string> laneIds(const MemoryEngine& e, std::size_t kind) {
  std::vector<std::string> out;
  // Lane order is commit order, or blob order after a load, which several tests check.
  for (const MemoryRecord& r : e.lane(kind)) out.push_back(r.id);
  return out;
}

void expectApplied(MemoryEngine& e, const std::vector<MemoryOperation>& ops) {
  const MemoryApplyResult r = e.apply(ops);
  EXPECT_TRUE(r.applied);
  // Prints the first error so a failing batch shows why it was refused.
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
}

// Refused with exactly `message`, and the engine's bytes did not move.
void expectRefused(MemoryEngine& e, const std::vector<MemoryOperation>& ops,
                   const std::string& message, const std::string& row = "") {
  // Bytes before and after must match, so a batch that was partly carried out would show here even
  // though apply reported failure.
  const Bytes before = e.snapshot();
  const MemoryApplyResult r = e.apply(ops);
  EXPECT_FALSE(r.applied) << row;
  EXPECT_EQ(r.errors, std::vector<std::string>{message}) << row;
  EXPECT_EQ(e.snapshot(), before) << row;
}

// A blob whose body is `body` with byte `at` replaced, resealed.
Bytes patched(Bytes whole, std::size_t at, std::uint8_t value) {
  // Drops the 8-byte checksum so the edited byte lies in the body, then reseals; at() throws for
  // an index past the body. patched(good, 8, 2) makes the version's low byte 2 under a valid
  // checksum.
  whole.resize(whole.size() - 8);
  whole.at(at) = value;
  return seal(std::move(whole));
}

}  // namespace

// The row with both a zero capacity and a NaN weight reports capacity, so capacities are checked
// first. Weights must be finite, non-negative and not all zero, and half-life must be positive.
TEST(MemoryEngine, ConstructorRefusesBadCapacitiesThenBadWeights) {
  struct Row {
    const char* name;
    MemoryCapacities capacities;
    MemoryScoring scoring;
    const char* message;
  };
  const char* cap = "memory lane capacity must be positive";
  const char* weights = "invalid memory score weights";
  const Row rows[] = {
      {"lane 0 empty", {0, 1, 1}, {1, 0, 0, 1}, cap},
      {"lane 1 empty", {1, 0, 1}, {1, 0, 0, 1}, cap},
      {"lane 2 empty", {1, 1, 0}, {1, 0, 0, 1}, cap},
      {"capacity before weights", {0, 1, 1}, {kNaN, 0, 0, 0}, cap},
      {"NaN similarity", {1, 1, 1}, {kNaN, 1, 1, 1}, weights},
      {"infinite recency", {1, 1, 1}, {1, kInf, 1, 1}, weights},
      {"negative confidence", {1, 1, 1}, {1, 1, -0.5, 1}, weights},
      {"all zero", {1, 1, 1}, {0, 0, 0, 1}, weights},
      {"half-life zero", {1, 1, 1}, {1, 0, 0, 0}, weights},
      {"half-life negative", {1, 1, 1}, {1, 0, 0, -5}, weights},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectThrow<std::invalid_argument>([&] { MemoryEngine(row.capacities, row.scoring); },
                                       row.message);
  }
  // A single positive weight is enough.
  EXPECT_NO_THROW(MemoryEngine({1, 1, 1}, {0, 0, 0.001, 1}));
}

// Rows that break two things at once fix part of the check order: identity before confidence,
// confidence before embedding, embedding before payload, duplicate id before kind.
TEST(MemoryEngine, CommitsAreCheckedInOrderAndAFailureChangesNothing) {
  const char* identity = "memory identity, source, session and provenance are required";
  const char* confidence = "memory confidence must be in [0,1]";
  const char* embedding = "memory embedding does not match its embedding space";
  struct Row {
    const char* name;
    void (*mutate)(MemoryRecord&);
    const char* message;
  };
  const Row rows[] = {
      {"empty id", [](MemoryRecord& r) { r.id.clear(); }, identity},
      {"empty source", [](MemoryRecord& r) { r.source.clear(); }, identity},
      {"empty session", [](MemoryRecord& r) { r.session.clear(); }, identity},
      {"empty provenance", [](MemoryRecord& r) { r.provenance.clear(); }, identity},
      {"identity before confidence",
       [](MemoryRecord& r) {
         r.id.clear();
         r.confidence = kNaN;
       },
       identity},
      {"NaN confidence", [](MemoryRecord& r) { r.confidence = kNaN; }, confidence},
      {"infinite confidence", [](MemoryRecord& r) { r.confidence = kInf; }, confidence},
      {"negative confidence", [](MemoryRecord& r) { r.confidence = -0.01; }, confidence},
      {"confidence above one", [](MemoryRecord& r) { r.confidence = 1.01; }, confidence},
      {"confidence before embedding",
       [](MemoryRecord& r) {
         r.confidence = 2;
         r.embedding.clear();
       },
       confidence},
      {"empty embedding",
       [](MemoryRecord& r) {
         r.embedding.clear();
         // The length matches dimension 0, yet the empty embedding is still refused.
         r.space.dimension = 0;
       },
       embedding},
      {"length is not the dimension", [](MemoryRecord& r) { r.embedding.push_back(1); }, embedding},
      {"NaN element", [](MemoryRecord& r) { r.embedding[1] = kNaN; }, embedding},
      {"infinite element", [](MemoryRecord& r) { r.embedding[0] = -kInf; }, embedding},
      {"unknown space element type", [](MemoryRecord& r) { r.space.dtype = static_cast<DType>(8); },
       embedding},
      {"embedding before payload",
       [](MemoryRecord& r) {
         r.embedding.clear();
         r.payload = PayloadHandle{};
       },
       embedding},
      {"unsealed payload", [](MemoryRecord& r) { r.payload = PayloadHandle{}; },
       "memory payload must be sealed"},
      {"seal byte 2",
       [](MemoryRecord& r) {
         r.payload = sealedPayload();
         r.payload->sealed = 2;
       },
       "memory payload must be sealed"},
      {"payload dtype 8",
       [](MemoryRecord& r) {
         r.payload = sealedPayload();
         r.payload->descriptor.dtype = static_cast<DType>(8);
       },
       "invalid memory payload metadata"},
      {"payload format 3",
       [](MemoryRecord& r) {
         r.payload = sealedPayload();
         r.payload->descriptor.format = 3;
       },
       "invalid memory payload metadata"},
      {"payload device kind 2",
       [](MemoryRecord& r) {
         r.payload = sealedPayload();
         r.payload->descriptor.placement.deviceKind = 2;
       },
       "invalid memory payload metadata"},
      {"duplicate in another lane", [](MemoryRecord& r) { r.id = "old"; },
       "duplicate memory record old"},
      {"duplicate before kind",
       [](MemoryRecord& r) {
         r.id = "old";
         r.kind = 3;
       },
       "duplicate memory record old"},
      {"kind 3", [](MemoryRecord& r) { r.kind = 3; }, "invalid memory kind"},
      {"lane full", [](MemoryRecord& r) { r.kind = 1; }, "memory lane capacity exceeded"},
  };
  for (const Row& row : rows) {
    // Fresh engine per row with capacities {2, 1, 2}, so earlier rows leave nothing behind.
    MemoryEngine e = makeEngine({2, 1, 2});
    // "full" fills lane 1 (capacity 1), which the "lane full" row aims at; "old" sits in lane 0
    // while the new record goes to lane 2, so the duplicate check spans lanes.
    expectApplied(e, {commit(record("old", 0, 1, {1, 0})), commit(record("full", 1, 1, {0, 1}))});
    // Valid as built: kind 2 has room, so only the row's change can cause the refusal.
    MemoryRecord r = record("new", 2, 5, {0.5, 0.5});
    row.mutate(r);
    expectRefused(e, {commit(r)}, row.message, row.name);
  }
  // The edges of the confidence range are accepted, as is a sealed payload.
  MemoryEngine e = makeEngine();
  MemoryRecord withPayload = record("one", 0, 0, {1, 0}, 1.0);
  withPayload.payload = sealedPayload();
  expectApplied(e, {commit(withPayload), commit(record("zero", 1, 0, {1, 0}, 0.0))});
  EXPECT_EQ(e.size(), 2u);
}

TEST(MemoryEngine, BatchesAreAllOrNothingAndSeeTheirOwnEffects) {
  MemoryEngine e = makeEngine({3, 3, 3});
  expectApplied(e, {});
  EXPECT_EQ(e.size(), 0u);
  // Fills lane 0 to its capacity of 3; "d" goes to lane 1.
  expectApplied(e, {commit(record("a", 0, 1, {1, 0})), commit(record("b", 0, 2, {1, 0})),
                    commit(record("c", 0, 3, {1, 0})), commit(record("d", 1, 4, {1, 0}))});

  // A later failure takes the earlier, valid operations back with it; the
  // walk stops at the first failure.
  expectRefused(e, {forget("a"), commit(record("x", 2, 1, {1, 0})), forget("nope"), forget("")},
                "unknown memory record nope");
  // The second commit sees the first one from the same batch, even though they target different
  // lanes.
  expectRefused(e, {commit(record("y", 2, 1, {1, 0})), commit(record("y", 1, 1, {1, 0}))},
                "duplicate memory record y");
  expectRefused(e, {forget("")}, "forget requires record id");
  MemoryOperation odd = forget("a");
  // An operation kind that apply does not handle is refused with its own message.
  odd.kind = static_cast<MemoryOperationKind>(2);
  expectRefused(e, {odd}, "unknown memory operation");

  // Forget keeps the order of the rest; commit then forget leaves nothing;
  // forget then commit replaces the record at the end of its lane.
  MemoryRecord newer = record("a", 0, 9, {0, 1});
  newer.content = "replaced";
  // Trace of lane 0: a, b, c; forget b gives a, c; tmp enters and leaves lane 2; forget a gives c;
  // commit newer gives c, a, with the new content.
  expectApplied(e, {forget("b"), commit(record("tmp", 2, 1, {1, 0})), forget("tmp"), forget("a"),
                    commit(newer)});
  EXPECT_EQ(laneIds(e, 0), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(e.lane(0)[1].content, "replaced");
  EXPECT_EQ(laneIds(e, 1), std::vector<std::string>{"d"});
  EXPECT_TRUE(e.lane(2).empty());

  // A full lane refuses its kind while the others still take records.
  expectApplied(e, {commit(record("e", 0, 1, {1, 0}))});
  expectRefused(e, {commit(record("f", 0, 1, {1, 0}))}, "memory lane capacity exceeded");
  expectApplied(e, {commit(record("f", 2, 1, {1, 0}))});
  // Freeing a slot in the same batch makes room.
  expectApplied(e, {forget("c"), commit(record("g", 0, 1, {1, 0}))});
  EXPECT_EQ(laneIds(e, 0), (std::vector<std::string>{"a", "e", "g"}));
}

TEST(MemoryEngine, RecallShortcutsAndQueryChecks) {
  MemoryEngine empty = makeEngine();
  const std::string message = "query embedding does not match its embedding space";
  // topK 0 answers before the probe is checked.
  MemoryQuery bad = query({1, 0, 0}, 0, 0);
  bad.space = space(2);
  EXPECT_TRUE(empty.recall(bad).empty());
  bad.topK = 1;
  expectThrow<std::invalid_argument>([&] { empty.recall(bad); }, message);
  // An empty probe gets a dimension-0 space and is refused, just as an empty embedding is at
  // commit.
  MemoryQuery none = query({}, 0, 1);
  expectThrow<std::invalid_argument>([&] { empty.recall(none); }, message);
  // A valid query on an empty engine returns nothing rather than throwing.
  EXPECT_TRUE(empty.recall(query({1, 0})).empty());
}

TEST(MemoryEngine, RecallFiltersBySessionSpaceAndSimilarity) {
  MemoryEngine e = makeEngine();
  // Same fields except the model, so it is outside the query's space and never returned.
  MemoryRecord otherSpace = record("other-space", 0, 0, {1, 0});
  otherSpace.space = space(2, "another model");
  MemoryRecord staleId = record("stale-id", 1, 0, {1, 0});
  staleId.space.id = "not the hash";  // the stored id is never consulted
  // "other-space" and "three-d" differ from the query's space and never appear; the other four
  // have time 0 and confidence 0.5.
  expectApplied(
      e, {commit(record("mine", 0, 0, {1, 0})), commit(record("theirs", 0, 0, {1, 0}, 0.5, "t")),
          commit(otherSpace), commit(staleId), commit(record("three-d", 2, 0, {1, 0, 0})),
          commit(record("opposite", 1, 0, {-1, 0}))});

  MemoryQuery q = query({2, 0});
  q.space.id = "also ignored";
  // With now and every time at 0, all recencies are 1 and the three records along the probe score
  // the same; ties go to the greater id, and "theirs" > "stale-id" > "mine" byte-wise. "opposite"
  // has similarity -1 and comes last.
  EXPECT_EQ(ids(e.recall(q)), (std::vector<std::string>{"theirs", "stale-id", "mine", "opposite"}));
  q.crossSession = false;
  // Drops "theirs", whose session "t" differs from the query's "s".
  EXPECT_EQ(ids(e.recall(q)), (std::vector<std::string>{"stale-id", "mine", "opposite"}));
  q.minSimilarity = 0.0;  // the opposite record has similarity -1
  EXPECT_EQ(ids(e.recall(q)), (std::vector<std::string>{"stale-id", "mine"}));
  // The bound is inclusive: both session-"s" records with similarity exactly 1 stay.
  q.minSimilarity = 1.0;
  EXPECT_EQ(e.recall(q).size(), 2u);
  q.topK = 1;
  EXPECT_EQ(ids(e.recall(q)), std::vector<std::string>{"stale-id"});

  // A zero-norm probe has similarity 0 with everything, and -1 still admits it.
  q = query({0, 0});
  q.crossSession = false;
  for (const MemoryHit& h : e.recall(q)) EXPECT_EQ(h.similarity, 0.0) << h.record.id;
  EXPECT_EQ(e.recall(q).size(), 3u);
}

// Scores computed by hand from the scoring rule with weights 0.7 / 0.2 / 0.1
// and half-life 100: score = (recency*0.2 + similarity*0.7 + confidence*0.1) / 1.0.
TEST(MemoryEngine, ScoresFollowSimilarityRecencyAndConfidence) {
  MemoryEngine e = makeEngine();
  expectApplied(
      e, {commit(record("now", 0, 100, {3, 4}, 0.9)), commit(record("old", 0, 0, {3, 4}, 0.9)),
          commit(record("future", 0, 500, {4, -3}, 0.2)),
          commit(record("zero", 0, 100, {0, 0}, 1.0))});
  // Probe (6, 8) is parallel to (3, 4): similarity (18 + 32) / (5 · 10) = 1; (4, -3) · (6, 8) = 0,
  // so "future" is orthogonal.
  const std::vector<MemoryHit> hits = e.recall(query({6, 8}, 100));
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"now", "old", "zero", "future"}));
  // Same time, similarity 1: (0.2 + 0.7 + 0.09) = 0.99.
  EXPECT_DOUBLE_EQ(hits[0].similarity, 1.0);
  EXPECT_EQ(hits[0].recency, 1.0);
  EXPECT_DOUBLE_EQ(hits[0].score, 0.99);
  EXPECT_EQ(hits[0].confidence, 0.9);
  // 100 units later (one half-life): recency 0.5, score 0.1 + 0.7 + 0.09.
  EXPECT_EQ(hits[1].recency, 0.5);
  EXPECT_DOUBLE_EQ(hits[1].score, 0.89);
  // Zero-norm record: similarity 0, score 0.2 + 0 + 0.1.
  EXPECT_EQ(hits[2].similarity, 0.0);
  EXPECT_DOUBLE_EQ(hits[2].score, 0.3);
  // Made after the query: recency 1; orthogonal: similarity 0; 0.2 + 0.02.
  EXPECT_EQ(hits[3].recency, 1.0);
  EXPECT_DOUBLE_EQ(hits[3].similarity, 0.0);
  EXPECT_DOUBLE_EQ(hits[3].score, 0.22);
  EXPECT_EQ(hits[3].record.content, "text of future");

  // Ages at the ends of the i64 range neither overflow nor go negative.
  MemoryEngine ends = makeEngine();
  // "first" at kMinI64 in lane 0, "last" at kMaxI64 in lane 1, both along the probe.
  expectApplied(ends, {commit(record("first", 0, kMinI64, {1, 0})),
                       commit(record("last", 1, kMaxI64, {1, 0}))});
  // With now at kMaxI64, "last" has age 0 and scores 0.2 + 0.7 + 0.05 = 0.95; "first" has age
  // kMaxI64 − kMinI64, which overflows int64, yet its recency is 0 and its score 0.7 + 0.05 =
  // 0.75.
  const std::vector<MemoryHit> late = ends.recall(query({1, 0}, kMaxI64));
  ASSERT_EQ(ids(late), (std::vector<std::string>{"last", "first"}));
  EXPECT_EQ(late[1].recency, 0.0);
  EXPECT_DOUBLE_EQ(late[1].score, 0.75);
  // With now at kMinI64 both records lie at or after the query time, so both recencies are 1.
  const std::vector<MemoryHit> early = ends.recall(query({1, 0}, kMinI64));
  EXPECT_EQ(early[0].recency, 1.0);
  EXPECT_EQ(early[1].recency, 1.0);
}

TEST(MemoryEngine, EqualScoresPutNewerThenGreaterIdFirst) {
  MemoryEngine e = makeEngine({8, 8, 8});
  // All made at or after the query time with one embedding and confidence:
  // every score is equal, so time and id decide. Ids compare as unsigned
  // bytes: "\xC3\xA9" (é) is above "z"; a proper prefix is smaller.
  expectApplied(e, {commit(record("a", 0, 7, {1, 1})), commit(record("ab", 1, 7, {1, 1})),
                    commit(record("b", 2, 7, {1, 1})), commit(record("z", 0, 7, {1, 1})),
                    commit(record("\xC3\xA9", 1, 7, {1, 1})), commit(record("old", 2, 3, {1, 1})),
                    commit(record("new", 0, 9, {1, 1}))});
  // "new" (time 9) first, then the five at time 7 by descending id, then "old" (time 3).
  EXPECT_EQ(ids(e.recall(query({2, 2}, 0))),
            (std::vector<std::string>{"new", "\xC3\xA9", "z", "b", "ab", "a", "old"}));
  // topK cuts the same ranking after three.
  EXPECT_EQ(ids(e.recall(query({2, 2}, 0, 3))), (std::vector<std::string>{"new", "\xC3\xA9", "z"}));
}

// Records taken over by a snapshot may carry a NaN confidence; their scores
// are NaN and come after every number, among themselves newer first, then
// greater id first.
TEST(MemoryEngine, NaNScoresComeAfterEveryNumber) {
  // Built as a blob and loaded, since commit refuses a NaN confidence while load keeps it.
  const Bytes bytes = blob({record("n1", 0, 3, {1, 0}, kNaN), record("lo", 0, 2, {1, 0}, 0.1)},
                           {record("n2", 1, 9, {1, 0}, kNaN), record("hi", 1, 1, {1, 0}, 0.9)},
                           {record("n3", 2, 9, {1, 0}, kNaN), record("mid", 2, 0, {1, 0}, 0.5)});
  const MemoryEngine e = MemoryEngine::load(bytes);
  // Every time is at or after now 0 and every similarity is 1, so scores are 0.9 + 0.1 ·
  // confidence: hi 0.99, mid 0.95, lo 0.91. Among NaN scores, n3 and n2 share time 9 and order by
  // id; n1 at time 3 comes last.
  const std::vector<MemoryHit> hits = e.recall(query({1, 0}, 0));
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"hi", "mid", "lo", "n3", "n2", "n1"}));
  EXPECT_DOUBLE_EQ(hits[0].score, 0.99);
  EXPECT_DOUBLE_EQ(hits[2].score, 0.91);
  EXPECT_TRUE(std::isnan(hits[3].score));
  // topK trims after ranking, so the NaN records are the first to go.
  EXPECT_EQ(ids(e.recall(query({1, 0}, 0, 4))),
            (std::vector<std::string>{"hi", "mid", "lo", "n3"}));
  EXPECT_EQ(ids(e.recall(query({1, 0}, 0, 3))), (std::vector<std::string>{"hi", "mid", "lo"}));

  // A NaN embedding element makes the similarity NaN; minSimilarity cannot
  // skip it (no comparison with NaN holds), so it ranks last.
  const MemoryEngine nanEmbedding =
      MemoryEngine::load(blob({record("nan", 0, 0, {kNaN, 0})}, {record("ok", 1, 0, {0, 1})}));
  // "ok" is orthogonal to the probe and scores 0.2 + 0 + 0.05 = 0.25, still above "nan".
  EXPECT_EQ(ids(nanEmbedding.recall(query({1, 0}, 0))), (std::vector<std::string>{"ok", "nan"}));
}

TEST(MemoryEngine, SnapshotFollowsTheLayoutAndRoundTrips) {
  // Capacities and scoring differ from the defaults so the header bytes checked below show them.
  MemoryEngine e(MemoryCapacities{5, 6, 7}, MemoryScoring{0.5, 0.25, 0.125, 64});
  MemoryRecord withPayload = record("p", 2, -4, {0.25, -1.5, 3}, 0.75, "sess");
  withPayload.payload = sealedPayload();
  withPayload.content = "Uživatel komunikuje česky.";
  withPayload.space.projection = "proj";
  withPayload.space.lora = "lora";
  // Recomputed after projection and lora are set, so the id covers them.
  withPayload.space.id = computeEmbeddingSpaceId(withPayload.space);
  const MemoryRecord plain0 = record("x", 0, 11, {1, 2});
  const MemoryRecord plain1 = record("y", 0, 12, {3, 4});
  // Committed out of id order: lane 0 becomes y, x, and the expected blob keeps that commit order.
  expectApplied(e, {commit(withPayload), commit(plain1), commit(plain0)});

  const Bytes bytes = e.snapshot();
  EXPECT_EQ(bytes,
            blob({plain1, plain0}, {}, {withPayload}, header({5, 6, 7}, {0.5, 0.25, 0.125, 64})));
  // Fixed offsets of the header.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "NMEMORY1");
  // Version at 8, lane 0 capacity's low byte at 12, half-life's low byte at 60, ablation flags at
  // 68 and 69; 5 and 64 at the lower offsets show the numbers are stored low byte first.
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[12], 5);
  EXPECT_EQ(bytes[60], 64);
  EXPECT_EQ(bytes[68], 0);
  EXPECT_EQ(bytes[69], 0);

  const MemoryEngine back = MemoryEngine::load(bytes);
  // Load then snapshot gives back the same bytes, payload and non-ASCII text included.
  EXPECT_EQ(back.snapshot(), bytes);
  EXPECT_EQ(back.capacity(2), 7u);
  EXPECT_EQ(back.scoring().halfLife, 64);
  ASSERT_EQ(back.lane(2).size(), 1u);
  const MemoryRecord& p = back.lane(2)[0];
  ASSERT_TRUE(p.payload.has_value());
  EXPECT_EQ(p.payload->descriptor, sealedPayload().descriptor);
  EXPECT_EQ(p.payload->contentHash, sealedPayload().contentHash);
  EXPECT_EQ(p.content, "Uživatel komunikuje česky.");
  EXPECT_EQ(p.space, withPayload.space);
  EXPECT_EQ(p.embedding, withPayload.embedding);
  EXPECT_EQ(p.time, -4);

  // An empty engine round-trips too.
  const MemoryEngine fresh = makeEngine();
  EXPECT_EQ(MemoryEngine::load(fresh.snapshot()).snapshot(), fresh.snapshot());
}

TEST(MemoryEngine, AblationFlagsComeOnlyFromASnapshot) {
  // Both flags set: apply accepts an invalid batch without change, recall is empty.
  const Bytes bytes =
      blob({record("a", 0, 0, {1, 0})}, {}, {}, header({4, 4, 4}, {0.7, 0.2, 0.1, 100}, 1, 1));
  MemoryEngine e = MemoryEngine::load(bytes);
  EXPECT_TRUE(e.applyAblated());
  EXPECT_TRUE(e.recallAblated());
  // forget("") would normally be refused; with apply ablated the result claims success, yet
  // forget("a") is not carried out and the bytes stay as loaded.
  const MemoryApplyResult r = e.apply(std::vector<MemoryOperation>{forget(""), forget("a")});
  EXPECT_TRUE(r.applied);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(e.snapshot(), bytes);
  // This probe does not match its space and would normally throw; with recall ablated the result
  // is empty.
  MemoryQuery bad = query({1, 0, 0});
  bad.space = space(2);
  EXPECT_TRUE(e.recall(bad).empty());

  const MemoryEngine onlyRecall = MemoryEngine::load(
      blob({record("a", 0, 0, {1, 0})}, {}, {}, header({4, 4, 4}, {0.7, 0.2, 0.1, 100}, 0, 1)));
  EXPECT_FALSE(onlyRecall.applyAblated());
  // Apply is not ablated here, yet a matching query still recalls nothing.
  EXPECT_TRUE(onlyRecall.recall(query({1, 0})).empty());
}

TEST(MemoryEngine, LoadTakesRecordsAsStored) {
  // A confidence of 2, a duplicate id, a kind byte that disagrees with the
  // lane and an embedding outside its space are all kept: the lane is the
  // record's position in the blob.
  MemoryRecord odd = record("dup", 1, 0, {1, 0}, 2.0);
  MemoryRecord twin = record("dup", 2, 5, {1, 0});
  // The space claims dimension 3 for a 2-element embedding, which commit would refuse.
  twin.space.dimension = 3;
  const Bytes bytes = blob({odd}, {}, {twin});
  MemoryEngine e = MemoryEngine::load(bytes);
  // Nothing is changed on load: the snapshot equals the input blob byte for byte.
  EXPECT_EQ(e.snapshot(), bytes);
  ASSERT_EQ(e.lane(0).size(), 1u);
  EXPECT_EQ(e.lane(0)[0].kind, 1);
  EXPECT_EQ(e.lane(0)[0].confidence, 2.0);
  EXPECT_EQ(e.lane(2).size(), 1u);
  // Forget takes the first of the twins in lane order; the other stays and
  // still blocks a commit of its id.
  expectApplied(e, {forget("dup")});
  EXPECT_TRUE(e.lane(0).empty());
  EXPECT_EQ(e.lane(2).size(), 1u);
  expectRefused(e, {commit(record("dup", 0, 0, {1, 0}))}, "duplicate memory record dup");
}

TEST(MemoryEngine, LoadRejectsEachFaultWithItsMessage) {
  const MemoryRecord plain = record("r", 0, 1, {1, 0});
  MemoryRecord paid = plain;
  paid.payload = sealedPayload();
  // One record in lane 0 and two empty lanes, with optional raw overrides, sealed so the checksum
  // passes and only the intended problem remains.
  auto withRecord = [](const MemoryRecord& r, Raw raw = {}) {
    Bytes b = header();
    appendU64(b, 1);
    putRecord(b, r, raw);
    appendU64(b, 0);
    appendU64(b, 0);
    return seal(std::move(b));
  };
  // Copies a valid record, changes one field and builds its blob, for values that only reach the
  // engine through load.
  auto mutated = [&](void (*change)(MemoryRecord&), const MemoryRecord& from) {
    MemoryRecord r = from;
    change(r);
    return withRecord(r);
  };
  const Bytes good = blob({plain});
  Bytes badMagicAndSum = good;
  // Edited without resealing, so both the magic and the checksum are wrong.
  badMagicAndSum[0] = 'X';
  Bytes trailing = good;
  // The body gains one zero byte after lane 2 and is resealed: every field parses, then a byte
  // remains.
  trailing.resize(trailing.size() - 8);
  trailing.push_back(0);
  trailing = seal(std::move(trailing));
  const Bytes head = header();
  Bytes hugeLane = header();
  // Claims kMaxU64 records in lane 0 with none following.
  appendU64(hugeLane, kMaxU64);
  Bytes hugeString = header();
  appendU64(hugeString, 1);
  appendU64(hugeString, kMaxU64);  // the id's length
  // Trailing bytes and an over-full lane: trailing is reported first.
  Bytes overFull = header({1, 1, 1});
  putLane(overFull, {plain, record("s", 0, 1, {1, 0})});
  putLane(overFull, {});
  putLane(overFull, {});
  Bytes overFullTrailing = overFull;
  overFullTrailing.push_back(0);

  struct Row {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Paired rows fix part of load's check order: the checksum before the magic, and the magic
  // before the header's length, since eight bytes of a wrong magic report "unsupported" rather
  // than "truncated". Ablation bytes must be 0 or 1, and trailing bytes are reported before a lane
  // over its capacity.
  const Row rows[] = {
      {"empty", {}, "truncated memory snapshot"},
      {"seven bytes", Bytes(7, 0), "truncated memory snapshot"},
      {"checksum only", seal({}), "truncated memory snapshot"},
      {"checksum of a short magic", seal(Bytes{'N', 'M', 'E'}), "truncated memory snapshot"},
      {"no version", seal(Bytes{'N', 'M', 'E', 'M', 'O', 'R', 'Y', '1', 1}),
       "truncated memory snapshot"},
      {"checksum before magic", badMagicAndSum, "memory snapshot checksum mismatch"},
      {"wrong magic", patched(good, 7, '2'), "unsupported memory snapshot"},
      {"magic before length", seal(Bytes{'N', 'M', 'E', 'M', 'O', 'R', 'Y', '2'}),
       "unsupported memory snapshot"},
      {"version 2", patched(good, 8, 2), "unsupported memory snapshot"},
      {"header cut", seal(Bytes(head.begin(), head.begin() + 40)), "truncated memory snapshot"},
      {"zero capacity", blob({}, {}, {}, header({4, 0, 4})),
       "memory lane capacity must be positive"},
      {"NaN weight", blob({}, {}, {}, header({4, 4, 4}, {kNaN, 0.2, 0.1, 100})),
       "invalid memory score weights"},
      {"half-life 0", blob({}, {}, {}, header({4, 4, 4}, {0.7, 0.2, 0.1, 0})),
       "invalid memory score weights"},
      {"no ablation bytes", seal(Bytes(head.begin(), head.begin() + 69)),
       "truncated memory snapshot"},
      {"apply ablation 2", patched(good, 68, 2), "invalid memory ablation"},
      {"recall ablation 255", patched(good, 69, 255), "invalid memory ablation"},
      {"no lane counts", seal(header()), "truncated memory snapshot"},
      {"huge lane count", seal(hugeLane), "truncated memory snapshot"},
      {"huge string length", seal(hugeString), "truncated memory snapshot"},
      {"payload flag 2", withRecord(plain, Raw::payloadFlagOf(2)), "invalid memory payload flag"},
      {"huge shape count", withRecord(paid, Raw::shapeCountOf(kMaxU64)),
       "invalid memory payload shape"},
      {"payload dtype 8",
       mutated([](MemoryRecord& r) { r.payload->descriptor.dtype = static_cast<DType>(8); }, paid),
       "invalid memory payload metadata"},
      {"payload format 3", mutated([](MemoryRecord& r) { r.payload->descriptor.format = 3; }, paid),
       "invalid memory payload metadata"},
      {"device kind 2",
       mutated([](MemoryRecord& r) { r.payload->descriptor.placement.deviceKind = 2; }, paid),
       "invalid memory payload metadata"},
      {"seal 2", mutated([](MemoryRecord& r) { r.payload->sealed = 2; }, paid),
       "invalid memory payload seal"},
      {"kind 3", mutated([](MemoryRecord& r) { r.kind = 3; }, plain), "invalid memory kind"},
      {"space dtype 8",
       mutated([](MemoryRecord& r) { r.space.dtype = static_cast<DType>(8); }, plain),
       "invalid memory snapshot dtype"},
      {"huge embedding count", withRecord(plain, Raw::embeddingCountOf(kMaxU64)),
       "invalid memory embedding length"},
      // Two elements are stored, then the two empty lane counts: 32 bytes,
      // room for 4 values; 5 is one too many.
      {"embedding count one past the bytes left", withRecord(plain, Raw::embeddingCountOf(5)),
       "invalid memory embedding length"},
      {"embedding count eating the lane counts", withRecord(plain, Raw::embeddingCountOf(4)),
       "truncated memory snapshot"},
      {"trailing byte", trailing, "trailing memory snapshot bytes"},
      {"lane over capacity", seal(overFull), "memory snapshot exceeds capacity"},
      {"trailing before capacity", seal(overFullTrailing), "trailing memory snapshot bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectThrow<std::invalid_argument>([&] { MemoryEngine::load(row.bytes); }, row.message);
  }
  // A failed load leaves the engine the caller meant to replace as it was.
  MemoryEngine kept = MemoryEngine::load(good);
  // Load throws before the assignment happens, so kept still holds the engine read from good.
  EXPECT_THROW(kept = MemoryEngine::load(trailing), std::invalid_argument);
  EXPECT_EQ(kept.snapshot(), good);
}

TEST(MemoryEngine, HostileBlobsAreRefusedWithoutHarm) {
  MemoryRecord paid = record("paid", 2, -3, {0.5, 0.25}, 0.75, "sess");
  paid.payload = sealedPayload();
  // Covers all three lanes, including a payload record in lane 1 whose kind 2 differs from its
  // lane.
  const Bytes good = blob({record("a", 0, 1, {1, 0})}, {record("b", 1, 2, {0, 1}), paid},
                          {record("c", 2, 3, {1, 1})});
  // Everything but the trailing 8-byte hash64.
  const std::size_t bodySize = good.size() - 8;

  // Every truncation: the last eight bytes are no longer the checksum.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    expectThrow<std::invalid_argument>(
        [&] { MemoryEngine::load(std::span(good).first(cut)); },
        cut < 8 ? "truncated memory snapshot" : "memory snapshot checksum mismatch");
  }
  // Every truncation of the body with a correct checksum: the reader runs out
  // of bytes, or finds a count larger than the bytes left.
  const std::set<std::string> shortfalls = {"truncated memory snapshot",
                                            "invalid memory embedding length",
                                            "invalid memory payload shape"};
  // A body cut anywhere and resealed passes the checksum, so the reader itself must notice the
  // missing bytes; these three messages are the only ones allowed.
  for (std::size_t cut = 0; cut < bodySize; ++cut) {
    const Bytes shorter =
        seal(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    try {
      MemoryEngine::load(shorter);
      ADD_FAILURE() << "a body cut at " << cut << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(shortfalls.contains(e.what())) << cut << ": " << e.what();
    }
  }
  // Every byte changed (each bit in turn): the checksum catches it. With the
  // checksum recomputed, the blob is either refused with a reader's error or
  // read back exactly, never anything else (a huge allocation, a crash).
  std::size_t accepted = 0;
  // Flipping any single bit, checksum bytes included, must make the checksum fail.
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = good;
      flipped[at] ^= static_cast<std::uint8_t>(1u << bit);
      expectThrow<std::invalid_argument>([&] { MemoryEngine::load(flipped); },
                                         "memory snapshot checksum mismatch");
      // A flip inside the checksum has no body to reseal.
      if (at >= bodySize) continue;
      flipped.resize(bodySize);
      const Bytes resealed = seal(std::move(flipped));
      // Resealed, a flip inside a text or a number can still parse; then the loaded engine must
      // give back the flipped bytes exactly.
      try {
        const MemoryEngine e = MemoryEngine::load(resealed);
        EXPECT_EQ(e.snapshot(), resealed) << "byte " << at << " bit " << bit;
        ++accepted;
      } catch (const std::invalid_argument&) {
      } catch (const std::exception& e) {
        // Any other std::exception, such as std::bad_alloc from an oversized allocation, fails the
        // test.
        ADD_FAILURE() << "byte " << at << " bit " << bit << ": " << e.what();
      }
    }
  }
  EXPECT_GT(accepted, 0u);  // changes inside texts and numbers are still valid blobs
}
