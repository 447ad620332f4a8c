// Transport frames through decodeTransportMessage: only std::runtime_error
// escapes, a decoded frame encodes back to the same bytes, and decoding into
// a record that still holds the previous input's message gives the same
// message, or leaves that record untouched when the frame is refused.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Core/Orchestration/TransportFrame.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin::Core::Orchestration;

namespace {

bool sameMessage(const TransportMessage& a, const TransportMessage& b) {
  return a.message == b.message && a.payloadBytes == b.payloadBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TransportMessage reused;
  const TransportMessage previous = reused;
  TransportMessage message;
  try {
    message = decodeTransportMessage(data, size);
  } catch (const std::runtime_error&) {
    try {
      decodeTransportMessage(data, size, reused);
    } catch (const std::runtime_error&) {
    }
    Pelorin::Fuzz::require(sameMessage(reused, previous),
                           "a refused frame leaves the record as it was");
    return 0;
  }
  decodeTransportMessage(data, size, reused);
  Pelorin::Fuzz::require(sameMessage(reused, message), "a reused record decodes the same message");
  const std::vector<std::uint8_t> frame = encodeTransportMessage(message);
  Pelorin::Fuzz::require(std::equal(frame.begin(), frame.end(), data, data + size),
                         "a decoded frame encodes back to the same bytes");
  return 0;
}
