/*
 * Registers two dpsh_checkpoint seeds: the fresh runtime's checkpoint, and one taken after
 * injecting into "top_down" and running to 1500.
 */
#include "fuzz/common/SeedWriter.h"
#include "fuzz/dpsh_checkpoint/DpshCheckpointFixture.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  Core::Dpsh::CpuWindowBackend backend;
  auto r = DpshCheckpoint::runtime(&backend);
  const Core::Bytes start = r->saveCheckpoint();
  r->injectInput("top_down", 600, 0.8);
  r->runUntil(1500);
  return {{"start.ckpt", start}, {"ran.ckpt", r->saveCheckpoint()}};
}

const SeedRegistration registration("dpsh_checkpoint", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
