/*
 * Table tests for the byte tokenizer and the UTF-8 helpers it builds on. Each table runs row by
 * row with the row name in any failure, and two small factories build the encode and decode
 * options so each row states its flags and policy code inline. The rows fix the policy codes as
 * used here: 0 keeps bytes, 1 throws on bad UTF-8, 2 puts kReplacement in place of each bad span,
 * and other codes keep bytes on encode but are refused on decode. Error rows go through the shared
 * tokenizer_test helpers, which compare both the error code and the message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "Core/Nivora/Tokenizer/Utf8.h"
#include "TokenizerTestSupport.h"

using namespace Pelorin::Core::Nivora;
using tokenizer_test::DecodeFailure;
using tokenizer_test::expectDecodeFailures;
using tokenizer_test::expectTokenizerError;
using tokenizer_test::idsOf;

namespace {

// What the replace policy writes for each invalid span; rows build expected text by concatenating
// copies of it.
const std::string kReplacement = "\xEF\xBF\xBD";

// The byte tokenizer accepts only norm 0; any other value throws UnsupportedOption.
TokenizerEncodeOptions encodeOptions(bool bos, bool eos, std::uint8_t norm, std::uint8_t policy) {
  TokenizerEncodeOptions o;
  o.addBos = bos;
  o.addEos = eos;
  o.normalization = norm;
  o.invalidUtf8 = policy;
  return o;
}

// skip decides whether bos 256 and eos 257 are dropped or make decode throw.
TokenizerDecodeOptions decodeOptions(bool skip, std::uint8_t policy) {
  TokenizerDecodeOptions o;
  o.skipSpecialTokens = skip;
  o.invalidUtf8 = policy;
  return o;
}

}  // namespace

// 256 byte ids plus bos 256 and eos 257 give the vocabulary of 258. The hash comes from
// kDescriptorText, so changing that text changes the tokenizerHash that every encode result
// carries.
TEST(ByteTokenizer, DescriptorIsFixed) {
  const TokenizerDescriptor d = ByteTokenizer().descriptor();
  EXPECT_EQ(d.name, "byte");
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.vocabulary, 258u);
  EXPECT_EQ(d.bos, 256u);
  EXPECT_EQ(d.eos, 257u);
  // The byte tokenizer reports 0xFFFFFFFF for both role ids; the chat wrapper assigns real ones
  // above the base vocabulary.
  EXPECT_EQ(d.user, 0xFFFFFFFFu);
  EXPECT_EQ(d.assistant, 0xFFFFFFFFu);
  EXPECT_EQ(ByteTokenizer::kDescriptorText.size(), 110u);
  // FNV-1a (basis 0x14650fb0739d0383) of the 110-byte text, computed in python.
  EXPECT_EQ(d.hash, "754ef4b6dc2065aa");
}

// Always 16 digits, zero-padded and lower case: 255 becomes fourteen zeros followed by "ff".
TEST(TokenizerHashText, SixteenLowerCaseDigits) {
  struct Row {
    std::uint64_t value;
    const char* expected;
  };
  const Row rows[] = {
      {0, "0000000000000000"},
      {255, "00000000000000ff"},
      {0x0123456789abcdefULL, "0123456789abcdef"},
      {0xFEDCBA9876543210ULL, "fedcba9876543210"},
      {0xFFFFFFFFFFFFFFFFULL, "ffffffffffffffff"},
  };
  for (const Row& row : rows) EXPECT_EQ(hashToHex(row.value), row.expected) << row.value;
}

// Every Invalid row reports length 1, so a caller steps one byte and checks again. An Incomplete
// sequence reports the full length its lead byte announces, even though that runs past the end of
// input.
TEST(Utf8Sequence, ClassifiesLeadAndFollowingBytes) {
  struct Row {
    const char* name;
    std::string bytes;
    std::size_t position;
    Utf8Status status;
    std::size_t length;
  };
  // Valid boundary cases sit beside their first invalid neighbours, as the row names show. The two
  // short-tail rows show that running out of input counts as Incomplete even when the next byte is
  // plain ASCII: the remaining length is judged before the following bytes are.
  const Row rows[] = {
      {"ascii", "A", 0, Utf8Status::Valid, 1},
      {"nul", std::string(1, '\0'), 0, Utf8Status::Valid, 1},
      {"two bytes U+00E9", "\xC3\xA9", 0, Utf8Status::Valid, 2},
      {"lowest two-byte U+0080", "\xC2\x80", 0, Utf8Status::Valid, 2},
      {"three bytes U+20AC", "\xE2\x82\xAC", 0, Utf8Status::Valid, 3},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", 0, Utf8Status::Valid, 3},
      {"four bytes U+1F600", "\xF0\x9F\x98\x80", 0, Utf8Status::Valid, 4},
      {"highest U+10FFFF", "\xF4\x8F\xBF\xBF", 0, Utf8Status::Valid, 4},
      {"at a later position", "a\xC3\xA9", 1, Utf8Status::Valid, 2},
      {"continuation as lead", "\x80", 0, Utf8Status::Invalid, 1},
      {"lead C1", "\xC1\xBF", 0, Utf8Status::Invalid, 1},
      {"lead F5", "\xF5\x80\x80\x80", 0, Utf8Status::Invalid, 1},
      {"lead FF", "\xFF", 0, Utf8Status::Invalid, 1},
      {"overlong three-byte", "\xE0\x80\x80", 0, Utf8Status::Invalid, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, Utf8Status::Invalid, 1},
      {"surrogate", "\xED\xA0\x80", 0, Utf8Status::Invalid, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, Utf8Status::Invalid, 1},
      {"bad third byte", "\xE2\x82\x41", 0, Utf8Status::Invalid, 1},
      {"short tail", "\xE2\x82", 0, Utf8Status::Incomplete, 3},
      {"short tail with ascii", "\xE2\x41", 0, Utf8Status::Incomplete, 3},
      {"short four-byte tail", "x\xF0\x9F\x98", 1, Utf8Status::Incomplete, 4},
  };
  for (const Row& row : rows) {
    const Utf8Sequence seq = decodeUtf8Sequence(row.bytes, row.position);
    EXPECT_EQ(static_cast<int>(seq.status), static_cast<int>(row.status)) << row.name;
    EXPECT_EQ(seq.length, row.length) << row.name;
  }
  // A position equal to the size is outside the text and throws std::out_of_range rather than
  // reporting Incomplete.
  EXPECT_THROW(decodeUtf8Sequence("ab", 2), std::out_of_range);
}

// Policies 0 and the unknown 7 return the input unchanged, 2 replaces, and 1 throws exactly when
// replacing would change the text.
TEST(Utf8Policy, KeepErrorReplace) {
  struct Row {
    const char* name;
    std::string input;
    std::string replaced;  // expected under Replace; Error throws when it differs from input
  };
  const std::string r = kReplacement;
  // Expected text follows the sequence steps. In "bad third byte" the lead is Invalid with length
  // 1, then the lone 0x82 is Invalid again, and 'A' stays, giving r + r + "A". A tail cut off by
  // the end is one Incomplete span and gives one r, which also swallows the 'A' in "short tail
  // swallows ascii".
  const Row rows[] = {
      {"valid mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"empty", "", ""},
      {"bad third byte", "\xE2\x82\x41", r + r + "A"},
      {"short tail", "x\xE2\x82", "x" + r},
      {"short tail swallows ascii", "x\xE2\x41", "x" + r},
      {"overlong", "\xC0\x80", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(applyInvalidUtf8Policy(row.input, 0), row.input) << row.name;
    EXPECT_EQ(applyInvalidUtf8Policy(row.input, 7), row.input) << row.name;
    EXPECT_EQ(applyInvalidUtf8Policy(row.input, 2), row.replaced) << row.name;
    if (row.replaced == row.input) {
      EXPECT_EQ(applyInvalidUtf8Policy(row.input, 1), row.input) << row.name;
    } else {
      expectTokenizerError([&] { applyInvalidUtf8Policy(row.input, 1); },
                           TokenizerErrorCode::InvalidUtf8, "invalid or incomplete UTF-8 sequence",
                           row.name);
    }
  }
}

// Each byte maps to the id equal to its value; bos 256 goes first and eos 257 last when asked.
TEST(ByteTokenizer, EncodeTable) {
  const ByteTokenizer tok;
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  const std::string r = kReplacement;
  struct Row {
    const char* name;
    std::string text;
    TokenizerEncodeOptions options;
    std::vector<std::uint32_t> ids;
  };
  // The unknown policy 3 keeps the bytes on encode, unlike decode below, which refuses it.
  const Row rows[] = {
      {"empty plain", "", encodeOptions(false, false, 0, 0), {}},
      {"empty bos eos", "", encodeOptions(true, true, 0, 0), {256, 257}},
      {"ascii bos", "Hi", encodeOptions(true, false, 0, 0), {256, 72, 105}},
      {"ascii eos", "Hi", encodeOptions(false, true, 0, 0), {72, 105, 257}},
      {"every byte kept", allBytes, encodeOptions(false, false, 0, 0), idsOf(allBytes)},
      {"multi-byte utf8 under error policy",
       "\xC5\xBE\xE2\x82\xAC",
       encodeOptions(false, false, 0, 1),
       {0xC5, 0xBE, 0xE2, 0x82, 0xAC}},
      {"replace policy", "\xE2\x82\x41", encodeOptions(false, false, 0, 2), idsOf(r + r + "A")},
      {"unknown policy keeps",
       "\xE2\x82\x41",
       encodeOptions(false, false, 0, 3),
       {0xE2, 0x82, 0x41}},
  };
  for (const Row& row : rows) {
    const EncodedText enc = tok.encode(row.text, row.options);
    EXPECT_EQ(enc.ids, row.ids) << row.name;
    EXPECT_EQ(enc.tokenizerHash, "754ef4b6dc2065aa") << row.name;
  }
}

// Normalization 1 is refused even for empty text, so the option check does not depend on the
// input.
TEST(ByteTokenizer, EncodeFailures) {
  const ByteTokenizer tok;
  expectTokenizerError([&] { tok.encode("\xC0\x80", encodeOptions(false, false, 0, 1)); },
                       TokenizerErrorCode::InvalidUtf8, "invalid or incomplete UTF-8 sequence",
                       "overlong under error policy");
  expectTokenizerError([&] { tok.encode("", encodeOptions(false, false, 1, 0)); },
                       TokenizerErrorCode::UnsupportedOption,
                       "byte tokenizer supports only normalization=none", "normalization");
}

// With skip, bos and eos are dropped wherever they appear. Replace on decode gives the same spans
// as the Utf8Policy rows, so a cut-off tail after 'a' becomes a single r.
TEST(ByteTokenizer, DecodeTable) {
  const ByteTokenizer tok;
  struct Row {
    const char* name;
    std::vector<std::uint32_t> ids;
    TokenizerDecodeOptions options;
    std::string text;
  };
  const std::string r = kReplacement;
  const Row rows[] = {
      {"special skipped", {72, 256, 105}, decodeOptions(true, 0), "Hi"},
      {"eos skipped", {257, 72, 257}, decodeOptions(true, 0), "H"},
      {"empty", {}, decodeOptions(false, 2), ""},
      {"multi-byte",
       {0xC5, 0xBE, 0xF0, 0x9F, 0x98, 0x80},
       decodeOptions(false, 1),
       "\xC5\xBE\xF0\x9F\x98\x80"},
      {"bad bytes kept", {0xE2, 0x82, 0x41}, decodeOptions(false, 0), "\xE2\x82\x41"},
      {"bad bytes replaced", {0xE2, 0x82, 0x41}, decodeOptions(false, 2), r + r + "A"},
      {"short tail replaced once", {0x61, 0xE2, 0x82}, decodeOptions(false, 2), "a" + r},
  };
  for (const Row& row : rows) EXPECT_EQ(tok.decode(row.ids, row.options), row.text) << row.name;
}

// These rows fix the order of checks. The policy code is refused first, even for an empty list or
// next to an out-of-range id. Then ids are checked in order and the first bad one decides the
// error: 258 before 256 reports the vocabulary, and 257 before 0xFFFFFFFF reports the special
// token. Skip does not excuse id 300.
TEST(ByteTokenizer, DecodeFailures) {
  const ByteTokenizer tok;
  const DecodeFailure rows[] = {
      {"bos without skip",
       {72, 256, 105},
       decodeOptions(false, 0),
       TokenizerErrorCode::SpecialTokenNotSkipped,
       "special token requires skipSpecialTokens=true"},
      {"outside even with skip",
       {300},
       decodeOptions(true, 0),
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside byte-tokenizer vocabulary"},
      {"first offender decides: outside",
       {258, 256},
       decodeOptions(false, 0),
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside byte-tokenizer vocabulary"},
      {"first offender decides: special",
       {257, 0xFFFFFFFF},
       decodeOptions(false, 0),
       TokenizerErrorCode::SpecialTokenNotSkipped,
       "special token requires skipSpecialTokens=true"},
      {"policy checked before ids",
       {300},
       decodeOptions(false, 3),
       TokenizerErrorCode::UnsupportedOption,
       "unknown invalid UTF-8 policy"},
      {"policy on empty list",
       {},
       decodeOptions(true, 3),
       TokenizerErrorCode::UnsupportedOption,
       "unknown invalid UTF-8 policy"},
      {"error policy",
       {0x41, 0xFF},
       decodeOptions(false, 1),
       TokenizerErrorCode::InvalidUtf8,
       "invalid or incomplete UTF-8 sequence"},
  };
  expectDecodeFailures(tok, rows);
}

// With the keep policy and skip on decode, encode and decode are exact inverses over any bytes,
// including all 256 values appended after UTF-8 text.
TEST(ByteTokenizer, RoundTripsAnyBytesAndIsARuntimeError) {
  const ByteTokenizer tok;
  std::string text =
      "Pr\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 "
      "\xF0\x9F\x90\x8E\n";
  for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
  const EncodedText enc = tok.encode(text, encodeOptions(true, true, 0, 0));
  EXPECT_EQ(tok.decode(enc.ids, decodeOptions(true, 0)), text);

  // what() returns the message exactly as given, with no code added, when caught as
  // std::runtime_error.
  const TokenizerError error(TokenizerErrorCode::InvalidArtifact, "x");
  const std::runtime_error& base = error;
  EXPECT_STREQ(base.what(), "x");
}
