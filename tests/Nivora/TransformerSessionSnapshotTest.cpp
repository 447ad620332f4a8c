/*
 * Checks how a TransformerSession is saved and loaded. SnapshotParts rebuilds the saved image
 * field by field: partsOf fills it from a live session, a test changes one field or limit, and
 * build() assembles a full image again. The tests compare these images with save(), check that
 * loaded sessions go on decoding with identical logits, and check that load rejects each kind of
 * inconsistency with its own message. A rejected load must leave the target session's saved bytes
 * exactly as before. wideLimits keeps every limit loose, so only the field a test changes can trip
 * a check.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerSession.h"
#include "KvModelFixture.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;
using namespace Pelorin::Core::Nivora::testing;
using test_support::expectThrow;

namespace {

// Every limit is set far above what the fixture sessions need (for example 1 << 24 = 16,777,216
// file bytes), so a test that lowers one limit sees only that limit's check.
TransformerSessionLimits wideLimits() {
  TransformerSessionLimits l;
  l.maximumFileBytes = 1 << 24;
  l.maximumManifestBytes = 1 << 20;
  l.maximumTensorBytes = 1 << 20;
  l.maximumTensorCount = 1000;
  l.maximumTensorRank = 8;
  l.maximumTokens = 1000;
  l.maximumTokenizerStateBytes = 1000;
  l.maximumCacheBytes = 1 << 20;
  return l;
}

// The snapshot written field by field from the format's description, so that tests can
// change one field and rebuild a consistent image around it.
struct SnapshotParts {
  // partsOf sets this to the hash of the canonical spec text and copies the same value into
  // policyHash.
  std::uint64_t specHash = 0;
  std::optional<std::string> binding;
  std::vector<ArtifactTensorEntry> entries;
  Bytes payload;
  std::uint64_t modelHash = 0;
  std::uint64_t policyHash = 0;
  std::uint64_t position = 0;
  std::uint64_t sessionParameter = 0;
  std::uint64_t reservedCounter = 0;
  std::uint64_t tokenCount = 0;
  std::uint64_t stateBytes = 0;
  std::uint32_t cacheCount = 0;
  Bytes manifestTail;  // appended after the trailer

  // Each entry's offset is the payload size before its bytes are appended, so entries lie back to
  // back in the order they were added. For example, 12 bytes added to an empty payload get offset
  // 0, and the next entry gets offset 12.
  void add(const std::string& name, std::uint8_t dtype, std::vector<std::uint64_t> extents,
           const Bytes& data) {
    ArtifactTensorEntry e;
    e.name = name;
    e.dtype = dtype;
    e.extents = std::move(extents);
    e.offset = payload.size();
    e.byteCount = data.size();
    e.checksum = hash64(data);
    payload.insert(payload.end(), data.begin(), data.end());
    entries.push_back(std::move(e));
  }

  // The counters follow the directory in a fixed order: seven u64 values, then the u32 cache
  // count, then the tail bytes. Reordering them here would shift every later field the reader
  // parses.
  Bytes manifest() const {
    Bytes m = encodeArtifactManifest(entries, specHash, binding);
    for (std::uint64_t v : {modelHash, policyHash, position, sessionParameter, reservedCounter,
                            tokenCount, stateBytes}) {
      appendU64(m, v);
    }
    appendU32(m, cacheCount);
    appendBytes(m, manifestTail);
    return m;
  }

  // The image is reassembled from the current fields on every call, so a change made after partsOf
  // reaches the image without further work.
  Bytes build() const { return assembleArtifact("NIVONTS1", manifest(), payload); }
};

// The entries are written in the order save() writes them: the input tokens, the tokenizer state,
// then one kv.<i> entry per cache tensor. The shape of each kv entry is taken from the tensor
// itself.
SnapshotParts partsOf(const TransformerSession& s, const std::vector<std::uint8_t>& state = {}) {
  const TransformerModel& model = *s.model();
  SnapshotParts p;
  p.specHash = hash64(std::string_view(canonicalSpecText(model.spec())));
  p.binding = model.tokenizerBinding();
  Bytes tokens;
  for (std::uint32_t t : s.tokens()) appendU32(tokens, t);
  p.add("input_tokens", 2, {s.tokens().size()}, tokens);
  p.add("tokenizer_state", 3, {state.size()}, state);
  for (std::size_t i = 0; i < s.cache().size(); ++i) {
    Bytes values;
    for (double v : s.cache()[i].values) appendF64(values, v);
    p.add("kv." + std::to_string(i), 1, s.cache()[i].shape, values);
  }
  p.modelHash = model.modelHash();
  // LayoutMatchesTheFormatFieldByField shows that save() writes this same value for these models,
  // so the numeric policy row only has to flip this copy.
  p.policyHash = p.specHash;
  p.position = s.position();
  p.sessionParameter = s.sessionParameter();
  p.reservedCounter = s.reservedCounter();
  p.tokenCount = s.tokens().size();
  p.stateBytes = state.size();
  p.cacheCount = static_cast<std::uint32_t>(s.cache().size());
  return p;
}

// Overwrites the first bytes of entry `index`, keeping its checksum consistent.
void replaceEntryBytes(SnapshotParts& p, std::size_t index, const Bytes& data) {
  ArtifactTensorEntry& e = p.entries[index];
  std::copy(data.begin(), data.end(), p.payload.begin() + e.offset);
  e.checksum = hash64(p.payload.data() + e.offset, e.byteCount);
}

// logits have shape {1, n, vocabulary}, so the last vocabulary values form the row of the last
// token.
std::vector<double> lastRow(const Tensor& logits) {
  const std::uint64_t v = logits.shape.at(2);
  return std::vector<double>(logits.values.end() - v, logits.values.end());
}

}  // namespace

// Two steps of three and one token leave position 4. The image must equal the rebuilt one byte for
// byte and begin with the eight magic bytes.
TEST(TransformerSessionSnapshot, LayoutMatchesTheFormatFieldByField) {
  const auto model = makeModel(groupedSpec(), 2, std::string("byte-tokenizer"));
  TransformerSession session(model, 9);
  decode(batchOf({1, 2, 3}), session, KvDecodeOptions{});
  decode(batchOf({4}), session, KvDecodeOptions{});
  const Bytes image = session.save();
  EXPECT_EQ(partsOf(session).build(), image);
  EXPECT_EQ(0, std::memcmp(image.data(), "NIVONTS1", 8));
  // input_tokens, tokenizer_state, kv.0 .. kv.3; cache values as f64 of shape {1,4,2,2}.
  ASSERT_EQ(6u, partsOf(session).entries.size());
}

// An empty session writes two entries with zero extents at offset 0. Their checksum equals the
// hash basis, which is the hash of no bytes.
TEST(TransformerSessionSnapshot, EmptySessionHasTwoEmptyEntriesAndLoads) {
  const auto model = makeModel(geluSpec());
  TransformerSession empty(model, 1);
  const SnapshotParts parts = partsOf(empty);
  ASSERT_EQ(2u, parts.entries.size());
  for (const ArtifactTensorEntry& e : parts.entries) {
    EXPECT_EQ(0u, e.offset);
    EXPECT_EQ(0u, e.byteCount);
    EXPECT_EQ(std::vector<std::uint64_t>{0}, e.extents);
    EXPECT_EQ(kHash64Basis, e.checksum);
  }
  EXPECT_EQ(parts.build(), empty.save());
  // The loading session was built with parameter 5, but load replaces it with the snapshot's
  // value.
  TransformerSession loaded(model, 5);
  loaded.load(empty.save(), wideLimits());
  EXPECT_EQ(0u, loaded.position());
  EXPECT_EQ(1u, loaded.sessionParameter());  // the snapshot's
  EXPECT_EQ(empty.save(), loaded.save());
}

// The loop runs over both fixture specs, and the decode under test runs in both precisions.
TEST(TransformerSessionSnapshot, LoadedSessionContinuesWithIdenticalLogits) {
  for (const TransformerSpec& spec : {groupedSpec(), geluSpec()}) {
    const auto model = makeModel(spec, 4);
    TransformerSession original(model, 3);
    decode(batchOf({5, 1}), original, KvDecodeOptions{});
    decode(batchOf({6}), original, KvDecodeOptions{});
    TransformerSession copy(model, 1);
    // copy was built with parameter 1, so the later checks of 3 prove that position and parameter
    // come from the snapshot.
    copy.load(original.save(), wideLimits());
    EXPECT_EQ(3u, copy.position());
    EXPECT_EQ(3u, copy.sessionParameter());
    EXPECT_EQ(original.tokens(), copy.tokens());
    EXPECT_EQ(original.save(), copy.save());
    for (std::uint8_t f64 : {std::uint8_t{1}, std::uint8_t{0}}) {
      // Two sessions loaded from the same image and given the same tokens must produce identical
      // bits.
      TransformerSession a(model, 1);
      TransformerSession b(model, 1);
      a.load(original.save(), wideLimits());
      b.load(original.save(), wideLimits());
      KvDecodeOptions options;
      options.float64Activations = f64;
      const KvDecodeResult ra = decode(batchOf({2, 4}), a, options);
      const KvDecodeResult rb = decode(batchOf({2, 4}), b, options);
      expectSameBits(ra.logits.values, rb.logits.values, "continued logits");
    }
    // And equal to a session that never was saved.
    TransformerSession fresh(model, 1);
    // After loading, copy holds 5, 1, 6, so decoding 2 must give the same last row as a fresh
    // session decoding 5, 1, 6, 2 in one step.
    const KvDecodeResult rc = decode(batchOf({2}), copy, KvDecodeOptions{});
    const KvDecodeResult rf = decode(batchOf({5, 1, 6, 2}), fresh, KvDecodeOptions{});
    expectSameBits(lastRow(rf.logits), lastRow(rc.logits), "after load");
  }
}

// The model is given a binding because the reader refuses tokenizer state in an unbound session.
TEST(TransformerSessionSnapshot, TokenizerStateAndCountersRoundTrip) {
  const auto model = makeModel(groupedSpec(), 1, std::string("bpe:0123"));
  TransformerSession session(model, 1);
  decode(batchOf({7}), session, KvDecodeOptions{});
  SnapshotParts parts = partsOf(session, {9, 8, 7});
  parts.reservedCounter = 44;
  // A stored 0 loads as 1, so the saved image differs from the input only in this field.
  parts.sessionParameter = 0;  // stored as 1
  TransformerSession loaded(model, 6);
  loaded.load(parts.build(), wideLimits());
  EXPECT_EQ((std::vector<std::uint8_t>{9, 8, 7}), loaded.tokenizerState());
  EXPECT_EQ(44u, loaded.reservedCounter());
  EXPECT_EQ(1u, loaded.sessionParameter());
  SnapshotParts expected = partsOf(loaded, {9, 8, 7});
  EXPECT_EQ(expected.build(), loaded.save());
  // The one difference between the snapshot and what it saves back.
  parts.sessionParameter = 1;
  EXPECT_EQ(parts.build(), loaded.save());
}

// The first model changes ropeBase, so its spec hash differs. The second uses the same spec with a
// different second argument to makeModel.
TEST(TransformerSessionSnapshot, OtherModelsAreRefused) {
  const auto model = makeModel(groupedSpec(), 1);
  TransformerSession session(model, 1);
  decode(batchOf({1, 2}), session, KvDecodeOptions{});
  const Bytes image = session.save();
  TransformerSpec otherSpec = groupedSpec();
  otherSpec.position.ropeBase = 20000.0;
  for (const auto& other : {makeModel(otherSpec, 1), makeModel(groupedSpec(), 2)}) {
    TransformerSession target(other, 1);
    // A refused load must leave the target's position at 0.
    expectThrow<std::invalid_argument>([&] { target.load(image, wideLimits()); },
                                       "session model mismatch");
    EXPECT_EQ(0u, target.position());
  }
}

// Every check of the reader, each on an image that is consistent except for one field.
TEST(TransformerSessionSnapshot, ReaderRejectsEachInconsistencyWithItsMessage) {
  // Each source decodes three tokens, so both images have entries 0 to 5 (input, state, kv.0 to
  // kv.3) and a token count of 3.
  const auto bound = makeModel(groupedSpec(), 1, std::string("tok"));
  const auto model = makeModel(groupedSpec(), 1);
  TransformerSession source(model, 1);
  decode(batchOf({1, 2, 3}), source, KvDecodeOptions{});
  TransformerSession boundSource(bound, 1);
  decode(batchOf({1, 2, 3}), boundSource, KvDecodeOptions{});

  // change edits the parts, the limits, or both. boundModel selects the bound source and the bound
  // target.
  struct Row {
    const char* name;
    bool boundModel;
    std::function<void(SnapshotParts&, TransformerSessionLimits&)> change;
    const char* message;
  };
  // Holds the eight bytes of one f64 infinity, used to overwrite a cache value.
  const Bytes nan = [] {
    Bytes b;
    appendF64(b, std::numeric_limits<double>::infinity());
    return b;
  }();
  // With three tokens, each kv entry has shape {1, 3, 2, 2} of f64 values, that is 96 bytes. The
  // four cache entries total 384 bytes, so a limit of 4 * 96 - 1 = 383 is one byte short. A token
  // count or position of 13 is one past the context of 12.
  const Row rows[] = {
      {"manifest too long", false, [](SnapshotParts& p, auto&) { p.manifestTail = {0}; },
       "session manifest has trailing bytes"},
      {"spec hash", false, [](SnapshotParts& p, auto&) { p.specHash ^= 1; },
       "session model mismatch"},
      {"model hash", false, [](SnapshotParts& p, auto&) { p.modelHash ^= 1; },
       "session model mismatch"},
      {"binding where the model has none", false,
       [](SnapshotParts& p, auto&) { p.binding = "tok"; }, "session tokenizer mismatch"},
      {"no binding where the model has one", true,
       [](SnapshotParts& p, auto&) { p.binding.reset(); }, "session tokenizer mismatch"},
      {"other binding text", true, [](SnapshotParts& p, auto&) { p.binding = "tok2"; },
       "session tokenizer mismatch"},
      {"numeric policy", false, [](SnapshotParts& p, auto&) { p.policyHash ^= 1; },
       "session numeric policy mismatch"},
      {"tokens above the limit", false,
       [](SnapshotParts&, TransformerSessionLimits& l) { l.maximumTokens = 2; },
       "session state exceeds configured limit"},
      {"tokens above the context", false, [](SnapshotParts& p, auto&) { p.tokenCount = 13; },
       "session state exceeds configured limit"},
      {"position above the context", false, [](SnapshotParts& p, auto&) { p.position = 13; },
       "session state exceeds configured limit"},
      {"tokenizer state above the limit", true,
       [](SnapshotParts& p, TransformerSessionLimits& l) {
         // The declared size of 5 is checked against the limit of 4 even though the state entry
         // itself is empty.
         p.stateBytes = 5;
         l.maximumTokenizerStateBytes = 4;
       },
       "session state exceeds configured limit"},
      {"cache count above the tensor count", false,
       [](SnapshotParts& p, TransformerSessionLimits& l) {
         // The limit of 6 equals the real entry count, so only the claimed count of 7 exceeds it.
         l.maximumTensorCount = 6;
         p.cacheCount = 7;
       },
       "session state exceeds configured limit"},
      {"tokenizer state without binding", false, [](SnapshotParts& p, auto&) { p.stateBytes = 1; },
       "unbound session contains tokenizer state"},
      {"directory: duplicated name", false,
       [](SnapshotParts& p, auto&) { p.entries[3].name = "kv.0"; },
       "artifact tensor name is duplicated"},
      {"directory: range beyond payload", false,
       [](SnapshotParts& p, auto&) { p.entries[5].offset += 8; },
       "artifact tensor range exceeds payload"},
      {"entry count", false, [](SnapshotParts& p, auto&) { p.cacheCount = 3; },
       "session input manifest mismatch"},
      // The tensors lie back to back in directory order and fill the payload,
      // as the writer lays them out; anything else would save back otherwise.
      {"payload: a gap before the last entry", false,
       [](SnapshotParts& p, auto&) {
         // Eight zero bytes are inserted in front of the last entry and its offset is moved past
         // them. The range and checksum stay valid, but a gap now lies between entries.
         ArtifactTensorEntry& last = p.entries.back();
         p.payload.insert(p.payload.begin() + static_cast<std::ptrdiff_t>(last.offset), 8, 0);
         last.offset += 8;
       },
       "session payload layout mismatch"},
      {"payload: bytes after the last entry", false,
       [](SnapshotParts& p, auto&) { p.payload.resize(p.payload.size() + 8, 0); },
       "session payload layout mismatch"},
      {"payload: two entries' places swapped", false,
       [](SnapshotParts& p, auto&) {
         // kv.0 and kv.1 have equal sizes, so their bytes and offsets can be exchanged. Each entry
         // still points at its own data and checksum, but the payload order no longer follows the
         // directory order.
         ArtifactTensorEntry& a = p.entries[2];
         ArtifactTensorEntry& b = p.entries[3];
         ASSERT_EQ(a.byteCount, b.byteCount);
         std::swap_ranges(p.payload.begin() + static_cast<std::ptrdiff_t>(a.offset),
                          p.payload.begin() + static_cast<std::ptrdiff_t>(a.offset + a.byteCount),
                          p.payload.begin() + static_cast<std::ptrdiff_t>(b.offset));
         std::swap(a.offset, b.offset);
       },
       "session payload layout mismatch"},
      {"input name", false, [](SnapshotParts& p, auto&) { p.entries[0].name = "input_token"; },
       "session input manifest mismatch"},
      {"input count", false, [](SnapshotParts& p, auto&) { p.tokenCount = 2; },
       "session input manifest mismatch"},
      {"input type", false,
       [](SnapshotParts& p, auto&) {
         // Type code 3 is the one the tokenizer state entry uses. Extents {12} match the 12 bytes
         // of three u32 tokens, so only the type differs.
         p.entries[0].dtype = 3;
         p.entries[0].extents = {12};
       },
       "session input manifest mismatch"},
      {"state name", false, [](SnapshotParts& p, auto&) { p.entries[1].name = "tokenizer"; },
       "session tokenizer state manifest mismatch"},
      {"state shape", true,
       [](SnapshotParts& p, auto&) {
         // A rank-2 shape with zero elements keeps the byte count at 0 and changes only the shape.
         p.entries[1].extents = {0, 1};
       },
       "session tokenizer state manifest mismatch"},
      {"input checksum", false, [](SnapshotParts& p, auto&) { p.entries[0].checksum ^= 1; },
       "session input checksum mismatch"},
      {"token beyond the vocabulary", false,
       [](SnapshotParts& p, auto&) {
         // These four bytes replace the first token, and replaceEntryBytes keeps the checksum
         // valid. The rejection then comes from the check against the fixture's vocabulary of 11.
         replaceEntryBytes(p, 0, {11, 0, 0, 0});
       },
       "session token exceeds vocabulary"},
      {"state checksum", false, [](SnapshotParts& p, auto&) { p.entries[1].checksum ^= 1; },
       "session tokenizer state checksum mismatch"},
      {"cache name", false, [](SnapshotParts& p, auto&) { p.entries[2].name = "kv.00"; },
       "session cache identity mismatch"},
      {"cache order", false,
       [](SnapshotParts& p, auto&) { std::swap(p.entries[3].name, p.entries[4].name); },
       "session cache identity mismatch"},
      {"cache type", false,
       [](SnapshotParts& p, auto&) {
         // kv.2 keeps its 96 bytes under the type code 3 with extents {96}, so only the type
         // differs.
         p.entries[4].dtype = 3;
         p.entries[4].extents = {96};
       },
       "session cache identity mismatch"},
      {"cache above the limit", false,
       [](SnapshotParts&, TransformerSessionLimits& l) { l.maximumCacheBytes = 4 * 96 - 1; },
       "session cache exceeds limit"},
      {"cache checksum", false, [](SnapshotParts& p, auto&) { p.entries[5].checksum ^= 1; },
       "session cache checksum mismatch"},
      {"cache infinity", false, [&nan](SnapshotParts& p, auto&) { replaceEntryBytes(p, 4, nan); },
       "session cache contains NaN/Inf"},
  };
  // Each row starts from a fresh copy of the parts and limits. The target first decodes one token,
  // so the unchanged check compares a non-empty state.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SnapshotParts parts = partsOf(r.boundModel ? boundSource : source);
    TransformerSessionLimits limits = wideLimits();
    r.change(parts, limits);
    TransformerSession target(r.boundModel ? bound : model, 1);
    decode(batchOf({4}), target, KvDecodeOptions{});
    const Bytes before = target.save();
    expectThrow<std::invalid_argument>([&] { target.load(parts.build(), limits); }, r.message);
    EXPECT_EQ(before, target.save());
  }
}

// Dropping the manifest's last byte cuts the final u32 cache count short.
TEST(TransformerSessionSnapshot, TruncatedTrailerAndContainerErrors) {
  const auto model = makeModel(groupedSpec(), 1);
  TransformerSession source(model, 1);
  decode(batchOf({1}), source, KvDecodeOptions{});
  SnapshotParts parts = partsOf(source);
  Bytes manifest = parts.manifest();
  manifest.pop_back();
  TransformerSession target(model, 1);
  expectThrow<std::invalid_argument>(
      [&] { target.load(assembleArtifact("NIVONTS1", manifest, parts.payload), wideLimits()); },
      "truncated transformer artifact");
  expectThrow<std::invalid_argument>(
      [&] {
        target.load(assembleArtifact("NIVONTM1", parts.manifest(), parts.payload), wideLimits());
      },
      "artifact magic mismatch");
  TransformerSessionLimits small = wideLimits();
  // The limit is set one byte below the image's real size.
  small.maximumFileBytes = parts.build().size() - 1;
  expectThrow<std::invalid_argument>([&] { target.load(parts.build(), small); },
                                     "artifact exceeds file size limit");
}

// A changed payload byte of the first cache entry trips the
// container checksum; with that checksum recomputed, the entry's checksum.
TEST(TransformerSessionSnapshot, ChangedCacheByteIsCaughtTwice) {
  const auto model = makeModel(geluSpec(), 1);
  TransformerSession source(model, 1);
  decode(batchOf({1, 2}), source, KvDecodeOptions{});
  const SnapshotParts parts = partsOf(source);
  Bytes image = source.save();
  // The payload is the tail of the image, so its first byte is at size - payload size. The offset
  // of kv.0 plus 3 then selects a byte inside the first cache tensor.
  const std::size_t at = image.size() - parts.payload.size() + parts.entries[2].offset + 3;
  image[at] ^= 0x10;
  TransformerSession target(model, 1);
  expectThrow<std::invalid_argument>([&] { target.load(image, wideLimits()); },
                                     "artifact global checksum mismatch");
  // The container checksum is rewritten to match the changed bytes, so the next load gets as far
  // as the entry's own checksum.
  patchLe(image, kArtifactChecksumOffset, artifactChecksum(image), 8);
  expectThrow<std::invalid_argument>([&] { target.load(image, wideLimits()); },
                                     "session cache checksum mismatch");
  EXPECT_EQ(0u, target.position());
}

// Flipping one bit of any byte, or cutting the image to any shorter length from 0 to size - 1,
// must be refused. None of these attempts may change the target, and the intact image must then
// load and save back unchanged.
TEST(TransformerSessionSnapshot, EveryFlippedByteAndEveryTruncationIsRejected) {
  const auto model = makeModel(geluSpec(), 1, std::string("tok"));
  TransformerSession source(model, 1);
  decode(batchOf({3, 1, 4}), source, KvDecodeOptions{});
  const Bytes image = source.save();
  TransformerSession target(model, 1);
  decode(batchOf({6}), target, KvDecodeOptions{});
  const Bytes before = target.save();
  for (std::size_t i = 0; i < image.size(); ++i) {
    Bytes flipped = image;
    flipped[i] ^= 0x01;
    EXPECT_THROW(target.load(flipped, wideLimits()), std::invalid_argument) << "byte " << i;
  }
  for (std::size_t n = 0; n < image.size(); ++n) {
    EXPECT_THROW(target.load(std::span(image).first(n), wideLimits()), std::invalid_argument)
        << "length " << n;
  }
  EXPECT_EQ(before, target.save());
  target.load(image, wideLimits());
  EXPECT_EQ(image, target.save());
}
