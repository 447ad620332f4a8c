#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/Mt19937.h"
#include "Core/Nivora/NivoraSubstrate.h"

// The network snapshot file as host data: what NeuralGraph::save writes and
// NeuralGraph::load reads. Written as "PELONET2" version 4 (header, flags,
// core arrays, the "RNT4" runtime block and arrays, the growth generator's
// text and the caller's extra section); "PELONET1" versions 1 to 3 (header
// and core arrays only) are still read. Little-endian, no padding, no
// checksum.
namespace Pelorin::Core::Mind {

inline constexpr std::uint32_t kSnapshotVersion = 4;
inline constexpr std::uint64_t kMaxGeneratorTextBytes = 1048576;
inline constexpr std::uint64_t kMaxExtraSectionBytes = 67108864;
// The longest delay a version 1 to 3 file may carry (and it must also fit the
// graph's history depth). The same as the longest a model may declare.
inline constexpr std::int32_t kMaxLegacySnapshotDelay = Nivora::kMaxSynapseDelay;

// The sizes of the graph a snapshot is read into; a file must match them.
struct SnapshotShape {
  std::int32_t neurons = 0;            // N
  std::int32_t inputs = 0;             // S
  std::int32_t modules = 0;            // M
  std::int32_t capacity = 0;           // the most synapses the file may hold
  std::int32_t historyDepth = 1;       // D
  std::int32_t chemicals = 0;          // C
  std::int32_t polarizationUnits = 0;  // P
};

// One snapshot's content. The counts in the header fields decide how many
// entries of each array are written; the writer pads a short list with the
// array's default (0 for the core and per-neuron arrays, -1 for wmod, gate
// and lmod) and ignores entries past the count.
struct NetworkSnapshot {
  // Header. `version` is 4 when written; on read it is the file's.
  std::uint32_t version = kSnapshotVersion;
  std::int32_t neurons = 0;
  std::int32_t inputs = 0;
  std::int32_t modules = 0;
  std::int32_t capacity = 0;
  std::int32_t edges = 0;
  bool hasDelays = false;
  bool hasDirs = false;

  // Core arrays.
  std::vector<float> bias;           // N
  std::vector<std::int32_t> module;  // N
  std::vector<float> act;            // N
  std::vector<std::int32_t> src;     // E
  std::vector<std::int32_t> dst;     // E
  std::vector<float> w;              // E
  std::vector<std::int32_t> delay;   // E, only with hasDelays
  std::vector<float> dirX;           // N, only with hasDirs
  std::vector<float> dirY;           // N, only with hasDirs

  // Runtime block (version 4).
  std::int32_t historyDepth = 1;
  std::int32_t historyCursor = 0;
  std::int32_t chemicalCount = 0;
  std::int32_t polarizationUnits = 0;
  std::vector<std::int32_t> wmod;      // E, default -1
  std::vector<std::int32_t> gate;      // E, default -1
  std::vector<std::int32_t> lrule;     // E, default 0
  std::vector<float> lrate;            // E, default 0
  std::vector<std::int32_t> lmod;      // E, default -1
  std::vector<float> adapterScale;     // E, default 0
  std::vector<float> adapt;            // N
  std::vector<float> excite;           // N
  std::vector<float> input;            // S
  std::vector<std::uint32_t> fireRng;  // N
  std::vector<std::uint8_t> fired;     // N
  std::vector<float> fireProbability;  // N
  std::vector<float> chemistry;        // C
  std::vector<float> history;          // D x N
  std::vector<float> polX;             // P
  std::vector<float> polY;             // P
  std::vector<float> polVX;            // P
  std::vector<float> polVY;            // P
  std::string generatorText;           // the growth generator's state words
  Bytes extra;                         // the caller's section
};

// The version 4 file of `snapshot` (its `version` field is not consulted).
// Negative counts write no entries.
Bytes encodeNetworkSnapshot(const NetworkSnapshot& snapshot);

// Reads a snapshot file's bytes for a graph of `shape`. Returns true with
// `out` filled (for versions 1 to 3 only the header, flags and core arrays)
// or prints the reader's message, naming `path` where the message has it, and
// returns false. Bytes after what the version needs are ignored. A negative
// synapse count is an incompatible network, and so is a version 1 to 3 delay
// above kMaxLegacySnapshotDelay or not below the shape's history depth; a
// version 4 delay not below the file's history depth is an incompatible
// runtime state.
bool decodeNetworkSnapshot(std::span<const std::uint8_t> bytes, const SnapshotShape& shape,
                           const std::string& path, NetworkSnapshot& out);

// The most bytes a file for `shape` can need to be read in full; a reader
// never needs more of a file than this.
std::uint64_t maxSnapshotBytes(const SnapshotShape& shape);

// The generator's 624 state words in decimal, oldest first, separated by
// single spaces, no terminator.
std::string formatGeneratorState(const Mt19937::State& state);

// Parses a text of exactly 624 decimal numbers below 2^32 separated by
// whitespace. Returns false and leaves `out` alone for anything else (fewer
// or more numbers, other characters, an out-of-range value).
bool parseGeneratorState(std::string_view text, Mt19937::State& out);

}  // namespace Pelorin::Core::Mind
