#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/RandomContext.h"

// The Mind's own section of the network snapshot, "MINDST1" version 2: a
// 72-byte header (tick count, habituation and release state, the last
// competition, the list sizes and the length of the random streams), the
// boredom and hunger values, then the "RNDCTX1" blob of the random streams.
namespace Pelorin::Core::Mind {

inline constexpr std::uint32_t kMindSectionVersion = 2;
inline constexpr std::size_t kMindSectionHeaderBytes = 72;

// The Mind state the section carries besides the random streams.
struct MindRuntimeState {
  std::uint64_t tickCount = 0;
  std::int32_t lastWinner = -1;
  float lastSalience = 0.0f;
  std::int32_t releasedModule = -1;
  std::int32_t releaseCountdown = 0;
  WorkspaceResult lastResult;
  std::vector<float> boredom;
  std::vector<float> hunger;
};

// The section for `state` with `randomBlob` (a RandomContext::serialize
// result) as its random streams.
Bytes encodeMindSection(const MindRuntimeState& state, std::span<const std::uint8_t> randomBlob);

// Checks a section for a Mind with `boredomCount` boredom and `hungerCount`
// hunger values and reads it into `state` and `random`. On a fault prints
// "[Mind] poskozeny runtime stav snapshotu" (shorter than the header),
// "[Mind] nekompatibilni runtime stav snapshotu" (magic, version, total
// length or list sizes) or "[Mind] poskozeny RandomContext snapshotu" (the
// streams were rejected) and returns false; `state` and `random` are then
// unchanged.
bool readMindSection(std::span<const std::uint8_t> section, std::size_t boredomCount,
                     std::size_t hungerCount, MindRuntimeState& state, RandomContext& random);

}  // namespace Pelorin::Core::Mind
