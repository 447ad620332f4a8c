#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/Input/BlockPacer.h"

using Pelorin::Core::Input::BlockPacer;

namespace {

// One call on the pacer at a time on its clock. A poll asks whether the next
// block is due and, when it is, takes it; its row says what it expects.
struct Step {
  enum Kind { Start, DeviceWaits, Poll } kind;
  std::int64_t time;
  bool expectDue = false;
};

Step start(std::int64_t t) { return {Step::Start, t}; }
Step waits(std::int64_t t) { return {Step::DeviceWaits, t}; }
Step takes(std::int64_t t) { return {Step::Poll, t, true}; }
Step holds(std::int64_t t) { return {Step::Poll, t, false}; }

}  // namespace

// Blocks of 64 time units, four queued.
TEST(BlockPacer, ABlockIsDueOnlyOnceItsTimeHasCome) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      // A device that never waits: one block per period from the start, each
      // due one period after the previous one was due, however late it was
      // taken.
      {"clockless device",
       {start(1000), holds(1000), holds(1063), takes(1064), holds(1064), holds(1127), takes(1130),
        holds(1191), takes(1192), takes(1260), holds(1319), takes(1320)}},
      // After a stall the blocks of the stall come at once, but no more than
      // the device queues: four, the last of them due at the stall's end.
      {"stall",
       {start(0), takes(2000), takes(2000), takes(2000), takes(2000), holds(2000), holds(2063),
        takes(2064)}},
      {"short stall", {start(0), takes(150), takes(150), holds(150), holds(191), takes(192)}},
      // A device that keeps time (here 2 % fast) sets the pace: each of its
      // blocks is taken as soon as it has it.
      {"device with its own clock",
       {start(0), waits(40), takes(63), waits(64), waits(100), takes(126), waits(127), takes(189),
        waits(190), takes(252), waits(253), takes(315)}},
      // A new start drops the old pace.
      {"restart", {start(0), takes(64), start(5000), holds(5063), takes(5064)}},
  };
  for (const auto& row : rows) {
    BlockPacer pacer(64, 4);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      switch (step.kind) {
        case Step::Start: pacer.start(step.time); break;
        case Step::DeviceWaits: pacer.deviceWaits(step.time); break;
        case Step::Poll: {
          const bool due = pacer.due(step.time);
          EXPECT_EQ(due, step.expectDue) << row.name << ", step " << i << " at " << step.time;
          if (due) pacer.taken(step.time);
          break;
        }
      }
    }
  }
}
