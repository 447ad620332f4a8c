/*
 * Implements the out-of-line parts of the little-endian writer and of ByteReader: length-prefixed
 * string writers, an in-place patch of bytes already written, and the reads that need more than
 * one plain load. Each read checks remaining() before it touches a byte, so a failed read leaves
 * the position and the output as they were. The string readers peek at the length prefix through a
 * second reader over rest(), so this reader moves only once readStringOf has accepted the whole
 * string.
 */
#include "Core/Common/Binary.h"

#include <limits>
#include <stdexcept>

namespace Pelorin::Core {

void appendString32(Bytes& out, std::string_view text) {
  // size_t can hold more than 2^32 - 1. The check runs before anything is appended, so a throw
  // leaves `out` unchanged.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("string too long for a 32-bit length");
  }
  appendU32(out, static_cast<std::uint32_t>(text.size()));
  appendText(out, text);
}

void appendString64(Bytes& out, std::string_view text) {
  appendU64(out, text.size());
  appendText(out, text);
}

void patchLe(Bytes& out, std::size_t offset, std::uint64_t value, std::size_t width) {
  // Compares width against size - offset so that offset + width cannot wrap, and offset is checked
  // first so that the subtraction cannot underflow. For example, with size 10, offset 8 and width
  // 4, the call throws because 4 > 2.
  if (offset > out.size() || width > out.size() - offset) {
    throw std::out_of_range("patch outside the buffer");
  }
  for (std::size_t i = 0; i < width; ++i) {
    // Byte i takes bits 8i to 8i+7, least significant first, the same layout appendLe writes.
    out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

bool ByteReader::readF32(float& v) {
  std::uint32_t bits = 0;
  if (!readU32(bits)) return false;
  // The bits are reinterpreted unchanged, so NaN payloads survive a round trip through appendF32.
  v = std::bit_cast<float>(bits);
  return true;
}

bool ByteReader::readF64(double& v) {
  std::uint64_t bits = 0;
  if (!readU64(bits)) return false;
  v = std::bit_cast<double>(bits);
  return true;
}

bool ByteReader::readBool(bool& v) {
  // Any byte other than 0 or 1 fails without consuming it, so only appendBool's encoding is
  // accepted.
  if (remaining() < 1 || bytes_[pos_] > 1) return false;
  v = bytes_[pos_] == 1;
  ++pos_;
  return true;
}

bool ByteReader::readBytes(void* out, std::size_t size) {
  if (remaining() < size) return false;
  // A zero-size read skips memcpy, so `out` may be null then.
  if (size > 0) std::memcpy(out, bytes_.data() + pos_, size);
  pos_ += size;
  return true;
}

bool ByteReader::readView(std::size_t size, std::span<const std::uint8_t>& out) {
  if (remaining() < size) return false;
  // The view aliases the reader's bytes; nothing is copied.
  out = bytes_.subspan(pos_, size);
  pos_ += size;
  return true;
}

bool ByteReader::skip(std::size_t size) {
  if (remaining() < size) return false;
  pos_ += size;
  return true;
}

bool ByteReader::expectZeros(std::size_t size) {
  if (remaining() < size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes_[pos_ + i] != 0) return false;
  }
  pos_ += size;
  return true;
}

bool ByteReader::expectText(std::string_view text) {
  if (remaining() < text.size()) return false;
  if (std::memcmp(bytes_.data() + pos_, text.data(), text.size()) != 0) return false;
  pos_ += text.size();
  return true;
}

// Callers check that remaining() >= headerSize, so remaining() - headerSize cannot underflow. For
// example, with 10 bytes remaining, a 4-byte header and length 7, the read fails because 7 > 6.
bool ByteReader::readStringOf(std::uint64_t length, std::size_t headerSize, std::string& out,
                              std::size_t maxLength) {
  // Checked against the limit and the input before anything is allocated.
  if (length > maxLength || length > remaining() - headerSize) return false;
  out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_ + headerSize),
             static_cast<std::size_t>(length));
  // The header and the text are consumed together and only after success.
  pos_ += headerSize + static_cast<std::size_t>(length);
  return true;
}

bool ByteReader::readString32(std::string& out, std::size_t maxLength) {
  if (remaining() < 4) return false;
  std::uint32_t length = 0;
  // The peek reader reads the prefix without moving pos_. readU32 cannot fail here because four
  // bytes were just checked.
  ByteReader peek(rest());
  peek.readU32(length);
  return readStringOf(length, 4, out, maxLength);
}

bool ByteReader::readString64(std::string& out, std::size_t maxLength) {
  if (remaining() < 8) return false;
  std::uint64_t length = 0;
  ByteReader peek(rest());
  // Same peek as readString32, here for the 8-byte prefix.
  peek.readU64(length);
  return readStringOf(length, 8, out, maxLength);
}

}  // namespace Pelorin::Core
