/*
 * Turns vocabulary bytes into tokens: parseVocabulary picks a scanner by the first non-blank byte
 * ('[' for a JSON array, '{' for an object whose "tokens" array is scanned, anything else for one
 * token per line). The scanners return false once one more token would pass kMaxVocabularyTokens,
 * and the parser then empties the tokens and sets overLimit. readVocabularyFile resolves the path
 * and reads it with a size bound before parsing.
 */
#include "Core/Nivora/VocabularyFile.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Nivora {

namespace {

// '\r' counts as blank, so a CRLF file yields line tokens without the trailing carriage return.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string tooManyTokens() {
  return "vocab_file ma prilis mnoho tokenu (limit " + std::to_string(kMaxVocabularyTokens) + ")";
}

// Scans the string starting just after its opening quote; `pos` ends just
// after the closing quote (or at the end of the bytes).
std::string scanString(std::string_view bytes, std::size_t& pos) {
  std::string token;
  while (pos < bytes.size()) {
    const char c = bytes[pos++];
    if (c == '"') return token;
    if (c != '\\') {
      token.push_back(c);
      continue;
    }
    if (pos >= bytes.size()) {  // a trailing backslash stays as it is
      token.push_back('\\');
      break;
    }
    const char e = bytes[pos++];
    switch (e) {
      case 'n': token.push_back('\n'); break;
      case 'r': token.push_back('\r'); break;
      case 't': token.push_back('\t'); break;
      case 'u':
        // The code point is not decoded; a truncated escape at the end of
        // the file must not move past it.
        token.push_back('?');
        pos += std::min<std::size_t>(4, bytes.size() - pos);
        break;
      default: token.push_back(e); break;  // '"', '/', '\\' and any other byte
    }
  }
  // An unterminated string keeps what was read, with pos at the end of the bytes.
  return token;
}

// Scans array items from just after '['; false when the token limit is hit.
bool scanArray(std::string_view bytes, std::size_t pos, std::vector<std::string>& tokens) {
  while (pos < bytes.size()) {
    const char c = bytes[pos];
    if (isBlank(c) || c == ',') {
      ++pos;
    } else if (c == ']') {
      break;
    } else if (c == '"') {
      ++pos;
      // The check comes before the push, so exactly kMaxVocabularyTokens strings are accepted and
      // the next one fails.
      if (tokens.size() >= kMaxVocabularyTokens) return false;
      tokens.push_back(scanString(bytes, pos));
    } else {
      ++pos;  // numbers, literals, braces and nested '[' are passed over
    }
  }
  return true;
}

bool scanLines(std::string_view bytes, std::vector<std::string>& tokens) {
  std::size_t start = 0;
  // The <= also scans a last line that lacks a newline; after a final '\n' the extra pass finds
  // nothing.
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && isBlank(bytes[first])) ++first;
    while (last > first && isBlank(bytes[last - 1])) --last;
    if (last > first) {
      if (tokens.size() >= kMaxVocabularyTokens) return false;
      // Only the ends are trimmed: "  a b \r" gives the token "a b".
      tokens.emplace_back(bytes.substr(first, last - first));
    }
    start = end + 1;
  }
  return true;
}

void report(std::vector<std::string>* errors, std::string message) {
  if (errors != nullptr) errors->push_back(std::move(message));
}

}  // namespace

VocabularyFileResult parseVocabulary(std::string_view bytes, std::vector<std::string>* errors) {
  VocabularyFileResult result;
  std::size_t first = 0;
  while (first < bytes.size() && isBlank(bytes[first])) ++first;
  // Empty or all-blank input gives no tokens and no error, and overLimit stays false.
  if (first == bytes.size()) return result;

  bool withinLimit = true;
  if (bytes[first] == '[') {
    withinLimit = scanArray(bytes, first + 1, result.tokens);
  } else if (bytes[first] == '{') {
    // The quoted key is eight bytes long, so shorter input cannot hold it.
    const std::size_t word = bytes.size() > 7 ? bytes.find("\"tokens\"") : std::string_view::npos;
    if (word == std::string_view::npos) {
      report(errors, "vocab_file: JSON bez 'tokens'");
      return result;
    }
    const std::size_t open = bytes.find('[', word);
    // A "tokens" key with no '[' after it yields an empty result without a message.
    if (open == std::string_view::npos) return result;
    withinLimit = scanArray(bytes, open + 1, result.tokens);
  } else {
    withinLimit = scanLines(bytes, result.tokens);
  }
  if (!withinLimit) {
    // Tokens collected before the limit are dropped, so a caller never sees a cut-off vocabulary.
    result.tokens.clear();
    result.overLimit = true;
    report(errors, tooManyTokens());
  }
  return result;
}

VocabularyFileResult readVocabularyFile(const std::string& modelFolder, const std::string& path,
                                        std::vector<std::string>* errors) {
  namespace fs = std::filesystem;
  fs::path resolved(path);
  // For example, folder "models/a" with path "vocab.json" reads "models/a/vocab.json"; an absolute
  // path or an empty folder leaves the path as given.
  if (!resolved.is_absolute() && !modelFolder.empty()) resolved = fs::path(modelFolder) / resolved;
  const std::string shown = resolved.string();

  VocabularyFileResult result;
  std::string bytes;
  try {
    bytes = Platform::readFileWithin(resolved, kMaxVocabularyFileBytes,
                                     Platform::NonRegularFile::ReadToLimit);
  } catch (const Platform::FileReadError& error) {
    // Only a size refusal sets overLimit; any other read problem leaves it false.
    if (error.problem() == Platform::FileReadProblem::TooLarge) {
      result.overLimit = true;
      report(errors, "vocab_file je prilis velky (limit " +
                         std::to_string(kMaxVocabularyFileBytes) + " B): " + shown);
    } else {
      report(errors, "vocab_file nelze otevrit: " + shown);
    }
    return result;
  }
  return parseVocabulary(bytes, errors);
}

std::vector<std::string> loadVocabFile(const std::string& modelFolder, const std::string& path,
                                       std::vector<std::string>* errors) {
  return readVocabularyFile(modelFolder, path, errors).tokens;
}

}  // namespace Pelorin::Core::Nivora
