#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/Orchestration/Transport.h"

namespace Pelorin::Core::Orchestration {

// The wire form of a TransportMessage: every integer 8 bytes little-endian,
// every text a u64 length and its bytes, then the payload length and bytes.
// `stamp` and the payload handle's fields other than its content hash are not
// carried.
std::vector<std::uint8_t> encodeTransportMessage(const TransportMessage& message);

// Decodes a whole frame. Throws std::runtime_error "truncated transport
// frame", "truncated transport string" or "invalid transport payload size";
// nothing is allocated beyond what the frame holds.
TransportMessage decodeTransportMessage(const std::uint8_t* data, std::size_t length);

}  // namespace Pelorin::Core::Orchestration
