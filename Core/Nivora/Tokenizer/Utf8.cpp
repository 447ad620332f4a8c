/*
 * Applies the invalid-UTF-8 policies to byte strings. applyInvalidUtf8Policy copies each maximal
 * valid stretch whole, then at each bad spot either throws or writes one replacement.
 * encodeSideBytes skips that scan for Keep by returning the input view itself.
 */
#include "Core/Nivora/Tokenizer/Utf8.h"

#include <stdexcept>

#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "Core/Nivora/Tokenizer/TokenizerOptions.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string applyInvalidUtf8Policy(std::string_view bytes, std::uint8_t policy) {
  const auto error = static_cast<std::uint8_t>(InvalidUtf8Policy::Error);
  const auto replace = static_cast<std::uint8_t>(InvalidUtf8Policy::Replace);
  // Keep and any unknown policy value return an unchanged copy, so only Error and Replace pay for
  // the scan.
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
