/*
 * Keeps DPSH events in a calendar queue and hands them out one window of dMin ticks at a time.
 * schedule copies an event under a fresh id into the ring bucket of its window, or into the
 * overflow kept per window, and marks the id live in a block bitmap; cancel only clears that bit.
 * popWindow moves the current window forward and takes the live events of the first window that
 * has any. As windows come within bucketCount of the current one, redistribute pulls them from the
 * overflow into the ring. save and load carry the live events and the window position, so a loaded
 * store goes on from where the saved one stopped.
 */
#include "Core/Dpsh/BucketEventStore.h"

#include <algorithm>
#include <string_view>

namespace Pelorin::Core::Dpsh {

namespace {

constexpr std::string_view kMagic{"DPSHBKT1", 8};
// Magic, dMin, bucket count, current window, the one-byte started flag, next id and event count,
// in the order save() writes them: 49 bytes.
constexpr std::size_t kHeaderBytes = 8 + 8 + 8 + 8 + 1 + 8 + 8;

// Smallest c with c * d >= x (d >= 1), in 128 bits.
__int128 ceilDiv(__int128 x, __int128 d) {
  // Divides rounding toward zero, then steps up when a remainder is left: 25 / 10 gives q = 2, and
  // 20 < 25 makes it 3, while -25 / 10 gives -2 and stays.
  __int128 q = x / d;
  if (q * d < x) ++q;
  return q;
}

}  // namespace

BucketEventStore::BucketEventStore(ModelTime dMin, std::uint64_t bucketCount)
    : dMin_(dMin), bucketCount_(bucketCount), overflowFloor_(kMaxModelTime) {
  if (dMin < 1) throw InvalidLookahead("the event store needs a positive d_min");
  if (bucketCount < 4) throw InvalidLookahead("the calendar ring needs at least four buckets");
  buckets_.resize(static_cast<std::size_t>(bucketCount));
}

bool BucketEventStore::isLive(std::uint64_t id) const {
  // An id's block is id >> 12 and its bit is id & 4095, held in word bit >> 6 at position bit &
  // 63; id 5000 lands in block 1, word 14, bit 8.
  auto it = live_.find(id >> kBlockShift);
  if (it == live_.end()) return false;
  const std::uint64_t bit = id & 4095;
  return (it->second.bits[bit >> 6] >> (bit & 63)) & 1;
}

void BucketEventStore::setLive(std::uint64_t id) {
  const std::uint64_t block = id >> kBlockShift;
  // Ids are issued in order, so consecutive schedules mostly hit the cached block and skip the
  // hash lookup.
  if (tailBlock_ == nullptr || tailBlockIndex_ != block) {
    tailBlock_ = &live_[block];
    tailBlockIndex_ = block;
  }
  const std::uint64_t bit = id & 4095;
  tailBlock_->bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  // The block count goes up without checking whether the bit was already set, so each id must be
  // set only once; schedule passes a new id each time, and load first rejects duplicates.
  ++tailBlock_->count;
  ++liveCount_;
}

bool BucketEventStore::takeLive(std::uint64_t id) {
  auto it = live_.find(id >> kBlockShift);
  if (it == live_.end()) return false;
  const std::uint64_t bit = id & 4095;
  std::uint64_t& word = it->second.bits[bit >> 6];
  const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
  // An id that was already cancelled or taken returns false, so a second cancel of the same id
  // reports false.
  if ((word & mask) == 0) return false;
  word &= ~mask;
  --liveCount_;
  // A block with no live id left is erased, and the cached pointer is dropped first because it
  // would dangle.
  if (--it->second.count == 0) {
    if (tailBlock_ == &it->second) tailBlock_ = nullptr;
    live_.erase(it);
  }
  return true;
}

void BucketEventStore::place(const Event& event) {
  const std::int64_t w = windowIndex(event.time, dMin_);
  // Compared in 128 bits so that currentWindow_ + bucketCount_ cannot overflow. Windows from the
  // current one up to bucketCount - 1 past it go into the ring, which before the first pop
  // includes every negative window; later windows go to the overflow and lower its floor.
  if (static_cast<__int128>(w) < static_cast<__int128>(currentWindow_) + bucketCount_) {
    bucketOf(w).push_back(event);
    ++ringEntries_;
  } else {
    overflow_[w].push_back(event);
    overflowFloor_ = std::min(overflowFloor_, w);
  }
}

std::uint64_t BucketEventStore::schedule(const Event& event) {
  const std::int64_t w = windowIndex(event.time, dMin_);
  // Checked before anything changes. Before the first pop every window is accepted, including
  // those below zero.
  if (started_ && w < currentWindow_) {
    throw LookaheadViolation(
        "DPSH event inserted into an already processed window; d_min does not bound this edge");
  }
  Event copy = event;
  copy.id = nextId_;
  place(copy);
  setLive(nextId_);
  return nextId_++;
}

bool BucketEventStore::cancel(std::uint64_t id) {
  // Ids not yet issued are rejected without a lookup. A cancelled event stays as a dead entry
  // where it sits until its bucket is emptied or the ring is placed again.
  return id < nextId_ && takeLive(id);
}

void BucketEventStore::redistribute() {
  if (overflow_.empty()) return;
  const __int128 end = static_cast<__int128>(currentWindow_) + bucketCount_;
  // No overflow window lies below the floor, so when the floor is at or past the ring's end, no
  // window can enter.
  if (overflowFloor_ >= end) return;
  auto moveWindow = [&](std::int64_t w, std::vector<Event>& events) {
    auto& bucket = bucketOf(w);
    bucket.insert(bucket.end(), events.begin(), events.end());
    ringEntries_ += events.size();
  };
  // Probing each window from the floor to the end costs that many lookups, and is chosen when that
  // span is no longer than the map. For example, current window 10 with 4 buckets gives an end of
  // 14, and a floor of 12 with five overflow windows probes only 12 and 13.
  if (end - overflowFloor_ <= static_cast<__int128>(overflow_.size())) {
    // Few windows entered the ring: look each up.
    for (__int128 w = overflowFloor_; w < end; ++w) {
      auto it = overflow_.find(static_cast<std::int64_t>(w));
      if (it == overflow_.end()) continue;
      moveWindow(it->first, it->second);
      overflow_.erase(it);
    }
  } else {
    for (auto it = overflow_.begin(); it != overflow_.end();) {
      if (it->first < end) {
        moveWindow(it->first, it->second);
        it = overflow_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Every window below the end has now moved, so the end becomes the new floor while the overflow
  // is non-empty.
  overflowFloor_ = overflow_.empty() ? kMaxModelTime : static_cast<std::int64_t>(end);
}

void BucketEventStore::replaceRing() {
  // Dead events are dropped here, and live ones are placed again against the new currentWindow_,
  // which may send some of them to the overflow.
  if (ringEntries_ == 0) return;
  std::vector<Event> held;
  held.reserve(static_cast<std::size_t>(ringEntries_));
  for (auto& bucket : buckets_) {
    for (const Event& e : bucket) {
      if (isLive(e.id)) held.push_back(e);
    }
    bucket.clear();
  }
  ringEntries_ = 0;
  for (const Event& e : held) place(e);
}

std::int64_t BucketEventStore::earliestLiveOverflowWindow() const {
  // Windows at or past the best found so far are skipped, and a window holding only cancelled
  // events does not count; the max is returned when the overflow holds no live event.
  std::int64_t best = kMaxModelTime;
  for (const auto& [w, events] : overflow_) {
    if (w >= best) continue;
    for (const Event& e : events) {
      if (isLive(e.id)) {
        best = w;
        break;
      }
    }
  }
  return best;
}

bool BucketEventStore::popWindow(ModelTime limit, std::vector<Event>& out, ModelTime& windowStart,
                                 ModelTime& windowEnd) {
  out.clear();
  // With no live event there is nothing to hand out, and the scans below would find nothing.
  if (liveCount_ == 0) return false;
  if (!started_) {
    // The first pop finds the earliest live window by scanning every bucket and overflow entry,
    // since before the start the ring is not ordered from any current window.
    bool found = false;
    std::int64_t first = 0;
    auto consider = [&](const Event& e) {
      if (!isLive(e.id)) return;
      const std::int64_t w = windowIndex(e.time, dMin_);
      if (!found || w < first) first = w;
      found = true;
    };
    for (const auto& bucket : buckets_) {
      for (const Event& e : bucket) consider(e);
    }
    for (const auto& entry : overflow_) {
      for (const Event& e : entry.second) consider(e);
    }
    if (!found) return false;
    // Nothing is handed out before `limit`: stay unstarted, so that events
    // for the windows before the first one are still accepted.
    if (static_cast<__int128>(first) * dMin_ >= limit) return false;
    currentWindow_ = first;
    started_ = true;
    // Before the first pop the ring was laid out from window 0; a first
    // window below it could share a bucket with a later window.
    if (first < 0) replaceRing();
    // The ring now starts at the first live window, so overflow windows within bucketCount of it
    // are pulled in before any window is taken.
    redistribute();
  }
  // Each round takes one window while that window's start is below limit.
  while (static_cast<__int128>(currentWindow_) * dMin_ < limit) {
    if (ringEntries_ == 0) {
      // Nothing in the ring: jump over the empty windows at once. Placing the
      // overflow for the new window gives the same ring as stepping through.
      const __int128 stop = ceilDiv(limit, dMin_);
      const std::int64_t next = earliestLiveOverflowWindow();
      if (next >= stop) {
        currentWindow_ = static_cast<std::int64_t>(stop);
        redistribute();
        return false;
      }
      currentWindow_ = next;
      redistribute();
    }
    auto& bucket = bucketOf(currentWindow_);
    for (const Event& e : bucket) {
      if (takeLive(e.id)) out.push_back(e);
    }
    // The whole bucket size is subtracted because the dead entries leave the ring together with
    // the live ones.
    ringEntries_ -= bucket.size();
    bucket.clear();
    ++currentWindow_;
    redistribute();
    // A bucket holding only cancelled events yields nothing, and the loop goes on to the next
    // window. With dMin 10, popping window 3 leaves currentWindow_ at 4, so the window handed out
    // is [30, 40).
    if (!out.empty()) {
      std::sort(out.begin(), out.end(), EventBefore{});
      windowStart = (currentWindow_ - 1) * dMin_;
      windowEnd = addTime(windowStart, dMin_);
      return true;
    }
    if (liveCount_ == 0) return false;
  }
  return false;
}

std::vector<Event> BucketEventStore::pending() const {
  std::vector<Event> events;
  // Reserves room for the live count and skips dead entries. The result is sorted by EventBefore,
  // which is the order that save() writes and load() demands.
  events.reserve(static_cast<std::size_t>(liveCount_));
  for (const auto& bucket : buckets_) {
    for (const Event& e : bucket) {
      if (isLive(e.id)) events.push_back(e);
    }
  }
  for (const auto& entry : overflow_) {
    for (const Event& e : entry.second) {
      if (isLive(e.id)) events.push_back(e);
    }
  }
  std::sort(events.begin(), events.end(), EventBefore{});
  return events;
}

Bytes BucketEventStore::save() const {
  const std::vector<Event> events = pending();
  Bytes out;
  // Each event takes kEventRecordBytes after the fixed header.
  out.reserve(kHeaderBytes + events.size() * kEventRecordBytes);
  appendText(out, kMagic);
  appendI64(out, dMin_);
  appendU64(out, bucketCount_);
  appendI64(out, currentWindow_);
  appendBool(out, started_);
  appendU64(out, nextId_);
  appendU64(out, events.size());
  for (const Event& e : events) writeRecord(out, e);
  return out;
}

bool BucketEventStore::load(std::span<const std::uint8_t> blob) {
  ByteReader in(blob);
  std::int64_t dMin = 0;
  std::uint64_t bucketCount = 0;
  std::int64_t currentWindow = 0;
  bool started = false;
  std::uint64_t nextId = 0;
  std::uint64_t count = 0;
  // The header is read into locals, so a short or malformed header returns false with the store
  // unchanged.
  if (!in.expectText(kMagic) || !in.readI64(dMin) || !in.readU64(bucketCount) ||
      !in.readI64(currentWindow) || !in.readBool(started) || !in.readU64(nextId) ||
      !in.readU64(count)) {
    return false;
  }
  if (dMin != dMin_ || bucketCount != bucketCount_) return false;
  // Checked against the bytes present before anything is reserved.
  if (count > in.remaining() / kEventRecordBytes) return false;
  std::vector<Event> events(static_cast<std::size_t>(count));
  for (Event& e : events) {
    if (!readRecord(in, e)) return false;
  }
  if (!in.atEnd()) return false;

  // Check every event before the store is touched: in the order save()
  // writes, ids issued and unique, windows not yet handed out.
  std::vector<std::uint64_t> ids;
  ids.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    // EventBefore must hold strictly between neighbours, so two records with equal keys are
    // rejected as well.
    if (i > 0 && !EventBefore{}(events[i - 1], e)) return false;
    if (e.id >= nextId) return false;
    if (started && windowIndex(e.time, dMin_) < currentWindow) return false;
    ids.push_back(e.id);
  }
  // Sorting the ids catches the same id stored under two different times, which the (time, id)
  // order alone lets through.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;

  // The old state is discarded only after every check has passed. currentWindow_ is set before
  // place, so the events land against the saved window position.
  for (auto& bucket : buckets_) bucket.clear();
  overflow_.clear();
  overflowFloor_ = kMaxModelTime;
  live_.clear();
  tailBlock_ = nullptr;
  ringEntries_ = 0;
  liveCount_ = 0;
  currentWindow_ = currentWindow;
  started_ = started;
  nextId_ = nextId;
  for (const Event& e : events) {
    setLive(e.id);
    place(e);
  }
  return true;
}

}  // namespace Pelorin::Core::Dpsh
