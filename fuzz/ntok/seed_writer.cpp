/*
 * Builds ".ntok" seeds in the target's input layout from the trained tokenizer's artifact: a u32
 * length and the artifact, a u32 length and the text, one flag byte, then u32 token ids. The four
 * seeds cover plain text, invalid UTF-8 with BOS and EOS set and id 0xffffffff, chat markers with
 * skip-special set, and an empty artifact with normalization set.
 */
#include <cstring>
#include <string_view>

#include "fuzz/common/SeedWriter.h"
#include "fuzz/ntok/NtokFuzz.h"

namespace Pelorin::Fuzz {
namespace {

using Core::Bytes;

Bytes seed(const Bytes& artifact, std::string_view text, std::uint8_t flags,
           std::initializer_list<std::uint32_t> ids) {
  Bytes out;
  // Sized up front; growing from empty makes GCC 12 warn falsely of an
  // overflow in the artifact copy.
  out.reserve(4 + artifact.size() + 4 + text.size() + 1 + 4 * ids.size());
  Core::appendU32(out, static_cast<std::uint32_t>(artifact.size()));
  Core::appendBytes(out, artifact);
  Core::appendU32(out, static_cast<std::uint32_t>(text.size()));
  Core::appendText(out, text);
  Core::appendU8(out, flags);
  for (std::uint32_t id : ids) Core::appendU32(out, id);
  return out;
}

std::vector<Seed> makeSeeds() {
  const Bytes& artifact = trainedTokenizer().artifact();
  return {{"plain.bin", seed(artifact, "the cat sat", 0, {1, 2, 300})},
          {"bad-utf8.bin", seed(artifact, "ok \xff\xc3 \xe2\x82", 3, {0xffffffffu, 256, 257})},
          {"chat.bin", seed(artifact, "<|user|> hi <|end|><|assistant|>yo", 8, {300, 301, 302})},
          {"no-artifact.bin", seed({}, "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd", 4, {})}};
}

const SeedRegistration registration("ntok", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
