/*
 * Wraps ByteReader over a window [begin, end) of an artifact image. Each fixed-width or
 * length-prefixed read turns the reader's failure into the single "truncated transformer artifact"
 * exception, so parsers can chain reads without checking each result.
 */
#include "Core/Nivora/Transformer/ArtifactReader.h"

#include <stdexcept>

namespace Pelorin::Core::Nivora {

namespace {

[[noreturn]] void truncated() { throw std::invalid_argument("truncated transformer artifact"); }

}  // namespace

ArtifactReader::ArtifactReader(std::span<const std::uint8_t> image, std::size_t begin,
                               std::size_t end)
    : begin_(begin) {
  // Checking begin <= end first keeps end - begin from wrapping, and end <= size keeps the subspan
  // inside the image.
  if (begin > end || end > image.size()) truncated();
  // The inner reader counts from the window start, and position() and end() add begin_ back to
  // give absolute offsets.
  reader_ = ByteReader(image.subspan(begin, end - begin));
}

std::uint8_t ArtifactReader::readU8() {
  std::uint8_t v = 0;
  if (!reader_.readU8(v)) truncated();
  return v;
}

std::uint16_t ArtifactReader::readU16() {
  std::uint16_t v = 0;
  if (!reader_.readU16(v)) truncated();
  return v;
}

std::uint32_t ArtifactReader::readU32() {
  std::uint32_t v = 0;
  if (!reader_.readU32(v)) truncated();
  return v;
}

std::uint64_t ArtifactReader::readU64() {
  std::uint64_t v = 0;
  if (!reader_.readU64(v)) truncated();
  return v;
}

std::string ArtifactReader::readString32() {
  std::string text;
  if (!reader_.readString32(text)) truncated();
  return text;
}

}  // namespace Pelorin::Core::Nivora
