// Network snapshot files ("PELONET2" v4, "PELONET1" v1-v3) read into a fully
// configured graph, which then runs, learns, grows and saves; what it saved
// must load again.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/network_snapshot/SnapshotGraph.h"

using namespace Pelorin;

namespace {

// The history depth a version 4 file states in its runtime block.
std::int32_t savedHistoryDepth(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Core::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Core::ByteReader r(bytes);
  std::int32_t n = 0;
  std::int32_t e = 0;
  std::uint32_t hasDelays = 0;
  std::int32_t depth = 0;
  const bool read = r.skip(12) && r.readI32(n) && r.skip(12) && r.readI32(e) &&
                    r.readU32(hasDelays) && r.skip(4) &&
                    r.skip(std::size_t(n) * 20 + std::size_t(e) * (hasDelays != 0 ? 16 : 12) + 4) &&
                    r.readI32(depth);
  Fuzz::require(read, "a saved file has a runtime block");
  return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string path = Fuzz::scratchFile("in.bin", input);
  auto g = Fuzz::snapshotGraph();
  std::vector<std::uint8_t> extra;
  if (!g->load(path, &extra, nullptr)) return 0;

  Fuzz::exerciseGraph(*g, 3);
  Core::Mind::MindViewSnapshot view;
  g->copyForView(view);

  const std::string saved = Fuzz::scratch().file("saved.bin");
  Fuzz::require(g->save(saved, extra), "a loaded graph saves");
  // Whatever version was read, the graph keeps the history depth of its
  // configuration, so a fresh graph of the same configuration takes what was
  // saved.
  Fuzz::require(savedHistoryDepth(saved) == Fuzz::kSnapshotHistoryDepth,
                "the history keeps the configuration's depth");
  std::vector<std::uint8_t> again;
  Fuzz::require(g->load(saved, &again, nullptr), "a saved snapshot loads into its graph");
  Fuzz::require(again == extra, "the extra section round-trips");
  auto fresh = Fuzz::snapshotGraph();
  Fuzz::require(fresh->load(saved, nullptr, nullptr), "a fresh graph loads the saved file");
  return 0;
}
