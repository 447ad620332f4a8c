// The network snapshot file and the Mind's section in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ConfiguredGraph.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Mind/DataFilePath.h"
#include "Core/Mind/Mind.h"
#include "Core/Mind/MindSnapshot.h"
#include "Core/Mind/NetworkSnapshot.h"
#include "Core/Platform/FaultInjection.h"
#include "Core/Platform/Process.h"
#include "MindTestAccess.h"
#include "MindTestSupport.h"
#include "NeuralGraphTestAccess.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Support/UnnamedFiles.h"

namespace Pelorin::Core::Mind {
namespace {

// Little-endian bytes written by hand, independently of the encoder.
struct Le {
  // Bytes appended so far; every builder method pushes onto the end and returns *this, so calls
  // chain in the same order the fields sit in the file.
  std::vector<std::uint8_t> b;
  // Copies exactly n bytes and stops at no terminator, so an embedded zero such as the eighth byte
  // of "MINDST1\0" is written too.
  Le& text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(s[i]));
    return *this;
  }
  Le& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Lowest byte first: u32(4) gives 04 00 00 00, the little-endian order the encoder's output is
  // compared against.
  Le& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  // A negative value passes through the unsigned cast as two's complement, so i32(-1) writes four
  // 0xff bytes.
  Le& i32(std::int32_t v) { return u32(std::uint32_t(v)); }
  // Writes the float's exact bit pattern, so comparisons are bit for bit; for example f32(1.0f)
  // gives 00 00 80 3f.
  Le& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // Same low-byte-first order over eight bytes, used for the two runtime lengths and the Mind's
  // tick count.
  Le& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
};

// A small network: N 3, S 2, M 1, E 2, D 2, C 1, P 1, with delays.
NetworkSnapshot smallSnapshot() {
  // Each list has the length its count implies: three entries per neuron, two per synapse, one
  // chemical, one polarization unit, and a history of depth 2 times 3 neurons, so 6 values. Values
  // are distinct and include negatives, so any swapped or misread field changes the bytes.
  NetworkSnapshot s;
  s.neurons = 3;
  s.inputs = 2;
  s.modules = 1;
  s.capacity = 10;
  s.edges = 2;
  s.hasDelays = true;
  s.hasDirs = true;
  s.bias = {0.5f, -0.5f, 0.25f};
  s.module = {1, 1, 0};
  s.act = {0.1f, 0.2f, 0.3f};
  s.src = {0, 1};
  s.dst = {2, 2};
  s.w = {1.5f, -1.5f};
  s.delay = {0, 1};
  s.dirX = {1.0f, 0.0f, -1.0f};
  s.dirY = {0.0f, 1.0f, 0.0f};
  s.historyDepth = 2;
  s.historyCursor = 1;
  s.chemicalCount = 1;
  s.polarizationUnits = 1;
  s.wmod = {0, -1};
  s.gate = {2, -1};
  s.lrule = {1, 3};
  s.lrate = {0.02f, 0.5f};
  s.lmod = {-1, 0};
  s.adapterScale = {0.0f, 0.75f};
  s.adapt = {1.0f, 2.0f, 3.0f};
  s.excite = {0.0f, 0.125f, 0.0f};
  s.input = {4.0f, 5.0f};
  // The last word 0xffffffff checks that the full unsigned range survives the round trip.
  s.fireRng = {7u, 8u, 0xffffffffu};
  s.fired = {1, 0, 1};
  s.fireProbability = {0.5f, 0.25f, 0.0f};
  s.chemistry = {1.75f};
  s.history = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  s.polX = {0.1f};
  s.polY = {0.2f};
  s.polVX = {0.3f};
  s.polVY = {0.4f};
  // Five bytes of text, so the runtime block records a generator text length of 5.
  s.generatorText = "12 34";
  // Three opaque bytes stored last; the runtime block records their length 3.
  s.extra = {9, 8, 7};
  return s;
}

// The shape a file is checked against: 3 neurons, 2 inputs, 1 module and capacity 10, as in
// smallSnapshot, followed by the history depth 2, chemical count 1 and unit count 1 that the
// runtime block must match.
SnapshotShape smallShape() { return SnapshotShape{3, 2, 1, 10, 2, 1, 1}; }

// The bytes of smallSnapshot(), field by field.
Le smallFileBytes() {
  // Header: 8-byte magic, u32 version, then five i32 counts (N, S, M, capacity, edges); the header
  // is 32 bytes.
  Le f;
  f.text("PELONET2", 8).u32(4).i32(3).i32(2).i32(1).i32(10).i32(2);
  // Delay and direction flags, both set, bringing the fixed part to 40 bytes.
  f.u32(1).u32(1);
  // Per-neuron arrays follow in the order bias, module, act.
  f.f32(0.5f).f32(-0.5f).f32(0.25f);
  f.i32(1).i32(1).i32(0);
  f.f32(0.1f).f32(0.2f).f32(0.3f);
  // Per-synapse arrays: src, dst, w, and delay because the delay flag is set.
  f.i32(0).i32(1);
  f.i32(2).i32(2);
  f.f32(1.5f).f32(-1.5f);
  f.i32(0).i32(1);
  // dirX and then dirY, one value per neuron, present because the direction flag is set.
  f.f32(1.0f).f32(0.0f).f32(-1.0f);
  f.f32(0.0f).f32(1.0f).f32(0.0f);
  // Runtime block: the "RNT4" tag, history depth 2, cursor 1, one chemical, one unit, a zero word,
  // then the u64 lengths of the generator text (5) and extra bytes (3); this fixed part is 40
  // bytes.
  f.text("RNT4", 4).i32(2).i32(1).i32(1).i32(1).u32(0).u64(5).u64(3);
  // Six per-synapse lists in order: wmod, gate, lrule, lrate, lmod, adapterScale.
  f.i32(0).i32(-1);
  f.i32(2).i32(-1);
  f.i32(1).i32(3);
  f.f32(0.02f).f32(0.5f);
  f.i32(-1).i32(0);
  f.f32(0.0f).f32(0.75f);
  // adapt and excite per neuron, then the two input values.
  f.f32(1.0f).f32(2.0f).f32(3.0f);
  f.f32(0.0f).f32(0.125f).f32(0.0f);
  f.f32(4.0f).f32(5.0f);
  // fireRng as u32 words, fired as one byte per neuron, then fireProbability.
  f.u32(7).u32(8).u32(0xffffffffu);
  f.u8(1).u8(0).u8(1);
  f.f32(0.5f).f32(0.25f).f32(0.0f);
  // One chemistry value, the six history values, then polX, polY, polVX, polVY.
  f.f32(1.75f);
  for (int i = 1; i <= 6; ++i) f.f32(float(i));
  f.f32(0.1f).f32(0.2f).f32(0.3f).f32(0.4f);
  // The generator text and extra bytes end the file with no terminator, so the file length is the
  // runtime block's end plus 5 plus 3.
  f.text("12 34", 5);
  f.u8(9).u8(8).u8(7);
  return f;
}

// Captures standard output around the decoder so tests can compare the exact message it prints;
// "net.bin" is the name that appears in those messages.
bool decodeQuietly(const std::vector<std::uint8_t>& bytes, const SnapshotShape& shape,
                   NetworkSnapshot& out, std::string& printed) {
  testing::internal::CaptureStdout();
  const bool ok = decodeNetworkSnapshot(bytes, shape, "net.bin", out);
  printed = testing::internal::GetCapturedStdout();
  return ok;
}

// Compares every content field but not version, which the tests check on their own.
void expectSameContent(const NetworkSnapshot& a, const NetworkSnapshot& b) {
  EXPECT_EQ(a.neurons, b.neurons);
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.modules, b.modules);
  EXPECT_EQ(a.capacity, b.capacity);
  EXPECT_EQ(a.edges, b.edges);
  EXPECT_EQ(a.hasDelays, b.hasDelays);
  EXPECT_EQ(a.hasDirs, b.hasDirs);
  EXPECT_EQ(a.bias, b.bias);
  EXPECT_EQ(a.module, b.module);
  EXPECT_EQ(a.act, b.act);
  EXPECT_EQ(a.src, b.src);
  EXPECT_EQ(a.dst, b.dst);
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.delay, b.delay);
  EXPECT_EQ(a.dirX, b.dirX);
  EXPECT_EQ(a.dirY, b.dirY);
  EXPECT_EQ(a.historyDepth, b.historyDepth);
  EXPECT_EQ(a.historyCursor, b.historyCursor);
  EXPECT_EQ(a.chemicalCount, b.chemicalCount);
  EXPECT_EQ(a.polarizationUnits, b.polarizationUnits);
  EXPECT_EQ(a.wmod, b.wmod);
  EXPECT_EQ(a.gate, b.gate);
  EXPECT_EQ(a.lrule, b.lrule);
  EXPECT_EQ(a.lrate, b.lrate);
  EXPECT_EQ(a.lmod, b.lmod);
  EXPECT_EQ(a.adapterScale, b.adapterScale);
  EXPECT_EQ(a.adapt, b.adapt);
  EXPECT_EQ(a.excite, b.excite);
  EXPECT_EQ(a.input, b.input);
  EXPECT_EQ(a.fireRng, b.fireRng);
  EXPECT_EQ(a.fired, b.fired);
  EXPECT_EQ(a.fireProbability, b.fireProbability);
  EXPECT_EQ(a.chemistry, b.chemistry);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.polX, b.polX);
  EXPECT_EQ(a.polY, b.polY);
  EXPECT_EQ(a.polVX, b.polVX);
  EXPECT_EQ(a.polVY, b.polVY);
  EXPECT_EQ(a.generatorText, b.generatorText);
  EXPECT_EQ(a.extra, b.extra);
}

