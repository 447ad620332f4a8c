/*
 * Three "RNDCTX1" seeds: a context with no streams requested, the mind streams for seed 7, and the
 * recording streams, each as its own serialize output.
 */
#include "fuzz/common/RandomSeeds.h"
#include "fuzz/common/SeedWriter.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  return {{"empty.bin", Core::Mind::RandomContext(0).serialize()},
          {"mind.bin", mindStreams(7).serialize()},
          {"record-replay.bin", recordingStreams().serialize()}};
}

const SeedRegistration registration("random_context", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
