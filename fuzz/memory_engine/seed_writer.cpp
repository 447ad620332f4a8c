/*
 * Registers two memory_engine seeds, each built with its own settings. One is a snapshot of an
 * engine holding no records. The other is a snapshot after a single applied batch commits three
 * records, one of which carries a sealed payload.
 */
#include "Core/Orchestration/MemoryEngine.h"
#include "fuzz/common/SeedWriter.h"
#include "tests/Orchestration/MemoryBlob.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace Core::Orchestration;
  MemoryEngine empty({2, 2, 2}, {0.7, 0.2, 0.1, 100});
  MemoryEngine some({2, 3, 1}, {0.5, 0.3, 0.2, 50});
  MemoryRecord withPayload = memory_test::record("b", 1, 4, {0.0, 1.0}, 0.25, "t");
  withPayload.payload = memory_test::sealedPayload();
  const std::vector<MemoryOperation> batch = {
      memory_test::commit(memory_test::record("a", 0, 3, {1.0, 0.5})),
      memory_test::commit(std::move(withPayload)),
      memory_test::commit(memory_test::record("c", 2, -1, {0.5, 0.5, 0.5}, 1.0))};
  some.apply(batch);
  return {{"empty.bin", empty.snapshot()}, {"records.bin", some.snapshot()}};
}

const SeedRegistration registration("memory_engine", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
