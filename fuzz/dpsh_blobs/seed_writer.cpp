#include <string>

#include "fuzz/common/SeedWriter.h"
#include "fuzz/dpsh_blobs/DpshBlobFixture.h"

namespace Pelorin::Fuzz {
namespace {

Seed tagged(const std::string& name, DpshBlobs::Reader reader, const Core::Bytes& blob) {
  Core::Bytes bytes;
  bytes.reserve(blob.size() + 1);
  bytes.push_back(static_cast<std::uint8_t>(reader));
  bytes.insert(bytes.end(), blob.begin(), blob.end());
  return {name, std::move(bytes)};
}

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

  return {tagged("network.bin", kNetwork, net.save()),
          tagged("bucket-store.bin", kBucketStore, e->store().save()),
          tagged("window-engine.bin", kWindowEngine, e->save()),
          tagged("oscillators.bin", kOscillators, bank.save()),
          tagged("plasticity.bin", kPlasticity, p.save()),
          tagged("learning.bin", kLearning, control.save())};
}

const SeedRegistration registration("dpsh_blobs", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
