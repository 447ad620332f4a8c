// Transport frames through decodeTransportMessage: only std::runtime_error
// escapes, and a decoded frame encodes back to the same bytes.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Core/Orchestration/TransportFrame.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin::Core::Orchestration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TransportMessage message;
  try {
    message = decodeTransportMessage(data, size);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::vector<std::uint8_t> frame = encodeTransportMessage(message);
  Pelorin::Fuzz::require(std::equal(frame.begin(), frame.end(), data, data + size),
                         "a decoded frame encodes back to the same bytes");
  return 0;
}
