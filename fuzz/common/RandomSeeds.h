#pragma once

// Random stream contexts for seeds: the Mind's six streams, and streams in
// record and replay mode.

#include "Core/Mind/Mind.h"
#include "Core/Mind/RandomContext.h"

namespace Pelorin::Fuzz {

inline Core::Mind::RandomContext mindStreams(std::uint64_t seed) {
  return Core::Mind::Mind::freshRandom(seed);
}

inline Core::Mind::RandomContext recordingStreams() {
  Core::Mind::RandomContext random = mindStreams(42);
  Core::Mind::RandomStream& recording = random.findOrCreate("recording", 3);
  recording.mode = 1;
  recording.recorded = {1, 2, 0xffffffffffffffffULL};
  Core::Mind::RandomStream& replay = random.findOrCreate("replay", 0);
  replay.mode = 2;
  replay.recorded = {7, 8};
  replay.replayPosition = 1;
  return random;
}

}  // namespace Pelorin::Fuzz
