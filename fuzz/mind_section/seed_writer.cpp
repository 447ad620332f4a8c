/*
 * Registers three mind_section seeds: a fresh eight-module state; a state with its tick count,
 * winner, release and last result set and uneven boredom and hunger; and a four-module state. The
 * four-module seed gives the target's second read, which uses the counts from the header, a count
 * other than eight.
 */
#include "Core/Mind/MindSnapshot.h"
#include "fuzz/common/RandomSeeds.h"
#include "fuzz/common/SeedWriter.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  Core::Mind::MindRuntimeState fresh;
  fresh.boredom.assign(8, 0.0f);
  fresh.hunger.assign(8, 0.0f);
  // The copy keeps fresh's eight zeroed hunger entries, so only hunger[7] differs below.
  Core::Mind::MindRuntimeState ran = fresh;
  ran.tickCount = 1234;
  ran.lastWinner = 3;
  ran.lastSalience = 0.75f;
  ran.releasedModule = 2;
  ran.releaseCountdown = 5;
  ran.lastResult.winner = 3;
  ran.lastResult.salience = 0.75f;
  ran.lastResult.ignited = true;
  ran.lastResult.broadcastGain = 0.4f;
  ran.boredom = {0.1f, 0.2f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f, 0.25f};
  ran.hunger[7] = 2.0f;
  Core::Mind::MindRuntimeState four;
  four.boredom.assign(4, 0.5f);
  four.hunger.assign(4, 0.25f);
  return {{"fresh.bin", Core::Mind::encodeMindSection(fresh, mindStreams(0).serialize())},
          {"ran.bin", Core::Mind::encodeMindSection(ran, recordingStreams().serialize())},
          {"four-modules.bin", Core::Mind::encodeMindSection(four, mindStreams(3).serialize())}};
}

const SeedRegistration registration("mind_section", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
