/*
 * Checks the transformer artifact format from end to end: byte-exact writing, loading back,
 * rejecting damaged images and writing files atomically. Most tests start from a valid fixture
 * image. They either split it into manifest entries and payload, change one thing and reassemble
 * it through `assembleArtifact`, or change raw header bytes or load limits. Each change is then
 * expected to make `loadTransformerModel` throw `std::invalid_argument` with one exact message.
 * The file tests use injected platform faults, which must be cleared after each step so later
 * writes and tests run without them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Platform/FaultInjection.h"
#include "TransformerModelFixture.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Support/UnnamedFiles.h"

namespace Pelorin::Core::Nivora {
namespace {

using testing::fixtureWeights;
using testing::geluTiedSpec;
using testing::storedU64;
using testing::untiedSpec;

// Encoded independently of this code base (FNV-1a from 0x14650fb0739d0383, the canonical
// spec text and the layout written out by hand): the untied swiglu fixture with the
// binding "byte:v1", then the tied gelu fixture without binding.
constexpr std::uint64_t kUntiedChecksum = 0x7b85d556a14cc469ULL;
// The hex text is split into short adjacent literals that the compiler joins into one string, and
// `fromHex` turns it into bytes two characters at a time.
const char* const kUntiedHex =
    "4e49564f4e544d310100454c000000000f03000000000000a00100000000000069c44ca156d5857b52b28fc4aecaf9"
    "a5"
    "0107000000627974653a76310c0000000f000000746f6b656e5f656d62656464696e67010200000003000000000000"
    "00"
    "020000000000000000000000000000003000000000000000f32d08cd4841aa19170000006c61796572732e302e6174"
    "74"
    "656e74696f6e5f6e6f726d01010000000200000000000000300000000000000010000000000000001aaaf92f47519f"
    "c9"
    "0e0000006c61796572732e302e71756572790102000000020000000000000002000000000000004000000000000000"
    "20"
    "00000000000000b7efe6f3e41014940c0000006c61796572732e302e6b657901020000000200000000000000020000"
    "00"
    "000000006000000000000000200000000000000047ceb97b8ea456f30e0000006c61796572732e302e76616c756501"
    "02"
    "0000000200000000000000020000000000000080000000000000002000000000000000d2bc44cbf8ee3a8a19000000"
    "6c"
    "61796572732e302e617474656e74696f6e5f6f7574707574010200000002000000000000000200000000000000a000"
    "00"
    "00000000002000000000000000dfd715a439ddd9ed110000006c61796572732e302e66666e5f6e6f726d0101000000"
    "02"
    "00000000000000c00000000000000010000000000000008fa538b426272b86110000006c61796572732e302e66666e"
    "5f"
    "67617465010200000003000000000000000200000000000000d00000000000000030000000000000008a9b495d9bfc"
    "96"
    "380f0000006c61796572732e302e66666e5f7570010200000003000000000000000200000000000000000100000000"
    "00"
    "003000000000000000bb5d64f460e6c3da110000006c61796572732e302e66666e5f646f776e010200000002000000"
    "00"
    "0000000300000000000000300100000000000030000000000000002a797b581e704ca10a00000066696e616c5f6e6f"
    "72"
    "6d0101000000020000000000000060010000000000001000000000000000d74a589e59def211100000006f75747075"
    "74"
    "5f656d62656464696e6701020000000300000000000000020000000000000070010000000000003000000000000000"
    "56"
    "edc5ab3c93bdcb000000000000d4bf000000000000c03f000000000000c0bf000000000000d43f000000000000b03f"
    "00"
    "0000000000c8bf000000000000d03f0000000000000000000000000000d0bf000000000000c83f000000000000b0bf"
    "00"
    "0000000000d4bf000000000000c03f000000000000c0bf000000000000d43f000000000000b03f000000000000c8bf"
    "00"
    "0000000000d03f0000000000000000000000000000d0bf000000000000c83f000000000000b0bf000000000000d4bf"
    "00"
    "0000000000c03f000000000000c0bf000000000000d43f000000000000b03f000000000000c8bf000000000000d03f"
    "00"
    "00000000000000000000000000d0bf000000000000c83f000000000000b0bf000000000000d4bf000000000000c03f"
    "00"
    "0000000000c0bf000000000000d43f000000000000b03f000000000000c8bf000000000000d03f0000000000000000"
    "00"
    "0000000000d0bf000000000000c83f000000000000b0bf000000000000d4bf000000000000c03f000000000000c0bf"
    "00"
    "0000000000d43f000000000000b03f000000000000c8bf000000000000d03f0000000000000000";

constexpr std::uint64_t kGeluChecksum = 0x9a819f72c04a2fcdULL;
const char* const kGeluHex =
    "4e49564f4e544d310100454c000000000605000000000000a002000000000000cd2f4ac0729f819a05c066bb52acb3"
    "71"
    "00140000000f000000746f6b656e5f656d62656464696e670102000000030000000000000002000000000000000000"
    "00"
    "00000000003000000000000000f32d08cd4841aa19170000006c61796572732e302e617474656e74696f6e5f6e6f72"
    "6d"
    "01010000000200000000000000300000000000000010000000000000001aaaf92f47519fc90e0000006c6179657273"
    "2e"
    "302e717565727901020000000200000000000000020000000000000040000000000000002000000000000000b7efe6"
    "f3"
    "e41014940c0000006c61796572732e302e6b6579010200000002000000000000000200000000000000600000000000"
    "00"
    "00200000000000000047ceb97b8ea456f30e0000006c61796572732e302e76616c7565010200000002000000000000"
    "00"
    "020000000000000080000000000000002000000000000000d2bc44cbf8ee3a8a190000006c61796572732e302e6174"
    "74"
    "656e74696f6e5f6f7574707574010200000002000000000000000200000000000000a0000000000000002000000000"
    "00"
    "0000dfd715a439ddd9ed110000006c61796572732e302e66666e5f6e6f726d01010000000200000000000000c00000"
    "00"
    "0000000010000000000000008fa538b426272b86110000006c61796572732e302e66666e5f67617465010200000003"
    "00"
    "0000000000000200000000000000d00000000000000030000000000000008a9b495d9bfc96380f0000006c61796572"
    "73"
    "2e302e66666e5f757001020000000300000000000000020000000000000000010000000000003000000000000000bb"
    "5d"
    "64f460e6c3da110000006c61796572732e302e66666e5f646f776e0102000000020000000000000003000000000000"
    "00"
    "300100000000000030000000000000002a797b581e704ca1170000006c61796572732e312e617474656e74696f6e5f"
    "6e"
    "6f726d0101000000020000000000000060010000000000001000000000000000d74a589e59def2110e0000006c6179"
    "65"
    "72732e312e717565727901020000000200000000000000020000000000000070010000000000002000000000000000"
    "c7"
    "50d99336a7b6350c0000006c61796572732e312e6b6579010200000002000000000000000200000000000000900100"
    "00"
    "000000002000000000000000529361abc37a4fcf0e0000006c61796572732e312e76616c7565010200000002000000"
    "00"
    "0000000200000000000000b0010000000000002000000000000000bf14a5fc687aeab2190000006c61796572732e31"
    "2e"
    "617474656e74696f6e5f6f7574707574010200000002000000000000000200000000000000d0010000000000002000"
    "00"
    "0000000000cfb3637e707b084d110000006c61796572732e312e66666e5f6e6f726d01010000000200000000000000"
    "f0"
    "010000000000001000000000000000fab5651520847aa2110000006c61796572732e312e66666e5f67617465010200"
    "00"
    "000300000000000000020000000000000000020000000000003000000000000000b3588b3756fe2c6e0f0000006c61"
    "79"
    "6572732e312e66666e5f75700102000000030000000000000002000000000000003002000000000000300000000000"
    "00"
    "008a9b495d9bfc9638110000006c61796572732e312e66666e5f646f776e0102000000020000000000000003000000"
    "00"
    "00000060020000000000003000000000000000bb5d64f460e6c3da0a00000066696e616c5f6e6f726d010100000002"
    "00"
    "000000000000900200000000000010000000000000004b06889137e43649000000000000d4bf000000000000c03f00"
    "00"
    "00000000c0bf000000000000d43f000000000000b03f000000000000c8bf000000000000d03f000000000000000000"
    "00"
    "00000000d0bf000000000000c83f000000000000b0bf000000000000d4bf000000000000c03f000000000000c0bf00"
    "00"
    "00000000d43f000000000000b03f000000000000c8bf000000000000d03f0000000000000000000000000000d0bf00"
    "00"
    "00000000c83f000000000000b0bf000000000000d4bf000000000000c03f000000000000c0bf000000000000d43f00"
    "00"
    "00000000b03f000000000000c8bf000000000000d03f0000000000000000000000000000d0bf000000000000c83f00"
    "00"
    "00000000b0bf000000000000d4bf000000000000c03f000000000000c0bf000000000000d43f000000000000b03f00"
    "00"
    "00000000c8bf000000000000d03f0000000000000000000000000000d0bf000000000000c83f000000000000b0bf00"
    "00"
    "00000000d4bf000000000000c03f000000000000c0bf000000000000d43f000000000000b03f000000000000c8bf00"
    "00"
    "00000000d03f0000000000000000000000000000d0bf000000000000c83f000000000000b0bf000000000000d4bf00"
    "00"
    "00000000c03f000000000000c0bf000000000000d43f000000000000b03f000000000000c8bf000000000000d03f00"
    "00"
    "000000000000000000000000d0bf000000000000c83f000000000000b0bf000000000000d4bf000000000000c03f00"
    "00"
    "00000000c0bf000000000000d43f000000000000b03f000000000000c8bf000000000000d03f000000000000000000"
    "00"
    "00000000d0bf000000000000c83f000000000000b0bf000000000000d4bf000000000000c03f000000000000c0bf00"
    "00"
    "00000000d43f000000000000b03f000000000000c8bf000000000000d03f";

// Decodes the text two characters at a time, so a trailing odd character is dropped, and
// `std::stoul` throws on a pair that is not hex.
Bytes fromHex(const char* hex) {
  Bytes out;
  const std::string text(hex);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The binding paired with the untied fixture, both in the independent encoding and in the default
// `Load`.
const std::optional<std::string> kBinding = std::string("byte:v1");

// Builds the reference untied model whose artifact most rejection tests start from.
TransformerModel untiedModel() {
  return TransformerModel(untiedSpec(), fixtureWeights(untiedSpec()), kBinding);
}

// Uses the trainer's own limits unchanged, so "roomy" loads are bound by exactly what the trainer
// allows.
ArtifactLimits roomyLimits() { return trainerArtifactLimits(); }

// Each case must match the hand-encoded bytes exactly. The stored checksum at byte 32 must also
// agree with `artifactChecksum`'s recomputation over the image, so the writer and the checksum
// routine are tested separately.
TEST(TransformerArtifact, WriterMatchesIndependentEncoding) {
  struct Case {
    const char* name;
    TransformerSpec spec;
    std::optional<std::string> binding;
    const char* hex;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {"untied swiglu", untiedSpec(), kBinding, kUntiedHex, kUntiedChecksum},
      {"tied gelu", geluTiedSpec(), std::nullopt, kGeluHex, kGeluChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = fromHex(c.hex);
    const Bytes image = serializeTransformerArtifact(c.spec, fixtureWeights(c.spec), c.binding);
    EXPECT_EQ(image, expected);
    EXPECT_EQ(storedU64(image, 32), c.checksum);
    EXPECT_EQ(artifactChecksum(image), c.checksum);
  }
}

// The gelu fixture has two layers. Each still lists `ffn_gate`, and with tied embeddings no
// `output_embedding` is listed, giving 1 + 2 × 9 + 1 = 20 names.
TEST(TransformerArtifact, CanonicalListAlwaysHoldsTheGate) {
  const TransformerWeights gelu = fixtureWeights(geluTiedSpec());
  std::vector<std::string> names;
  for (const NamedTensor& t : canonicalTensorList(gelu)) names.push_back(t.name);
  const std::vector<std::string> expected = {"token_embedding",
                                             "layers.0.attention_norm",
                                             "layers.0.query",
                                             "layers.0.key",
                                             "layers.0.value",
                                             "layers.0.attention_output",
                                             "layers.0.ffn_norm",
                                             "layers.0.ffn_gate",
                                             "layers.0.ffn_up",
                                             "layers.0.ffn_down",
                                             "layers.1.attention_norm",
                                             "layers.1.query",
                                             "layers.1.key",
                                             "layers.1.value",
                                             "layers.1.attention_output",
                                             "layers.1.ffn_norm",
                                             "layers.1.ffn_gate",
                                             "layers.1.ffn_up",
                                             "layers.1.ffn_down",
                                             "final_norm"};
  EXPECT_EQ(names, expected);
  const TransformerWeights untied = fixtureWeights(untiedSpec());
  const std::vector<NamedTensor> list = canonicalTensorList(untied);
  // Untied with one layer: 1 + 9 + 1 + 1 = 12 entries, with the output embedding last.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.back().name, "output_embedding");
  // The entry points at the weights' own member, not at a copy, so the list is only valid while
  // `untied` lives.
  EXPECT_EQ(list.back().tensor, &untied.outputEmbedding);
}

TEST(TransformerArtifact, LoadsBackIdentical) {
  for (const TransformerSpec& spec : {untiedSpec(), geluTiedSpec()}) {
    // The untied case uses an empty binding and the tied case uses none, so the round trip must
    // keep an empty binding distinct from an absent one.
    const std::optional<std::string> binding =
        spec.tiedEmbeddings ? std::nullopt : std::optional<std::string>("");
    const TransformerModel written(spec, fixtureWeights(spec), binding);
    // The spec and binding passed in are what the image must match; the loader does not work them
    // out from the image.
    const auto loaded = loadTransformerModel(written.artifact(), spec, binding, roomyLimits());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->artifact(), written.artifact());
    EXPECT_EQ(loaded->modelHash(), written.modelHash());
    EXPECT_EQ(loaded->tokenizerBinding(), binding);
    EXPECT_EQ(canonicalSpecText(loaded->spec()), canonicalSpecText(spec));
    const std::vector<NamedTensor> a = canonicalTensorList(written.weights());
    const std::vector<NamedTensor> b = canonicalTensorList(loaded->weights());
    ASSERT_EQ(a.size(), b.size());
    // Both lists follow canonical order, so pairing by index compares tensors of the same name.
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].tensor->shape, b[i].tensor->shape) << a[i].name;
      EXPECT_EQ(a[i].tensor->values, b[i].tensor->values) << a[i].name;
    }
  }
}

// A loaded model reports the bytes it was read from, even when a writer packed them
// differently (here: payload in reverse order after a gap).
TEST(TransformerArtifact, LoadedModelKeepsTheImageItRead) {
  // A binding reference into `model`, which outlives every use below.
  const TransformerModel model = untiedModel();
  const Bytes& image = model.artifact();
  // The 64-bit field at byte 16 is the manifest length, so the payload starts right after the
  // header plus the manifest.
  const std::size_t payloadStart = kArtifactHeaderBytes + storedU64(image, 16);
  ArtifactReader reader(image, kArtifactHeaderBytes, payloadStart);
  ArtifactManifest manifest = parseArtifactManifest(reader, roomyLimits());
  // A 4-byte 0xAB gap ahead of the first tensor, so no tensor keeps its canonical offset.
  Bytes payload(4, 0xAB);
  // Walking the entries backwards appends the last tensor first. Each entry's offset is rewritten
  // to where its bytes now start, while its byte count and checksum stay valid.
  for (auto it = manifest.entries.rbegin(); it != manifest.entries.rend(); ++it) {
    const std::uint64_t offset = payload.size();
    payload.insert(payload.end(), image.begin() + payloadStart + it->offset,
                   image.begin() + payloadStart + it->offset + it->byteCount);
    it->offset = offset;
  }
  const Bytes repacked = assembleArtifact(
      "NIVONTM1", encodeArtifactManifest(manifest.entries, manifest.specHash, manifest.binding),
      payload);
  // The result is not checked before use, so a throw here fails the test with the loader's
  // message.
  const auto loaded = loadTransformerModel(repacked, untiedSpec(), kBinding, roomyLimits());
  EXPECT_EQ(loaded->artifact(), repacked);
  // The model hash is the stored global checksum of the image actually read. It therefore differs
  // from the canonical image's hash even though every weight is equal.
  EXPECT_EQ(loaded->modelHash(), storedU64(repacked, 32));
  EXPECT_NE(loaded->modelHash(), model.modelHash());
  EXPECT_EQ(loaded->weights().tokenEmbedding.values, model.weights().tokenEmbedding.values);
  EXPECT_EQ(loaded->weights().outputEmbedding.values, model.weights().outputEmbedding.values);
}

// The pieces of a well-formed image, to be changed and reassembled.
struct Pieces {
  std::vector<ArtifactTensorEntry> entries;
  std::uint64_t specHash = 0;
  std::optional<std::string> binding;
  Bytes payload;
};

// Parses only the manifest window, using the header's manifest length, and copies the rest of the
// image as payload. The image must be well-formed enough for `parseArtifactManifest` to succeed.
Pieces split(const Bytes& image) {
  const std::size_t payloadStart = kArtifactHeaderBytes + storedU64(image, 16);
  ArtifactReader reader(image, kArtifactHeaderBytes, payloadStart);
  ArtifactManifest manifest = parseArtifactManifest(reader, roomyLimits());
  return {std::move(manifest.entries), manifest.specHash, std::move(manifest.binding),
          Bytes(image.begin() + static_cast<std::ptrdiff_t>(payloadStart), image.end())};
}

// Re-encodes possibly altered entries. Any entry the encoder accepts can be written, including
// ones the loader must reject.
Bytes manifestOf(const Pieces& p) {
  return encodeArtifactManifest(p.entries, p.specHash, p.binding);
}

// One load attempt. The defaults describe the untied fixture exactly, so a row only changes what
// it tests.
struct Load {
  Bytes image;
  TransformerSpec spec = untiedSpec();
  std::optional<std::string> binding = kBinding;
  ArtifactLimits limits = trainerArtifactLimits();
};

// Changes the pieces and reassembles a well-formed image with a correct checksum.
std::function<void(Load&)> rebuilt(std::function<void(Pieces&)> change) {
  // The lambda copies `change`, so the returned function stays valid after the caller's temporary
  // is gone.
  return [change](Load& l) {
    Pieces p = split(l.image);
    change(p);
    l.image = assembleArtifact("NIVONTM1", manifestOf(p), p.payload);
  };
}

// Replaces the manifest bytes and reassembles.
std::function<void(Load&)> withManifest(std::function<void(Bytes&)> change) {
  // Edits the encoded manifest bytes directly. This reaches shapes `encodeArtifactManifest` would
  // not produce, such as a cut-off manifest or a bad flag, while `assembleArtifact` still gives
  // correct lengths and a correct global checksum.
  return [change](Load& l) {
    Pieces p = split(l.image);
    Bytes manifest = manifestOf(p);
    change(manifest);
    l.image = assembleArtifact("NIVONTM1", manifest, p.payload);
  };
}

// Writes `value` little-endian, low byte first, matching how `storedU64` reads header fields. `at`
// throws `std::out_of_range` if the 8 bytes do not fit.
void patch64(Bytes& image, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets one stored weight to `value` and keeps every checksum right.
std::function<void(Load&)> storedValue(std::size_t entry, double value) {
  // Overwrites the tensor's first value with its 8-byte encoding. It then recomputes that tensor's
  // checksum, and `rebuilt` recomputes the global one, so only the finiteness check is left to
  // fail.
  return rebuilt([entry, value](Pieces& p) {
    ArtifactTensorEntry& e = p.entries[entry];
    Bytes bits;
    appendF64(bits, value);
    std::copy(bits.begin(), bits.end(), p.payload.begin() + static_cast<std::ptrdiff_t>(e.offset));
    e.checksum = hash64(p.payload.data() + e.offset, e.byteCount);
  });
}

// For each row, a fresh copy of the good image is changed and loaded. Loading must throw
// `std::invalid_argument` with exactly the row's message; a successful load or any other message
// fails the test.
TEST(TransformerArtifact, EveryReaderCheckHasItsMessage) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* name;
    std::function<void(Load&)> change;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"invalid expected spec", [](Load& l) { l.spec.context = 0; },
       "expected model spec is invalid"},
      // 52 parameters need 416 bytes.
      {"allocation bound", [](Load& l) { l.limits.maxFileBytes = 415; },
       "expected model exceeds configured allocation limit"},
      {"file limit", [](Load& l) { l.limits.maxFileBytes = l.image.size() - 1; },
       "artifact exceeds file size limit"},
      {"39 bytes", [](Load& l) { l.image.resize(39); }, "truncated artifact header"},
      {"empty image", [](Load& l) { l.image.clear(); }, "truncated artifact header"},
      {"magic", [](Load& l) { l.image[7] = '2'; }, "artifact magic mismatch"},
      {"version", [](Load& l) { l.image[8] = 2; }, "unknown artifact version"},
      {"byte order", [](Load& l) { std::swap(l.image[10], l.image[11]); },
       "artifact endian mismatch"},
      {"reserved", [](Load& l) { l.image[15] = 1; }, "artifact reserved header is nonzero"},
      {"manifest limit", [](Load& l) { l.limits.maxManifestBytes = storedU64(l.image, 16) - 1; },
       "artifact manifest exceeds limit"},
      {"header lengths overflow", [](Load& l) { patch64(l.image, 24, kMax - 20); },
       "artifact offset overflows"},
      {"one byte more", [](Load& l) { l.image.push_back(0); },
       "artifact lengths do not match file"},
      {"payload length short", [](Load& l) { patch64(l.image, 24, storedU64(l.image, 24) - 1); },
       "artifact lengths do not match file"},
      {"payload byte", [](Load& l) { l.image.back() ^= 0x10; },
       "artifact global checksum mismatch"},
      {"stored checksum", [](Load& l) { l.image[39] ^= 0x01; },
       "artifact global checksum mismatch"},
      {"manifest cut short", withManifest([](Bytes& m) { m.resize(m.size() - 8); }),
       "truncated transformer artifact"},
      // The binding's length reaches into the payload, which must not be read as manifest.
      {"binding past the manifest", withManifest([](Bytes& m) {
         // Bytes 9 and 10 are the two low bytes of the binding length that follows the flag byte.
         // 0xE8, 0x03 read little-endian give 1000, far more than the manifest holds, so the read
         // must stop at the manifest window and not run into the payload.
         m[9] = 0xE8;
         m[10] = 0x03;
       }),
       "truncated transformer artifact"},
      {"binding flag", withManifest([](Bytes& m) { m[8] = 2; }), "invalid tokenizer binding flag"},
      {"tensor count", [](Load& l) { l.limits.maxTensorCount = 11; },
       "artifact tensor count exceeds limit"},
      {"rank 9", rebuilt([](Pieces& p) { p.entries[0].extents = {1, 1, 1, 1, 1, 1, 1, 3, 2}; }),
       "artifact tensor rank exceeds limit"},
      {"rank 0", rebuilt([](Pieces& p) { p.entries[0].extents = {}; }),
       "artifact tensor rank exceeds limit"},
      {"trailing manifest byte", withManifest([](Bytes& m) { m.push_back(0); }),
       "model manifest has trailing bytes"},
      {"rope base one ulp",
       [](Load& l) { l.spec.position.ropeBase = std::nextafter(10000.0, 2e4); },
       "model spec hash mismatch"},
      {"tied spec", [](Load& l) { l.spec.tiedEmbeddings = true; }, "model spec hash mismatch"},
      {"binding not expected", [](Load& l) { l.binding.reset(); },
       "model tokenizer binding mismatch"},
      {"other binding", [](Load& l) { l.binding = "byte:v2"; }, "model tokenizer binding mismatch"},
      {"binding missing",
       [](Load& l) {
         // Removes the stored binding while the caller expects an empty one. An empty binding must
         // not match a missing binding.
         rebuilt([](Pieces& p) { p.binding.reset(); })(l);
         l.binding = "";
       },
       "model tokenizer binding mismatch"},
      {"empty name", rebuilt([](Pieces& p) { p.entries[3].name.clear(); }),
       "artifact tensor has empty name"},
      {"repeated name", rebuilt([](Pieces& p) { p.entries[3].name = p.entries[1].name; }),
       "artifact tensor name is duplicated"},
      {"dtype 4", rebuilt([](Pieces& p) { p.entries[0].dtype = 4; }), "artifact has unknown dtype"},
      {"dtype 0", rebuilt([](Pieces& p) { p.entries[0].dtype = 0; }), "artifact has unknown dtype"},
      {"extent product", rebuilt([](Pieces& p) {
         // 2^32 × 2^32 = 2^64 elements does not fit in 64 bits, so the element count itself
         // overflows.
         p.entries[0].extents = {1ULL << 32, 1ULL << 32};
       }),
       "artifact tensor shape overflows"},
      {"byte count", rebuilt([](Pieces& p) { p.entries[0].byteCount += 8; }),
       "artifact tensor byte count mismatch"},
      {"byte count product", rebuilt([](Pieces& p) {
         // 2^61 × 2 = 2^62 elements fits in 64 bits, but 2^62 × 8 bytes does not. The overflow in
         // bytes must be rejected as a byte count mismatch, not as a shape overflow.
         p.entries[0].extents = {1ULL << 61, 2};
       }),
       "artifact tensor byte count mismatch"},
      {"zero extent", rebuilt([](Pieces& p) {
         // Zero elements require zero bytes, but the entry still claims the original byte count.
         p.entries[0].extents = {0, 2};
       }),
       "artifact tensor byte count mismatch"},
      {"tensor limit", [](Load& l) { l.limits.maxTensorBytes = 47; },
       "artifact tensor exceeds size limit"},
      {"range overflow", rebuilt([](Pieces& p) { p.entries[0].offset = kMax - 8; }),
       "artifact offset overflows"},
      {"range past payload", rebuilt([](Pieces& p) { p.entries.back().offset += 8; }),
       "artifact tensor range exceeds payload"},
      {"ranges overlap", rebuilt([](Pieces& p) { p.entries[1].offset = 8; }),
       "artifact tensor ranges overlap"},
      {"tensor missing", rebuilt([](Pieces& p) { p.entries.pop_back(); }),
       "model tensor directory is incomplete"},
      {"tensor extra", rebuilt([](Pieces& p) {
         // The added tensor is valid on its own, with a correct offset, byte count and checksum,
         // so only the directory's completeness against the expected spec fails.
         const std::uint64_t at = p.payload.size();
         appendF64(p.payload, 1.0);
         p.entries.push_back({"extra", 1, {1}, at, 8, hash64(p.payload.data() + at, 8)});
       }),
       "model tensor directory is incomplete"},
      {"order", rebuilt([](Pieces& p) { std::swap(p.entries[1], p.entries[2]); }),
       "model tensor identity mismatch"},
      {"dtype 2", rebuilt([](Pieces& p) {
         // The byte count is set to match the new dtype's element size for six elements, so the
         // byte-count check passes and the identity comparison is what fails.
         p.entries[0].dtype = 2;
         p.entries[0].byteCount = 24;
       }),
       "model tensor identity mismatch"},
      {"transposed", rebuilt([](Pieces& p) {
         // Same element count and byte count, but the extents are reversed.
         p.entries[0].extents = {2, 3};
       }),
       "model tensor shape mismatch"},
      {"tensor checksum", rebuilt([](Pieces& p) { p.entries[4].checksum ^= 1; }),
       "model tensor checksum mismatch"},
      {"infinity", storedValue(5, std::numeric_limits<double>::infinity()),
       "model tensor contains NaN/Inf"},
      {"nan", storedValue(11, std::nan("")), "model tensor contains NaN/Inf"},
  };
  // Built once; each row works on its own copy through `Load`, so rows cannot affect one another.
  const Bytes good = untiedModel().artifact();
  for (const Row& row : rows) {
    Load l;
    l.image = good;
    row.change(l);
    try {
      loadTransformerModel(l.image, l.spec, l.binding, l.limits);
      ADD_FAILURE() << row.name << ": loaded, expected \"" << row.message << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.message) << row.name;
    }
  }
}

// The gates of gelu layers are stored, so they count towards the allocation bound:
// 72 parameters plus 2 layers x 3 x 2 gate weights = 84 values.
TEST(TransformerArtifact, AllocationBoundCountsStoredGates) {
  const TransformerSpec spec = geluTiedSpec();
  const Bytes image = TransformerModel(spec, fixtureWeights(spec), std::nullopt).artifact();
  ArtifactLimits limits = trainerArtifactLimits();
  limits.maxFileBytes = 84 * 8 - 1;
  EXPECT_THROW(
      {
        try {
          loadTransformerModel(image, spec, std::nullopt, limits);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "expected model exceeds configured allocation limit");
          throw;
        }
      },
      std::invalid_argument);
  // At exactly 84 values the allocation bound passes, but the whole image is larger than 672
  // bytes, so the file size limit is the check that fires.
  limits.maxFileBytes = 84 * 8;
  try {
    loadTransformerModel(image, spec, std::nullopt, limits);
    ADD_FAILURE() << "loaded beyond the file limit";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "artifact exceeds file size limit");
  }
}

// Flips one bit of each byte in turn, and every flip must be rejected. Bytes 32 to 39, the stored
// global checksum, are skipped. For header bytes before 32 any loader message is accepted, since
// the header field checks each have their own. From byte 40 on, the flip must be caught by the
// global checksum.
TEST(TransformerArtifact, AnyFlippedByteIsRejected) {
  const Bytes good = untiedModel().artifact();
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= 32 && i < 40) continue;
    Bytes image = good;
    image[i] ^= 0x01;
    try {
      loadTransformerModel(image, untiedSpec(), kBinding, roomyLimits());
      ADD_FAILURE() << "byte " << i << " flipped and accepted";
    } catch (const std::invalid_argument& e) {
      if (i >= 40) {
        EXPECT_STREQ(e.what(), "artifact global checksum mismatch") << "byte " << i;
      }
    }
  }
}

// The directory is checked on its own against a 16-byte payload. Entries need not be in offset
// order; only the byte ranges they claim may not intersect.
TEST(TransformerArtifact, DirectoryRangesMayTouchButNotOverlap) {
  const ArtifactLimits limits = trainerArtifactLimits();
  // Two zero-byte tensors at the same offset 5 claim no bytes, so sharing an offset is not an
  // overlap.
  const std::vector<ArtifactTensorEntry> emptyTwice = {{"a", 3, {0}, 5, 0, 0},
                                                       {"b", 3, {0}, 5, 0, 0}};
  EXPECT_NO_THROW(validateTensorDirectory(emptyTwice, 16, limits));
  // [8,16) and [0,8) share only a boundary.
  const std::vector<ArtifactTensorEntry> adjacent = {{"a", 1, {1}, 8, 8, 0},
                                                     {"b", 2, {2}, 0, 8, 0}};
  EXPECT_NO_THROW(validateTensorDirectory(adjacent, 16, limits));
  // [0,8) and [4,12) share bytes 4 to 7.
  const std::vector<ArtifactTensorEntry> overlapping = {{"a", 1, {1}, 0, 8, 0},
                                                        {"b", 1, {1}, 4, 8, 0}};
  try {
    validateTensorDirectory(overlapping, 16, limits);
    ADD_FAILURE() << "overlap accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "artifact tensor ranges overlap");
  }
}

// The window [1,4) covers the bytes 2, 3 and 4 of a longer buffer. Reads are little-endian and
// must not go past the window even when the buffer continues.
TEST(TransformerArtifact, ReaderWindowStopsAtItsEnd) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6};
  ArtifactReader reader(bytes, 1, 4);
  // Bytes 2 and 3 read as 0x0302, which shows the low byte comes first.
  EXPECT_EQ(reader.readU16(), 0x0302);
  try {
    reader.readU16();  // the image goes on, the window does not
    ADD_FAILURE() << "read past the window";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "truncated transformer artifact");
  }
  // The failed read did not move the position, so the one remaining byte can still be read, after
  // which the window is exhausted.
  EXPECT_EQ(reader.readU8(), 4);
  EXPECT_TRUE(reader.atEnd());
}

// Gives each test its own scratch folder and clears injected file faults after every test, so a
// failure halfway through cannot leave a fault for later tests.
class ArtifactFileTest : public ::testing::Test {
 protected:
  void TearDown() override { Platform::clearFileFaults(); }
  static Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the file as raw bytes so the test can compare it with an in-memory image.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // `dir_` is initialized from `scratch_`, so `scratch_` must stay declared first; members are
  // constructed in declaration order.
  ScratchFolder scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(ArtifactFileTest, WrittenFileLoadsBack) {
  const TransformerModel model = untiedModel();
  const std::filesystem::path path = dir_ / "model.ntm";
  writeArtifactFile(path, model.artifact());
  EXPECT_EQ(readAll(path), model.artifact());
  // Only the target file may remain, with no temporary left beside it.
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"model.ntm"});
  const auto loaded = loadTransformerModelFile(path, untiedSpec(), kBinding, roomyLimits());
  EXPECT_EQ(loaded->modelHash(), model.modelHash());
  EXPECT_EQ(loaded->artifact(), model.artifact());
}

// The path the trainer takes: declaration, model, file, and back.
TEST_F(ArtifactFileTest, DeclaredModelRoundTripsThroughAFile) {
  const std::filesystem::path source = dir_ / "tiny.nivora";
  std::ofstream(source) << R"(nivora "3.0";
runtime "transformer";
transformer tiny {
  vocabulary 3; context 4; layers 1; model_dim 2; ffn_dim 3;
  query_heads 1; kv_heads 1; head_dim 2;
  feed_forward swiglu; tied_embeddings false;
  normalization { kind rmsnorm; epsilon "1e-5"; }
  input { name tokens; kind token_ids; width 1; schema ""; }
  output { name logits; kind logits; width 3; schema vocab; }
}
)";
  const TransformerSpec spec = loadTransformerDeclaration(source, "tiny");
  EXPECT_EQ(canonicalSpecText(spec), canonicalSpecText(untiedSpec()));
  const TransformerModel model(spec, fixtureWeights(spec), kBinding);
  EXPECT_EQ(model.artifact(), fromHex(kUntiedHex));
  const std::filesystem::path path = dir_ / "tiny.ntm";
  writeArtifactFile(path, model.artifact());
  const auto loaded = loadTransformerModelFile(path, spec, kBinding, trainerArtifactLimits());
  EXPECT_EQ(loaded->modelHash(), model.modelHash());
  // The model hash of the reloaded file equals the independently encoded checksum constant.
  EXPECT_EQ(loaded->modelHash(), kUntiedChecksum);
}

TEST_F(ArtifactFileTest, FileChecksBeforeReading) {
  // A missing file throws a filesystem error, not a format error.
  EXPECT_THROW(
      loadTransformerModelFile(dir_ / "missing.ntm", untiedSpec(), kBinding, roomyLimits()),
      std::filesystem::filesystem_error);
  const TransformerModel model = untiedModel();
  const std::filesystem::path path = dir_ / "model.ntm";
  writeArtifactFile(path, model.artifact());
  ArtifactLimits limits = roomyLimits();
  limits.maxFileBytes = model.artifact().size() - 1;
  try {
    loadTransformerModelFile(path, untiedSpec(), kBinding, limits);
    ADD_FAILURE() << "loaded beyond the limit";
  } catch (const std::invalid_argument& e) {
    // This message differs from the in-memory "artifact exceeds file size limit". It shows the
    // file loader applies the limit itself.
    EXPECT_STREQ(e.what(), "model file exceeds size limit");
  }
}

// Each row injects EIO at one step of the replacement write. The write must fail with that step's
// message, leave the old file byte for byte and leave no extra entries in the folder.
TEST_F(ArtifactFileTest, FailedWriteKeepsTheOldFile) {
  struct Row {
    Platform::FileStep step;
    const char* message;
  };
  const Row rows[] = {
      {Platform::FileStep::Open, "cannot create artifact temporary file"},
      {Platform::FileStep::Link, "cannot create artifact temporary file"},
      {Platform::FileStep::Write, "cannot write artifact temporary file"},
      {Platform::FileStep::Sync, "cannot flush artifact"},
      {Platform::FileStep::Rename, "cannot atomically replace artifact"},
  };
  const std::filesystem::path path = dir_ / "model.ntm";
  const Bytes old = untiedModel().artifact();
  writeArtifactFile(path, old);
  const TransformerSpec gelu = geluTiedSpec();
  const Bytes replacement = TransformerModel(gelu, fixtureWeights(gelu), std::nullopt).artifact();
  for (const Row& row : rows) {
    // Only a write through an unnamed temporary has a link step.
    if (row.step == Platform::FileStep::Link && !linksUnnamedTemporaries(dir_)) continue;
    Platform::injectFileFault(row.step, EIO);
    try {
      writeArtifactFile(path, replacement);
      ADD_FAILURE() << row.message << ": write succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
    // Faults are cleared before checking the file, so reading it back is not itself made to fail.
    Platform::clearFileFaults();
    EXPECT_EQ(readAll(path), old) << row.message;
    EXPECT_EQ(scratch_.entries(), std::set<std::string>{"model.ntm"}) << row.message;
  }

  // A failed folder sync comes after the move: no step's text fits, the message
  // says the new file is already in place and why the sync failed.
  Platform::injectFileFault(Platform::FileStep::FolderSync, EIO);
  try {
    writeArtifactFile(path, replacement);
    ADD_FAILURE() << "folder sync: write succeeded";
  } catch (const std::runtime_error& e) {
    // The message names the folder and the target and ends with the system text for EIO.
    EXPECT_EQ(std::string(e.what()), "folder sync failed for '" + dir_.string() + "' after '" +
                                         path.string() +
                                         "' was already replaced: " + std::strerror(EIO));
  }
  Platform::clearFileFaults();
  // Unlike the earlier steps, a folder sync failure leaves the replacement in place, with no
  // leftover temporary.
  EXPECT_EQ(readAll(path), replacement);
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"model.ntm"});
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