// The encoder must produce the hand-written bytes exactly, the decoder must read them without
// printing anything, and re-encoding what was read must give the same bytes.
TEST(NetworkSnapshotFormat, WritesTheVersion4LayoutAndReadsItBack) {
  const Bytes bytes = encodeNetworkSnapshot(smallSnapshot());
  EXPECT_EQ(bytes, smallFileBytes().b);

  NetworkSnapshot read;
  std::string printed;
  ASSERT_TRUE(decodeQuietly(bytes, smallShape(), read, printed));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(read.version, 4u);
  expectSameContent(read, smallSnapshot());
  EXPECT_EQ(encodeNetworkSnapshot(read), bytes);
}

// Per-synapse lists shorter than the edge count 2 are written padded: wmod, gate and lmod with -1,
// lrule with 0, lrate and adapterScale with 0.0; gate {5} keeps its first value and gets -1 as the
// second.
TEST(NetworkSnapshotFormat, ShortPerSynapseListsArePaddedWithTheirDefaults) {
  NetworkSnapshot s = smallSnapshot();
  s.wmod.clear();
  s.gate = {5};
  s.lrule.clear();
  s.lrate.clear();
  s.lmod.clear();
  s.adapterScale.clear();
  NetworkSnapshot read;
  std::string printed;
  ASSERT_TRUE(decodeQuietly(encodeNetworkSnapshot(s), smallShape(), read, printed));
  EXPECT_EQ(read.wmod, (std::vector<std::int32_t>{-1, -1}));
  EXPECT_EQ(read.gate, (std::vector<std::int32_t>{5, -1}));
  EXPECT_EQ(read.lrule, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(read.lrate, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(read.lmod, (std::vector<std::int32_t>{-1, -1}));
  EXPECT_EQ(read.adapterScale, (std::vector<float>{0.0f, 0.0f}));
}

// Offsets into smallFileBytes().
constexpr std::size_t kVersionAt = 8;
// N follows the 8-byte magic and the u32 version; S is at 16, M at 20 and capacity at 24.
constexpr std::size_t kNeuronsAt = 12;
// The fifth i32 count, the number of synapses.
constexpr std::size_t kEdgesAt = 28;
// 40 bytes of header and flags, 36 for bias, module and act (3 x 3 x 4), 32 for src, dst, w and
// delay (4 x 2 x 4) and 24 for dirX and dirY, so the runtime block starts at 132.
constexpr std::size_t kCoreEnd = 40 + 3 * 12 + 2 * 12 + 2 * 4 + 3 * 8;  // after dirY
constexpr std::size_t kRntAt = kCoreEnd;

// Overwrites four bytes in place, low byte first; at + 3 must lie inside b, which holds for every
// offset used here.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Each row breaks one thing in a valid file: decoding must fail, print exactly one line, and leave
// the output's edge count at its sentinel 77.
TEST(NetworkSnapshotFormat, EveryReaderFaultHasItsMessage) {
  const std::vector<std::uint8_t> good = smallFileBytes().b;
  // Confirms kRntAt lands on the tag, so every runtime offset below is measured from the right
  // place.
  ASSERT_EQ(std::memcmp(good.data() + kRntAt, "RNT4", 4), 0);
  // For input under 32 bytes, an empty input or a changed magic byte.
  const std::string badHeader = "[NeuralGraph] neplatny soubor (spatna hlavicka): net.bin\n";
  // The header and counts are valid but the core arrays run out: the 60-byte cut ends 20 bytes
  // after the 40-byte fixed part.
  const std::string readData = "[NeuralGraph] chyba pri cteni dat: net.bin\n";
  // For any runtime block check: a changed tag, another depth, chemical or unit count, a cursor at
  // or above the depth or negative, a length over its limit, or fewer than the 40 fixed runtime
  // bytes (kRntAt + 39 is one short).
  const std::string runtime = "[NeuralGraph] nekompatibilni runtime stav v4\n";
  // The lengths pass their limits but the bytes are missing: an extra length of 4 with only 3
  // bytes left, or a file 4 bytes short.
  const std::string readRuntime = "[NeuralGraph] chyba pri cteni runtime stavu: net.bin\n";

  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  auto edit = [&good](auto change) {
    std::vector<std::uint8_t> b = good;
    change(b);
    return b;
  };
  // The version rows show that magic and version go together: PELONET2 is read only as version 4
  // and PELONET1 only as versions 1 to 3, and the message gives the version read. Count rows print
  // file value then shape value; the edge count is signed, so 0xffffffff prints as -1, and 11
  // exceeds the capacity 10. The generator text limit is passed at 1048577 (2^20 + 1) and the
  // extra limit at 67108865 (2^26 + 1).
  const Row rows[] = {
      {"31 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 31), badHeader},
      {"empty", {}, badHeader},
      {"other magic", edit([](auto& b) { b[7] = '3'; }), badHeader},
      {"PELONET2 version 3", edit([](auto& b) { put32(b, kVersionAt, 3); }),
       "[NeuralGraph] nepodporovana verze v3: net.bin\n"},
      {"PELONET1 version 4", edit([](auto& b) { b[7] = '1'; }),
       "[NeuralGraph] nepodporovana verze v4: net.bin\n"},
      {"PELONET1 version 0", edit([](auto& b) {
         // With magic byte '1', version 0 is outside 1 to 3 and refused the same way.
         b[7] = '1';
         put32(b, kVersionAt, 0);
       }),
       "[NeuralGraph] nepodporovana verze v0: net.bin\n"},
      {"other N", edit([](auto& b) { put32(b, kNeuronsAt, 4); }),
       "[NeuralGraph] nekompatibilni sit (N 4/3, sens 2/2, mod 1/1, hran 2/cap 10)\n"},
      {"other S", edit([](auto& b) { put32(b, kNeuronsAt + 4, 1); }),
       "[NeuralGraph] nekompatibilni sit (N 3/3, sens 1/2, mod 1/1, hran 2/cap 10)\n"},
      {"other M", edit([](auto& b) { put32(b, kNeuronsAt + 8, 8); }),
       "[NeuralGraph] nekompatibilni sit (N 3/3, sens 2/2, mod 8/1, hran 2/cap 10)\n"},
      {"more edges than capacity", edit([](auto& b) { put32(b, kEdgesAt, 11); }),
       "[NeuralGraph] nekompatibilni sit (N 3/3, sens 2/2, mod 1/1, hran 11/cap 10)\n"},
      {"negative edge count", edit([](auto& b) { put32(b, kEdgesAt, 0xffffffffu); }),
       "[NeuralGraph] nekompatibilni sit (N 3/3, sens 2/2, mod 1/1, hran -1/cap 10)\n"},
      {"cut in the core arrays", std::vector<std::uint8_t>(good.begin(), good.begin() + 60),
       readData},
      {"cut before the runtime block",
       std::vector<std::uint8_t>(good.begin(), good.begin() + kRntAt + 39), runtime},
      {"other tag", edit([](auto& b) { b[kRntAt + 3] = '3'; }), runtime},
      {"other history depth", edit([](auto& b) { put32(b, kRntAt + 4, 3); }), runtime},
      {"cursor at the depth", edit([](auto& b) { put32(b, kRntAt + 8, 2); }), runtime},
      {"negative cursor", edit([](auto& b) { put32(b, kRntAt + 8, 0xffffffffu); }), runtime},
      {"other chemical count", edit([](auto& b) { put32(b, kRntAt + 12, 2); }), runtime},
      {"other unit count", edit([](auto& b) { put32(b, kRntAt + 16, 0); }), runtime},
      {"generator text too long", edit([](auto& b) { put64(b, kRntAt + 24, 1048577); }), runtime},
      {"extra section too long", edit([](auto& b) { put64(b, kRntAt + 32, 67108865); }), runtime},
      {"extra longer than the file", edit([](auto& b) { put64(b, kRntAt + 32, 4); }), readRuntime},
      {"cut in the runtime arrays", std::vector<std::uint8_t>(good.begin(), good.end() - 4),
       readRuntime},
  };
  // Every row decodes into a fresh output preset to 77 edges.
  for (const Row& row : rows) {
    NetworkSnapshot out;
    out.edges = 77;
    std::string printed;
    EXPECT_FALSE(decodeQuietly(row.bytes, smallShape(), out, printed)) << row.name;
    EXPECT_EQ(printed, row.message) << row.name;
    EXPECT_EQ(out.edges, 77) << row.name;
  }

  // Fewer synapses than the capacity, the limits themselves and trailing
  // bytes are fine.
  SnapshotShape roomy = smallShape();
  // The file's edge count 2 equals this capacity and is accepted; the file's own capacity field of
  // 10 does not have to match the shape's.
  roomy.capacity = 2;
  NetworkSnapshot out;
  std::string printed;
  EXPECT_TRUE(decodeQuietly(good, roomy, out, printed));
  std::vector<std::uint8_t> longer = good;
  // A trailing byte after the extra section is ignored: extra stays the three bytes its length
  // field names rather than running to the end of the file.
  longer.push_back(0);
  EXPECT_TRUE(decodeQuietly(longer, smallShape(), out, printed));
  EXPECT_EQ(out.extra, (Bytes{9, 8, 7}));
}

// The delays size the history a graph keeps: a full snapshot's must fit its
// own history depth, an older file's stay within the documented limit, and
// either is refused before anything is allocated for it.
TEST(NetworkSnapshotFormat, DelaysAreBoundedByTheHistoryTheyNeed) {
  // smallFileBytes(): delays {0, 1} after header (32), flags (8), bias,
  // module, act (3 x 12), src, dst, w (3 x 8): the second delay at 104.
  constexpr std::size_t kSecondDelayAt = 32 + 8 + 3 * 12 + 3 * 8 + 4;
  const std::vector<std::uint8_t> good = smallFileBytes().b;
  // Builds a version 4 file whose second synapse has the given delay, everything else unchanged.
  auto v4WithDelay = [&good](std::uint32_t delay) {
    std::vector<std::uint8_t> b = good;
    put32(b, kSecondDelayAt, delay);
    return b;
  };
  // Version 2, one synapse 0 -> 2 with the given delay.
  auto v2WithDelay = [](std::uint32_t delay) {
    // Version 2 layout with no flags and a delay always present; capacity 99 differs from the
    // shape's 10 and is accepted, only the edge count 1 is checked against it.
    Le f;
    f.text("PELONET1", 8).u32(2).i32(3).i32(2).i32(1).i32(99).i32(1);
    f.f32(0.5f).f32(0.6f).f32(0.7f).i32(0).i32(0).i32(0).f32(1.0f).f32(2.0f).f32(3.0f);
    f.i32(0).i32(2).f32(0.25f).u32(delay);
    return f.b;
  };
  const std::string runtime = "[NeuralGraph] nekompatibilni runtime stav v4\n";
  const std::string network =
      "[NeuralGraph] nekompatibilni sit (N 3/3, sens 2/2, mod 1/1, hran 1/cap 10)\n";
  // An older file has no depth: it is read into the graph's history, so its
  // delays must fit the graph's depth, and never exceed the limit.
  SnapshotShape deep = smallShape();
  // With a depth of 5000 the graph's depth no longer limits the older file, so
  // kMaxLegacySnapshotDelay becomes the bound.
  deep.historyDepth = 5000;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    SnapshotShape shape;
    std::string message;  // empty: accepted
  };
  // Version 4 delays must be below the file's depth 2: 1 is read, 2 and above are refused with the
  // runtime message because the depth lives in the runtime block. Version 2 delays must be below
  // the shape's depth and at most 1024, and are refused as another network. Negative delays,
  // 0xfffffffb (-5) and 0x80000000, are accepted in both.
  const Row rows[] = {
      {"v4 delay below the depth 2", v4WithDelay(1), smallShape(), ""},
      {"v4 negative delay", v4WithDelay(0xfffffffbu), smallShape(), ""},
      {"v4 delay at the depth 2", v4WithDelay(2), smallShape(), runtime},
      {"v4 delay 5 over depth 2", v4WithDelay(5), smallShape(), runtime},
      {"v4 delay 2^31-1", v4WithDelay(0x7fffffffu), smallShape(), runtime},
      {"v2 delay below the graph's depth 2", v2WithDelay(1), smallShape(), ""},
      {"v2 negative delay", v2WithDelay(0x80000000u), smallShape(), ""},
      {"v2 delay at the graph's depth 2", v2WithDelay(2), smallShape(), network},
      {"v2 delay 3 over the graph's depth 2", v2WithDelay(3), smallShape(), network},
      {"v2 delay at the limit, depth 5000", v2WithDelay(1024), deep, ""},
      {"v2 delay past the limit, depth 5000", v2WithDelay(1025), deep, network},
      {"v2 delay 33554944", v2WithDelay(33554944u), deep, network},
      {"v2 delay 2^31-1", v2WithDelay(0x7fffffffu), deep, network},
  };
  // Pins the limit the 1024 and 1025 rows rely on.
  ASSERT_EQ(kMaxLegacySnapshotDelay, 1024);
  for (const Row& row : rows) {
    NetworkSnapshot out;
    out.edges = 77;
    std::string printed;
    // Acceptance must match an empty expected message.
    EXPECT_EQ(decodeQuietly(row.bytes, row.shape, out, printed), row.message.empty())
        << row.name;
    EXPECT_EQ(printed, row.message) << row.name;
    // Only refused files must leave the output untouched; accepted ones overwrite the sentinel.
    if (!row.message.empty()) {
      EXPECT_EQ(out.edges, 77) << row.name;
    }
  }
}

// Versions 1 to 3 each decode, report their own version, and set hasDelays and hasDirs from what
// the layout carries.
TEST(NetworkSnapshotFormat, ReadsTheOlderVersions) {
  // Version 1: no flags, no delays, no directions.
  Le v1;
  // Version 1: header with capacity 99 and one synapse, bias, module, act, then src, dst, w and
  // nothing more.
  v1.text("PELONET1", 8).u32(1).i32(3).i32(2).i32(1).i32(99).i32(1);
  v1.f32(0.5f).f32(0.6f).f32(0.7f).i32(0).i32(0).i32(0).f32(1.0f).f32(2.0f).f32(3.0f);
  v1.i32(0).i32(2).f32(0.25f);
  // Version 2: no flags, always delays (one below the shape's depth 2).
  Le v2;
  v2.text("PELONET1", 8).u32(2).i32(3).i32(2).i32(1).i32(99).i32(1);
  v2.f32(0.5f).f32(0.6f).f32(0.7f).i32(0).i32(0).i32(0).f32(1.0f).f32(2.0f).f32(3.0f);
  // The delay 1 is below the shape's depth 2, so it is accepted.
  v2.i32(0).i32(2).f32(0.25f).i32(1);
  // Version 3: flags; here no delays but directions.
  Le v3;
  // Flags: delays 0 and directions 7; the row expects hasDirs to come out true for this non-zero
  // value.
  v3.text("PELONET1", 8).u32(3).i32(3).i32(2).i32(1).i32(99).i32(1).u32(0).u32(7);
  v3.f32(0.5f).f32(0.6f).f32(0.7f).i32(0).i32(0).i32(0).f32(1.0f).f32(2.0f).f32(3.0f);
  v3.i32(0).i32(2).f32(0.25f);
  // dirX then dirY, three values each.
  v3.f32(1.0f).f32(0.0f).f32(1.0f).f32(0.0f).f32(1.0f).f32(0.0f);

  struct Row {
    std::uint32_t version;
    std::vector<std::uint8_t> bytes;
    bool delays, dirs;
  };
  for (const Row& row :
       {Row{1, v1.b, false, false}, Row{2, v2.b, true, false}, Row{3, v3.b, false, true}}) {
    NetworkSnapshot out;
    std::string printed;
    ASSERT_TRUE(decodeQuietly(row.bytes, smallShape(), out, printed)) << row.version;
    EXPECT_EQ(out.version, row.version);
    EXPECT_EQ(out.hasDelays, row.delays) << row.version;
    EXPECT_EQ(out.hasDirs, row.dirs) << row.version;
    EXPECT_EQ(out.bias, (std::vector<float>{0.5f, 0.6f, 0.7f}));
    EXPECT_EQ(out.act, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(out.src, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(out.dst, (std::vector<std::int32_t>{2}));
    EXPECT_EQ(out.w, (std::vector<float>{0.25f}));
    // The delay list is filled only when the file carries delays; otherwise it stays empty.
    EXPECT_EQ(out.delay, row.delays ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{});
    EXPECT_EQ(out.dirX.size(), row.dirs ? 3u : 0u);
    // Older files carry no runtime block, so extra stays empty.
    EXPECT_TRUE(out.extra.empty());
    // A version 2 file cut before its delays is a read error.
    std::vector<std::uint8_t> cut(row.bytes.begin(), row.bytes.end() - 1);
    // For each version, dropping the final byte is a core read error.
    EXPECT_FALSE(decodeQuietly(cut, smallShape(), out, printed));
    EXPECT_EQ(printed, "[NeuralGraph] chyba pri cteni dat: net.bin\n");
  }
}

// The generator's text form must be exactly 624 unsigned words separated by single spaces, and
// parsing must reject anything else without touching the state.
TEST(NetworkSnapshotFormat, GeneratorStateIsExactly624Words) {
  // A freshly seeded engine: the standard textual form's 624 words (the
  // library's stream output adds a 625th, its position, which we omit).
  std::ostringstream std624;
  // Writes the library engine's textual state for the same seed, the reference the format must
  // follow.
  std624 << std::mt19937(777);
  const std::string library = std624.str();
  const std::string ours = formatGeneratorState(Mt19937(777).state());
  // Our text is a prefix of the library's, and the next library character is the space before its
  // extra 625th number.
  EXPECT_EQ(library.substr(0, ours.size()), ours);
  EXPECT_EQ(library[ours.size()], ' ');

  // Round trip of a generator part-way through its state.
  Mt19937 a(99);
  // Advancing 1000 draws moves the state away from its freshly seeded form.
  for (int i = 0; i < 1000; ++i) a.next();
  const std::string text = formatGeneratorState(a.state());
  // 623 spaces means 624 words with no trailing separator.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 623);
  Mt19937::State state{};
  ASSERT_TRUE(parseGeneratorState(text, state));
  Mt19937 b;
  b.setState(state);
  // After restoring the parsed state, 2000 draws must agree, so the text carries the generator's
  // full state.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(a.next(), b.next()) << i;

  // The same text with its last word dropped, leaving 623 numbers.
  const std::string words623 = text.substr(0, text.rfind(' '));
  struct Row {
    const char* name;
    std::string text;
  };
  // Each row is off by one in count, by one past 2^32 - 1, or by a non-digit character.
  const Row bad[] = {
      {"625 numbers (the library's form)", library},
      {"623 numbers", words623},
      {"empty", ""},
      {"a value of 2^32", words623 + " 4294967296"},
      {"a letter", words623 + " 12a"},
      {"a sign", words623 + " -1"},
  };
  for (const Row& row : bad) {
    // Word 0 is set to 42 so a partial write before failing would show.
    Mt19937::State untouched{};
    untouched[0] = 42;
    EXPECT_FALSE(parseGeneratorState(row.text, untouched)) << row.name;
    EXPECT_EQ(untouched[0], 42u) << row.name;
  }
  // A trailing newline is accepted, and 4294967295 (2^32 - 1) is the largest word value.
  ASSERT_TRUE(parseGeneratorState(words623 + " 4294967295\n", state));
  EXPECT_EQ(state[623], 4294967295u);
}

// --- The Mind's section -------------------------------------------------------

MindRuntimeState sampleState() {
  // Fields use values whose byte patterns differ, so a misplaced field changes the encoded bytes.
  MindRuntimeState s;
  // All eight bytes differ, so a reversed byte order would show in the encoded tick count.
  s.tickCount = 0x0102030405060708ULL;
  s.lastWinner = 3;
  s.lastSalience = 0.75f;
  s.releasedModule = -1;
  s.releaseCountdown = 12;
  // Fields in the order winner, salience, ignited, broadcastGain, as the reads below check them.
  s.lastResult = WorkspaceResult{5, 0.5f, true, 0.2f};
  s.boredom = {1.0f, 2.0f};
  s.hunger = {0.25f, 0.125f};
  return s;
}

TEST(MindSection, WritesTheMindst1LayoutAndReadsItBack) {
  // The serialized RandomContext is stored as an opaque blob after the lists; the test compares it
  // by bytes only.
  RandomContext random(17);
  random.stream("init", 0);
  const Bytes blob = random.serialize();
  const Bytes section = encodeMindSection(sampleState(), blob);

  Le f;
  // Magic with its zero byte, u32 version 2, a zero word, then the u64 tick count at offset 16.
  f.text("MINDST1\0", 8).u32(2).u32(0).u64(0x0102030405060708ULL);
  // lastWinner at 24, lastSalience at 28, releasedModule at 32, releaseCountdown at 36, then the
  // result: winner at 40, salience at 44, the ignition byte at 48 with three zero bytes, gain at
  // 52.
  f.i32(3).f32(0.75f).i32(-1).i32(12).i32(5).f32(0.5f).u8(1).u8(0).u8(0).u8(0).f32(0.2f);
  // Boredom count at 56, hunger count at 60, blob length at 64; the fixed header ends at 72.
  f.u32(2).u32(2).u64(blob.size());
  f.f32(1.0f).f32(2.0f).f32(0.25f).f32(0.125f);
  f.b.insert(f.b.end(), blob.begin(), blob.end());
  EXPECT_EQ(section, f.b);
  // 72 header bytes, 16 for two boredom and two hunger floats, then the blob.
  EXPECT_EQ(section.size(), 72 + 16 + blob.size());

  MindRuntimeState read;
  RandomContext streams(0);
  testing::internal::CaptureStdout();
  // The caller passes the boredom and hunger counts it expects; both must be 2 here, and the
  // streams are restored from the blob.
  ASSERT_TRUE(readMindSection(section, 2, 2, read, streams));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read.tickCount, 0x0102030405060708ULL);
  EXPECT_EQ(read.lastWinner, 3);
  EXPECT_EQ(read.lastSalience, 0.75f);
  EXPECT_EQ(read.releasedModule, -1);
  EXPECT_EQ(read.releaseCountdown, 12);
  EXPECT_EQ(read.lastResult.winner, 5);
  EXPECT_EQ(read.lastResult.salience, 0.5f);
  EXPECT_TRUE(read.lastResult.ignited);
  EXPECT_EQ(read.lastResult.broadcastGain, 0.2f);
  EXPECT_EQ(read.boredom, sampleState().boredom);
  EXPECT_EQ(read.hunger, sampleState().hunger);
  // The restored streams serialize to the same blob that was written.
  EXPECT_EQ(streams.serialize(), blob);

  // Any non-zero ignition byte means ignited.
  Bytes seven = section;
  // Offset 48 is the ignition byte; 7 must read as true just as 1 does.
  seven[48] = 7;
  ASSERT_TRUE(readMindSection(seven, 2, 2, read, streams));
  EXPECT_TRUE(read.lastResult.ignited);
}

// Every bad section must fail with one line and leave both the state (tick 5) and the streams
// (seed 123) as they were.
TEST(MindSection, EveryFaultHasItsMessageAndChangesNothing) {
  RandomContext random(17);
  random.stream("init", 0);
  const Bytes blob = random.serialize();
  const Bytes good = encodeMindSection(sampleState(), blob);
  const std::string broken = "[Mind] poskozeny runtime stav snapshotu\n";
  const std::string incompatible = "[Mind] nekompatibilni runtime stav snapshotu\n";
  auto edit = [&good](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // The first 80 bytes: the 72-byte header plus two list floats.
  Bytes wrapped(good.begin(), good.begin() + 80);
  // Sets the blob length at offset 64 to 2^64 - 8, which makes the size sum wrap around.
  put64(wrapped, 64, 0 - std::uint64_t{8});
  struct Row {
    const char* name;
    Bytes bytes;
    std::size_t boredom, hunger;
    std::string message;
  };
  // A section shorter than the 72-byte header reads as broken. After that the magic, its zero
  // byte, the version, an exact total of 72 + 4 x (boredom + hunger) + blob length, and counts
  // equal to the caller's are all required, else incompatible. A boredom count of 0x40000000 asks
  // for far more list bytes than exist. Offset 88, the first blob byte, breaks only the streams.
  const Row rows[] = {
      {"empty", {}, 2, 2, broken},
      {"71 bytes", Bytes(good.begin(), good.begin() + 71), 2, 2, broken},
      {"other magic", edit([](Bytes& b) { b[6] = '2'; }), 2, 2, incompatible},
      {"no zero after the magic", edit([](Bytes& b) { b[7] = ' '; }), 2, 2, incompatible},
      {"version 1", edit([](Bytes& b) { put32(b, 8, 1); }), 2, 2, incompatible},
      {"one byte more", edit([](Bytes& b) { b.push_back(0); }), 2, 2, incompatible},
      {"one byte less", Bytes(good.begin(), good.end() - 1), 2, 2, incompatible},
      {"8 modules into 4", good, 4, 2, incompatible},
      {"other hunger count", good, 2, 3, incompatible},
      // 80 bytes, lists of 16 after the header and a length of -8: the sum
      // 72 + 16 + length wraps around to 80 in 64 bits.
      {"random length wrapping around", wrapped, 2, 2, incompatible},
      {"lists longer than the section", edit([](Bytes& b) { put32(b, 56, 0x40000000u); }), 2, 2,
       incompatible},
      {"broken streams", edit([](Bytes& b) { b[88] = 'X'; }), 2, 2,
       "[Mind] poskozeny RandomContext snapshotu\n"},
  };
  // Each row starts from the same sentinel state and seed so any change is visible.
  for (const Row& row : rows) {
    MindRuntimeState state;
    state.tickCount = 5;
    RandomContext streams(123);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(readMindSection(row.bytes, row.boredom, row.hunger, state, streams)) << row.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.message) << row.name;
    EXPECT_EQ(state.tickCount, 5u) << row.name;
    EXPECT_EQ(streams.masterSeed(), 123u) << row.name;
  }
}

// --- Whole files through the Mind and the graph --------------------------------

namespace fs = std::filesystem;

// Each test gets its own scratch folder and removes any injected faults when it ends, so none
// carry into the next test.
struct SnapshotFiles : testing::Test {
  void TearDown() override {
    Device::faults::clearFaults();
    Platform::clearFileFaults();
  }

  ScratchFolder scratch;
  // The scratch folder's path, used where messages name the folder.
  const fs::path dir = scratch.path();
};

// `printed` with every name of a temporary of this process's writer for `path`
// (path ".part." process id "." random number) replaced by "<temporary>".
std::string withTemporaryShown(std::string printed, const std::string& path) {
  // A temporary name is the target path, ".part.", the process id and ".", followed by digits.
  const std::string stem = path + ".part." + std::to_string(::getpid()) + ".";
  for (std::size_t at = printed.find(stem); at != std::string::npos; at = printed.find(stem, at)) {
    std::size_t end = at + stem.size();
    while (end < printed.size() && std::isdigit(static_cast<unsigned char>(printed[end]))) ++end;
    // No digits after the stem means it is not a temporary name; step one character past it and
    // search on.
    if (end == at + stem.size()) {
      ++at;
      continue;
    }
    // After replacing, the search resumes at the inserted "<temporary>", which cannot contain the
    // stem.
    printed.replace(at, end - at, "<temporary>");
  }
  return printed;
}

// Saves with the Mind's output suppressed; tests that check messages capture output themselves.
bool quietSave(Mind& mind, const std::string& path) {
  return quietly([&] { return mind.save(path); });
}

void writeFile(const std::string& path, const Bytes& bytes) {
  // Truncates any file at path and writes the bytes as they are; failure is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads four bytes low byte first; at + 3 must lie within b.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
// Two little-endian words, the lower one first.
std::uint64_t le64(const Bytes& b, std::size_t at) {
  return std::uint64_t(le32(b, at)) | std::uint64_t(le32(b, at + 4)) << 32;
}

// The built-in Mind writes a version 4 file with its known counts, a runtime block, the generator
// text and a Mind section, and writes the same bytes every time.
TEST_F(SnapshotFiles, TheBuiltinFileHasTheDocumentedLayout) {
  auto mind = quietMind();
  const std::string path = scratch.file("network.bin");
  testing::internal::CaptureStdout();
  // The message gives 1280 neurons and 7989 synapses for a fresh Mind.
  ASSERT_TRUE(mind->save(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[NeuralGraph] ulozen uplny snapshot v4: 1280 neuronu, 7989 synapsi -> " + path + "\n");
  // A finished save leaves no ".part" file beside the snapshot.
  EXPECT_FALSE(fs::exists(path + ".part"));

  const Bytes b = readFile(path);
  // Built-in counts: 1280 neurons, 768 inputs, 7989 synapses.
  const std::size_t n = 1280, s = 768, e = 7989;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "PELONET2");
  EXPECT_EQ(le32(b, 8), 4u);
  EXPECT_EQ(le32(b, 12), n);
  EXPECT_EQ(le32(b, 16), s);
  // 8 modules and a capacity of 200000 follow.
  EXPECT_EQ(le32(b, 20), 8u);
  EXPECT_EQ(le32(b, 24), 200000u);
  EXPECT_EQ(le32(b, 28), e);
  // The built-in network writes no delays but does write directions, so the core is bias, module
  // and act, src, dst and w, then dirX and dirY.
  EXPECT_EQ(le32(b, 32), 0u);  // no delays
  EXPECT_EQ(le32(b, 36), 1u);  // directions
  // Core arrays: bias, module, act, src, dst, w, dirX, dirY.
  const std::size_t rnt = 40 + 3 * 4 * n + 3 * 4 * e + 2 * 4 * n;
  NeuralGraphTestAccess g{MindTestAccess{*mind}.graph()};
  // The first src entry sits right after the three per-neuron arrays, at 40 + 12 x 1280.
  EXPECT_EQ(le32(b, 40 + 3 * 4 * n), std::uint32_t(g.srcList()[0]));
  ASSERT_EQ(std::string(b.begin() + rnt, b.begin() + rnt + 4), "RNT4");
  // Depth 1 because the network has no delays.
  EXPECT_EQ(le32(b, rnt + 4), 1u);   // history depth
  EXPECT_EQ(le32(b, rnt + 8), 0u);   // cursor
  EXPECT_EQ(le32(b, rnt + 12), 0u);  // chemicals
  EXPECT_EQ(le32(b, rnt + 16), 0u);  // polarization units
  // The u64 length of the generator text, then that of the Mind section, at offsets 24 and 32 of
  // the runtime block.
  const std::uint64_t textLength = le64(b, rnt + 24);
  const std::uint64_t extraLength = le64(b, rnt + 32);
  // Six per-synapse lists; adapt, excite, fire rng and probability (4 bytes)
  // and fired (1) per neuron; the inputs; one history slot.
  const std::size_t textAt = rnt + 40 + 6 * 4 * e + 4 * 4 * n + n + 4 * s + 4 * n;
  // The generator text and the Mind section fill the rest of the file exactly.
  ASSERT_EQ(b.size(), textAt + textLength + extraLength);
  const std::string text(b.begin() + textAt, b.begin() + textAt + textLength);
  // The text is the graph's growth generator state.
  EXPECT_EQ(text, formatGeneratorState(g.growthRng().state()));
  const std::size_t extraAt = textAt + textLength;
  EXPECT_EQ(std::string(b.begin() + extraAt, b.begin() + extraAt + 8), std::string("MINDST1\0", 8));
  // 72 header bytes, 64 for eight boredom and eight hunger floats, then the serialized streams.
  EXPECT_EQ(extraLength, 72 + 4 * 16 + mind->random().serialize().size());

  // Saving again, or saving another fresh Mind, gives the same bytes.
  ASSERT_TRUE(quietSave(*mind, scratch.file("again.bin")));
  // A second save of the same Mind gives the same bytes.
  EXPECT_EQ(readFile(scratch.file("again.bin")), b);
  auto other = quietMind();
  ASSERT_TRUE(quietSave(*other, scratch.file("other.bin")));
  // Another fresh Mind writes the same bytes as well.
  EXPECT_EQ(readFile(scratch.file("other.bin")), b);
}

// A saved Mind reloads into a fresh one with all its state, saves back the same bytes, and both
// then run on identically.
TEST_F(SnapshotFiles, SaveLoadSaveIsByteExactAndTheMindContinuesWhereItWas) {
  auto a = quietMind();
  MindTestAccess accessA{*a};
  // After 20 ticks the synapse count has changed through growth.
  ticks(*a, 20);  // growth on ticks 0 and 15 changed the synapse count
  // Hand-set values make the Mind's fields distinct from a fresh Mind's.
  accessA.boredom()[3] = 1.5f;
  accessA.hunger()[6] = 0.125f;
  accessA.releasedModule() = 4;
  accessA.releaseCountdown() = 9;
  accessA.lastWinner() = 2;
  accessA.lastSalience() = 0.375f;
  // Opens another random stream so the saved streams differ from a fresh Mind's.
  accessA.random().stream("extra", 5);
  // Confirms growth happened, so the load has to replace the network.
  ASSERT_NE(a->graph().edgeCount(), 7989);
  ASSERT_TRUE(quietSave(*a, scratch.file("a.bin")));

  auto b = quietMind();
  testing::internal::CaptureStdout();
  // The load message reports the loaded synapse count and (v4).
  ASSERT_TRUE(b->load(scratch.file("a.bin")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[NeuralGraph] nacteno: 1280 neuronu, " + std::to_string(a->graph().edgeCount()) +
                " synapsi z " + scratch.file("a.bin") + " (v4)\n");
  MindTestAccess accessB{*b};
  // The tick count comes from the file, not from the fresh Mind.
  EXPECT_EQ(b->tickCount(), 20u);
  EXPECT_EQ(accessB.boredom(), accessA.boredom());
  EXPECT_EQ(accessB.hunger(), accessA.hunger());
  EXPECT_EQ(accessB.releasedModule(), 4);
  EXPECT_EQ(accessB.releaseCountdown(), 9);
  EXPECT_EQ(accessB.lastWinner(), 2);
  EXPECT_EQ(accessB.lastSalience(), 0.375f);
  EXPECT_EQ(b->lastResult().winner, a->lastResult().winner);
  EXPECT_EQ(b->lastResult().salience, a->lastResult().salience);
  EXPECT_EQ(b->lastResult().ignited, a->lastResult().ignited);
  EXPECT_EQ(b->lastResult().broadcastGain, a->lastResult().broadcastGain);
  // The random streams are restored byte for byte.
  EXPECT_EQ(b->random().serialize(), a->random().serialize());
  EXPECT_EQ(b->graph().edgeCount(), a->graph().edgeCount());

  ASSERT_TRUE(quietSave(*b, scratch.file("b.bin")));
  // Saving the loaded Mind reproduces the original file.
  EXPECT_EQ(readFile(scratch.file("b.bin")), readFile(scratch.file("a.bin")));

  // Both go on identically, through the growth of tick 30.
  ticks(*a, 12);
  // Both run 12 more ticks, from 20 to 31, which takes them through tick 30's growth, so growth
  // must draw the same values after the load.
  ticks(*b, 12);
  ASSERT_TRUE(quietSave(*a, scratch.file("a2.bin")));
  ASSERT_TRUE(quietSave(*b, scratch.file("b2.bin")));
  EXPECT_EQ(readFile(scratch.file("b2.bin")), readFile(scratch.file("a2.bin")));
}

using fixture::configuredGraph;

// Every runtime part of a configured graph (per-synapse lists, history, chemistry, generators)
// survives save and load, and both graphs then keep stepping alike.
TEST_F(SnapshotFiles, EveryPartOfAConfiguredGraphRoundTrips) {
  std::unique_ptr<NeuralGraph> a;
  std::unique_ptr<NeuralGraph> b;
  // Captures all setup output and discards it at the end.
  testing::internal::CaptureStdout();
  a = configuredGraph();
  b = configuredGraph();
  NeuralGraphTestAccess ga{*a};
  // Two input values, one per sensor of the configured graph.
  ga.setInput({0.75f, -0.5f});
  // Five rounds of stepping, firing, learning and chemistry give every runtime array non-default
  // values.
  for (int i = 0; i < 5; ++i) {
    a->step(0.1f, true, false);
    a->fire();
    a->learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
    a->pulseChemical(0, 0.25f);
    a->stepChemistry();
  }
  // The gate activations are not in the file: the reader recomputes them
  // from the activations, which only matches after a step.
  a->step(0.1f, true, false);
  // Growth with threshold 0 and five attempts changes the network once more before saving.
  GraphStats stats;
  GrowthParams params;
  params.activityThreshold = 0.0f;
  params.maxAttempts = 5;
  a->grow(params, stats);
  // The graph's save takes the extra bytes to store; here {1, 2, 3}.
  ASSERT_TRUE(a->save(scratch.file("a.bin"), Bytes{1, 2, 3}));
  // The load replaces this {9} with the file's extra bytes.
  Bytes extra{9};
  ASSERT_TRUE(b->load(scratch.file("a.bin"), &extra, nullptr));
  // Saving b with the extra it just read must reproduce a's file.
  ASSERT_TRUE(b->save(scratch.file("b.bin"), extra));
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(extra, (Bytes{1, 2, 3}));
  EXPECT_EQ(readFile(scratch.file("b.bin")), readFile(scratch.file("a.bin")));
  NeuralGraphTestAccess gb{*b};
  // These derived arrays must match as well after the load.
  EXPECT_EQ(gb.histCursor(), ga.histCursor());
  EXPECT_EQ(gb.wmod(), ga.wmod());
  EXPECT_EQ(gb.gate(), ga.gate());
  EXPECT_EQ(gb.delay(), ga.delay());
  EXPECT_EQ(gb.lrule(), ga.lrule());
  EXPECT_EQ(gb.lrate(), ga.lrate());
  EXPECT_EQ(gb.lmod(), ga.lmod());
  EXPECT_EQ(gb.adapterScale(), ga.adapterScale());
  EXPECT_EQ(gb.indeg(), ga.indeg());
  EXPECT_EQ(gb.adapterIndeg(), ga.adapterIndeg());
  EXPECT_EQ(gb.chem(), ga.chem());
  EXPECT_EQ(gb.gateAct(), ga.gateAct());
  EXPECT_EQ(gb.history(), ga.history());

  // They continue alike.
  for (NeuralGraph* g : {a.get(), b.get()}) {
    // Three more rounds and a growth on each graph; the checked arrays then agree.
    for (int i = 0; i < 3; ++i) {
      g->step(0.1f, true, false);
      g->fire();
      g->learn(0.02f, 0.0005f, 1.0f, 1.0f, false);
    }
    g->grow(params, stats);
  }
  EXPECT_EQ(gb.act(), ga.act());
  EXPECT_EQ(gb.w(), ga.w());
  EXPECT_EQ(gb.srcList(), ga.srcList());
  EXPECT_EQ(gb.fireRng(), ga.fireRng());
  EXPECT_EQ(gb.polX(), ga.polX());
}

// Each rejected file must print one line and leave the Mind as it was: same tick count, and a save
// identical to one taken before the attempts.
TEST_F(SnapshotFiles, RejectedFilesChangeNothing) {
  auto source = quietMind();
  ticks(*source, 3);
  ASSERT_TRUE(quietSave(*source, scratch.file("good.bin")));
  const Bytes good = readFile(scratch.file("good.bin"));
  // The synapse count read from offset 28 of the saved file.
  const std::size_t e = le32(good, 28);
  const std::size_t n = 1280;
  // Runtime block offset as in the built-in layout: no delays, directions present.
  const std::size_t rnt = 40 + 3 * 4 * n + 3 * 4 * e + 2 * 4 * n;
  const std::size_t textLength = le64(good, rnt + 24);
  // The Mind section ends the file, so it starts its recorded length before the end.
  const std::size_t extraAt = good.size() - le64(good, rnt + 32);
  // The generator text lies directly before the Mind section.
  const std::size_t textAt = extraAt - textLength;

  // Builds the file with a different Mind section, rewriting the extra length at runtime offset 32
  // to match.
  auto withSection = [&](const Bytes& section) {
    Bytes b(good.begin(), good.begin() + extraAt);
    for (int i = 0; i < 8; ++i)
      b[rnt + 32 + i] = std::uint8_t(std::uint64_t(section.size()) >> (8 * i));
    b.insert(b.end(), section.begin(), section.end());
    return b;
  };
  const Bytes goodSection(good.begin() + extraAt, good.end());
  // A section written for a Mind of four modules.
  MindRuntimeState four;
  four.boredom.assign(4, 0.0f);
  four.hunger.assign(4, 0.0f);
  // A valid section for four modules, which this 8-module Mind must refuse.
  const Bytes fourModules = encodeMindSection(four, RandomContext(0).serialize());
  Bytes badText = good;
  // A letter in the generator text.
  badText[textAt] = 'x';
  Bytes badStreams = good;
  // Offset 72 + 64 in the section is the first byte of the serialized streams.
  badStreams[extraAt + 72 + 64] = 'X';
  Bytes otherSize = good;
  // 1280 is 0x0500; replacing the low byte gives 0x0501, 1281 neurons.
  otherSize[12] = 0x01;  // 1281 neurons

  const std::string path = scratch.file("bad.bin");
  struct Row {
    const char* name;
    Bytes bytes;  // empty: no file
    std::string message;
  };
  // The network message pairs file and Mind values and shows the file's edge count against the
  // capacity 200000.
  const Row rows[] = {
      {"missing file", {}, "[NeuralGraph] soubor nenalezen: " + path + "\n"},
      {"short file", Bytes(good.begin(), good.begin() + 31),
       "[NeuralGraph] neplatny soubor (spatna hlavicka): " + path + "\n"},
      {"other network", otherSize,
       "[NeuralGraph] nekompatibilni sit (N 1281/1280, sens 768/768, mod 8/8, hran " +
           std::to_string(e) + "/cap 200000)\n"},
      {"cut runtime arrays", Bytes(good.begin(), good.begin() + rnt + 100),
       "[NeuralGraph] chyba pri cteni runtime stavu: " + path + "\n"},
      {"empty section", withSection({}), "[Mind] poskozeny runtime stav snapshotu\n"},
      {"four modules", withSection(fourModules), "[Mind] nekompatibilni runtime stav snapshotu\n"},
      {"broken streams", badStreams, "[Mind] poskozeny RandomContext snapshotu\n"},
      {"broken generator text", badText, "[NeuralGraph] poskozeny stav RNG: " + path + "\n"},
  };
  // Reinserting the original section gives the original file, so withSection changes only what it
  // is given.
  ASSERT_EQ(withSection(goodSection), good);

  // The target Mind is at tick 1 and saved once, to compare against after each attempt.
  auto mind = quietMind();
  ticks(*mind, 1);
  ASSERT_TRUE(quietSave(*mind, scratch.file("before.bin")));
  const Bytes before = readFile(scratch.file("before.bin"));
  for (const Row& row : rows) {
    // Removing first means the "missing file" row, whose bytes are empty, finds no file.
    fs::remove(path);
    if (!row.bytes.empty()) writeFile(path, row.bytes);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mind->load(path)) << row.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.message) << row.name;
    EXPECT_EQ(mind->tickCount(), 1u) << row.name;
    ASSERT_TRUE(quietSave(*mind, scratch.file("after.bin")));
    // A save after the refused load must equal the earlier save.
    EXPECT_EQ(readFile(scratch.file("after.bin")), before) << row.name;
  }
}

// Versions 1 to 3 replace the network with a warning that the restore is not deterministic, but
// keep the Mind's own state.
TEST_F(SnapshotFiles, OlderVersionsLoadTheNetworkOnly) {
  // Three synapses of the built-in shape; bias, module and act for 1280. The
  // built-in network has no delays (history depth 1), so a file's delays
  // must all be 0 or below.
  auto makeFile = [](std::uint32_t version, std::int32_t delay) {
    // The file's capacity 5 differs from the Mind's and is accepted; three synapses.
    Le f;
    f.text("PELONET1", 8).u32(version).i32(1280).i32(768).i32(8).i32(5).i32(3);
    if (version == 3) f.u32(1).u32(1);
    // bias is 0.001 x i, so neuron 1000 has bias 1.0.
    for (int i = 0; i < 1280; ++i) f.f32(0.001f * float(i));
    // Neurons 1216 to 1279 get modules 0 to 7 in groups of eight; all others get -1.
    for (int i = 0; i < 1280; ++i) f.i32(i >= 1216 ? (i - 1216) / 8 : -1);
    // i never reaches 1300, so every activation is 0.5.
    for (int i = 0; i < 1280; ++i) f.f32(i == 1300 ? 0.0f : 0.5f);
    // Synapses 0 to 800, 770 to 1100 and 1216 to 1217.
    f.i32(0).i32(770).i32(1216);
    f.i32(800).i32(1100).i32(1217);
    f.f32(0.25f).f32(-0.5f).f32(1.0f);
    // Delays 0, the given value, and -1.
    if (version >= 2) f.i32(0).i32(delay).i32(-1);
    if (version == 3) {
      for (int i = 0; i < 1280; ++i) f.f32(1.0f);
      for (int i = 0; i < 1280; ++i) f.f32(0.0f);
    }
    return f.b;
  };
  for (std::uint32_t version : {1u, 2u, 3u}) {
    auto mind = quietMind();
    MindTestAccess access{*mind};
    // Two ticks and a copy of the streams show that the load keeps the Mind's own state.
    ticks(*mind, 2);
    const Bytes streams = mind->random().serialize();
    const std::string path = scratch.file("old.bin");
    writeFile(path, makeFile(version, 0));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mind->load(path)) << version;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[NeuralGraph] VAROVANI: snapshot v" + std::to_string(version) +
                  " nema uplny runtime stav; restore nebude deterministicky.\n"
                  "[NeuralGraph] nacteno: 1280 neuronu, 3 synapsi z " +
                  path + " (v" + std::to_string(version) + ")\n");
    NeuralGraphTestAccess g{access.graph()};
    EXPECT_EQ(g.srcList(), (std::vector<std::int32_t>{0, 770, 1216}));
    EXPECT_EQ(g.dstList(), (std::vector<std::int32_t>{800, 1100, 1217}));
    EXPECT_EQ(g.w(), (std::vector<float>{0.25f, -0.5f, 1.0f}));
    EXPECT_EQ(g.bias()[1000], 1.0f);
    EXPECT_EQ(g.act()[5], 0.5f);
    // Version 1 has no delays, so all are 0; versions 2 and 3 keep their -1.
    EXPECT_EQ(g.delay(), version >= 2 ? (std::vector<std::int32_t>{0, 0, -1})
                                      : (std::vector<std::int32_t>{0, 0, 0}))
        << version;
    // The delays read do not switch delays on; the graph keeps its depth of 1.
    EXPECT_FALSE(g.hasDelays());
    EXPECT_EQ(g.histDepth(), 1);
    if (version == 3) {
      EXPECT_EQ(g.dirX()[7], 1.0f);
    }
    // The Mind's own state stays.
    EXPECT_EQ(mind->tickCount(), 2u);
    EXPECT_EQ(mind->random().serialize(), streams);
    // The Mind still ticks after the load.
    ticks(*mind, 1);

    // A delay of 2 needs a depth of 3, which this graph does not have: the
    // file is another network and changes nothing.
    if (version >= 2) {
      // The current sources, to show a refused load keeps them.
      const std::vector<std::int32_t> src = g.srcList();
      writeFile(path, makeFile(version, 2));
      testing::internal::CaptureStdout();
      EXPECT_FALSE(mind->load(path)) << version;
      const std::string printed = testing::internal::GetCapturedStdout();
      // Only the message prefix is checked; the capacity is left out.
      EXPECT_EQ(printed.rfind("[NeuralGraph] nekompatibilni sit (N 1280/1280, sens 768/768, "
                              "mod 8/8, hran 3/cap ",
                              0),
                0u)
          << printed;
      EXPECT_EQ(g.srcList(), src) << version;
      EXPECT_EQ(g.histDepth(), 1) << version;
    }
  }
}

// An older file is read into the graph's own history: the graph keeps its
// depth, cursor and history values, so the snapshot it saves next loads into
// a fresh graph of the same configuration. A delay that depth cannot hold
// makes the file another network, and nothing changes.
TEST_F(SnapshotFiles, AnOlderSnapshotKeepsTheGraphsHistory) {
  // configuredGraph(): N 6, S 2, M 2, capacity 20, delays {0, 2, 1, 0, 0, 1},
  // history depth 3. The files: three synapses, with the delays given.
  auto makeFile = [](std::uint32_t version, const std::vector<std::int32_t>& delays) {
    // A file for configuredGraph: N 6, S 2, M 2, capacity 20, three synapses.
    Le f;
    f.text("PELONET1", 8).u32(version).i32(6).i32(2).i32(2).i32(20).i32(3);
    // Version 3 sets the delay flag only when delays are given; directions are off.
    if (version == 3) f.u32(delays.empty() ? 0 : 1).u32(0);
    for (int i = 0; i < 6; ++i) f.f32(0.01f * float(i));
    // Modules -1, -1, 0, 0, 1, 1.
    for (int i = 0; i < 6; ++i) f.i32(i < 2 ? -1 : (i - 2) / 2);
    for (int i = 0; i < 6; ++i) f.f32(0.1f * float(i));
    f.i32(0).i32(1).i32(2);
    f.i32(2).i32(3).i32(4);
    f.f32(0.5f).f32(-0.25f).f32(0.75f);
    // Delays are appended only when given; version 1 rows pass none.
    for (std::int32_t d : delays) f.i32(d);
    return f.b;
  };
  struct Row {
    const char* name;
    Bytes file;
    std::vector<std::int32_t> delays;  // installed; empty: refused
  };
  // Depth 3 holds delays up to 2; a delay of 3 refuses the file.
  const Row rows[] = {
      {"v1, no delays", makeFile(1, {}), {0, 0, 0}},
      {"v2, delays up to 2", makeFile(2, {2, 0, 1}), {2, 0, 1}},
      {"v3, delays up to 1", makeFile(3, {1, 1, 0}), {1, 1, 0}},
      {"v3 without delays", makeFile(3, {}), {0, 0, 0}},
      {"v2, a delay of 3", makeFile(2, {0, 3, 0}), {}},
      {"v3, a delay of 3", makeFile(3, {3, 0, 0}), {}},
  };
  // A fresh graph per row, so each starts from the same state.
  for (const Row& row : rows) {
    testing::internal::CaptureStdout();
    auto a = configuredGraph();
    NeuralGraphTestAccess ga{*a};
    ga.setInput({0.75f, -0.5f});
    // Four steps move the cursor and fill the history before the load.
    for (int i = 0; i < 4; ++i) a->step(0.1f, true, false);
    const std::int32_t cursor = ga.histCursor();
    const std::vector<float> history = ga.history();
    const std::vector<std::int32_t> src = ga.srcList();
    const std::string path = scratch.file("old.bin");
    writeFile(path, row.file);
    const bool loaded = a->load(path);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, !row.delays.empty()) << row.name << "\n" << printed;
    // Depth, cursor and history stay the same whether the file is accepted or refused.
    EXPECT_EQ(ga.histDepth(), 3) << row.name;
    EXPECT_EQ(ga.histCursor(), cursor) << row.name;
    EXPECT_EQ(ga.history(), history) << row.name;
    if (!loaded) {
      EXPECT_EQ(printed,
                "[NeuralGraph] nekompatibilni sit (N 6/6, sens 2/2, mod 2/2, hran 3/cap 20)\n")
          << row.name;
      EXPECT_EQ(ga.srcList(), src) << row.name;
      // A refused file leaves the configured delays.
      EXPECT_EQ(ga.delay(), (std::vector<std::int32_t>{0, 2, 1, 0, 0, 1})) << row.name;
      continue;
    }
    EXPECT_EQ(ga.srcList(), (std::vector<std::int32_t>{0, 1, 2})) << row.name;
    EXPECT_EQ(ga.delay(), row.delays) << row.name;

    testing::internal::CaptureStdout();
    // The loaded graph saves a full snapshot, and a fresh graph must accept it with the same
    // depth, cursor, history and delays.
    const bool saved = a->save(scratch.file("new.bin"), {});
    auto fresh = configuredGraph();
    const bool again = fresh->load(scratch.file("new.bin"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved && again) << row.name << "\n" << out;
    NeuralGraphTestAccess gf{*fresh};
    EXPECT_EQ(gf.histDepth(), 3) << row.name;
    EXPECT_EQ(gf.histCursor(), cursor) << row.name;
    EXPECT_EQ(gf.history(), history) << row.name;
    EXPECT_EQ(gf.srcList(), (std::vector<std::int32_t>{0, 1, 2})) << row.name;
    EXPECT_EQ(gf.delay(), row.delays) << row.name;
  }
}

// A full snapshot keeps the history depth it was written with, also when
// its longest delays were pruned away, so the next save loads again; one
// whose delays its history cannot hold is refused and changes nothing.
TEST_F(SnapshotFiles, AFullSnapshotKeepsItsHistoryDepth) {
  // configuredGraph(): delays {0, 2, 1, 0, 0, 1}, history depth 3.
  testing::internal::CaptureStdout();
  auto a = configuredGraph();
  NeuralGraphTestAccess{*a}.setInput({0.75f, -0.5f});
  for (int i = 0; i < 4; ++i) a->step(0.1f, true, false);
  ASSERT_TRUE(a->save(scratch.file("a.bin"), {}));
  testing::internal::GetCapturedStdout();
  // The shape of configuredGraph(), with history depth 3.
  const SnapshotShape shape{6, 2, 2, 20, 3, 2, 2};
  NetworkSnapshot written;
  std::string printed;
  // Decodes the graph's own file to get a snapshot to change.
  ASSERT_TRUE(decodeQuietly(readFile(scratch.file("a.bin")), shape, written, printed)) << printed;
  ASSERT_EQ(written.historyDepth, 3);
  ASSERT_EQ(written.delay, (std::vector<std::int32_t>{0, 2, 1, 0, 0, 1}));

  // The longest delay gone: largest 1, depth still 3.
  NetworkSnapshot pruned = written;
  // The delay 2 is dropped, so the largest is 1; the depth in the file stays 3.
  pruned.delay = {0, 1, 1, 0, 0, 1};
  writeFile(scratch.file("pruned.bin"), encodeNetworkSnapshot(pruned));
  testing::internal::CaptureStdout();
  auto b = configuredGraph();
  // Loading, saving again and loading that save all capture their output together, shown only if
  // one fails.
  const bool loaded = b->load(scratch.file("pruned.bin"));
  const bool saved = b->save(scratch.file("b.bin"), {});
  auto c = configuredGraph();
  const bool again = c->load(scratch.file("b.bin"));
  printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded && saved && again) << printed;
  NeuralGraphTestAccess gb{*b};
  EXPECT_EQ(gb.histDepth(), 3);
  EXPECT_EQ(gb.histCursor(), written.historyCursor);
  EXPECT_EQ(gb.delay(), pruned.delay);
  EXPECT_EQ(gb.history(), written.history);
  // The graph keeps depth 3 from the file, so its save reproduces the pruned file.
  EXPECT_EQ(readFile(scratch.file("b.bin")), readFile(scratch.file("pruned.bin")));
  EXPECT_EQ(NeuralGraphTestAccess{*c}.histDepth(), 3);

  // Depth 3 with a delay of 5 (the graph would have become depth 6).
  NetworkSnapshot longer = written;
  // A delay of 5 needs depth 6, but the file says 3.
  longer.delay = {0, 5, 1, 0, 0, 1};
  writeFile(scratch.file("longer.bin"), encodeNetworkSnapshot(longer));
  testing::internal::CaptureStdout();
  auto d = configuredGraph();
  const bool refused = !d->load(scratch.file("longer.bin"));
  printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(refused);
  // Refused in the runtime block, before the graph changes.
  EXPECT_EQ(printed, "[NeuralGraph] nekompatibilni runtime stav v4\n");
  NeuralGraphTestAccess gd{*d};
  EXPECT_EQ(gd.histDepth(), 3);
  EXPECT_EQ(gd.delay(), (std::vector<std::int32_t>{0, 2, 1, 0, 0, 1}));
  // 3 x 6 = 18 history elements, so nothing was sized for depth 6.
  EXPECT_EQ(gd.historyElements(), 3u * 6u);
}

// A save failing at any file step keeps the old snapshot and leaves no temporary; a failure after
// the rename leaves the new file.
TEST_F(SnapshotFiles, AFailedSaveKeepsTheOldFile) {
  auto mind = quietMind();
  const std::string path = scratch.file("network.bin");
  // The old file every failed save must leave unchanged.
  ASSERT_TRUE(quietSave(*mind, path));
  const Bytes old = readFile(path);
  // One tick makes the next save differ from the old file.
  ticks(*mind, 1);

  struct Row {
    const char* name;
    Platform::FileStep step;
    std::string message;
  };
  // The lines name the temporary the save used; the flush to disk, a step of
  // the writer's own, also says why it failed.
  const Row rows[] = {
      {"open", Platform::FileStep::Open, "[NeuralGraph] nelze otevrit pro zapis: <temporary>\n"},
      {"link", Platform::FileStep::Link, "[NeuralGraph] nelze otevrit pro zapis: <temporary>\n"},
      {"write", Platform::FileStep::Write, "[NeuralGraph] chyba pri zapisu: <temporary>\n"},
      {"close", Platform::FileStep::Close, "[NeuralGraph] chyba pri zapisu: <temporary>\n"},
      {"fsync", Platform::FileStep::Sync,
       "[NeuralGraph] chyba pri zapisu na disk: <temporary>: " +
           std::string(std::strerror(ENOSPC)) + "\n"},
      {"rename", Platform::FileStep::Rename,
       "[NeuralGraph] nelze nahradit snapshot " + path + ": " + std::strerror(ENOSPC) + "\n"},
  };
  for (const Row& row : rows) {
    // Only a write through an unnamed temporary has a link step.
    if (row.step == Platform::FileStep::Link && !linksUnnamedTemporaries(dir)) continue;
    // The injected step fails with ENOSPC.
    Platform::injectFileFault(row.step, ENOSPC);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mind->save(path)) << row.name;
    // Temporary names contain the process id and a random number, so they are replaced before
    // comparing.
    EXPECT_EQ(withTemporaryShown(testing::internal::GetCapturedStdout(), path), row.message)
        << row.name;
    EXPECT_EQ(readFile(path), old) << row.name;
    // The folder holds only the snapshot: the failed save removed its temporary.
    EXPECT_EQ(scratch.entries(), std::set<std::string>{"network.bin"}) << row.name;
    // Faults are cleared after each row so the next row injects only its own.
    Platform::clearFileFaults();
  }

  // A failed folder sync comes after the move: the save fails and says the
  // snapshot is already replaced, which folder failed and why.
  Platform::injectFileFault(Platform::FileStep::FolderSync, EIO);
  // The folder sync fails with EIO after the rename.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mind->save(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[NeuralGraph] snapshot " + path + " uz je nahrazen, ale zapis slozky " + dir.string() +
                " na disk selhal: " + std::strerror(EIO) + "\n");
  // The new file already replaced the old one.
  const Bytes current = readFile(path);
  EXPECT_NE(current, old);
  EXPECT_EQ(scratch.entries(), std::set<std::string>{"network.bin"});
  Platform::clearFileFaults();
  // A save without faults writes the same bytes, so the replaced file was the complete new
  // snapshot.
  ASSERT_TRUE(quietSave(*mind, path));
  EXPECT_EQ(readFile(path), current);  // the replaced file was the whole new snapshot

  // A folder that does not exist fails at the ".part" temporary.
  const std::string missing = (dir / "no" / "network.bin").string();
  testing::internal::CaptureStdout();
  // The save to a missing folder fails when it opens the temporary.
  EXPECT_FALSE(mind->save(missing));
  EXPECT_EQ(withTemporaryShown(testing::internal::GetCapturedStdout(), missing),
            "[NeuralGraph] nelze otevrit pro zapis: <temporary>\n");

  // A failed device copy stops before any file is touched.
  Device::faults::injectFault(Device::faults::Op::Copy, 1, Device::Error::InvalidValue);
  // The injected device copy fault makes the save fail before any file is opened.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mind->save(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("[NeuralGraph] CUDA chyba (save bias): ") +
                Device::errorString(Device::Error::InvalidValue) + "\n");
  // The snapshot and the folder are unchanged.
  EXPECT_EQ(readFile(path), current);
  EXPECT_EQ(scratch.entries(), std::set<std::string>{"network.bin"});
}

// With LOCALAPPDATA set, the snapshot goes in the program's folder under it, which is created;
// unset or empty, it goes beside the executable.
TEST(DataFile, LivesUnderLocalAppDataOrBesideTheProgram) {
  const ScratchFolder scratch;
  // A base folder under scratch, so nothing outside the test's folder is touched.
  const fs::path base = scratch.path() / "local";
  ::setenv("LOCALAPPDATA", base.c_str(), 1);
  // kSnapshotFileName gives "network.bin".
  EXPECT_EQ(dataFilePath(kSnapshotFileName), base / "Pelorin" / "network.bin");
  // The folder exists after the call.
  EXPECT_TRUE(fs::is_directory(base / "Pelorin"));
  // An unset variable and an empty one take the same fallback.
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("LOCALAPPDATA");
    } else {
      ::setenv("LOCALAPPDATA", "", 1);
    }
    // Beside the executable, under the same file name.
    EXPECT_EQ(dataFilePath("network.bin"), Platform::executableDirectory() / "network.bin");
  }
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace Pelorin::Core::Mind
