#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Core/Common/Binary.h"

namespace Pelorin::Core::Nivora {

// A cursor over the window [begin, end) of an artifact image. Every read that would
// pass the window's end throws std::invalid_argument("truncated transformer artifact")
// and leaves the cursor where it was, even when the image goes on after the window.
// The image must outlive the reader.
class ArtifactReader {
 public:
  // Throws std::invalid_argument when the window lies outside the image.
  ArtifactReader(std::span<const std::uint8_t> image, std::size_t begin, std::size_t end);

  // Absolute position in the image.
  std::size_t position() const { return begin_ + reader_.position(); }
  std::size_t end() const { return begin_ + reader_.size(); }
  bool atEnd() const { return reader_.atEnd(); }

  std::uint8_t readU8();
  std::uint16_t readU16();
  std::uint32_t readU32();
  std::uint64_t readU64();
  // A u32 length followed by that many bytes; the length is checked against the
  // window before anything is allocated.
  std::string readString32();

 private:
  std::size_t begin_;
  ByteReader reader_;
};

}  // namespace Pelorin::Core::Nivora
