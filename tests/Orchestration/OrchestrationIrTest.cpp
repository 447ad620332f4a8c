/*
 * Pins the byte encoding and the 64-bit hash of a system description. encodeOrchestrationIr writes
 * a fixed tag and then the fields, with engines, ports, adapters, connections and capability names
 * put into unsigned bytewise order first. hashSystemSpec equals hash64 of that encoding once
 * locations are cleared. tinySystem supplies a populated system whose hash was fixed
 * independently, and the tests check exact bytes, independence from declaration order, and which
 * edits move the hash. The embedding-space tests fix the canonical text and the hex id taken from
 * its hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "OrchestrationTestSupport.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using orchestration_test::port;

namespace {

// Every encoding opens with these 24 bytes, 23 characters and one byte 0x03; EmptySystem counts on
// that length.
const std::string kTag = std::string("NIVORA-ORCHESTRATION-IR") + '\x03';

// The id is the value computeEmbeddingSpaceId gives for these fields, as CanonicalTextAndId
// checks, so the port carrying this space holds a matching id.
EmbeddingSpaceId exampleSpace() {
  EmbeddingSpaceId e;
  e.model = "m";
  e.tokenizer = "t";
  e.pooling = "mean";
  e.normalization = "l2";
  e.metric = "cosine";
  e.dimension = 8;
  e.id = "feb98076c47db466";
  return e;
}

// A small system declared out of canonical order and with locations on every
// element. Its expected IR hash was computed with a separate Python encoder
// that writes the same system in canonical order with empty locations.
SystemSpec tinySystem() {
  SystemSpec s;
  s.id = "s";
  s.reservedCode1 = 5;
  s.failurePolicy = 2;
  s.fallbackEngine = "a";
  s.reservedCode2 = 7;

  EngineSpec b;
  b.id = "b";
  b.kind = EngineClass::Dpsh;
  b.implementation = "dpsh-v1";
  b.semanticApiVersion = 1;
  b.ports = {port("x", 0, {2})};
  b.location = {"tiny.txt", 1, 1};
  b.ports[0].location = {"tiny.txt", 2, 3};

  EngineSpec a;
  a.id = "a";
  a.kind = EngineClass::Sync;
  a.implementation = "sync-reference-v2";
  a.semanticApiVersion = 1;
  a.requiredCapabilities = {"execute", "alpha"};
  a.ports = {port("z", 1, {3, 2}), port("y", 1, {2}), port("v", 1, {8}, "Embedding/1")};
  a.ports[2].embeddingSpace = exampleSpace();
  a.ports[1].location = {"tiny.txt", 4, 1};
  a.extensions = {EngineExtension{"label", 1, 2, {"item"}, "text", 1}};
  // Engines here and connections below are declared in reverse canonical order, and
  // WhatChangesTheHash indexes them in this declared order: engines[0] is b and connections[1] is
  // c0.
  s.engines = {b, a};

  AdapterSpec avg;
  avg.id = "avg";
  avg.kind = AdapterKind::TemporalPooling;
  avg.input = port("in", 0, {2});
  avg.output = port("out", 1, {2});
  avg.configHash = "mean-2-to-1";
  avg.stateful = 1;
  avg.requiredCapabilities = {"convert"};
  avg.location = {"tiny.txt", 5, 1};
  avg.input.location = {"tiny.txt", 6, 1};
  avg.output.location = {"tiny.txt", 7, 1};
  s.adapters = {avg};

  ConnectionSpec c1;
  c1.id = "c1";
  c1.sourceEngine = "a";
  c1.sourcePort = "y";
  c1.destinationEngine = "b";
  c1.destinationPort = "x";
  c1.adapter = "avg";
  c1.capacity = 4;
  c1.overflowPolicy = 0;
  c1.location = {"tiny.txt", 8, 1};

  ConnectionSpec c0;
  c0.id = "c0";
  c0.sourceEngine = "a";
  c0.sourcePort = "z";
  c0.destinationEngine = "b";
  c0.destinationPort = "x";
  c0.delay = -3;
  c0.realtimeLossy = 1;
  c0.reservedFlag2 = 1;
  s.connections = {c1, c0};
  return s;
}

// Resets every location field that tinySystem sets: engines, their ports, adapters with their
// input and output ports, and connections.
void clearLocations(SystemSpec& s) {
  for (EngineSpec& e : s.engines) {
    e.location = {};
    for (PortSpec& p : e.ports) p.location = {};
  }
  for (AdapterSpec& a : s.adapters) {
    a.location = {};
    a.input.location = {};
    a.output.location = {};
  }
  for (ConnectionSpec& c : s.connections) c.location = {};
}

// Returns the offset of the first match, or haystack.size() when the needle is absent because
// std::search then yields the end iterator; callers compare against ir.size().
std::size_t find(const Bytes& haystack, const Bytes& needle) {
  return static_cast<std::size_t>(
      std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
      haystack.begin());
}

}  // namespace

TEST(OrchestrationIr, EmptySystem) {
  Bytes expected(kTag.begin(), kTag.end());
  // 24 tag bytes plus 20 zeros give 44; as the canonical-order test shows, the last 12 zeros are
  // the engine count and two more empty-list counts.
  expected.resize(expected.size() + 4 + 3 + 1 + 12, 0);
  ASSERT_EQ(expected.size(), 44u);
  EXPECT_EQ(encodeOrchestrationIr(SystemSpec{}), expected);
  // Python: FNV-1a of those 44 bytes.
  EXPECT_EQ(hashSystemSpec(SystemSpec{}), 0x3148167c4e20257dULL);
}

TEST(OrchestrationIr, PortShapeEncoding) {
  SystemSpec s;
  s.engines.push_back(EngineSpec{});
  s.engines[0].ports = {port("p", 0, {2})};
  const Bytes ir = encodeOrchestrationIr(s);

  // After the schema string: count 1, the extent 2 as u64, dtype 6, clock 1.
  Bytes needle = {8, 0, 0, 0};
  // The leading 8,0,0,0 is the little-endian u32 length of Vector/1, so the needle matches the
  // length-prefixed schema string.
  appendText(needle, "Vector/1");
  const Bytes tail = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 6, 1};
  needle.insert(needle.end(), tail.begin(), tail.end());
  EXPECT_NE(find(ir, needle), ir.size());
}

TEST(OrchestrationIr, HashMatchesIndependentEncoder) {
  const SystemSpec s = tinySystem();
  EXPECT_EQ(hashSystemSpec(s), 0x66de6aa1843518e9ULL);

  SystemSpec cleared = s;
  clearLocations(cleared);
  EXPECT_EQ(encodeOrchestrationIr(cleared).size(), 710u);
  // Equal hashes here show that hashSystemSpec is hash64 of the encoding with locations blanked.
  EXPECT_EQ(hash64(encodeOrchestrationIr(cleared)), 0x66de6aa1843518e9ULL);

  // Locations are written to the IR itself, only the hash ignores them.
  EXPECT_NE(encodeOrchestrationIr(s), encodeOrchestrationIr(cleared));
  // The description is not reordered by encoding or hashing.
  EXPECT_EQ(s, tinySystem());
}

TEST(OrchestrationIr, IndependentOfDeclarationOrder) {
  SystemSpec declared = tinySystem();
  // A second adapter with a different id gives the adapter list something to sort; reversing a
  // single adapter would test nothing.
  AdapterSpec second = declared.adapters[0];
  second.id = "adapter";
  declared.adapters.push_back(second);

  SystemSpec reordered = declared;
  std::reverse(reordered.engines.begin(), reordered.engines.end());
  for (EngineSpec& e : reordered.engines) {
    std::reverse(e.ports.begin(), e.ports.end());
    std::reverse(e.requiredCapabilities.begin(), e.requiredCapabilities.end());
  }
  std::reverse(reordered.adapters.begin(), reordered.adapters.end());
  std::reverse(reordered.connections.begin(), reordered.connections.end());

  EXPECT_EQ(encodeOrchestrationIr(reordered), encodeOrchestrationIr(declared));
  EXPECT_EQ(hashSystemSpec(reordered), hashSystemSpec(declared));
}

TEST(OrchestrationIr, CanonicalOrderIsUnsignedBytewiseWithPrefixFirst) {
  // Engines with nothing but an id: each record is the id string, kind, empty
  // implementation, empty location, version and two empty lists.
  const std::vector<std::string> canonical = {"a", "a-b", "ab", "b", "\xC8"};
  SystemSpec s;
  for (const char* id : {"b", "\xC8", "ab", "a", "a-b"}) {
    EngineSpec e;
    e.id = id;
    s.engines.push_back(e);
  }
  Bytes expected(kTag.begin(), kTag.end());
  expected.resize(expected.size() + 8, 0);
  appendU32(expected, 5);
  for (const std::string& id : canonical) {
    appendString32(expected, id);
    appendU8(expected, 0);
    appendString32(expected, "");
    appendString32(expected, "");
    appendU32(expected, 0);
    appendU32(expected, 0);
    appendU32(expected, 0);
    appendU32(expected, 0);
    appendU32(expected, 0);
  }
  appendU32(expected, 0);
  appendU32(expected, 0);
  EXPECT_EQ(encodeOrchestrationIr(s), expected);

  // Capability names follow the same order.
  SystemSpec caps;
  caps.engines.push_back(EngineSpec{});
  caps.engines[0].requiredCapabilities = {"b", "\xC8", "ab", "a", "a-b"};
  SystemSpec sortedCaps = caps;
  sortedCaps.engines[0].requiredCapabilities = canonical;
  // Only the two encodings are compared, which shows the capability list is sorted before writing
  // without fixing its layout.
  EXPECT_EQ(encodeOrchestrationIr(caps), encodeOrchestrationIr(sortedCaps));
}

TEST(OrchestrationIr, WhatChangesTheHash) {
  struct Row {
    const char* name;
    std::function<void(SystemSpec&)> change;
    bool changesHash;
  };
  // Each row edits a copy of tinySystem. Locations and extensions may change without moving the
  // hash, while reserved codes and flags, empty versus absent optionals and the other listed
  // fields must move it.
  const std::vector<Row> rows = {
      {"locations only",
       [](SystemSpec& s) {
         s.engines[0].location = {"elsewhere", 9, 9};
         s.engines[1].ports[0].location.line = 42;
         s.adapters[0].output.location.source = "x";
         s.connections[1].location = {"y", 1, 2};
       },
       false},
      {"extensions only", [](SystemSpec& s) { s.engines[1].extensions.clear(); }, false},
      {"implementation", [](SystemSpec& s) { s.engines[0].implementation = "dpsh-v2"; }, true},
      {"clock", [](SystemSpec& s) { s.engines[0].ports[0].clock = 2; }, true},
      {"reserved code 1", [](SystemSpec& s) { s.reservedCode1 = 0; }, true},
      {"reserved code 2", [](SystemSpec& s) { s.reservedCode2 = 0; }, true},
      {"reserved flag 1", [](SystemSpec& s) { s.connections[0].reservedFlag1 = 1; }, true},
      {"reserved flag 2", [](SystemSpec& s) { s.connections[1].reservedFlag2 = 0; }, true},
      {"fallback empty instead of absent", [](SystemSpec& s) { s.fallbackEngine = ""; }, true},
      {"capacity absent", [](SystemSpec& s) { s.connections[0].capacity.reset(); }, true},
      {"adapter name empty instead of absent", [](SystemSpec& s) { s.connections[1].adapter = ""; },
       true},
      {"embedding space default instead of absent",
       [](SystemSpec& s) { s.engines[0].ports[0].embeddingSpace = EmbeddingSpaceId{}; }, true},
      {"embedding space id", [](SystemSpec& s) { s.engines[1].ports[2].embeddingSpace->id = "0"; },
       true},
      {"adapter latency", [](SystemSpec& s) { s.adapters[0].latency = 1; }, true},
      {"system id", [](SystemSpec& s) { s.id = "t"; }, true},
  };
  const SystemSpec base = tinySystem();
  const std::uint64_t baseHash = hashSystemSpec(base);
  for (const Row& row : rows) {
    SystemSpec changed = base;
    row.change(changed);
    // Asserting that the spec really differs keeps a row from passing vacuously: an unchanged hash
    // must come from an ignored field, not from an edit that did nothing.
    ASSERT_NE(changed, base) << row.name;
    EXPECT_EQ(hashSystemSpec(changed) != baseHash, row.changesHash) << row.name;
  }
}

TEST(EmbeddingSpace, CanonicalTextAndId) {
  EmbeddingSpaceId space = exampleSpace();
  // The id is set to a different value to show that neither the text nor the computed id reads it.
  space.id = "ignored";
  EXPECT_EQ(canonicalEmbeddingSpaceText(space),
            "embedding-space-v1;model=m;tokenizer=t;pooling=mean;normalization=l2;metric=cosine;"
            "dimension=8;dtype=6;projection=;lora=");
  // Python: format(fnv1a(text), 'x').
  EXPECT_EQ(computeEmbeddingSpaceId(space), "feb98076c47db466");

  // Below 2^60 the id is shorter than 16 digits: no zero padding.
  space.model = "m14";
  EXPECT_EQ(computeEmbeddingSpaceId(space), "6fe466d8b735213");

  EmbeddingSpaceId odd;
  // The separators inside the model are written verbatim, unescaped; UINT64_MAX prints as
  // 18446744073709551615 and DType::Bool as dtype=0.
  odd.model = "a;b=c";
  odd.dimension = UINT64_MAX;
  odd.dtype = DType::Bool;
  odd.projection = "p";
  odd.lora = "l";
  const std::string text = canonicalEmbeddingSpaceText(odd);
  EXPECT_EQ(text,
            "embedding-space-v1;model=a;b=c;tokenizer=;pooling=;normalization=;metric=;"
            "dimension=18446744073709551615;dtype=0;projection=p;lora=l");
  // The min caps the npos from an all-zero hex string at size-1, so a zero hash would give "0"
  // rather than an empty id.
  EXPECT_EQ(computeEmbeddingSpaceId(odd), [&] {
    std::string hex = hashToHex16(hash64(text));
    return hex.substr(std::min(hex.find_first_not_of('0'), hex.size() - 1));
  }());
}
