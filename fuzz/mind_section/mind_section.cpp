// The Mind's "MINDST1" section of a network snapshot: checked for the
// counts its header states and for the built-in Mind's eight modules; a
// section that reads must write back to a section that reads the same.

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/MindSnapshot.h"
#include "Core/Mind/RandomContext.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Mind;

namespace {

void readWith(std::span<const std::uint8_t> section, std::size_t boredom, std::size_t hunger) {
  MindRuntimeState state;
  state.boredom.assign(boredom, 0.0f);
  state.hunger.assign(hunger, 0.0f);
  RandomContext random(9);
  const Bytes untouched = encodeMindSection(state, random.serialize());
  if (!readMindSection(section, boredom, hunger, state, random)) {
    Pelorin::Fuzz::require(encodeMindSection(state, random.serialize()) == untouched,
                           "a rejected section changes nothing");
    return;
  }
  const Bytes written = encodeMindSection(state, random.serialize());
  MindRuntimeState again;
  RandomContext streams;
  Pelorin::Fuzz::require(readMindSection(written, boredom, hunger, again, streams),
                         "a written section reads back");
  Pelorin::Fuzz::require(encodeMindSection(again, streams.serialize()) == written,
                         "writing is a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> section(data, size);
  readWith(section, 8, 8);
  if (size >= 64) {
    // The counts the header states, when they could fit the input.
    ByteReader r(section.subspan(56));
    std::uint32_t boredom = 0;
    std::uint32_t hunger = 0;
    r.readU32(boredom);
    r.readU32(hunger);
    if (boredom <= size / 4 && hunger <= size / 4) readWith(section, boredom, hunger);
  }
  return 0;
}
