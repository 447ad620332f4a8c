/*
 * Tests for the subword (BPE) tokenizer and its binary artifact. Craft builds artifact files field
 * by field, so each load check can be triggered with exactly one thing wrong. referenceEncode
 * restates the merge rule as a slow full rescan per round; the encode table and a seeded random
 * test compare the tokenizer against it. Merge k gets id 256 + k, and bos and eos follow the last
 * merge id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "TokenizerTestSupport.h"

using namespace Pelorin::Core::Nivora;
using Pelorin::Core::hash64;
using tokenizer_test::DecodeFailure;
using tokenizer_test::expectDecodeFailures;
using tokenizer_test::expectTokenizerError;

namespace {

using ByteVec = std::vector<std::uint8_t>;
using Ids = std::vector<std::uint32_t>;

// Reads two hex digits at a time; a trailing odd digit is ignored.
ByteVec fromHex(const std::string& hex) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Appends the low width bytes of v, least significant byte first.
void putLe(ByteVec& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One raw merge record, written field by field.
struct Record {
  std::uint32_t left;
  std::uint32_t right;
  std::string piece;
  // rec sets this to piece.size(); changing it afterwards gives a record whose length field
  // disagrees with its piece.
  std::uint32_t statedLength;  // the length field as written
};

Record rec(std::uint32_t left, std::uint32_t right, std::string piece) {
  const auto len = static_cast<std::uint32_t>(piece.size());
  return {left, right, std::move(piece), len};
}

// A tokenizer file assembled by hand, so every header field can be set on its
// own. Unset fields take the values a well-formed file has.
struct Craft {
  std::string magic = "NIVOSUB2";
  std::uint16_t version = 2;
  std::uint16_t mark = 0x4C45;
  std::vector<Record> records;
  std::int64_t count = -1;          // -1: records.size()
  std::int64_t payloadLength = -1;  // -1: actual
  // Flips only the lowest bit of the stored checksum; every other byte stays correct.
  bool badChecksum = false;
  std::string extraPayload;  // raw bytes after the records (inside the payload)

  // Writes an 8-byte magic, a 2-byte version, a 2-byte mark, a 4-byte count, a 4-byte payload
  // length and an 8-byte checksum, 28 bytes in all and little endian, followed by the payload.
  ByteVec bytes() const {
    ByteVec payload;
    for (const Record& r : records) {
      putLe(payload, r.left, 4);
      putLe(payload, r.right, 4);
      putLe(payload, r.statedLength, 4);
      payload.insert(payload.end(), r.piece.begin(), r.piece.end());
    }
    payload.insert(payload.end(), extraPayload.begin(), extraPayload.end());
    ByteVec out(magic.begin(), magic.end());
    putLe(out, version, 2);
    putLe(out, mark, 2);
    putLe(out, count < 0 ? records.size() : static_cast<std::uint64_t>(count), 4);
    putLe(out, payloadLength < 0 ? payload.size() : static_cast<std::uint64_t>(payloadLength), 4);
    // The checksum is hash64 over the payload alone, so overriding count leaves a file whose
    // checksum still matches.
    putLe(out, hash64(payload.data(), payload.size()) ^ (badChecksum ? 1 : 0), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

// 2^40 bytes, far above any file built here, for rows that are not about the size limit.
const std::uint64_t kNoLimit = 1ull << 40;

// The merge rule written out as stated, one full rescan per round.
Ids referenceEncode(const std::vector<BpeMerge>& merges, const std::string& text) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> table;
  for (std::size_t k = 0; k < merges.size(); ++k) {
    // emplace leaves an existing key alone, so for a duplicate pair the earlier merge, with the
    // lower id, is the one used.
    table.emplace(std::make_pair(merges[k].left, merges[k].right), 256 + k);  // first wins
  }
  auto isSpace = [](unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
  };
  Ids ids;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && isSpace(text[j]) == isSpace(text[i])) ++j;
    Ids seq;
    for (std::size_t k = i; k < j; ++k) seq.push_back(static_cast<unsigned char>(text[k]));
    while (seq.size() >= 2) {
      std::uint32_t best = 0xFFFFFFFF;
      std::pair<std::uint32_t, std::uint32_t> bestPair;
      for (std::size_t k = 0; k + 1 < seq.size(); ++k) {
        auto it = table.find({seq[k], seq[k + 1]});
        if (it != table.end() && it->second < best) {
          best = it->second;
          bestPair = it->first;
        }
      }
      if (best == 0xFFFFFFFF) break;
      Ids rebuilt;
      // Skipping both ids of a match means that in "aaa" only the first two a merge; the
      // overlapping second pair does not.
      for (std::size_t k = 0; k < seq.size();) {
        if (k + 1 < seq.size() && seq[k] == bestPair.first && seq[k + 1] == bestPair.second) {
          rebuilt.push_back(best);
          k += 2;
        } else {
          rebuilt.push_back(seq[k]);
          k += 1;
        }
      }
      seq = rebuilt;
    }
    ids.insert(ids.end(), seq.begin(), seq.end());
    i = j;
  }
  return ids;
}

// aa is 256 and (256, a) is 257, with piece "aaa".
std::vector<BpeMerge> aaMerges() { return {{0x61, 0x61, "aa"}, {256, 0x61, "aaa"}}; }

}  // namespace

// With no merges the artifact is only the 28-byte header.
TEST(SubwordArtifact, EmptyMergeListIsTheBareHeader) {
  const SubwordTokenizer tok({});
  // Header bytes and their FNV-1a hash computed independently with python.
  const ByteVec expected = fromHex("4e49564f535542320200454c000000000000000083039d73b00f6514");
  EXPECT_EQ(tok.artifact(), expected);
  const TokenizerDescriptor d = tok.descriptor();
  EXPECT_EQ(d.name, "bpe");
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.vocabulary, 258u);
  EXPECT_EQ(d.bos, 256u);
  EXPECT_EQ(d.eos, 257u);
  EXPECT_EQ(d.user, 0xFFFFFFFFu);
  EXPECT_EQ(d.assistant, 0xFFFFFFFFu);
  EXPECT_EQ(d.hash, "bbb5ade682735130");

  // Loaded from the file it behaves like the byte tokenizer under another name.
  const SubwordTokenizer loaded = SubwordTokenizer::load(expected, expected.size());
  EXPECT_EQ(loaded.descriptor(), d);
  const ByteTokenizer bytes;
  const std::string text = "tok\xC3\xA9ny  \t\n!\xFF";
  TokenizerEncodeOptions both;
  both.addBos = true;
  both.addEos = true;
  // Without merges both tokenizers give the same ids, bos 256 and eos 257 included; only the name
  // and hash differ.
  EXPECT_EQ(loaded.encode(text, both).ids, bytes.encode(text, both).ids);
}

TEST(SubwordArtifact, TwoMergesExactBytesAndReload) {
  const SubwordTokenizer tok(aaMerges());
  const ByteVec expected = fromHex(
      "4e49564f535542320200454c020000001d000000a325dc94a6758fbb6100000061000000020000006161000100"
      "006100000003000000616161");
  EXPECT_EQ(tok.artifact(), expected);
  // 28 header bytes, then each record has 12 fixed bytes (left, right, length) plus its piece: 14
  // for "aa" and 15 for "aaa".
  EXPECT_EQ(tok.artifact().size(), 28u + (12 + 2) + (12 + 3));
  EXPECT_EQ(tok.descriptor().hash, "cecae819c0381e38");
  EXPECT_EQ(tok.descriptor().vocabulary, 260u);
  EXPECT_EQ(tok.descriptor().bos, 258u);
  EXPECT_EQ(tok.descriptor().eos, 259u);

  // Reloading must give back the merges, the descriptor and the artifact byte for byte.
  const SubwordTokenizer loaded = SubwordTokenizer::load(tok.artifact(), kNoLimit);
  EXPECT_EQ(loaded.merges(), aaMerges());
  EXPECT_EQ(loaded.descriptor(), tok.descriptor());
  EXPECT_EQ(loaded.artifact(), tok.artifact());
}

// The good file holds aa as 256 and (256, b) "aab" as 257, making 14 + 15 = 29 payload bytes. Each
// row breaks one check and expects the message that check gives.
TEST(SubwordArtifact, EveryLoadCheckRejectsItsFile) {
  const std::vector<Record> good = {rec(0x61, 0x61, "aa"), rec(256, 0x62, "aab")};
  auto withRecords = [&](std::vector<Record> records) {
    Craft c;
    c.records = std::move(records);
    return c;
  };
  struct Row {
    const char* name;
    ByteVec file;
    std::uint64_t limit;
    std::string message;
  };
  std::vector<Row> rows;
  const std::string invalid = "invalid BPE tokenizer artifact";
  const std::string unsupported = "unsupported BPE tokenizer format";
  const std::string mismatch = "BPE tokenizer length or checksum mismatch";
  {
    const ByteVec ok = withRecords(good).bytes();
    // A limit one below the size refuses the file. The header alone needs 28 bytes, so 27 bytes or
    // none are invalid.
    rows.push_back({"one byte over the limit", ok, ok.size() - 1, invalid});
    rows.push_back({"27 bytes", ByteVec(ok.begin(), ok.begin() + 27), kNoLimit, invalid});
    rows.push_back({"empty file", ByteVec{}, kNoLimit, invalid});
  }
  {
    Craft c = withRecords(good);
    c.magic = "NIVOSUB1";
    rows.push_back({"wrong magic", c.bytes(), kNoLimit, invalid});
  }
  {
    Craft c = withRecords(good);
    c.version = 1;
    // Version 1 and the mark in swapped byte order give "unsupported", not "invalid".
    rows.push_back({"version 1", c.bytes(), kNoLimit, unsupported});
    c.version = 2;
    c.mark = 0x454C;
    rows.push_back({"big-endian mark", c.bytes(), kNoLimit, unsupported});
  }
  {
    Craft c = withRecords(good);
    // A count this large is reported as a mismatch, not as a truncated merge.
    c.count = 1048319;
    rows.push_back({"count above the maximum", c.bytes(), kNoLimit, mismatch});
  }
  {
    Craft c = withRecords(good);
    c.payloadLength = 28;  // actual is 29
    rows.push_back({"payload length short", c.bytes(), kNoLimit, mismatch});
    c.payloadLength = 30;
    rows.push_back({"payload length long", c.bytes(), kNoLimit, mismatch});
  }
  {
    Craft c = withRecords(good);
    c.badChecksum = true;
    rows.push_back({"checksum", c.bytes(), kNoLimit, mismatch});
    ByteVec flipped = withRecords(good).bytes();
    // 28 + 12 skips the header and the first record's fixed fields, so this changes the first
    // piece byte, and the stored checksum no longer matches it.
    flipped[28 + 12] ^= 0x20;  // first piece byte, checksum left as it was
    rows.push_back({"changed payload byte", flipped, kNoLimit, mismatch});
  }
  {
    Craft c = withRecords(good);
    // Length and checksum still match, so the count alone is wrong and the payload ends while the
    // third record is being read.
    c.count = 3;  // count is outside the checksum: the third record is missing
    rows.push_back({"count one too many", c.bytes(), kNoLimit, "truncated BPE merge"});
    Craft partial = withRecords({rec(0x61, 0x61, "aa")});
    partial.count = 2;
    // Eleven bytes are one short of a record's 12 fixed bytes, so the second record is cut off
    // inside its fields.
    partial.extraPayload = std::string(11, '\0');
    rows.push_back({"11 bytes of a record", partial.bytes(), kNoLimit, "truncated BPE merge"});
  }
  {
    struct Bad {
      const char* name;
      std::vector<Record> records;
    };
    // A length of 3 with only 2 piece bytes behind it is an invalid merge, not a truncated one.
    Record pastEnd = rec(0x61, 0x61, "aa");
    pastEnd.statedLength = 3;
    // A merge may use only byte ids and the ids of earlier merges. 257 in the second record is
    // that record's own id, 258 in the first is a later one, and 256 as the first record's right
    // is its own id. Pieces need at least 2 bytes.
    const Bad bad[] = {
        {"left is its own id", {rec(0x61, 0x61, "aa"), rec(257, 0x61, "aaa")}},
        {"left is a later id", {rec(258, 0x61, "xa")}},
        {"right is its own id", {rec(0x61, 256, "aa")}},
        {"piece of one byte", {rec(0x61, 0x61, "a")}},
        {"piece of zero bytes", {rec(0x61, 0x61, "")}},
        {"piece past the end", {pastEnd}},
    };
    for (const Bad& b : bad) {
      rows.push_back({b.name, withRecords(b.records).bytes(), kNoLimit, "invalid BPE merge"});
    }
  }
  {
    // Each piece must be the bytes of left followed by those of right: a then b is "ab", not "ac";
    // 256 then b is "aab", not "aba"; and a then a is "aa", not "aaa".
    const std::string expansion = "BPE merge expansion mismatch";
    rows.push_back({"one piece byte differs", withRecords({rec(0x61, 0x62, "ac")}).bytes(),
                    kNoLimit, expansion});
    rows.push_back({"later piece differs",
                    withRecords({rec(0x61, 0x61, "aa"), rec(256, 0x62, "aba")}).bytes(), kNoLimit,
                    expansion});
    rows.push_back({"piece longer than its parts", withRecords({rec(0x61, 0x61, "aaa")}).bytes(),
                    kNoLimit, expansion});
  }
  {
    // More records than the count, with length and checksum matching, leave bytes after the last
    // counted record.
    Craft c = withRecords({rec(0x61, 0x61, "aa"), rec(0x62, 0x62, "bb"), rec(0x63, 0x63, "cc")});
    c.count = 2;
    rows.push_back(
        {"three records for a count of two", c.bytes(), kNoLimit, "trailing BPE tokenizer data"});
    Craft fewer = withRecords(good);
    fewer.count = 1;  // count is outside the checksum: the second record is left over
    rows.push_back({"count one too few", fewer.bytes(), kNoLimit, "trailing BPE tokenizer data"});
  }

  for (const Row& row : rows) {
    expectTokenizerError([&] { SubwordTokenizer::load(row.file, row.limit); },
                         TokenizerErrorCode::InvalidArtifact, row.message, row.name);
  }

  // The well-formed file itself loads, also with a limit of exactly its size.
  const ByteVec ok = withRecords(good).bytes();
  const SubwordTokenizer loaded = SubwordTokenizer::load(ok, ok.size());
  EXPECT_EQ(loaded.artifact(), ok);
  EXPECT_EQ(loaded.merges().size(), 2u);
  EXPECT_EQ(loaded.merges()[1].piece, "aab");
}

// In "four a" the pair (a, a) has the lowest id, so both occurrences become 256 and no merge
// exists for (256, 256); "three a" goes 256 a, then 257. A space or a form feed starts a new run,
// so merges that pair such bytes with a letter never apply.
TEST(SubwordTokenizer, EncodeTable) {
  struct Row {
    const char* name;
    std::vector<BpeMerge> merges;
    std::string text;
    Ids ids;
  };
  const Row rows[] = {
      {"four a: lower id first, both occurrences", aaMerges(), "aaaa", {256, 256}},
      {"three a: then the higher id", aaMerges(), "aaa", {257}},
      {"five a", aaMerges(), "aaaaa", {256, 257}},
      {"single byte run", aaMerges(), "a", {0x61}},
      {"repeated words",
       aaMerges(),
       "aaaa aaa aaaa aaa\ta",
       {256, 256, 0x20, 257, 0x20, 256, 256, 0x20, 257, 0x09, 0x61}},
      {"space ends a run", {{0x62, 0x20, "b "}}, "ab cd", {0x61, 0x62, 0x20, 0x63, 0x64}},
      {"white space runs merge among themselves",
       {{0x20, 0x20, "  "}, {0x0A, 0x09, "\n\t"}},
       "x  \n\ty",
       {0x78, 256, 257, 0x79}},
      {"form feed and vertical tab are white space",
       {{0x61, 0x0B, "a\v"}, {0x0C, 0x61, "\fa"}},
       "a\va\fa",
       {0x61, 0x0B, 0x61, 0x0C, 0x61}},
      {"duplicate pair: first merge wins",
       {{0x6F, 0x6B, "ok"}, {0x6F, 0x6B, "ok"}},
       "okok",
       {256, 256}},
      {"multi-byte utf8 merged",
       {{0xC3, 0xA9, "\xC3\xA9"}, {0x63, 256, "c\xC3\xA9"}},
       "\xC3\xA9"
       "c\xC3\xA9",
       {256, 257}},
  };
  for (const Row& row : rows) {
    const SubwordTokenizer tok(row.merges);
    const EncodedText enc = tok.encode(row.text, {});
    EXPECT_EQ(enc.ids, row.ids) << row.name;
    EXPECT_EQ(enc.tokenizerHash, tok.descriptor().hash) << row.name;
    EXPECT_EQ(enc.ids, referenceEncode(row.merges, row.text)) << row.name;
  }
}

TEST(SubwordTokenizer, EncodeOptions) {
  const SubwordTokenizer tok(aaMerges());
  TokenizerEncodeOptions o;
  o.addBos = true;
  o.addEos = true;
  EXPECT_EQ(tok.encode("aaaa", o).ids, (Ids{258, 256, 256, 259}));
  EXPECT_EQ(tok.encode("", o).ids, (Ids{258, 259}));

  // The policy works on the bytes before merging: the replacement is merged too.
  const SubwordTokenizer fffd({{0xEF, 0xBF, "\xEF\xBF"}, {256, 0xBD, "\xEF\xBF\xBD"}});
  // 0xFF is replaced before merging, so the replacement bytes merge to 256 and then 257 like any
  // text. The unknown policy 9 keeps 0xFF as id 255.
  TokenizerEncodeOptions replace;
  replace.invalidUtf8 = 2;
  EXPECT_EQ(fffd.encode("\xFF"
                        "a",
                        replace)
                .ids,
            (Ids{257, 0x61}));
  TokenizerEncodeOptions unknown;
  unknown.invalidUtf8 = 9;
  EXPECT_EQ(fffd.encode("\xFF", unknown).ids, (Ids{0xFF}));

  TokenizerEncodeOptions error;
  error.invalidUtf8 = 1;
  expectTokenizerError([&] { tok.encode("a\xE2\x82", error); }, TokenizerErrorCode::InvalidUtf8,
                       "invalid or incomplete UTF-8 sequence", "error policy");
  TokenizerEncodeOptions norm;
  norm.normalization = 1;
  expectTokenizerError([&] { tok.encode("", norm); }, TokenizerErrorCode::UnsupportedOption,
                       "BPE tokenizer supports only normalization=none", "normalization");
}

TEST(SubwordTokenizer, DecodeTableAndFailures) {
  const std::vector<BpeMerge> merges = {
      {0x6F, 0x6B, "ok"}, {0x6F, 0x6B, "ok"}, {0xC5, 0xBE, "\xC5\xBE"}};
  // The duplicate merge keeps its own id 257, which decodes to the same piece as 256.
  const SubwordTokenizer tok(merges);  // bos 259, eos 260, vocabulary 261
  TokenizerDecodeOptions skip;
  skip.skipSpecialTokens = true;
  EXPECT_EQ(tok.decode(Ids{256}, {}), "ok");
  EXPECT_EQ(tok.decode(Ids{257}, {}), "ok");
  EXPECT_EQ(tok.decode(Ids{259, 258, 0x21, 260}, skip), "\xC5\xBE!");
  TokenizerDecodeOptions replace;
  replace.invalidUtf8 = 2;
  // A lone lead byte at the end is one incomplete span and becomes one replacement.
  EXPECT_EQ(tok.decode(Ids{0x61, 0xC5}, replace), "a\xEF\xBF\xBD");

  TokenizerDecodeOptions badPolicy;
  badPolicy.invalidUtf8 = 3;
  TokenizerDecodeOptions error;
  error.invalidUtf8 = 1;
  // Unlike the byte tokenizer, ids are checked before the policy: 261 with a bad policy reports
  // the id, while good ids or an empty list reach the policy check.
  const DecodeFailure rows[] = {
      {"first id past eos",
       {261},
       skip,
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside subword vocabulary"},
      {"largest id",
       {0xFFFFFFFF},
       skip,
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside subword vocabulary"},
      {"bos without skip",
       {259},
       {},
       TokenizerErrorCode::SpecialTokenNotSkipped,
       "special token requires skipSpecialTokens=true"},
      {"ids checked before the policy",
       {261},
       badPolicy,
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside subword vocabulary"},
      {"policy after good ids",
       {256},
       badPolicy,
       TokenizerErrorCode::UnsupportedOption,
       "unknown invalid UTF-8 policy"},
      {"policy on empty list",
       {},
       badPolicy,
       TokenizerErrorCode::UnsupportedOption,
       "unknown invalid UTF-8 policy"},
      {"error policy on a split sequence",
       {0xC5},
       error,
       TokenizerErrorCode::InvalidUtf8,
       "invalid or incomplete UTF-8 sequence"},
  };
  expectDecodeFailures(tok, rows);
}

// Merge 5 joins 256 "th" and 260 "er" into "ther". With keep on encode and skip on decode, white
// space runs, UTF-8 and invalid bytes come back byte for byte, in fewer ids than bytes.
TEST(SubwordTokenizer, RoundTripsText) {
  // Chained merges over words and UTF-8, as a trainer would produce them.
  const SubwordTokenizer tok({{0x74, 0x68, "th"},
                              {256, 0x65, "the"},
                              {0xC5, 0xA1, "\xC5\xA1"},
                              {0x20, 0x20, "  "},
                              {0x65, 0x72, "er"},
                              {256, 260, "ther"}});
  const std::string text =
      "the other there  \xC5\xA1\xC5\xA1 \xF0\x9F\x98\x80\n\n\tthether \xFF\xFE end";
  TokenizerEncodeOptions o;
  o.addBos = true;
  o.addEos = true;
  const EncodedText enc = tok.encode(text, o);
  TokenizerDecodeOptions skip;
  skip.skipSpecialTokens = true;
  EXPECT_EQ(tok.decode(enc.ids, skip), text);
  EXPECT_LT(enc.ids.size(), text.size());
}

// Random merge lists and texts (long runs included) against the rule as stated.
// Lists come both consistent (as a trainer makes them) and arbitrary (the
// constructor trusts its input), so the two must agree on any list.
TEST(SubwordTokenizer, MatchesTheStatedMergeRule) {
  // The fixed seed makes all 300 trials the same on each run; ASSERT stops at the first mismatch
  // and names the trial.
  std::mt19937 rng(12345);
  const std::string alphabet = "ab \n";
  for (int trial = 0; trial < 300; ++trial) {
    // In even trials, merge k uses only bytes and ids below 256 + k, and its piece is its parts
    // joined. Odd trials may point at their own or later ids and use the piece "xy".
    const bool consistent = trial % 2 == 0;
    std::vector<BpeMerge> merges;
    std::vector<std::string> bytesOf;
    for (int b = 0; b < 256; ++b) bytesOf.push_back(std::string(1, static_cast<char>(b)));
    const int n = 1 + static_cast<int>(rng() % 40);
    // When merges exist below limit, half the picks are an earlier merge id; the rest are alphabet
    // bytes.
    auto pick = [&](std::uint32_t limit) {
      // Mostly the alphabet's bytes and earlier merges, so merges apply often.
      if (limit > 256 && rng() % 2 == 0)
        return 256 + static_cast<std::uint32_t>(rng() % (limit - 256));
      return static_cast<std::uint32_t>(
          static_cast<unsigned char>(alphabet[rng() % alphabet.size()]));
    };
    for (int k = 0; k < n; ++k) {
      const std::uint32_t limit = consistent ? 256 + k : 256 + n;
      const std::uint32_t left = pick(limit);
      const std::uint32_t right = pick(limit);
      const std::string piece = consistent ? bytesOf[left] + bytesOf[right] : std::string("xy");
      merges.push_back({left, right, piece});
      bytesOf.push_back(piece);
    }
    const SubwordTokenizer tok(merges);
    std::string text;
    const std::size_t length = rng() % 3 == 0 ? 2000 : rng() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      // Long stretches of one letter make long runs with many overlaps.
      const std::uint32_t mixEvery = trial % 4 < 2 ? 8 : 400;
      text.push_back(rng() % mixEvery == 0 ? alphabet[rng() % alphabet.size()]
                                           : (trial % 3 ? 'a' : 'b'));
    }
    ASSERT_EQ(tok.encode(text, {}).ids, referenceEncode(merges, text)) << "trial " << trial;
  }
}

TEST(SubwordTokenizer, ConstructorTrustsItsList) {
  // Inconsistent merges are the producer's fault; building must not throw.
  const SubwordTokenizer tok({{900, 0x61, "zz"}});
  // The left id 900 does not exist, yet the vocabulary is still 256 + 1 + 2 = 259, and decoding
  // 256 returns the stored piece as given.
  EXPECT_EQ(tok.descriptor().vocabulary, 259u);
  EXPECT_EQ(tok.decode(Ids{256}, {}), "zz");
  // Its artifact is refused on load, because the record points forward.
  expectTokenizerError([&] { SubwordTokenizer::load(tok.artifact(), kNoLimit); },
                       TokenizerErrorCode::InvalidArtifact, "invalid BPE merge", "forward id");
}
