/*
 * Checks the bucket event store, which hands out scheduled events one window of width d_min at a
 * time, ordered by time and then by id, and refuses events for a window it has already handed out.
 * Each test builds a store from a d_min and a ring size, schedules events made by at(), and pulls
 * windows with popWindow, mostly through drain(), which collects every window that starts before a
 * limit. Beyond ordering, the tests cover cancellation, events far outside the ring, time
 * overflow, the saved blob's layout and its refusal of damaged input, and a seeded random run
 * compared against a plain list model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Dpsh/BucketEventStore.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// Sets only time and target, with a fixed weight of 0.5; the id is left for schedule() to assign.
Event at(ModelTime time, NodeId target = 0) {
  Event e;
  e.time = time;
  e.target = target;
  e.weight = 0.5;
  return e;
}

// One handed-out window: its bounds, and the times and ids of its events in the order the store
// gave them.
struct Window {
  ModelTime start = 0;
  ModelTime end = 0;
  std::vector<ModelTime> times;
  std::vector<std::uint64_t> ids;
};

// Every window up to `limit`, in order.
std::vector<Window> drain(BucketEventStore& store, ModelTime limit) {
  std::vector<Window> out;
  std::vector<Event> events;
  Window w;
  // One events vector is reused across calls, so popWindow must replace its contents each time; w
  // is copied into out after its vectors are refilled.
  while (store.popWindow(limit, events, w.start, w.end)) {
    w.times.clear();
    w.ids.clear();
    for (const Event& e : events) {
      w.times.push_back(e.time);
      w.ids.push_back(e.id);
    }
    out.push_back(w);
  }
  // The final false popWindow must also leave the vector empty.
  EXPECT_TRUE(events.empty());
  return out;
}

// Byte offset of the live event count in a saved blob, after the 8-byte magic, d_min, bucket
// count, another 8-byte field, the 1-byte started flag and the 8-byte next id; the events follow
// at kCountAt + 8, 64 bytes each.
constexpr std::size_t kCountAt = 8 + 8 + 8 + 8 + 1 + 8;

}  // namespace

TEST(BucketEventStoreTest, ConstructionChecksDMinThenBuckets) {
  // With d_min 0 and only 3 buckets, the d_min message is the one reported, so d_min is checked
  // first.
  expectThrow<InvalidLookahead>([] { BucketEventStore(0, 3); },
                                "the event store needs a positive d_min");
  expectThrow<InvalidLookahead>([] { BucketEventStore(10, 3); },
                                "the calendar ring needs at least four buckets");
  BucketEventStore store(10, 4);
  EXPECT_EQ(store.name(), "bucket");
  EXPECT_TRUE(store.empty());
  std::vector<Event> out{at(1)};
  ModelTime s = -1, e = -1;
  // An empty store returns false and clears the caller's vector, which started with one event.
  EXPECT_FALSE(store.popWindow(100, out, s, e));
  EXPECT_TRUE(out.empty());
}

TEST(BucketEventStoreTest, WindowsAreHandedOutInOrderAndEmptyOnesSkipped) {
  BucketEventStore store(10, 4);
  // Ids are issued in call order from 0, whatever the event times.
  EXPECT_EQ(store.schedule(at(25)), 0u);
  EXPECT_EQ(store.schedule(at(5)), 1u);
  std::vector<Event> events;
  ModelTime start = 0, end = 0;
  ASSERT_TRUE(store.popWindow(100, events, start, end));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[0].time, 5);
  // Window [10, 20) holds nothing and is skipped; this call goes straight to [20, 30).
  ASSERT_TRUE(store.popWindow(100, events, start, end));
  EXPECT_EQ(start, 20);
  EXPECT_EQ(end, 30);
  EXPECT_FALSE(store.popWindow(100, events, start, end));
  EXPECT_TRUE(store.empty());
}

TEST(BucketEventStoreTest, LimitAdmitsAWindowStartingBeforeIt) {
  BucketEventStore store(10, 4);
  store.schedule(at(12));
  store.schedule(at(22));
  // Limit 15 admits [10, 20) because it starts at 10 < 15, but not [20, 30).
  const auto windows = drain(store, 15);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].start, 10);
  // The next call with a later limit picks up where it stopped.
  const auto rest = drain(store, 21);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].start, 20);
}

TEST(BucketEventStoreTest, ProcessedWindowsRefuseEventsAndCurrentOnesAccept) {
  BucketEventStore store(10, 4);
  store.schedule(at(25));
  store.schedule(at(35));
  // Limit 30 hands out window 2, [20, 30), but not window 3, whose start equals the limit.
  ASSERT_EQ(drain(store, 30).size(), 1u);  // window 2 handed out
  expectThrow<LookaheadViolation>(
      [&] { store.schedule(at(29)); },
      "DPSH event inserted into an already processed window; d_min does not bound this edge");
  // The refused schedule used up no id.
  EXPECT_EQ(store.nextId(), 2u);
  EXPECT_EQ(store.schedule(at(30)), 2u);  // window 3 is current
  const auto windows = drain(store, 100);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].times, (std::vector<ModelTime>{30, 35}));
}

TEST(BucketEventStoreTest, SortsByTimeThenIdAndBringsFarEventsBack) {
  BucketEventStore store(10, 4);
  store.schedule(at(7));
  store.schedule(at(3));
  store.schedule(at(7));
  // Four buckets of width 10 cover windows 0 to 3 here, so this event and the next both have to
  // come back from outside the ring.
  store.schedule(at(1005));  // window 100, far beyond the ring
  store.schedule(at(55));    // window 5, beyond the ring before the start
  const auto windows = drain(store, 2000);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].times, (std::vector<ModelTime>{3, 7, 7}));
  // The two events at 7 fall back to id order, 0 then 2, after id 1 at time 3.
  EXPECT_EQ(windows[0].ids, (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(windows[1].start, 50);
  EXPECT_EQ(windows[2].start, 1000);
  EXPECT_EQ(windows[2].ids, (std::vector<std::uint64_t>{3}));
}

// The only event lies in window 100000, and the first pop hands out [1000000, 1000010) directly.
TEST(BucketEventStoreTest, FirstPopJumpsToTheEarliestLiveWindow) {
  BucketEventStore store(10, 4);
  store.schedule(at(1000005));
  const auto windows = drain(store, 2000000);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].start, 1000000);
}

TEST(BucketEventStoreTest, LongRunsOfEmptyWindowsPassInOneCall) {
  BucketEventStore store(1, 4);
  // With d_min 1 each window is one time unit wide, so the gaps below hold about 10^9 and 4 *
  // 10^12 empty windows.
  store.schedule(at(0));
  ASSERT_EQ(drain(store, 1).size(), 1u);
  // A billion empty windows between the two events.
  store.schedule(at(1000000000));
  store.schedule(at(4000000000000LL));
  const auto windows = drain(store, std::numeric_limits<ModelTime>::max());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].start, 1000000000);
  EXPECT_EQ(windows[1].start, 4000000000000LL);
  // Stopping before a far event leaves the current window at the limit.
  store.schedule(at(9000000000000LL));
  EXPECT_TRUE(drain(store, 5000000000000LL).empty());
  // With d_min 1 the window index equals the time, so the store has moved up to the limit without
  // reaching the event at 9 * 10^12.
  EXPECT_EQ(store.currentWindow(), 5000000000000LL);
}

TEST(BucketEventStoreTest, CancelledEventsAreNeverHandedOut) {
  BucketEventStore store(10, 4);
  const std::uint64_t a = store.schedule(at(5));
  const std::uint64_t b = store.schedule(at(500));
  EXPECT_TRUE(store.cancel(a));
  // cancel is true only once per live id; a repeat and an id never issued are both false.
  EXPECT_FALSE(store.cancel(a));
  EXPECT_FALSE(store.cancel(99));
  // The event at 500 is still live.
  EXPECT_FALSE(store.empty());
  EXPECT_TRUE(store.cancel(b));
  EXPECT_TRUE(store.empty());
  EXPECT_TRUE(drain(store, 1000).empty());

  const std::uint64_t c = store.schedule(at(15));
  store.schedule(at(16));
  const auto windows = drain(store, 1000);
  ASSERT_EQ(windows.size(), 1u);
  // Once its window has been handed out an event is no longer live, so cancel returns false.
  EXPECT_FALSE(store.cancel(c));  // already handed out
}

TEST(BucketEventStoreTest, NegativeWindowsDoNotShareABucketWithLaterOnes) {
  // Window -1 and window 3 fall in the same bucket of a four-bucket ring.
  BucketEventStore store(10, 4);
  // Scheduled out of time order, yet the event at -15 must come out first, alone in the window
  // that starts at -10.
  store.schedule(at(35));
  store.schedule(at(-15));
  const auto windows = drain(store, 100);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].times, (std::vector<ModelTime>{-15}));
  EXPECT_EQ(windows[0].start, -10);
  EXPECT_EQ(windows[1].times, (std::vector<ModelTime>{35}));
}

TEST(BucketEventStoreTest, WindowEndBeyondTheTimeRangeOverflows) {
  BucketEventStore store(10, 4);
  store.schedule(at(std::numeric_limits<ModelTime>::max() - 2));
  std::vector<Event> events;
  ModelTime s = 0, e = 0;
  // The only window starts near the largest ModelTime and its end, start + 10, would pass it, so
  // the pop throws.
  expectThrow<TimeOverflow>(
      [&] { store.popWindow(std::numeric_limits<ModelTime>::max(), events, s, e); },
      "DPSH model time overflow");
  // The throwing pop still took the event out of the store.
  EXPECT_TRUE(store.empty());
}

TEST(BucketEventStoreTest, SaveAndLoadContinueTheSameSequence) {
  BucketEventStore original(10, 4);
  // Ids 0 to 5, each event targeting the node numbered as its time; cancelling id 2 removes the
  // second event at 17.
  for (ModelTime t : {5, 17, 17, 44, 300, 9}) original.schedule(at(t, static_cast<NodeId>(t)));
  original.cancel(2);
  // Window 0 goes out with the events at 5 and 9, leaving ids 1, 3 and 4 at times 17, 44 and 300.
  ASSERT_EQ(drain(original, 10).size(), 1u);
  const Bytes blob = original.save();
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 8), "DPSHBKT1");
  // A 49-byte header plus 64 bytes for each of the three live events.
  EXPECT_EQ(blob.size(), 8 + 8 + 8 + 8 + 1 + 8 + 8 + 3 * 64u);

  BucketEventStore copy(10, 4);
  copy.schedule(at(1));
  // The load replaces the copy's own event at time 1, since its save afterwards equals the blob.
  ASSERT_TRUE(copy.load(blob));
  EXPECT_EQ(copy.save(), blob);
  // The next id travels in the blob, so both stores issue 6; it joins id 3 in window [40, 50).
  EXPECT_EQ(copy.schedule(at(45)), 6u);
  EXPECT_EQ(original.schedule(at(45)), 6u);
  const auto a = drain(original, 1000);
  const auto b = drain(copy, 1000);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].start, b[i].start);
    EXPECT_EQ(a[i].times, b[i].times);
    EXPECT_EQ(a[i].ids, b[i].ids);
  }
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].ids, (std::vector<std::uint64_t>{3, 6}));
}

TEST(BucketEventStoreTest, BadBlobsAreRefusedAndChangeNothing) {
  // The good blob has window 0 handed out, live events (25, id 1) and (400, id 2), and next id 3.
  BucketEventStore source(10, 4);
  source.schedule(at(5));
  source.schedule(at(25));
  source.schedule(at(400));
  ASSERT_EQ(drain(source, 10).size(), 1u);
  const Bytes good = source.save();

  BucketEventStore target(10, 4);
  target.schedule(at(7));
  const Bytes before = target.save();

  // Every byte is needed, and nothing may follow; what loads saves back byte
  // for byte, so the flag, the order and the reserved bytes must be as the
  // writer makes them.
  dpsh_test::NamedBlobs bad = dpsh_test::truncations(good);
  bad.emplace_back("trailing byte", dpsh_test::withTrailingByte(good));
  auto patched = [&](const char* name, std::size_t at, std::uint8_t value) {
    bad.emplace_back(name, dpsh_test::patchedBlob(good, at, value));
  };
  // Byte 7 is the last byte of the magic; bytes 8 and 16 hold d_min and bucket count, which must
  // match the target's 10 and 4.
  patched("magic", 7, '2');
  patched("d_min", 8, 11);
  patched("bucket count", 16, 8);
  // kCountAt + 8 is the first event's time and 8 bytes later its id; id 9 was never issued, as the
  // next id is 3.
  patched("id not issued", kCountAt + 8 + 8, 9);
  // Time 25 becomes 3, in window 0, which was already handed out.
  patched("window already handed out", kCountAt + 8, 3);
  // The second event takes id 1, the first event's id.
  patched("repeated id", kCountAt + 8 + 64 + 8, 1);
  // The started flag is byte 32, just before the next id at 33.
  patched("started flag 2", kCountAt - 9, 2);
  patched("reserved byte of the first event", kCountAt + 8 + 17, 1);
  patched("reserved byte of the last event", kCountAt + 8 + 64 + 23, 0x80);
  // The two live events (25, id 1) and (400, id 2) the other way round.
  Bytes swapped = good;
  std::copy(good.begin() + kCountAt + 8, good.begin() + kCountAt + 8 + 64,
            swapped.begin() + kCountAt + 8 + 64);
  std::copy(good.begin() + kCountAt + 8 + 64, good.begin() + kCountAt + 8 + 128,
            swapped.begin() + kCountAt + 8);
  bad.emplace_back("events out of order", swapped);
  // Same time, ids the other way round.
  Bytes sameTime = swapped;
  // The swapped first record's time goes from 400 to 25, giving (25, id 2) ahead of (25, id 1).
  patchLe(sameTime, kCountAt + 8, 25, 8);
  bad.emplace_back("equal times, ids out of order", sameTime);
  // Count 3 is one record more than the blob holds; 2^58 records of 64 bytes make 2^64 bytes, one
  // past the largest 64-bit value.
  for (std::uint64_t count : {std::uint64_t{3}, std::uint64_t{1} << 58, ~std::uint64_t{0}}) {
    Bytes b = good;
    patchLe(b, kCountAt, count, 8);
    bad.emplace_back("count " + std::to_string(count), b);
  }
  for (const auto& [name, blob] : bad) {
    EXPECT_FALSE(target.load(blob)) << name;
    // A refused load leaves the target saving the same bytes as before.
    EXPECT_EQ(target.save(), before) << name;
  }
  // A store with 8 buckets refuses a blob written by a 4-bucket store, while the matching target
  // accepts it.
  BucketEventStore other(10, 8);
  EXPECT_FALSE(other.load(good));
  EXPECT_TRUE(target.load(good));
  EXPECT_EQ(target.save(), good);
}

TEST(BucketEventStoreTest, AHugeNextIdCostsNoMemoryUpFront) {
  // The liveness of ids below next id is not stored bit by bit.
  BucketEventStore source(10, 4);
  source.schedule(at(5));
  Bytes blob = source.save();
  const std::size_t nextIdAt = 8 + 8 + 8 + 8 + 1;
  // Byte 33 is the next id; it is raised to 2^63 - 1.
  patchLe(blob, nextIdAt, 0x7fffffffffffffffULL, 8);
  BucketEventStore store(10, 4);
  ASSERT_TRUE(store.load(blob));
  // The new event takes that id and shares window 0 with id 0, after it by time.
  EXPECT_EQ(store.schedule(at(6)), 0x7fffffffffffffffULL);
  EXPECT_EQ(drain(store, 100).front().ids, (std::vector<std::uint64_t>{0, 0x7fffffffffffffffULL}));
}

TEST(BucketEventStoreTest, AgreesWithAPlainModelUnderRandomUse) {
  // The model: live events in a list, a window handed out is the earliest
  // live one; the store must hand out the same windows, ring or overflow.
  struct Live {
    ModelTime time;
    std::uint64_t id;
  };
  const ModelTime dMin = 7;
  BucketEventStore store(dMin, 5);
  std::vector<Live> model;
  std::vector<std::uint64_t> ids;
  // Window index from which the model draws new times and limits, so it never schedules into a
  // window the store may already have passed.
  std::int64_t current = 0;  // first window still open in the model
  std::uint64_t x = 99;
  // A fixed-seed linear congruential generator, so every run replays the same 4000 steps; the
  // shift keeps the top 31 bits.
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  for (int step = 0; step < 4000; ++step) {
    // 0 to 4 schedule, 5 and 6 cancel (falling through to a pop while no id has been issued), 7
    // and 8 pop, 9 round-trips through save and load.
    const std::uint64_t op = next() % 10;
    if (op < 5) {
      // Times reach 40 windows past current, far beyond the 5-bucket ring.
      const ModelTime t = current * dMin + static_cast<ModelTime>(next() % (dMin * 40));
      const std::uint64_t id = store.schedule(at(t));
      model.push_back({t, id});
      ids.push_back(id);
    } else if (op < 7 && !ids.empty()) {
      const std::uint64_t id = ids[next() % ids.size()];
      const bool live =
          std::any_of(model.begin(), model.end(), [&](const Live& l) { return l.id == id; });
      // The chosen id may already be cancelled or handed out; cancel must agree with whether the
      // model still holds it.
      ASSERT_EQ(store.cancel(id), live);
      std::erase_if(model, [&](const Live& l) { return l.id == id; });
    } else if (op < 9) {
      const ModelTime limit = current * dMin + static_cast<ModelTime>(next() % (dMin * 30));
      std::vector<Event> events;
      ModelTime s = 0, e = 0;
      const bool got = store.popWindow(limit, events, s, e);
      std::int64_t first = INT64_MAX;
      for (const Live& l : model) first = std::min(first, l.time / dMin);
      // Times here are never negative, so l.time / dMin is the window index; a window is due only
      // if the earliest one starts before the limit.
      const bool expected = !model.empty() && first * dMin < limit;
      ASSERT_EQ(got, expected) << "step " << step;
      if (!got) {
        // While events are live, an empty pop moves current to the limit rounded up: limit 20 with
        // dMin 7 gives (20 + 6) / 7 = 3, so new times start at 21.
        if (!model.empty()) current = std::max(current, (limit + dMin - 1) / dMin);
        continue;
      }
      std::vector<Live> inWindow;
      for (const Live& l : model) {
        if (l.time / dMin == first) inWindow.push_back(l);
      }
      std::sort(inWindow.begin(), inWindow.end(), [](const Live& a, const Live& b) {
        return a.time != b.time ? a.time < b.time : a.id < b.id;
      });
      ASSERT_EQ(s, first * dMin);
      ASSERT_EQ(events.size(), inWindow.size()) << "step " << step;
      for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].id, inWindow[i].id) << "step " << step;
      }
      std::erase_if(model, [&](const Live& l) { return l.time / dMin == first; });
      // Later schedules must fall after the window just handed out.
      current = first + 1;
    } else {
      // A fresh store loads the live store's blob and must save it back unchanged; the live store
      // then reloads from the copy mid-run.
      BucketEventStore copy(dMin, 5);
      ASSERT_TRUE(copy.load(store.save()));
      ASSERT_EQ(copy.save(), store.save());
      ASSERT_TRUE(store.load(copy.save()));
    }
  }
}

TEST(BucketEventStoreTest, APopBeforeTheFirstWindowStartsNothing) {
  BucketEventStore store(10, 4);
  store.schedule(at(55));
  const auto none = drain(store, 20);
  EXPECT_TRUE(none.empty());
  // No window lay below the limit and none had been handed out, so the store stays unstarted,
  // unlike the started store in LongRunsOfEmptyWindowsPassInOneCall, which moved to its limit.
  EXPECT_FALSE(store.started());
  // Window 2 was never handed out, so an event for it is still welcome.
  store.schedule(at(25));
  const auto windows = drain(store, 100);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].times, (std::vector<ModelTime>{25}));
  EXPECT_EQ(windows[1].times, (std::vector<ModelTime>{55}));
}
