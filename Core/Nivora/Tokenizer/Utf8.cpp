#include "Core/Nivora/Tokenizer/Utf8.h"

#include <stdexcept>

#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "Core/Nivora/Tokenizer/TokenizerOptions.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Sequence decodeUtf8Sequence(std::string_view bytes, std::size_t position) {
  if (position >= bytes.size()) {
    throw std::out_of_range("UTF-8 position is outside the text");
  }
  const auto lead = static_cast<std::uint8_t>(bytes[position]);
  if (lead < 0x80) return {Utf8Status::Valid, 1};

  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    value = lead & 0x07u;
  } else {
    return {Utf8Status::Invalid, 1};
  }

  if (bytes.size() - position < length) return {Utf8Status::Incomplete, length};

  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(bytes[position + i]);
    if (next < 0x80 || next > 0xBF) return {Utf8Status::Invalid, 1};
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < lowest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return {Utf8Status::Invalid, 1};
  }
  return {Utf8Status::Valid, length};
}

std::string applyInvalidUtf8Policy(std::string_view bytes, std::uint8_t policy) {
  const auto error = static_cast<std::uint8_t>(InvalidUtf8Policy::Error);
  const auto replace = static_cast<std::uint8_t>(InvalidUtf8Policy::Replace);
  if (policy != error && policy != replace) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Valid stretches are copied whole; ASCII needs no classification.
    const std::size_t validStart = pos;
    Utf8Sequence seq{Utf8Status::Valid, 1};
    while (pos < bytes.size()) {
      if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
        ++pos;
        continue;
      }
      seq = decodeUtf8Sequence(bytes, pos);
      if (seq.status != Utf8Status::Valid) break;
      pos += seq.length;
    }
    out.append(bytes.substr(validStart, pos - validStart));
    if (pos == bytes.size()) break;
    if (policy == error) {
      throw TokenizerError(TokenizerErrorCode::InvalidUtf8, "invalid or incomplete UTF-8 sequence");
    }
    out.append(kReplacement);
    // An incomplete sequence can only be the tail: it becomes one U+FFFD.
    pos = seq.status == Utf8Status::Incomplete ? bytes.size() : pos + 1;
  }
  return out;
}

std::string_view encodeSideBytes(std::string_view text, std::uint8_t policy, std::string& storage) {
  if (policy == static_cast<std::uint8_t>(InvalidUtf8Policy::Keep)) return text;
  storage = applyInvalidUtf8Policy(text, policy);
  return storage;
}

}  // namespace Pelorin::Core::Nivora
