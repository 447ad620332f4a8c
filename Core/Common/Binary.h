#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Little-endian binary encoding shared by every file and blob format.
namespace Pelorin::Core {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of `value`, least significant first; bytes
// past the value's eight are zeros.
inline void appendLe(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : std::uint8_t{0});
  }
}

inline void appendU8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void appendU16(Bytes& out, std::uint16_t v) { appendLe(out, v, 2); }
inline void appendU32(Bytes& out, std::uint32_t v) { appendLe(out, v, 4); }
inline void appendU64(Bytes& out, std::uint64_t v) { appendLe(out, v, 8); }
inline void appendI8(Bytes& out, std::int8_t v) { appendU8(out, static_cast<std::uint8_t>(v)); }
inline void appendI16(Bytes& out, std::int16_t v) { appendU16(out, static_cast<std::uint16_t>(v)); }
inline void appendI32(Bytes& out, std::int32_t v) { appendU32(out, static_cast<std::uint32_t>(v)); }
inline void appendI64(Bytes& out, std::int64_t v) { appendU64(out, static_cast<std::uint64_t>(v)); }
inline void appendF32(Bytes& out, float v) { appendU32(out, std::bit_cast<std::uint32_t>(v)); }
inline void appendF64(Bytes& out, double v) { appendU64(out, std::bit_cast<std::uint64_t>(v)); }
inline void appendBool(Bytes& out, bool v) { appendU8(out, v ? 1 : 0); }

inline void appendBytes(Bytes& out, const void* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}
inline void appendBytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  appendBytes(out, bytes.data(), bytes.size());
}
// Raw characters, no length (magics and fixed tags).
inline void appendText(Bytes& out, std::string_view text) {
  appendBytes(out, text.data(), text.size());
}

// Throws std::length_error when the text does not fit a 32-bit length.
void appendString32(Bytes& out, std::string_view text);
void appendString64(Bytes& out, std::string_view text);

// Overwrites `width` bytes at `offset` (checksums written last). Throws
// std::out_of_range when the range is outside the buffer.
void patchLe(Bytes& out, std::size_t offset, std::uint64_t value, std::size_t width);

// A bounded reader over a byte view. Every read returns false and changes
// nothing (neither the output nor the position) when the input is too short
// or a stated length exceeds the given limit. The viewed bytes must outlive it.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ByteReader(const void* data, std::size_t size)
      : bytes_(static_cast<const std::uint8_t*>(data), size) {}

  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

  bool readU8(std::uint8_t& v) { return readLe(v); }
  bool readU16(std::uint16_t& v) { return readLe(v); }
  bool readU32(std::uint32_t& v) { return readLe(v); }
  bool readU64(std::uint64_t& v) { return readLe(v); }
  bool readI8(std::int8_t& v) { return readLe(v); }
  bool readI16(std::int16_t& v) { return readLe(v); }
  bool readI32(std::int32_t& v) { return readLe(v); }
  bool readI64(std::int64_t& v) { return readLe(v); }
  bool readF32(float& v);
  bool readF64(double& v);
  // Accepts only 0 and 1.
  bool readBool(bool& v);

  bool readBytes(void* out, std::size_t size);
  // A view of the next `size` bytes; valid while the underlying bytes live.
  bool readView(std::size_t size, std::span<const std::uint8_t>& out);
  bool skip(std::size_t size);
  // True when the next `size` bytes are all zero (padding a writer always
  // leaves zero); consumes them only then.
  bool expectZeros(std::size_t size);
  // True when the next bytes equal `text`; consumes them only then.
  bool expectText(std::string_view text);

  bool readString32(std::string& out, std::size_t maxLength = SIZE_MAX);
  bool readString64(std::string& out, std::size_t maxLength = SIZE_MAX);

 private:
  template <typename T>
  bool readLe(T& v) {
    if (remaining() < sizeof(T)) return false;
    std::uint64_t acc = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // The bytes are already in the low end of acc: one load instead of a
      // loop over them (this sits under every frame and blob reader).
      std::memcpy(&acc, bytes_.data() + pos_, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        acc |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
      }
    }
    v = static_cast<T>(acc);
    pos_ += sizeof(T);
    return true;
  }
  bool readStringOf(std::uint64_t length, std::size_t headerSize, std::string& out,
                    std::size_t maxLength);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace Pelorin::Core
