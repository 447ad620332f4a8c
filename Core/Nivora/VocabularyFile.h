#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Vocabulary files: a JSON array of strings, a JSON object with a "tokens"
// array of strings, or plain text with one token per non-blank line. The JSON
// forms are read by a small tolerant scanner, not a full JSON parser; tokens
// are kept as the bytes they are.
namespace Pelorin::Core::Nivora {

// Files above this size are refused before they are read (a stream once it
// passes it).
inline constexpr std::size_t kMaxVocabularyFileBytes = std::size_t{256} << 20;  // 256 MiB
// A vocabulary sizes a neuron group or an output region, so it may not hold
// more tokens than a network may hold neurons.
inline constexpr std::size_t kMaxVocabularyTokens = std::size_t{1} << 22;  // 4,194,304

struct VocabularyFileResult {
  std::vector<std::string> tokens;
  // The file exceeded kMaxVocabularyFileBytes or kMaxVocabularyTokens; the
  // tokens are then empty.
  bool overLimit = false;
};

// The tokens of a vocabulary file's bytes, in file order. Errors are appended
// to `errors` when it is given; on any error the result is empty.
VocabularyFileResult parseVocabulary(std::string_view bytes, std::vector<std::string>* errors);

// Reads a vocabulary file with the shared bounded reader (a FIFO without a
// writer reads as empty). A path that is not absolute is resolved against
// `modelFolder` (when that is not empty). Problems are appended to `errors`
// when it is given and are silent otherwise; in every problem case the
// tokens are empty.
VocabularyFileResult readVocabularyFile(const std::string& modelFolder, const std::string& path,
                                        std::vector<std::string>* errors);

// readVocabularyFile without the limit flag.
std::vector<std::string> loadVocabFile(const std::string& modelFolder, const std::string& path,
                                       std::vector<std::string>* errors = nullptr);

}  // namespace Pelorin::Core::Nivora
