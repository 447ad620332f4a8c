// "NORTENG1" runtime engine snapshots through RuntimeEngine::restore (over a
// fake runtime) and "NIVORA-SCHEMA-ADAPTER-1" snapshots through
// SchemaAdapter::restore (temporal pooling, trainable linear); the first
// byte picks the reader. A rejected snapshot changes nothing; a restored one
// snapshots back byte for byte and a fresh one restores that to the same
// bytes; a restored adapter still executes or refuses with its documented
// errors.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "fuzz/common/FuzzSupport.h"
#include "fuzz/runtime_engine/RuntimeEngineFixture.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace Pelorin::Fuzz::RuntimeEngineTarget;
using Pelorin::Fuzz::require;

namespace {

void restoreEngine(std::span<const std::uint8_t> image) {
  TensorStore store("store", 1 << 16, 1);
  auto e = engine(store);
  const Bytes before = e->snapshot();
  const EngineStats stats = e->stats();
  try {
    e->restore(image);
  } catch (const std::exception&) {
    // Its type is not part of the promise; the unchanged engine is.
    require(e->snapshot() == before && e->stats() == stats,
            "a rejected engine snapshot changes nothing");
    return;
  }
  const Bytes saved = e->snapshot();
  require(std::equal(saved.begin(), saved.end(), image.begin(), image.end()),
          "a restored engine snapshots byte for byte");
  auto fresh = engine(store);
  fresh->restore(saved);
  require(fresh->snapshot() == saved && fresh->stats() == e->stats(),
          "an engine snapshot restores to a fixed point");
}

void restoreAdapter(Reader reader, std::span<const std::uint8_t> image) {
  auto a = adapter(reader);
  const Bytes before = a->snapshot();
  try {
    a->restore(image);
  } catch (const std::invalid_argument&) {
    require(a->snapshot() == before, "a rejected adapter snapshot changes nothing");
    return;
  }
  const Bytes saved = a->snapshot();
  require(std::equal(saved.begin(), saved.end(), image.begin(), image.end()),
          "a restored adapter snapshots byte for byte");
  auto fresh = adapter(reader);
  fresh->restore(saved);
  require(fresh->snapshot() == saved, "an adapter snapshot restores to a fixed point");
  TensorStore store("store", 1 << 16, 1);
  try {
    (void)a->execute(input(store, 1.5f, -2.0f), AdapterContext{&store, 20, a->epoch(), {}, 0});
  } catch (const std::logic_error&) {
    // Stopped, another epoch, or an input the port refuses
    // (std::invalid_argument is a std::logic_error).
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> image(data + 1, size - 1);
  const auto reader = static_cast<Reader>(data[0] % kReaderCount);
  if (reader == kEngine) {
    restoreEngine(image);
  } else {
    restoreAdapter(reader, image);
  }
  return 0;
}
