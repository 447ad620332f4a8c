// Placement descriptions (".nplace"): a document or a ParseError, nothing
// else; parsing is deterministic.

#include <cstdint>
#include <string_view>

#include "Core/Placement/ParseError.h"
#include "Core/Placement/PlacementParser.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin::Core::Placement;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const PlacementDocument document = parsePlacement(text, "fuzz.nplace");
    // Parsing the same text a second time must give an equal document; an exception other than
    // ParseError is not caught and propagates out of the target.
    Pelorin::Fuzz::require(parsePlacement(text, "fuzz.nplace") == document,
                           "parsing is deterministic");
  } catch (const ParseError&) {
  }
  return 0;
}
