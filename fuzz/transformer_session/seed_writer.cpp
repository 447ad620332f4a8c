/*
 * Builds four snapshot seeds for the transformer_session target and registers the generator under
 * that name: a session as constructed, a session after a decode, an adapter as constructed, and an
 * adapter after an inject.
 */
#include "fuzz/common/SeedWriter.h"
#include "fuzz/transformer_session/TransformerSessionFixture.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace Core::Nivora;
  using namespace TransformerSessionTarget;
  TransformerSession empty(model(), 1);
  TransformerSession stepped(model(), 4);
  (void)decode(testing::batchOf({1, 4, 2}), stepped, KvDecodeOptions{});

  TransformerRuntimeAdapter fresh(model(), 1);
  TransformerRuntimeAdapter ran(model(), 1);
  const float tokens[] = {3.0f, 5.0f};
  // Two tokens are injected at position 0, so this adapter's snapshot is taken after work, unlike
  // the fresh one's.
  ran.inject("tokens", tokens, 0);
  // Each seed is tagged kSession or kAdapter, the value the fuzzer compares the low bit of its
  // first byte with to choose the load path.
  return {taggedSeed("session-empty.bin", kSession, empty.save()),
          taggedSeed("session-stepped.bin", kSession, stepped.save()),
          taggedSeed("adapter-fresh.bin", kAdapter, fresh.snapshot()),
          taggedSeed("adapter-tokens.bin", kAdapter, ran.snapshot())};
}

const SeedRegistration registration("transformer_session", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
