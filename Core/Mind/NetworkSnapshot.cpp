/*
 * Encodes and decodes a network snapshot: a 32-byte header and two flag words, per-neuron and
 * per-synapse core arrays, then a tagged runtime block followed by the runtime arrays, the
 * generator text and an extra section. Encoding always writes the newer magic. Decoding also
 * accepts older-magic files of versions 1 to 3, which end after the core arrays. Decoded counts
 * are checked against the running graph's shape before arrays are read, and readArray checks each
 * count against the bytes left before allocating. The file also formats and parses the Mt19937
 * state as 624 decimal words.
 */
#include "Core/Mind/NetworkSnapshot.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace Pelorin::Core::Mind {
namespace {

// The older magic, accepted only with versions 1 to 3; the newer one goes only with version 4.
constexpr std::string_view kMagicOld{"PELONET1", 8};
constexpr std::string_view kMagicNew{"PELONET2", 8};
constexpr std::string_view kRuntimeTag{"RNT4", 4};
// An 8-byte magic, the version and five int32 counts make 32 bytes. The two flag words follow
// separately, hence the extra 8 wherever sizes are summed.
constexpr std::size_t kHeaderBytes = 32;
// The runtime block is tag 4 + four int32 + a reserved word 4 + two uint64 lengths = 40 bytes.
constexpr std::size_t kRuntimeBlockBytes = 40;

std::uint64_t count64(std::int32_t value) {
  // Negative counts become 0, so a bad value cannot turn into a huge unsigned size.
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

void appendValue(Bytes& out, std::int32_t v) { appendI32(out, v); }
void appendValue(Bytes& out, std::uint32_t v) { appendU32(out, v); }
void appendValue(Bytes& out, float v) { appendF32(out, v); }
void appendValue(Bytes& out, std::uint8_t v) { appendU8(out, v); }

// Exactly `count` entries: the list's first ones, then `pad`.
template <typename T>
void appendArray(Bytes& out, const std::vector<T>& list, std::uint64_t count,
                 std::type_identity_t<T> pad = T{}) {
  // Short lists are padded and long ones cut. A list of 3 with count 5 writes 3 entries and then 2
  // copies of pad.
  const std::uint64_t taken = std::min<std::uint64_t>(count, list.size());
  // On a little-endian host the raw memory is copied in one block; otherwise each value goes
  // through its per-type appender.
  if constexpr (std::endian::native == std::endian::little) {
    appendBytes(out, list.data(), static_cast<std::size_t>(taken) * sizeof(T));
  } else {
    for (std::uint64_t i = 0; i < taken; ++i) appendValue(out, list[i]);
  }
  for (std::uint64_t i = taken; i < count; ++i) appendValue(out, pad);
}

[[maybe_unused]] bool readValue(ByteReader& r, std::int32_t& v) { return r.readI32(v); }
[[maybe_unused]] bool readValue(ByteReader& r, std::uint32_t& v) { return r.readU32(v); }
[[maybe_unused]] bool readValue(ByteReader& r, float& v) { return r.readF32(v); }
[[maybe_unused]] bool readValue(ByteReader& r, std::uint8_t& v) { return r.readU8(v); }

// Reads `count` entries; checks the count against the bytes left before it
// allocates anything.
template <typename T>
bool readArray(ByteReader& r, std::uint64_t count, std::vector<T>& out) {
  // Dividing the remaining bytes, instead of multiplying the count, keeps a huge stated count from
  // overflowing the comparison.
  if (count > r.remaining() / sizeof(T)) return false;
  out.resize(static_cast<std::size_t>(count));
  if constexpr (std::endian::native == std::endian::little) {
    return r.readBytes(out.data(), out.size() * sizeof(T));
  } else {
    for (T& v : out) {
      if (!readValue(r, v)) return false;
    }
    return true;
  }
}

// Flags are stored as whole 4-byte words, and any nonzero word counts as true.
bool readFlag(ByteReader& r, bool& flag) {
  std::uint32_t word = 0;
  if (!r.readU32(word)) return false;
  flag = word != 0;
  return true;
}

bool readCoreArrays(ByteReader& r, NetworkSnapshot& s) {
  const std::uint64_t n = count64(s.neurons);
  const std::uint64_t e = count64(s.edges);
  // Version 3 and later carry the two flag words. Version 2 implies delays, and version 1 has
  // neither delays nor directions.
  if (s.version >= 3) {
    if (!readFlag(r, s.hasDelays) || !readFlag(r, s.hasDirs)) return false;
  } else {
    s.hasDelays = s.version == 2;
    s.hasDirs = false;
  }
  // This order must match the one encodeNetworkSnapshot writes.
  if (!readArray(r, n, s.bias) || !readArray(r, n, s.module) || !readArray(r, n, s.act) ||
      !readArray(r, e, s.src) || !readArray(r, e, s.dst) || !readArray(r, e, s.w)) {
    return false;
  }
  if (s.hasDelays && !readArray(r, e, s.delay)) return false;
  if (s.hasDirs && (!readArray(r, n, s.dirX) || !readArray(r, n, s.dirY))) return false;
  return true;
}

struct RuntimeBlock {
  std::uint32_t tag = 0;
  std::int32_t historyDepth = 0;
  std::int32_t historyCursor = 0;
  std::int32_t chemicalCount = 0;
  std::int32_t polarizationUnits = 0;
  std::uint64_t generatorLength = 0;
  std::uint64_t extraLength = 0;
};

bool readRuntimeBlock(ByteReader& r, RuntimeBlock& b) {
  if (r.remaining() < kRuntimeBlockBytes) return false;
  if (!r.expectText(kRuntimeTag)) return false;
  std::uint32_t reserved = 0;
  return r.readI32(b.historyDepth) && r.readI32(b.historyCursor) && r.readI32(b.chemicalCount) &&
         r.readI32(b.polarizationUnits) && r.readU32(reserved) && r.readU64(b.generatorLength) &&
         r.readU64(b.extraLength);
}

bool runtimeBlockFits(const RuntimeBlock& b, const SnapshotShape& shape) {
  // The block must match the running graph's history depth, chemical count and polarization units.
  // The cursor must lie in [0, depth), so a depth of 0 never fits.
  return b.historyDepth == shape.historyDepth && b.chemicalCount == shape.chemicals &&
         b.polarizationUnits == shape.polarizationUnits && b.historyCursor >= 0 &&
         b.historyCursor < b.historyDepth && b.generatorLength <= kMaxGeneratorTextBytes &&
         b.extraLength <= kMaxExtraSectionBytes;
}

bool readRuntimeArrays(ByteReader& r, const RuntimeBlock& b, NetworkSnapshot& s) {
  const std::uint64_t n = count64(s.neurons);
  const std::uint64_t e = count64(s.edges);
  const std::uint64_t p = count64(b.polarizationUnits);
  // History holds depth x neurons floats, so depth 8 with 1000 neurons is 8000 entries.
  const std::uint64_t history = count64(b.historyDepth) * n;
  if (!readArray(r, e, s.wmod) || !readArray(r, e, s.gate) || !readArray(r, e, s.lrule) ||
      !readArray(r, e, s.lrate) || !readArray(r, e, s.lmod) || !readArray(r, e, s.adapterScale) ||
      !readArray(r, n, s.adapt) || !readArray(r, n, s.excite) ||
      !readArray(r, count64(s.inputs), s.input) || !readArray(r, n, s.fireRng) ||
      !readArray(r, n, s.fired) || !readArray(r, n, s.fireProbability) ||
      !readArray(r, count64(b.chemicalCount), s.chemistry) || !readArray(r, history, s.history) ||
      !readArray(r, p, s.polX) || !readArray(r, p, s.polY) || !readArray(r, p, s.polVX) ||
      !readArray(r, p, s.polVY)) {
    return false;
  }
  std::span<const std::uint8_t> text;
  std::span<const std::uint8_t> extra;
  // readView fails when fewer bytes remain than the stated length.
  if (!r.readView(static_cast<std::size_t>(b.generatorLength), text) ||
      !r.readView(static_cast<std::size_t>(b.extraLength), extra)) {
    return false;
  }
  s.generatorText.assign(reinterpret_cast<const char*>(text.data()), text.size());
  s.extra.assign(extra.begin(), extra.end());
  return true;
}

std::int32_t largestDelay(const NetworkSnapshot& s) {
  std::int32_t largest = 0;
  // The result is 0 when there are no delays or none is positive.
  for (std::int32_t d : s.delay) largest = std::max(largest, d);
  return largest;
}

void printIncompatibleNetwork(const NetworkSnapshot& s, const SnapshotShape& shape) {
  std::printf("[NeuralGraph] nekompatibilni sit (N %d/%d, sens %d/%d, mod %d/%d, hran %d/cap %d)\n",
              s.neurons, shape.neurons, s.inputs, shape.inputs, s.modules, shape.modules, s.edges,
              shape.capacity);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Bytes encodeNetworkSnapshot(const NetworkSnapshot& s) {
  const std::uint64_t n = count64(s.neurons);
  const std::uint64_t e = count64(s.edges);
  const std::uint64_t p = count64(s.polarizationUnits);
  const std::uint64_t history = count64(s.historyDepth) * n;

  Bytes out;
  // This is only a reservation estimate; the bytes written follow the counts and flags below.
  out.reserve(static_cast<std::size_t>(kHeaderBytes + 8 + kRuntimeBlockBytes + n * 42 + e * 40 +
                                       count64(s.inputs) * 4 + count64(s.chemicalCount) * 4 +
                                       history * 4 + p * 16 + s.generatorText.size() +
                                       s.extra.size()));
  appendText(out, kMagicNew);
  appendU32(out, kSnapshotVersion);
  appendI32(out, s.neurons);
  appendI32(out, s.inputs);
  appendI32(out, s.modules);
  appendI32(out, s.capacity);
  appendI32(out, s.edges);
  // Flags are written as whole words, matching readFlag.
  appendU32(out, s.hasDelays ? 1 : 0);
  appendU32(out, s.hasDirs ? 1 : 0);

  appendArray(out, s.bias, n);
  appendArray(out, s.module, n);
  appendArray(out, s.act, n);
  appendArray(out, s.src, e);
  appendArray(out, s.dst, e);
  appendArray(out, s.w, e);
  if (s.hasDelays) appendArray(out, s.delay, e);
  if (s.hasDirs) {
    appendArray(out, s.dirX, n);
    appendArray(out, s.dirY, n);
  }

  appendText(out, kRuntimeTag);
  appendI32(out, s.historyDepth);
  appendI32(out, s.historyCursor);
  appendI32(out, s.chemicalCount);
  appendI32(out, s.polarizationUnits);
  appendU32(out, 0);
  appendU64(out, s.generatorText.size());
  appendU64(out, s.extra.size());

  // Missing runtime entries are padded with -1 for modulator, gate and learning modulator, and
  // with 0 for rule, rate and adapter scale.
  appendArray(out, s.wmod, e, -1);
  appendArray(out, s.gate, e, -1);
  appendArray(out, s.lrule, e, 0);
  appendArray(out, s.lrate, e, 0.0f);
  appendArray(out, s.lmod, e, -1);
  appendArray(out, s.adapterScale, e, 0.0f);
  appendArray(out, s.adapt, n);
  appendArray(out, s.excite, n);
  appendArray(out, s.input, count64(s.inputs));
  appendArray(out, s.fireRng, n);
  appendArray(out, s.fired, n);
  appendArray(out, s.fireProbability, n);
  appendArray(out, s.chemistry, count64(s.chemicalCount));
  appendArray(out, s.history, history);
  appendArray(out, s.polX, p);
  appendArray(out, s.polY, p);
  appendArray(out, s.polVX, p);
  appendArray(out, s.polVY, p);
  // The generator text's length is already in the runtime block, so no terminator is written.
  appendText(out, s.generatorText);
  appendBytes(out, s.extra);
  return out;
}

bool decodeNetworkSnapshot(std::span<const std::uint8_t> bytes, const SnapshotShape& shape,
                           const std::string& path, NetworkSnapshot& out) {
  ByteReader r(bytes);
  NetworkSnapshot s;

  bool oldMagic = false;
  // The 32 header bytes are known to be present, so the header reads below are not checked one by
  // one.
  if (r.remaining() < kHeaderBytes) {
    std::printf("[NeuralGraph] neplatny soubor (spatna hlavicka): %s\n", path.c_str());
    return false;
  }
  if (r.expectText(kMagicOld)) {
    oldMagic = true;
  } else if (!r.expectText(kMagicNew)) {
    std::printf("[NeuralGraph] neplatny soubor (spatna hlavicka): %s\n", path.c_str());
    return false;
  }
  r.readU32(s.version);
  r.readI32(s.neurons);
  r.readI32(s.inputs);
  r.readI32(s.modules);
  r.readI32(s.capacity);
  r.readI32(s.edges);

  // A PELONET1 file stating version 4 is rejected, as is a PELONET2 file with any version other
  // than 4.
  const bool supported = oldMagic ? (s.version >= 1 && s.version <= 3) : s.version == 4;
  if (!supported) {
    std::printf("[NeuralGraph] nepodporovana verze v%d: %s\n", static_cast<int>(s.version),
                path.c_str());
    return false;
  }

  // A negative synapse count would otherwise pass the capacity test.
  if (s.neurons != shape.neurons || s.inputs != shape.inputs || s.modules != shape.modules ||
      s.edges < 0 || s.edges > shape.capacity) {
    printIncompatibleNetwork(s, shape);
    return false;
  }

  if (!readCoreArrays(r, s)) {
    std::printf("[NeuralGraph] chyba pri cteni dat: %s\n", path.c_str());
    return false;
  }
  // An older file has no history of its own: it is read into the graph's,
  // so its delays must fit the graph's depth (and the limit, before anything
  // is allocated for them); otherwise the next save would carry another depth
  // than a graph of this configuration takes.
  if (s.version < 4) {
    const std::int32_t largest = largestDelay(s);
    if (largest > kMaxLegacySnapshotDelay || largest >= shape.historyDepth) {
      printIncompatibleNetwork(s, shape);
      return false;
    }
    out = std::move(s);
    return true;
  }

  // A full snapshot keeps its history depth; a delay it cannot hold would
  // read outside the history or force another depth.
  RuntimeBlock block;
  // A full snapshot's delays must stay below its own depth, so depth 8 allows delays 0 to 7.
  if (!readRuntimeBlock(r, block) || !runtimeBlockFits(block, shape) ||
      largestDelay(s) >= block.historyDepth) {
    std::printf("[NeuralGraph] nekompatibilni runtime stav v4\n");
    return false;
  }
  // The block's values are copied only after they have passed the shape checks.
  s.historyDepth = block.historyDepth;
  s.historyCursor = block.historyCursor;
  s.chemicalCount = block.chemicalCount;
  s.polarizationUnits = block.polarizationUnits;
  if (!readRuntimeArrays(r, block, s)) {
    std::printf("[NeuralGraph] chyba pri cteni runtime stavu: %s\n", path.c_str());
    return false;
  }
  out = std::move(s);
  return true;
}

std::uint64_t maxSnapshotBytes(const SnapshotShape& shape) {
  const std::uint64_t n = count64(shape.neurons);
  const std::uint64_t e = count64(shape.capacity);
  // Header and flags; bias, module, act, two directions, adapt, excite, fire
  // rng and probability (4 bytes each) and fired (1 byte) per neuron; source,
  // target, weight, delay and six runtime lists per synapse; the runtime
  // block and the rest.
  return kHeaderBytes + 8 + n * (9 * 4 + 1) + e * (10 * 4) + kRuntimeBlockBytes +
         count64(shape.inputs) * 4 + count64(shape.chemicals) * 4 +
         count64(shape.historyDepth) * n * 4 + count64(shape.polarizationUnits) * 16 +
         kMaxGeneratorTextBytes + kMaxExtraSectionBytes;
}

std::string formatGeneratorState(const Mt19937::State& state) {
  std::string text;
  // Eleven characters per word covers up to 10 digits and a separator; the words are joined by
  // single spaces with none trailing.
  text.reserve(state.size() * 11);
  char buffer[16];
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (i > 0) text.push_back(' ');
    const int len = std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(state[i]));
    text.append(buffer, static_cast<std::size_t>(len));
  }
  return text;
}

// Any ASCII whitespace may surround the words. Exactly 624 unsigned decimal words are required,
// each at most 2^32 - 1. A 625th word, a sign or a letter fails, and out is left unchanged on
// failure.
bool parseGeneratorState(std::string_view text, Mt19937::State& out) {
  Mt19937::State words{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) break;
    if (text[i] < '0' || text[i] > '9') return false;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      // The test runs after each digit, so the value never grows large enough to overflow uint64.
      if (value > 0xffffffffULL) return false;
      ++i;
    }
    // A digit run followed directly by a non-space character, as in "12a", fails.
    if (i < text.size() && !isSpace(text[i])) return false;
    if (count == words.size()) return false;
    words[count++] = static_cast<std::uint32_t>(value);
  }
  if (count != words.size()) return false;
  out = words;
  return true;
}

}  // namespace Pelorin::Core::Mind
