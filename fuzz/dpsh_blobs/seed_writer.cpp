/*
 * Registers one tagged seed per dpsh_blobs reader, taken from pieces that have done some work so
 * the blobs carry state. The engine runs a quarter of the horizon, the oscillators advance three
 * minimum delays, and the proposals from two recorded spikes pass through one learning step.
 */
#include <string>

#include "fuzz/common/SeedWriter.h"
#include "fuzz/dpsh_blobs/DpshBlobFixture.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace DpshBlobs;
  auto e = engine();
  CpuWindowBackend backend;
  e->processWindows(backend, kHorizon / 4);

  OscillatorBank bank = oscillators();
  bank.advanceCoupling(3 * kDMin);

  Plasticity p = plasticity();
  p.recordSpike(0, 2 * kDMin);
  p.recordSpike(1, 3 * kDMin + 10);
  Network net = network();
  const std::vector<WeightProposal> proposals = p.collect(net);
  LearningControl control = learning();
  control.step(net, proposals, 4 * kDMin);

  // The bucket-store seed is the engine's own store, saved after its run.
  return {taggedSeed("network.bin", kNetwork, net.save()),
          taggedSeed("bucket-store.bin", kBucketStore, e->store().save()),
          taggedSeed("window-engine.bin", kWindowEngine, e->save()),
          taggedSeed("oscillators.bin", kOscillators, bank.save()),
          taggedSeed("plasticity.bin", kPlasticity, p.save()),
          taggedSeed("learning.bin", kLearning, control.save())};
}

const SeedRegistration registration("dpsh_blobs", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
