#include "fuzz/common/SeedWriter.h"
#include "fuzz/transformer_session/TransformerSessionFixture.h"

namespace Pelorin::Fuzz {
namespace {

Seed tagged(const char* name, std::uint8_t reader, const Core::Bytes& image) {
  Core::Bytes bytes;
  bytes.reserve(image.size() + 1);
  bytes.push_back(static_cast<std::uint8_t>(reader));
  bytes.insert(bytes.end(), image.begin(), image.end());
  return {name, std::move(bytes)};
}

std::vector<Seed> makeSeeds() {
  using namespace Core::Nivora;
  using namespace TransformerSessionTarget;
  TransformerSession empty(model(), 1);
  TransformerSession stepped(model(), 4);
  (void)decode(testing::batchOf({1, 4, 2}), stepped, KvDecodeOptions{});

  TransformerRuntimeAdapter fresh(model(), 1);
  TransformerRuntimeAdapter ran(model(), 1);
  const float tokens[] = {3.0f, 5.0f};
  ran.inject("tokens", tokens, 0);
  return {tagged("session-empty.bin", kSession, empty.save()),
          tagged("session-stepped.bin", kSession, stepped.save()),
          tagged("adapter-fresh.bin", kAdapter, fresh.snapshot()),
          tagged("adapter-tokens.bin", kAdapter, ran.snapshot())};
}

const SeedRegistration registration("transformer_session", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
