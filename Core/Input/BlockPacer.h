#pragma once

#include <cstdint>

namespace Pelorin::Core::Input {

// Gives a polled capture device the pace of a real one. Some devices keep no
// time of their own (ALSA's null device hands out a block on every poll);
// through this a block counts as recorded only once its time has come, one
// block period after the previous one. A device that keeps time itself shows
// it by having no block ready now and then; each time it does, the pace
// starts again from that moment, so such a device is never held back.
// Times are nanoseconds of one monotonic clock.
class BlockPacer {
 public:
  // Blocks of `blockNanoseconds` each; after a stall at most `queuedBlocks`
  // blocks are due at once, as many as the device queues before it overruns.
  BlockPacer(std::int64_t blockNanoseconds = 0, int queuedBlocks = 1);

  // Recording started at `now`: the first block is due one period later.
  void start(std::int64_t now);
  // The device had no block at `now`; its next one may be taken as soon as
  // it is there.
  void deviceWaits(std::int64_t now);
  // True when the device's next block may be taken at `now`.
  bool due(std::int64_t now) const { return now >= nextDue_; }
  // A block was taken at `now`; the next is due one period after this one
  // was (sooner after a stall, to catch up).
  void taken(std::int64_t now);

 private:
  std::int64_t period_;
  int queued_;
  std::int64_t nextDue_ = 0;
};

}  // namespace Pelorin::Core::Input
