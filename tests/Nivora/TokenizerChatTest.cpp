/*
 * Tests for the chat tokenizer, which wraps a base tokenizer and adds two role ids after the base
 * vocabulary. Encode cuts the text at <|user|>, <|assistant|> and <|end|>, hands each stretch of
 * text between markers to the base separately, and emits role ids or the base eos for the markers.
 * Decode passes ordinary ids to the base and handles role ids itself. A counting fake base shows
 * which calls reach the base, while real byte and subword bases show the ids and errors that
 * result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/ChatTokenizer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Nivora/Tokenizer/TokenizerError.h"
#include "TokenizerTestSupport.h"

using namespace Pelorin::Core::Nivora;
using tokenizer_test::DecodeFailure;
using tokenizer_test::expectDecodeFailures;
using tokenizer_test::expectTokenizerError;
using tokenizer_test::idsOf;

namespace {

using Ids = std::vector<std::uint32_t>;

// Fails if action returns. An exception of any other type escapes to gtest, which also fails the
// test.
void expectInvalidArgument(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "expected std::invalid_argument \"" << message << "\"";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// A base with a chosen descriptor that counts how often it is asked to encode.
class FakeBase final : public ITransformerTokenizer {
 public:
  explicit FakeBase(TokenizerDescriptor d) : descriptor_(std::move(d)) {}
  // Each byte becomes its own id whatever the options, and each call is counted, so a test can see
  // how many text stretches reached the base.
  EncodedText encode(std::string_view text, const TokenizerEncodeOptions&) const override {
    ++encodeCalls;
    EncodedText out;
    for (unsigned char c : text) out.ids.push_back(c);
    return out;
  }
  std::string decode(std::span<const std::uint32_t>, const TokenizerDecodeOptions&) const override {
    return {};
  }
  TokenizerDescriptor descriptor() const override { return descriptor_; }

  // Mutable and atomic so that the const encode can count.
  mutable std::atomic<int> encodeCalls{0};

 private:
  TokenizerDescriptor descriptor_;
};

// Lets a test choose a hash, vocabulary and eos; bos is fixed at 1 and version at 7.
TokenizerDescriptor fakeDescriptor(std::string hash, std::uint32_t vocabulary, std::uint32_t eos) {
  TokenizerDescriptor d;
  d.name = "fake";
  d.version = 7;
  d.vocabulary = vocabulary;
  d.bos = 1;
  d.eos = eos;
  d.hash = std::move(hash);
  return d;
}

std::shared_ptr<const ITransformerTokenizer> byteBase() {
  return std::make_shared<const ByteTokenizer>();
}

// Joins id lists so a row can mix literal ids with idsOf for its text parts.
Ids cat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The roles take the first ids past the base vocabulary, user 258 and assistant 259, giving 260 in
// all. Bos, eos and version come from the base, and the name is "chat-v2/" followed by the base
// name.
TEST(ChatTokenizer, DescriptorOverByteBase) {
  const ChatTokenizer chat(byteBase());
  const TokenizerDescriptor d = chat.descriptor();
  EXPECT_EQ(d.name, "chat-v2/byte");
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.vocabulary, 260u);
  EXPECT_EQ(d.user, 258u);
  EXPECT_EQ(d.assistant, 259u);
  EXPECT_EQ(d.bos, 256u);
  EXPECT_EQ(d.eos, 257u);
  // python: FNV-1a of "nivora-chat-tokenizer-v2;base=754ef4b6dc2065aa;user=258;
  // assistant=259;eos=257".
  EXPECT_EQ(d.hash, "c2a17e9f25c38bad");
}

// Two merges raise the subword vocabulary to 260, with bos 258 and eos 259. The roles therefore
// move to 260 and 261, and the base's version 2 is kept.
TEST(ChatTokenizer, DescriptorOverSubwordBase) {
  auto base = std::make_shared<const SubwordTokenizer>(
      std::vector<BpeMerge>{{0x61, 0x61, "aa"}, {256, 0x61, "aaa"}});
  const TokenizerDescriptor d = ChatTokenizer(base).descriptor();
  EXPECT_EQ(d.name, "chat-v2/bpe");
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.vocabulary, 262u);
  EXPECT_EQ(d.user, 260u);
  EXPECT_EQ(d.assistant, 261u);
  EXPECT_EQ(d.bos, 258u);
  EXPECT_EQ(d.eos, 259u);
  // python: base hash cecae819c0381e38, user=260, assistant=261, eos=259.
  EXPECT_EQ(d.hash, "948269aecac514e2");
}

// The same inputs give the same hash; changing just one of base hash, vocabulary or eos changes
// it.
TEST(ChatTokenizer, HashFollowsBaseHashVocabularyAndEos) {
  auto hashOf = [](std::string hash, std::uint32_t vocabulary, std::uint32_t eos) {
    return ChatTokenizer(std::make_shared<FakeBase>(fakeDescriptor(hash, vocabulary, eos)))
        .descriptor()
        .hash;
  };
  const std::string reference = hashOf("0123456789abcdef", 1000, 999);
  EXPECT_EQ(hashOf("0123456789abcdef", 1000, 999), reference);
  EXPECT_NE(hashOf("0123456789abcdee", 1000, 999), reference);
  EXPECT_NE(hashOf("0123456789abcdef", 1001, 999), reference);
  EXPECT_NE(hashOf("0123456789abcdef", 1000, 998), reference);
}

// Adding two role ids to a vocabulary of 0xFFFFFFFE would need 0x100000000, which does not fit in
// 32 bits. 0xFFFFFFFD is the widest base accepted, giving assistant 0xFFFFFFFE and vocabulary
// 0xFFFFFFFF.
TEST(ChatTokenizer, ConstructionFailures) {
  expectInvalidArgument([] { ChatTokenizer chat(nullptr); }, "chat tokenizer base is null");
  expectInvalidArgument(
      [] { ChatTokenizer chat(std::make_shared<FakeBase>(fakeDescriptor("h", 0xFFFFFFFE, 0))); },
      "chat tokenizer vocabulary overflows");
  const ChatTokenizer widest(std::make_shared<FakeBase>(fakeDescriptor("h", 0xFFFFFFFD, 0)));
  EXPECT_EQ(widest.descriptor().assistant, 0xFFFFFFFEu);
  EXPECT_EQ(widest.descriptor().vocabulary, 0xFFFFFFFFu);
}

TEST(ChatTokenizer, EncodeTableWithByteBase) {
  const ChatTokenizer chat(byteBase());
  const std::string r = "\xEF\xBF\xBD";
  TokenizerEncodeOptions plain;
  TokenizerEncodeOptions both;
  both.addBos = true;
  both.addEos = true;
  TokenizerEncodeOptions replace;
  replace.invalidUtf8 = 2;
  struct Row {
    const char* name;
    std::string text;
    TokenizerEncodeOptions options;
    Ids ids;
  };
  // Markers may repeat and come in any order. Bos goes first, and eos is appended even after the
  // text's own <|end|>, so "with bos and eos" ends in 257 twice. Unknown words such as <|system|>
  // and markers cut short stay text, and a marker is still found inside a near miss. In "utf8
  // split by a marker" each lone byte forms its own stretch, so replace gives one r on each side,
  // although the two bytes together would be valid.
  const Row rows[] = {
      {"user turn", "<|user|>hi<|end|>", plain, {258, 104, 105, 257}},
      {"with bos and eos", "<|user|>hi<|end|>", both, {256, 258, 104, 105, 257, 257}},
      {"dialogue", "<|user|>ahoj<|end|><|assistant|>nazdar<|end|>", plain,
       cat({{258}, idsOf("ahoj"), {257, 259}, idsOf("nazdar"), {257}})},
      {"assistant before user", "x<|assistant|>y<|user|>", plain,
       cat({idsOf("x"), {259}, idsOf("y"), {258}})},
      {"repeated markers", "<|end|><|end|><|user|><|user|>", plain, {257, 257, 258, 258}},
      {"unknown word between bars", "<|system|>x", plain, idsOf("<|system|>x")},
      {"marker cut short", "<|user|<|assistant", plain, idsOf("<|user|<|assistant")},
      {"marker inside a near miss", "<<|end|>|>", plain, cat({idsOf("<"), {257}, idsOf("|>")})},
      {"multi-byte text", "<|user|>\xC4\x8D\xC3\xA1j", plain,
       cat({{258}, idsOf("\xC4\x8D\xC3\xA1j")})},
      {"utf8 split by a marker", "\xC4<|end|>\x8D", replace, cat({idsOf(r), {257}, idsOf(r)})},
      {"empty text", "", both, {256, 257}},
  };
  for (const Row& row : rows) {
    const EncodedText enc = chat.encode(row.text, row.options);
    EXPECT_EQ(enc.ids, row.ids) << row.name;
    EXPECT_EQ(enc.tokenizerHash, "c2a17e9f25c38bad") << row.name;
  }

  // The same split under the error policy makes the first stretch invalid on its own, so encoding
  // throws.
  TokenizerEncodeOptions error;
  error.invalidUtf8 = 1;
  expectTokenizerError([&] { chat.encode("\xC4<|end|>\x8D", error); },
                       TokenizerErrorCode::InvalidUtf8, "invalid or incomplete UTF-8 sequence",
                       "split sequence under error policy");
}

// Text made only of markers never calls the base, so normalization 1, which the byte base refuses,
// still succeeds. "<|user|>a<|end|>b" has two text stretches and therefore makes two calls.
TEST(ChatTokenizer, OptionsReachOnlyTheBase) {
  auto fake = std::make_shared<FakeBase>(fakeDescriptor("h", 10, 9));
  const ChatTokenizer overFake(fake);
  TokenizerEncodeOptions norm;
  norm.normalization = 1;
  // The fake vocabulary of 10 puts user at 10, and its eos 9 stands for <|end|>.
  EXPECT_EQ(overFake.encode("<|user|><|end|>", norm).ids, (Ids{10, 9}));
  EXPECT_EQ(fake->encodeCalls.load(), 0);
  overFake.encode("<|user|>a<|end|>b", norm);
  EXPECT_EQ(fake->encodeCalls.load(), 2);

  const ChatTokenizer chat(byteBase());
  EXPECT_EQ(chat.encode("<|user|><|assistant|><|end|>", norm).ids, (Ids{258, 259, 257}));
  expectTokenizerError([&] { chat.encode("<|user|>x", norm); },
                       TokenizerErrorCode::UnsupportedOption,
                       "byte tokenizer supports only normalization=none", "text reaches base");
}

// Stretches are encoded separately, so no merge crosses a marker. "aaa" before the marker becomes
// 257, the lone "a" stays 0x61, and "aa" after <|end|> becomes 256.
TEST(ChatTokenizer, MarkersBreakSubwordMerges) {
  auto base = std::make_shared<const SubwordTokenizer>(
      std::vector<BpeMerge>{{0x61, 0x61, "aa"}, {256, 0x61, "aaa"}});
  const ChatTokenizer chat(base);  // user 260, assistant 261, eos 259
  EXPECT_EQ(chat.encode("aaa<|user|>a<|end|>aa", {}).ids, (Ids{257, 260, 0x61, 259, 256}));
}

TEST(ChatTokenizer, DecodeTableAndFailures) {
  const ChatTokenizer chat(byteBase());
  TokenizerDecodeOptions skip;
  skip.skipSpecialTokens = true;
  TokenizerDecodeOptions keep;
  EXPECT_EQ(chat.decode(Ids{258, 104, 105}, skip), "hi");
  EXPECT_EQ(chat.decode(Ids{256, 258, 104, 105, 257, 259, 111, 107, 257}, skip), "hiok");
  EXPECT_EQ(chat.decode(Ids{104, 105}, keep), "hi");

  TokenizerDecodeOptions badPolicy;
  badPolicy.invalidUtf8 = 3;
  badPolicy.skipSpecialTokens = true;
  // Errors follow the order of the ids. In {300, 258} the pending 300 is decoded, and fails,
  // before the role id is handled. Eos 257 and 260, past the chat vocabulary, are not role ids, so
  // they fail in the base with its messages. With {258} and skip the role is dropped, yet the base
  // is still called and refuses the bad policy.
  const DecodeFailure rows[] = {
      {"user role without skip",
       {258, 104, 105},
       keep,
       TokenizerErrorCode::SpecialTokenNotSkipped,
       "chat role token requires skipSpecialTokens=true"},
      {"assistant role without skip",
       {104, 259},
       keep,
       TokenizerErrorCode::SpecialTokenNotSkipped,
       "chat role token requires skipSpecialTokens=true"},
      {"pending ids decoded first",
       {300, 258},
       keep,
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside byte-tokenizer vocabulary"},
      {"eos goes to the base",
       {104, 257},
       keep,
       TokenizerErrorCode::SpecialTokenNotSkipped,
       "special token requires skipSpecialTokens=true"},
      {"id past the chat vocabulary goes to the base",
       {260},
       skip,
       TokenizerErrorCode::IdOutsideVocabulary,
       "token id is outside byte-tokenizer vocabulary"},
      {"base checks its policy",
       {258},
       badPolicy,
       TokenizerErrorCode::UnsupportedOption,
       "unknown invalid UTF-8 policy"},
  };
  expectDecodeFailures(chat, rows);
}

// Decoding with skip removes every marker and joins the stretches, keeping the double space and
// the multi-byte piece.
TEST(ChatTokenizer, RoundTripsDialogueWithoutMarkers) {
  auto base = std::make_shared<const SubwordTokenizer>(
      std::vector<BpeMerge>{{0x68, 0x69, "hi"}, {0xC5, 0xA1, "\xC5\xA1"}, {0x20, 0x20, "  "}});
  const ChatTokenizer chat(base);
  const std::string dialogue = "<|user|>hi  \xC5\xA1<|end|><|assistant|>hihi\n<|end|>";
  const EncodedText enc = chat.encode(dialogue, {});
  TokenizerDecodeOptions skip;
  skip.skipSpecialTokens = true;
  EXPECT_EQ(chat.decode(enc.ids, skip), "hi  \xC5\xA1hihi\n");
}
