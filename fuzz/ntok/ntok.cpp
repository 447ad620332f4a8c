// Subword tokenizer artifacts (".ntok") and the tokenizers' encode and
// decode under every invalid-UTF-8 policy (and an unknown one). Problems are
// TokenizerErrors; a text kept as it is decodes back to itself.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/ChatTokenizer.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/ntok/NtokFuzz.h"

using namespace Pelorin::Core::Nivora;
using Pelorin::Fuzz::require;

namespace {

// Runs policy values 0 to 3 through both encode and decode, with option bits from the flag byte:
// bit 0 adds BOS, bit 1 EOS, bit 2 sets normalization, bit 3 skips special tokens on decode; flags
// 3, for example, adds both BOS and EOS.
void exercise(const ITransformerTokenizer& tokenizer, std::string_view text,
              std::span<const std::uint32_t> ids, std::uint8_t flags, bool roundTrips) {
  for (std::uint8_t policy = 0; policy <= 3; ++policy) {
    TokenizerEncodeOptions encode;
    encode.addBos = (flags & 1) != 0;
    encode.addEos = (flags & 2) != 0;
    encode.normalization = (flags & 4) != 0 ? 1 : 0;
    encode.invalidUtf8 = policy;
    try {
      const EncodedText encoded = tokenizer.encode(text, encode);
      // The round trip is demanded only under policy 0 with neither BOS nor EOS added, and not at
      // all when the caller passes roundTrips false.
      if (roundTrips && policy == 0 && !encode.addBos && !encode.addEos) {
        require(tokenizer.decode(encoded.ids, {}) == text, "kept text decodes to itself");
      }
    } catch (const TokenizerError&) {
    }
    TokenizerDecodeOptions decode;
    decode.skipSpecialTokens = (flags & 8) != 0;
    decode.invalidUtf8 = policy;
    try {
      (void)tokenizer.decode(ids, decode);
    } catch (const TokenizerError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pelorin::Fuzz::InputParts parts(std::span(data, size));
  const std::span<const std::uint8_t> artifact = parts.take();
  const std::span<const std::uint8_t> textBytes = parts.take();
  const std::uint8_t flags = parts.byte();
  const std::span<const std::uint8_t> idBytes = parts.rest();
  const std::string_view text(reinterpret_cast<const char*>(textBytes.data()), textBytes.size());
  // Trailing bytes short of a whole id are dropped: ten id bytes give two ids; the copy keeps host
  // byte order and avoids unaligned reads.
  std::vector<std::uint32_t> ids(idBytes.size() / 4);
  if (!ids.empty()) std::memcpy(ids.data(), idBytes.data(), ids.size() * 4);

  std::shared_ptr<const SubwordTokenizer> subword;
  try {
    // An artifact that loads must equal the tokenizer's own artifact byte for byte; one that
    // throws TokenizerError falls back to the trained tokenizer, so every input still reaches the
    // encode and decode checks.
    subword = std::make_shared<const SubwordTokenizer>(
        SubwordTokenizer::load(artifact, Pelorin::Fuzz::kArtifactLimit));
    require(std::equal(subword->artifact().begin(), subword->artifact().end(), artifact.begin(),
                       artifact.end()),
            "a loaded artifact is its own canonical image");
  } catch (const TokenizerError&) {
    subword = std::make_shared<const SubwordTokenizer>(Pelorin::Fuzz::trainedTokenizer());
  }
  exercise(*subword, text, ids, flags, true);
  exercise(ByteTokenizer(), text, ids, flags, true);
  // ChatTokenizer shares the subword tokenizer pointer, and its round-trip check is off.
  exercise(ChatTokenizer(subword), text, ids, flags, false);
  return 0;
}
