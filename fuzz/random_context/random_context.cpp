// "RNDCTX1" random stream blobs: a blob that deserializes must serialize to
// a blob that reads back to the same bytes; a rejected one changes nothing.

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Mind/RandomContext.h"
#include "fuzz/common/FuzzSupport.h"

using Pelorin::Core::Mind::RandomContext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RandomContext random(5);
  random.stream("kept", 1);
  const std::vector<std::uint8_t> before = random.serialize();
  if (!random.deserialize(std::span(data, size))) {
    Pelorin::Fuzz::require(random.serialize() == before, "a rejected blob changes nothing");
    return 0;
  }
  const std::vector<std::uint8_t> blob = random.serialize();
  RandomContext again;
  Pelorin::Fuzz::require(again.deserialize(blob), "a serialized context reads back");
  Pelorin::Fuzz::require(again.serialize() == blob, "serialize is a fixed point");
  for (const auto& [key, stream] : random.streams()) {
    (void)stream;
    again.stream(key.name, key.index);
  }
  return 0;
}
