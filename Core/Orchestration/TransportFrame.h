#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Orchestration/Transport.h"

namespace Pelorin::Core::Orchestration {

// The wire form of a TransportMessage: every integer 8 bytes little-endian,
// every text a u64 length and its bytes, then the payload length and bytes.
// `stamp` and the payload handle's fields other than its content hash are not
// carried.

// The number of bytes of the frame of `message`.
std::size_t transportFrameBytes(const TransportMessage& message);

// Writes the frame into `out`, which holds exactly transportFrameBytes(message)
// bytes (std::invalid_argument "transport frame buffer size mismatch"
// otherwise, with nothing written). Allocates nothing, so a sender can write
// straight into a slot or a reused buffer.
void encodeTransportMessage(const TransportMessage& message, std::span<std::uint8_t> out);
// The frame in a new buffer.
std::vector<std::uint8_t> encodeTransportMessage(const TransportMessage& message);

// Decodes a whole frame into `out`, replacing every field (those the frame
// does not carry get their defaults) and reusing the storage of out's texts
// and payload, so a reused record needs no allocation once it has held a
// message as large. The frame is checked completely before `out` is touched:
// std::runtime_error "truncated transport frame", "truncated transport
// string" or "invalid transport payload size" leaves `out` as it was. Only
// an allocation failure while one of out's texts or its payload grows can
// leave it partly written. Nothing is allocated beyond what the frame holds.
void decodeTransportMessage(const std::uint8_t* data, std::size_t length, TransportMessage& out);
// The same into a new record.
TransportMessage decodeTransportMessage(const std::uint8_t* data, std::size_t length);

}  // namespace Pelorin::Core::Orchestration
