/*
 * Produces one seed per reader, each tagged with its Reader value: the fresh engine's snapshot, a
 * pooling adapter started at 3 after two inputs, and a linear adapter started at 2 after one
 * training step.
 */
#include "fuzz/common/SeedWriter.h"
#include "fuzz/runtime_engine/RuntimeEngineFixture.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace Core::Orchestration;
  using namespace RuntimeEngineTarget;
  TensorStore store("store", 1 << 16, 1);
  auto e = engine(store);
  auto pooling = adapter(kPooling);
  pooling->start(3);
  (void)pooling->execute(input(store, 1.0f, 2.0f), AdapterContext{&store, 3, 3, {}, 0});
  (void)pooling->execute(input(store, 3.0f, 4.0f), AdapterContext{&store, 7, 3, {}, 0});
  auto linear = adapter(kLinear);
  linear->start(2);
  (void)linear->train({{1, 0}, {0.5, 1}, 0.25});
  return {taggedSeed("engine.bin", kEngine, e->snapshot()),
          taggedSeed("pooling.bin", kPooling, pooling->snapshot()),
          taggedSeed("linear-trained.bin", kLinear, linear->snapshot())};
}

const SeedRegistration registration("runtime_engine", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
