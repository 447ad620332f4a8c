// Vocabulary files: the bytes as parsed, and as a file read from a model
// folder. Problems are error lines with no tokens, never anything else.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Nivora/VocabularyFile.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin::Core::Nivora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> errors;
  const VocabularyFileResult parsed = parseVocabulary(bytes, &errors);
  Pelorin::Fuzz::require(errors.empty() || parsed.tokens.empty(), "an error leaves no tokens");

  Pelorin::Fuzz::scratchFile("words.txt", std::span(data, size));
  std::vector<std::string> fileErrors;
  const VocabularyFileResult read =
      readVocabularyFile(Pelorin::Fuzz::scratch().folder(), "words.txt", &fileErrors);
  Pelorin::Fuzz::require(read.tokens == parsed.tokens && fileErrors == errors,
                         "a file reads as its bytes parse");
  return 0;
}
