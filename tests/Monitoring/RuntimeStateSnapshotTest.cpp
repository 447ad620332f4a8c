/*
 * Checks the JSON document a RuntimeStateSnapshot writes, and the snapshot cache behind the
 * monitoring service. The first tests build snapshots by hand and compare toJson with exact
 * strings, covering status names, key order, escaping and rejection of a bad observation. The
 * SnapshotCache tests drive a Harness whose clock and source the test sets directly. They count
 * source calls and read barrier_sequence to tell which capture each caller got. Together they
 * expect a capture to stay fresh for 50 ms from when it was stored, a failed capture to leave the
 * cache alone, and captures never to overlap while stale copies keep being served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../Support/ExpectThrow.h"
#include "MonitoringFixture.h"

using namespace monitoring_test;

namespace {

// Nanoseconds per millisecond: the harness clock counts nanoseconds, as the "50 ms and 1 ns later"
// row shows.
constexpr std::uint64_t kMs = 1000000;

// Waits (bounded, so a broken cache fails instead of hanging) until `ready`.
bool waitFor(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex);
  // wait_for with a predicate returns the predicate's last value, so false means ten seconds
  // passed without ready becoming true; each notify rechecks it under the lock.
  return changed.wait_for(lock, std::chrono::seconds(10), ready);
}

}  // namespace

TEST(RuntimeStateSnapshot, StatusNames) {
  EXPECT_EQ(snapshotStatusName(SnapshotStatus::complete), "complete");
  EXPECT_EQ(snapshotStatusName(SnapshotStatus::partial), "partial");
  // A value outside the enumerators, 7 here, is named "partial" like any status other than
  // complete.
  EXPECT_EQ(snapshotStatusName(static_cast<SnapshotStatus>(7)), "partial");
  // Indices 0 to 4 name the five subject statuses; 5, 6 and 7, and the cast of -1 below, all fall
  // back to "invalid".
  const char* names[] = {"captured", "missing", "unsupported", "stale_epoch",
                         "deadline_exceeded", "invalid", "invalid", "invalid"};
  for (int v = 0; v < 8; ++v) {
    EXPECT_EQ(subjectStatusName(static_cast<SubjectStatus>(v)), names[v]) << v;
  }
  EXPECT_EQ(subjectStatusName(static_cast<SubjectStatus>(-1)), "invalid");
}

TEST(RuntimeStateSnapshot, NewSnapshotDefaults) {
  const RuntimeStateSnapshot s;
  // A default snapshot has zero counters, an empty system_id, no subjects and status partial; keys
  // come out in alphabetical order.
  EXPECT_EQ(s.toJson(),
            "{\"barrier_sequence\":0,\"captured_at_ns\":0,\"deadline_ns\":0,\"epoch\":0,"
            "\"logical_time\":0,\"schema\":\"nivora-runtime-state/1\",\"status\":\"partial\","
            "\"subjects\":[],\"system_id\":\"\"}");
}

TEST(RuntimeStateSnapshot, DocumentWithSubjects) {
  RuntimeStateSnapshot s;
  s.system_id = "pelorin-live";
  s.epoch = 2;
  s.barrier_sequence = 7;
  // logical_time is signed and must keep its minus sign; deadline_ns at the largest uint64 checks
  // that the full unsigned range prints without wrapping.
  s.logical_time = -5;
  s.captured_at_ns = 100;
  s.deadline_ns = 18446744073709551615ULL;
  s.status = SnapshotStatus::complete;
  const ObservationEnvelope host = envelope(EntityKind::host, "local");
  // addCapturedSubject fills id, status captured and an empty diagnostic from the envelope, as the
  // assertions below check.
  s.addCapturedSubject(host);
  // Control bytes are escaped as \u00XX, never copied raw, so the document
  // always parses.
  s.subjects.push_back({"device:gpu0", static_cast<SubjectStatus>(7), "a\tb\x01\"", std::nullopt});

  ASSERT_EQ(s.subjects[0].id, "host:pelorin-live/local");
  EXPECT_EQ(s.subjects[0].status, SubjectStatus::captured);
  EXPECT_EQ(s.subjects[0].diagnostic, "");

  // The second subject has out-of-range status 7 and no observation, so it is written with status
  // "invalid" and observation null; the host observation is embedded as its own toJson text.
  const std::string expected =
      "{\"barrier_sequence\":7,\"captured_at_ns\":100,\"deadline_ns\":18446744073709551615,"
      "\"epoch\":2,\"logical_time\":-5,\"schema\":\"nivora-runtime-state/1\","
      "\"status\":\"complete\",\"subjects\":[{\"diagnostic\":\"\",\"id\":\"host:pelorin-live/local\","
      "\"observation\":" +
      host.toJson() +
      ",\"status\":\"captured\"},{\"diagnostic\":\"a\\tb\\u0001\\\"\",\"id\":\"device:gpu0\","
      "\"observation\":null,\"status\":\"invalid\"}],\"system_id\":\"pelorin-live\"}";
  EXPECT_EQ(s.toJson(), expected);

  // ordered_json keeps keys in parse order, so keysInOrder reports the order toJson wrote; the
  // escaped diagnostic also parses back to its original bytes.
  const auto parsed = ordered_json::parse(s.toJson());
  EXPECT_EQ(keysInOrder(parsed),
            (std::vector<std::string>{"barrier_sequence", "captured_at_ns", "deadline_ns", "epoch",
                                      "logical_time", "schema", "status", "subjects",
                                      "system_id"}));
  EXPECT_EQ(keysInOrder(parsed["subjects"][1]),
            (std::vector<std::string>{"diagnostic", "id", "observation", "status"}));
  EXPECT_EQ(parsed["subjects"][1]["diagnostic"], "a\tb\x01\"");
}

TEST(RuntimeStateSnapshot, InvalidObservationGivesNoDocument) {
  RuntimeStateSnapshot s;
  // addCapturedSubject accepts the "bad id" envelope, and the rejection only happens when toJson
  // runs, which throws instead of writing a document.
  s.addCapturedSubject(envelope(EntityKind::host, "bad id"));
  test_support::expectThrow<std::invalid_argument>([&] { (void)s.toJson(); },
                                                   "invalid observation");
}

// Each row uses a fresh Harness. The first snapshot at 1000 ns stores capture 1, and the second
// call captures again only when the clock is more than 50 ms past the store or earlier than it.
// Example: 1000 + 50 ms is still served from the cache (one call), while 1000 + 50 ms + 1 ns
// captures (two calls, barrier_sequence 2).
TEST(SnapshotCache, FreshnessAtItsEdges) {
  struct Row {
    const char* name;
    std::uint64_t secondCallAt;
    int expectedCalls;
  };
  const std::uint64_t stored = 1000;
  const Row rows[] = {
      {"same instant", stored, 1},
      {"10 ms later", stored + 10 * kMs, 1},
      {"exactly 50 ms later", stored + 50 * kMs, 1},
      {"50 ms and 1 ns later", stored + 50 * kMs + 1, 2},
      {"clock earlier than the store", stored - 1, 2},
  };
  for (const auto& row : rows) {
    Harness h;
    const auto service = h.service();
    h.clock.now = stored;
    const auto first = service->snapshot();
    EXPECT_EQ(first.barrier_sequence, 1u) << row.name;
    h.clock.now = row.secondCallAt;
    const auto second = service->snapshot();
    EXPECT_EQ(h.source.calls.load(), row.expectedCalls) << row.name;
    // barrier_sequence equals the capture count here, so it identifies which capture the second
    // caller received.
    EXPECT_EQ(second.barrier_sequence, static_cast<std::uint64_t>(row.expectedCalls)) << row.name;
  }
}

TEST(SnapshotCache, AgeCountsFromTheEndOfTheCapture) {
  Harness h;
  // The entry is stamped when the capture ends at 5 ms. So 55 ms is exactly 50 ms old and fresh,
  // while one nanosecond more captures again; counting age from the start at 0 would already
  // capture at 55 ms.
  h.source.during = [&] { h.clock.now += 5 * kMs; };  // a capture takes 5 ms
  const auto service = h.service();
  service->snapshot();  // begins at 0, stored at 5 ms
  h.clock.now = 55 * kMs;
  service->snapshot();
  EXPECT_EQ(h.source.calls.load(), 1);
  h.clock.now = 55 * kMs + 1;
  service->snapshot();
  EXPECT_EQ(h.source.calls.load(), 2);
}

TEST(SnapshotCache, FailedCaptureKeepsTheCacheAndTheNextRequestRetries) {
  Harness h;
  const auto service = h.service();
  const auto system = request("GET", "/api/v1/system");

  // With no cache, a failing source makes every route answer 503, and each request tries the
  // source again: three calls by the first success.
  h.source.failing = true;
  auto failed = service->handle(system);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, errorBody("snapshot_unavailable", "monitoring source is unavailable"));
  EXPECT_EQ(service->handle(request("GET", "/api/v1/hosts")).status, 503);

  h.source.failing = false;
  EXPECT_EQ(service->handle(system).status, 200);
  EXPECT_EQ(h.source.calls.load(), 3);

  // A failure with a cache present leaves that cache as it was.
  h.clock.now = 100 * kMs;
  h.source.failing = true;
  EXPECT_EQ(service->handle(system).status, 503);
  // At 10 ms the entry stored at 0 is fresh again. So barrier_sequence 3 and a call count still at
  // 4 show that the failed capture at 100 ms neither replaced nor restamped the entry; a 100 ms
  // stamp would make 10 ms count as earlier and force a capture.
  h.clock.now = 10 * kMs;
  h.source.failing = false;
  EXPECT_EQ(service->snapshot().barrier_sequence, 3u);
  EXPECT_EQ(h.source.calls.load(), 4);
}

TEST(SnapshotCache, OthersGetTheOldCopyWhileOneRequestCaptures) {
  constexpr int kThreads = 8;
  Harness h;
  const auto service = h.service();
  service->snapshot();  // cache at 0 holds capture 1

  std::mutex mutex;
  std::condition_variable changed;
  int returned = 0;
  bool capturerWaitedInVain = false;
  // The capturing thread blocks inside the source until the other seven have returned, which can
  // only happen if they were given capture 1 without waiting; otherwise the wait times out and
  // sets capturerWaitedInVain.
  h.source.during = [&] {
    if (!waitFor(mutex, changed, [&] { return returned == kThreads - 1; })) {
      capturerWaitedInVain = true;
    }
  };
  h.clock.now = 1000 * kMs;  // the cache is stale for everybody

  std::vector<std::uint64_t> sequences(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      sequences[i] = service->snapshot().barrier_sequence;
      // The counter changes under the same mutex the capturer waits on, and notify_all makes it
      // recheck.
      std::lock_guard<std::mutex> lock(mutex);
      ++returned;
      changed.notify_all();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(capturerWaitedInVain) << "the other requests waited for the capture";
  EXPECT_EQ(h.source.calls.load(), 2);
  // Only the capturer sees capture 2; the seven others got the stale capture 1.
  EXPECT_EQ(std::count(sequences.begin(), sequences.end(), 2u), 1);
  EXPECT_EQ(std::count(sequences.begin(), sequences.end(), 1u), kThreads - 1);
}

TEST(SnapshotCache, RequestsBeforeTheFirstCaptureEachCaptureInTurn) {
  constexpr int kThreads = 6;
  Harness h;
  const auto service = h.service();

  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<bool> readsMissing{false};
  // With no cache there is no old copy to serve, so the six callers must capture one after
  // another; maxInFlight records the most callbacks ever running at once.
  h.source.during = [&] {
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    // A failed compare_exchange_weak reloads seen, and the loop ends once seen is at least now, so
    // maxInFlight only grows.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Hold the first capture until every request has taken its clock reading.
    for (int spin = 0; h.clock.reads.load() < kThreads; ++spin) {
      // Bounds the spin so that a missing clock reading fails the test instead of hanging it.
      if (spin > 10000000) {
        readsMissing = true;
        break;
      }
      std::this_thread::yield();
    }
    h.clock.now += 1;  // the capture ends later than any reading taken before it
    --inFlight;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { service->snapshot(); });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(readsMissing);
  // Every reading predates the end of the first capture, and a store later than the reading counts
  // as stale, so each caller captures once: six calls.
  EXPECT_EQ(h.source.calls.load(), kThreads);
  EXPECT_EQ(maxInFlight.load(), 1) << "captures overlapped";
}

TEST(SnapshotCache, FreshCacheServesManyThreadsWithoutCapturing) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 300;
  Harness h;
  h.source.snapshot.addCapturedSubject(envelope(EntityKind::host, "local"));
  const auto service = h.service();
  service->snapshot();
  // Exactly 50 ms is the inclusive edge of freshness, so 8 x 300 requests over two routes must all
  // return 200 from the single stored capture.
  h.clock.now = 50 * kMs;  // still fresh, at the limit

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r) {
        const auto page = service->handle(request("GET", r % 2 ? "/api/v1/system" : "/api/v1/hosts"));
        if (page.status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.source.calls.load(), 1);
}
