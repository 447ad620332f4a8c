// Seeds for the network snapshot target: files the graph writes, and the
// older versions as such a graph's network would have been written.

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Core/Mind/NetworkSnapshot.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/common/SeedWriter.h"
#include "fuzz/network_snapshot/SnapshotGraph.h"

namespace Pelorin::Fuzz {
namespace {

using Core::Bytes;

// Saves the graph through its own save path to a scratch file and reads the whole file back, so a
// seed holds exactly what the graph writes; a failed save throws and stops seed making.
Bytes savedBytes(Core::Mind::NeuralGraph& g, const Bytes& extra) {
  const std::string path = scratch().file("seed.bin");
  if (!g.save(path, extra)) throw std::runtime_error("save failed");
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The header and core arrays of `v4` as a "PELONET1" file of `version`.
Bytes legacy(const Bytes& v4, std::uint32_t version) {
  Core::Mind::NetworkSnapshot s;
  const Core::Mind::SnapshotShape shape{6, 2, 2, 20, 3, 2, 2};
  // The v4 bytes are decoded against a fixed shape to get the counts and arrays; bytes that do not
  // decode throw rather than yield a half-filled legacy seed.
  if (!Core::Mind::decodeNetworkSnapshot(v4, shape, "seed", s)) {
    throw std::runtime_error("seed does not decode");
  }
  Bytes out;
  // The legacy header is the 8-byte magic, the version as u32, then the five counts as i32 in the
  // order neurons, inputs, modules, capacity, edges.
  Core::appendText(out, "PELONET1");
  Core::appendU32(out, version);
  for (std::int32_t v : {s.neurons, s.inputs, s.modules, s.capacity, s.edges}) {
    Core::appendI32(out, v);
  }
  // Only version 3 carries two extra u32 words, both written as 1, between the counts and the
  // arrays.
  if (version == 3) {
    Core::appendU32(out, 1);
    Core::appendU32(out, 1);
  }
  auto floats = [&out](const std::vector<float>& list) {
    for (float v : list) Core::appendF32(out, v);
  };
  auto ints = [&out](const std::vector<std::int32_t>& list) {
    for (std::int32_t v : list) Core::appendI32(out, v);
  };
  // Arrays follow in a fixed order: per-neuron bias, module and act, then per-edge src, dst and w;
  // delay appears from version 2 on, dirX and dirY only in version 3, so a v1 seed has no delays.
  floats(s.bias);
  ints(s.module);
  floats(s.act);
  ints(s.src);
  ints(s.dst);
  floats(s.w);
  if (version >= 2) ints(s.delay);
  if (version == 3) {
    floats(s.dirX);
    floats(s.dirY);
  }
  return out;
}

// One v4 seed comes from an untouched graph with an empty extra section, one from a graph after
// four exercise rounds with extra bytes {1, 2, 3}; every legacy seed converts the exercised file.
std::vector<Seed> makeSeeds() {
  auto fresh = snapshotGraph();
  const Bytes start = savedBytes(*fresh, {});
  auto g = snapshotGraph();
  exerciseGraph(*g, 4);
  const Bytes ran = savedBytes(*g, {1, 2, 3});
  return {{"v4-fresh.bin", start},
          {"v4-after-four-ticks.bin", ran},
          {"v1.bin", legacy(ran, 1)},
          {"v2.bin", legacy(ran, 2)},
          {"v3.bin", legacy(ran, 3)}};
}

// Registers the seed maker under the target's name during static initialization.
const SeedRegistration registration("network_snapshot", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
