#include "Core/Input/BlockPacer.h"

#include <algorithm>

namespace Pelorin::Core::Input {

BlockPacer::BlockPacer(std::int64_t blockNanoseconds, int queuedBlocks)
    : period_(std::max<std::int64_t>(blockNanoseconds, 0)), queued_(std::max(queuedBlocks, 1)) {}

void BlockPacer::start(std::int64_t now) { nextDue_ = now + period_; }

void BlockPacer::deviceWaits(std::int64_t now) { nextDue_ = std::min(nextDue_, now); }

void BlockPacer::taken(std::int64_t now) {
  // A device queues only so many blocks (this one and queued - 1 more): what
  // lies further back a real device would have lost to an overrun, so it is
  // not caught up here either.
  nextDue_ = std::max(nextDue_ + period_, now - (queued_ - 2) * period_);
}

}  // namespace Pelorin::Core::Input
