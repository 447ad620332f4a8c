/*
 * Tests cover the vocabulary loader: scanning byte buffers into tokens with parseVocabulary, the
 * token-count limit, and file access through loadVocabFile and readVocabularyFile. Input whose
 * first non-white character is [ or { is scanned JSON-style, and any other input is split into
 * lines. Errors are appended to an optional caller-supplied list, which is never cleared by the
 * loader. Over-limit input sets overLimit and returns no tokens instead of a truncated list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/Nivora/VocabularyFile.h"
#include "tests/Support/ScratchFolder.h"

namespace {

using namespace Pelorin::Core::Nivora;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

TEST(VocabularyFile, ScannerForms) {
  const struct {
    const char* name;
    std::string bytes;
    Strings tokens;
    Strings errors;
  } rows[] = {
      {"array with escapes and a number",
       R"(["a", "b\"c", "\u00e9", 5, "d"])",
       {"a", "b\"c", "?", "d"},
       {}},
      {"object", R"({"name": "x", "tokens": ["yes", "no"]})", {"yes", "no"}, {}},
      {"object without an array", R"({"tokens": 3})", {}, {}},
      {"object without tokens", R"({"list": ["a"]})", {}, {"vocab_file: JSON bez 'tokens'"}},
      {"short object", "{\"tokens", {}, {"vocab_file: JSON bez 'tokens'"}},
      {"first bracket after the word", R"({"tokens": 3, "x": ["q"]})", {"q"}, {}},
      {"word inside a value", R"({"a": ["tokens"], "b": ["z"]})", {"z"}, {}},
      {"escapes", R"(["\/\\\n\r\t\b\q"])", {"/\\\n\r\tbq"}, {}},
      {"empty strings kept", R"(["", "x", ""])", {"", "x", ""}, {}},
      {"nested values", R"([["a", ["b"]], "c"])", {"a", "b"}, {}},
      {"other values skipped", R"([1, true, null, {"k": "v"}, -2.5e3])", {"k", "v"}, {}},
      {"leading white space", " \r\n\t[\"a\"]", {"a"}, {}},
      {"unterminated array", R"(["a", "b")", {"a", "b"}, {}},
      {"unterminated string", R"(["abc)", {"abc"}, {}},
      {"trailing backslash", "[\"ab\\", {"ab\\"}, {}},
      {"escape swallows the closing quote", R"(["\u12"], "x"])", {"?, ", "]"}, {}},
      {"truncated unicode escape", R"(["x\u0)", {"x?"}, {}},
      {"unicode escape at the very end", "[\"\\u", {"?"}, {}},
      {"utf-8 kept", "[\"h\xC3\xA9llo\"]", {"h\xC3\xA9llo"}, {}},
      {"plain lines", "  hello world \r\n\nx", {"hello world", "x"}, {}},
      {"plain crlf and tabs", "a\r\n\tb\tc\t\r\n\r\n", {"a", "b\tc"}, {}},
      {"plain quoted word", "\"quoted\"\n", {"\"quoted\""}, {}},
      {"plain with nul", "a\0b\n"s, {"a\0b"s}, {}},
      {"empty", "", {}, {}},
      {"blank", " \r\n\t \n", {}, {}},
  };
  for (const auto& row : rows) {
    Strings errors;
    const VocabularyFileResult result = parseVocabulary(row.bytes, &errors);
    EXPECT_EQ(result.tokens, row.tokens) << row.name;
    EXPECT_EQ(errors, row.errors) << row.name;
    EXPECT_FALSE(result.overLimit) << row.name;
  }
}

TEST(VocabularyFile, TokenLimit) {
  const std::string limitMessage = "vocab_file ma prilis mnoho tokenu (limit 4194304)";
  std::string atLimit = "[";
  // The trailing comma before ] is tolerated, so this input holds exactly kMaxVocabularyTokens
  // empty strings.
  for (std::size_t i = 0; i < kMaxVocabularyTokens; ++i) atLimit += "\"\",";
  Strings errors;
  EXPECT_EQ(parseVocabulary(atLimit + "]", &errors).tokens.size(), kMaxVocabularyTokens);
  EXPECT_TRUE(errors.empty());

  // The errors list is not cleared here; it relies on being empty after the previous check.
  const VocabularyFileResult json = parseVocabulary(atLimit + "\"x\"]", &errors);
  EXPECT_TRUE(json.overLimit);
  EXPECT_TRUE(json.tokens.empty());
  EXPECT_EQ(errors, Strings{limitMessage});

  std::string lines;
  // The <= bound writes kMaxVocabularyTokens + 1 lines, one past the limit.
  for (std::size_t i = 0; i <= kMaxVocabularyTokens; ++i) lines += "t\n";
  errors.clear();
  const VocabularyFileResult plain = parseVocabulary(lines, &errors);
  EXPECT_TRUE(plain.overLimit);
  EXPECT_TRUE(plain.tokens.empty());
  EXPECT_EQ(errors, Strings{limitMessage});
}

TEST(VocabularyFile, PathsAndFileErrors) {
  ScratchFolder scratch;
  const std::string models = (scratch.path() / "models").string();
  scratch.write("models/words.txt", "alpha\nbeta\n");
  const std::string absolute = scratch.write("elsewhere/list.json", R"({"tokens": ["x"]})");

  // A relative path resolves against the model folder, an absolute one not.
  EXPECT_EQ(loadVocabFile(models, "words.txt"), (Strings{"alpha", "beta"}));
  // An absolute vocab path ignores the model folder, even when that folder is empty.
  EXPECT_EQ(loadVocabFile(models, absolute), Strings{"x"});
  EXPECT_EQ(loadVocabFile("", absolute), Strings{"x"});

  // New messages are appended after the existing "earlier" entry. A folder fails to open just like
  // a missing file, and the reported path is the joined folder/name.
  Strings errors{"earlier"};
  EXPECT_TRUE(loadVocabFile(models, "missing.txt", &errors).empty());
  EXPECT_TRUE(loadVocabFile(scratch.folder(), "models", &errors).empty());  // a folder
  EXPECT_EQ(errors, (Strings{"earlier", "vocab_file nelze otevrit: " + models + "/missing.txt",
                             "vocab_file nelze otevrit: " + scratch.folder() + "/models"}));
  EXPECT_TRUE(loadVocabFile(models, "missing.txt").empty());  // silent without a list

  scratch.write("models/object.json", R"({"list": []})");
  errors.clear();
  EXPECT_TRUE(loadVocabFile(models, "object.json", &errors).empty());
  EXPECT_EQ(errors, Strings{"vocab_file: JSON bez 'tokens'"});

  // An oversized file is refused without being read (it is sparse here).
  const std::string big = scratch.write("models/big.txt", "");
  // The file is one byte over kMaxVocabularyFileBytes, so the size check refuses it before any
  // read.
  std::filesystem::resize_file(big, kMaxVocabularyFileBytes + 1);
  errors.clear();
  const VocabularyFileResult refused = readVocabularyFile(models, "big.txt", &errors);
  EXPECT_TRUE(refused.overLimit);
  EXPECT_TRUE(refused.tokens.empty());
  EXPECT_EQ(errors, Strings{"vocab_file je prilis velky (limit 268435456 B): " + big});
}

}  // namespace
