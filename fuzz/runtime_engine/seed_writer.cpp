#include "fuzz/common/SeedWriter.h"
#include "fuzz/runtime_engine/RuntimeEngineFixture.h"

namespace Pelorin::Fuzz {
namespace {

Seed tagged(const char* name, RuntimeEngineTarget::Reader reader, const Core::Bytes& image) {
  Core::Bytes bytes;
  bytes.reserve(image.size() + 1);
  bytes.push_back(static_cast<std::uint8_t>(reader));
  bytes.insert(bytes.end(), image.begin(), image.end());
  return {name, std::move(bytes)};
}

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
  return {tagged("engine.bin", kEngine, e->snapshot()),
          tagged("pooling.bin", kPooling, pooling->snapshot()),
          tagged("linear-trained.bin", kLinear, linear->snapshot())};
}

const SeedRegistration registration("runtime_engine", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
