#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Dpsh/EventStore.h"

namespace Pelorin::Core::Dpsh {

// A calendar queue: a ring of `bucketCount` buckets, one per window of length
// dMin starting at the current window, and an overflow for events further
// ahead, grouped by window so that a window entering the ring costs only its
// own events. Ids are sequential and never reused; cancelling only
// clears the event's liveness, and dead events are dropped when their bucket
// is emptied. Schedule and cancel are O(1) apart from vector growth.
class BucketEventStore final : public IEventStore {
 public:
  static constexpr std::uint64_t kDefaultBucketCount = 4096;

  // Throws InvalidLookahead for dMin < 1 or bucketCount < 4.
  BucketEventStore(ModelTime dMin, std::uint64_t bucketCount);
  BucketEventStore(const BucketEventStore&) = delete;
  BucketEventStore& operator=(const BucketEventStore&) = delete;

  // Throws LookaheadViolation, changing nothing, for an event of a window
  // already handed out.
  std::uint64_t schedule(const Event& event) override;
  std::string name() const override { return "bucket"; }
  bool cancel(std::uint64_t id) override;
  bool empty() const override { return liveCount_ == 0; }
  // Windows without live events are passed over within the call. Throws
  // TimeOverflow when a window's end leaves the model-time range (its events
  // are then already taken).
  bool popWindow(ModelTime limit, std::vector<Event>& out, ModelTime& windowStart,
                 ModelTime& windowEnd) override;

  std::vector<Event> pending() const override;
  std::unique_ptr<IEventStore> emptyLike() const override {
    return std::make_unique<BucketEventStore>(dMin_, bucketCount_);
  }
  // The "DPSHBKT1" blob: the header, then the live events sorted by
  // (time, id).
  Bytes save() const override;
  // Takes a blob of a store with the same dMin and bucket count; false and
  // unchanged for any fault, and for anything save() would write otherwise
  // (a started flag other than 0 or 1, events out of order, a reserved byte
  // not zero, bytes after the last event).
  bool load(std::span<const std::uint8_t> blob) override;

  ModelTime dMin() const { return dMin_; }
  std::uint64_t bucketCount() const { return bucketCount_; }
  std::int64_t currentWindow() const { return currentWindow_; }
  bool started() const { return started_; }
  std::uint64_t nextId() const { return nextId_; }
  std::uint64_t liveCount() const { return liveCount_; }

 private:
  // Liveness of 4096 consecutive ids. Blocks exist only while they hold a
  // live id, so memory follows the live events, not every id ever issued.
  struct LiveBlock {
    std::array<std::uint64_t, 64> bits{};
    std::uint32_t count = 0;
  };
  static constexpr unsigned kBlockShift = 12;

  bool isLive(std::uint64_t id) const;
  void setLive(std::uint64_t id);
  // Clears the id's bit; false, changing nothing, when the id is not live.
  bool takeLive(std::uint64_t id);
  // The ring bucket of window w.
  std::vector<Event>& bucketOf(std::int64_t w) {
    return buckets_[static_cast<std::size_t>(static_cast<std::uint64_t>(w) % bucketCount_)];
  }
  void place(const Event& event);
  void redistribute();
  // Puts the ring's events back in place for a new current window (the ring
  // held windows relative to window 0 before the first pop).
  void replaceRing();
  // The smallest window of a live overflow event (there must be one).
  std::int64_t earliestLiveOverflowWindow() const;

  ModelTime dMin_;
  std::uint64_t bucketCount_;
  std::vector<std::vector<Event>> buckets_;
  std::unordered_map<std::int64_t, std::vector<Event>> overflow_;
  // No overflow event lies in a window below it (max when there is none).
  std::int64_t overflowFloor_;
  std::unordered_map<std::uint64_t, LiveBlock> live_;
  // The block that new ids go to; node pointers stay valid until erased.
  LiveBlock* tailBlock_ = nullptr;
  std::uint64_t tailBlockIndex_ = 0;
  // Events (live or dead) sitting in the ring.
  std::uint64_t ringEntries_ = 0;
  std::int64_t currentWindow_ = 0;
  bool started_ = false;
  std::uint64_t nextId_ = 0;
  std::uint64_t liveCount_ = 0;
};

}  // namespace Pelorin::Core::Dpsh
