// The network snapshot: writing the whole graph to one file and reading it
// back.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/NetworkSnapshot.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Platform/AtomicFile.h"

namespace Pelorin::Core::Mind {
namespace {

constexpr const char* kTag = "NeuralGraph";

// Negative counts become 0 rather than wrapping to a huge size_t, so a field of -1 makes its
// download or upload empty instead of enormous.
std::size_t asCount(std::int32_t value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

// The integer and byte arrays; the floats go through downloadFloats.
template <typename T>
std::vector<T> download(const DeviceBuffer<T>& buffer, std::size_t count, const char* step,
                        bool& ok) {
  // The vector is sized before the copy so downloadChecked has storage to fill. A failed copy
  // still returns `count` elements, and only `ok` reports the failure. `ok` is only ever cleared,
  // so several downloads can share one flag that is checked once.
  std::vector<T> out(count);
  if (!downloadChecked(out.data(), buffer, count, kTag, step)) ok = false;
  return out;
}

// Reads at most `limit` bytes of the file; false when it cannot be opened.
bool readPrefix(const std::string& path, std::uint64_t limit, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The size comes from seeking to the end. A size of 0 or a failed tell (-1) gives an empty
  // buffer and true, so "cannot open" stays distinct and the decoder judges the empty content.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size <= 0 || !in) {
    out.clear();
    return true;
  }
  // `limit` caps the read. For example, a 10 MiB file with a 4 MiB limit yields only its first 4
  // MiB, and the decoder sees that prefix.
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), limit));
  out.resize(wanted);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(wanted));
  // The buffer shrinks to what was actually read, in case the file turned out shorter than its
  // reported size.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return true;
}

}  // namespace

// All device arrays are downloaded first, and any failure stops the save at the `ok` check before
// anything is written. Host-side fields are copied next, and the snapshot is encoded and handed to
// the atomic writer with a ".part" temporary. It returns true only after the file is in place.
bool NeuralGraph::save(const std::string& path, const std::vector<std::uint8_t>& extra) {
  const std::size_t n = asCount(neurons_);
  const std::size_t e = asCount(edges_);
  const std::size_t p = asCount(polUnits_);
  bool ok = true;

  NetworkSnapshot s;
  s.neurons = neurons_;
  s.inputs = inputNeurons_;
  s.modules = modules_;
  s.capacity = capacity_;
  s.edges = edges_;
  s.hasDelays = hasDelays_;
  // Both direction arrays are always downloaded below, so the written snapshot always carries
  // them.
  s.hasDirs = true;
  s.bias = downloadFloats(dBias_, n, "save bias", ok);
  s.act = downloadFloats(dAct_, n, "save act", ok);
  s.w = downloadFloats(dW_, e, "save w", ok);
  s.dirX = downloadFloats(dDirX_, n, "save dirX", ok);
  s.dirY = downloadFloats(dDirY_, n, "save dirY", ok);
  s.adapt = downloadFloats(dAdapt_, n, "save adapt", ok);
  s.excite = downloadFloats(dExcite_, n, "save excite", ok);
  // Sizes follow the graph's own counts: input uses inputNeurons_, history uses histDepth_ * n
  // (depth 4 with 1000 neurons gives 4000 floats), and the pol arrays use p.
  s.input = downloadFloats(dInput_, asCount(inputNeurons_), "save sensory", ok);
  s.fireProbability = downloadFloats(dFireProbability_, n, "save fire probability", ok);
  s.history = downloadFloats(dActHist_, asCount(histDepth_) * n, "save history", ok);
  s.polX = downloadFloats(dPolX_, p, "save polX", ok);
  s.polY = downloadFloats(dPolY_, p, "save polY", ok);
  s.polVX = downloadFloats(dPolVX_, p, "save polVX", ok);
  s.polVY = downloadFloats(dPolVY_, p, "save polVY", ok);
  // With no neurons, these two stay empty in the snapshot.
  if (n > 0) {
    s.fireRng = download(dFireRng_, n, "save fire rng", ok);
    s.fired = download(dFired_, n, "save fired", ok);
  }
  // Host fields are copied only once every download succeeded; a failed download leaves nothing on
  // disk.
  if (!ok) return false;

  s.module = module_;
  s.src = src_;
  s.dst = dst_;
  s.delay = delay_;
  s.historyDepth = histDepth_;
  s.historyCursor = histCursor_;
  s.chemicalCount = chemCount_;
  s.polarizationUnits = polUnits_;
  s.wmod = wmod_;
  s.gate = gate_;
  s.lrule = lrule_;
  s.lrate = lrate_;
  s.lmod = lmod_;
  s.adapterScale = adapterScale_;
  s.chemistry = chemLevel_;
  // The growth generator travels as text; load parses it back with parseGeneratorState before
  // changing anything.
  s.generatorText = formatGeneratorState(growthRng_.state());
  s.extra = extra;

  const std::string part = path + ".part";
  // A section the reader would refuse must not be written as a good file.
  if (extra.size() > kMaxExtraSectionBytes) {
    std::printf("[NeuralGraph] chyba pri zapisu: %s\n", part.c_str());
    return false;
  }
  const Bytes bytes = encodeNetworkSnapshot(s);
  try {
    Platform::writeFileAtomically(path, bytes, ".part");
  } catch (const Platform::AtomicWriteError& error) {
    // The temporary named is the one the writer used; the steps the classic save does
    // not have (the flush to disk, the folder sync) also say why they failed.
    const std::string used = error.path().string();
    // Only the Sync, Rename and FolderSync messages print this reason.
    const char* reason = std::strerror(error.systemError());
    switch (error.step()) {
      // A temporary that cannot get its name was not opened either.
      case Platform::FileStep::Open:
      case Platform::FileStep::Link:
        std::printf("[NeuralGraph] nelze otevrit pro zapis: %s\n", used.c_str());
        break;
      case Platform::FileStep::Write:
      case Platform::FileStep::Close:
        std::printf("[NeuralGraph] chyba pri zapisu: %s\n", used.c_str());
        break;
      case Platform::FileStep::Sync:
        std::printf("[NeuralGraph] chyba pri zapisu na disk: %s: %s\n", used.c_str(), reason);
        break;
      case Platform::FileStep::Rename:
        std::printf("[NeuralGraph] nelze nahradit snapshot %s: %s\n", path.c_str(), reason);
        break;
      // At this step the snapshot at `path` has already been replaced, yet save still returns
      // false.
      case Platform::FileStep::FolderSync:
        std::printf(
            "[NeuralGraph] snapshot %s uz je nahrazen, ale zapis slozky %s na disk "
            "selhal: %s\n",
            path.c_str(), used.c_str(), reason);
        break;
    }
    return false;
  } catch (const std::exception&) {
    // Reached by any other exception from the writer; encoding runs outside the try.
    std::printf("[NeuralGraph] chyba pri zapisu: %s\n", part.c_str());
    return false;
  }
  // "v4" matches load's full-restore branch, taken for version 4 and above.
  std::printf("[NeuralGraph] ulozen uplny snapshot v4: %d neuronu, %d synapsi -> %s\n", neurons_,
              edges_, path.c_str());
  return true;
}

// The file is read up to maxSnapshotBytes of the graph's current shape, and the decoder checks it
// against that shape. Versions below 4 restore only the core arrays. Version 4 first runs the
// caller's check on the extra section and parses the generator, then uploads the full runtime
// state.
bool NeuralGraph::load(const std::string& path, std::vector<std::uint8_t>* extra,
                       const SnapshotCheck& check) {
  // Clearing first means every early return leaves `extra` empty, including the pre-v4 branch,
  // which never fills it.
  if (extra != nullptr) extra->clear();
  const SnapshotShape shape{neurons_,   inputNeurons_, modules_, capacity_,
                            histDepth_, chemCount_,    polUnits_};
  Bytes bytes;
  // False here means only that the file could not be opened; empty or oversized content goes on to
  // the decoder.
  if (!readPrefix(path, maxSnapshotBytes(shape), bytes)) {
    std::printf("[NeuralGraph] soubor nenalezen: %s\n", path.c_str());
    return false;
  }
  NetworkSnapshot s;
  if (!decodeNetworkSnapshot(bytes, shape, path, s)) return false;
  // The raw buffer is released once decoded, so it is not held during the uploads.
  bytes = Bytes();

  bool ok = true;
  // This path skips `check` and does not restore adapt, excite, history, the pol arrays or the
  // generator.
  if (s.version < 4) {
    // The graph keeps its history depth (the reader checked that the file's
    // delays fit it), so what is saved next loads into a graph of this
    // configuration again.
    if (!restoreCoreArrays(s.bias, s.module, s.act, s.dirX, s.dirY, s.src, s.dst, s.w, s.edges,
                           s.delay, true, ok)) {
      return false;
    }
    std::printf(
        "[NeuralGraph] VAROVANI: snapshot v%d nema uplny runtime stav; "
        "restore nebude "
        "deterministicky.\n",
        static_cast<int>(s.version));
    std::printf("[NeuralGraph] nacteno: %d neuronu, %d synapsi z %s (v%d)\n", neurons_, edges_,
                path.c_str(), static_cast<int>(s.version));
    return true;
  }

  // The check sees the extra section before any graph state changes, so a rejection leaves the
  // graph as it was.
  if (check && !check(s.extra)) return false;
  // Checked before anything changes, so a broken generator text leaves the
  // graph as it was.
  Mt19937::State generator{};
  if (!parseGeneratorState(s.generatorText, generator)) {
    std::printf("[NeuralGraph] poskozeny stav RNG: %s\n", path.c_str());
    return false;
  }
  if (!restoreCoreArrays(s.bias, s.module, s.act, s.dirX, s.dirY, s.src, s.dst, s.w, s.edges,
                         s.delay, true, ok)) {
    return false;
  }

  // Each upload clears `ok` on failure, but the remaining steps still run. The failure is reported
  // at the end, after the cursor, generator and extra have been set.
  uploadVector(s.adapt, dAdapt_, "load adapt", ok);
  uploadVector(s.excite, dExcite_, "load excite", ok);
  uploadVector(s.input, dInput_, "load sensory", ok);
  uploadVector(s.fireProbability, dFireProbability_, "load fire probability", ok);
  uploadVector(s.history, dActHist_, "load history", ok);
  uploadVector(s.polX, dPolX_, "load polX", ok);
  uploadVector(s.polY, dPolY_, "load polY", ok);
  uploadVector(s.polVX, dPolVX_, "load polVX", ok);
  uploadVector(s.polVY, dPolVY_, "load polVY", ok);
  // This uses neurons_ as restoreCoreArrays left it, mirroring save's n > 0 condition for these
  // two arrays.
  if (neurons_ > 0) {
    uploadVector(s.fireRng, dFireRng_, "load fire rng", ok);
    uploadVector(s.fired, dFired_, "load fired", ok);
  }
  wmod_ = std::move(s.wmod);
  gate_ = std::move(s.gate);
  lrule_ = std::move(s.lrule);
  lrate_ = std::move(s.lrate);
  lmod_ = std::move(s.lmod);
  adapterScale_ = std::move(s.adapterScale);
  uploadTopology();
  if (edges_ > 0) {
    if (!uploadChecked(dW_, s.w.data(), asCount(edges_), kTag, "restore v4 w")) ok = false;
  }
  chemLevel_ = std::move(s.chemistry);
  // An empty chemistry vector skips the upload and leaves dChem_ untouched.
  if (!chemLevel_.empty()) {
    if (!uploadChecked(dChem_, chemLevel_.data(), chemLevel_.size(), kTag, "load chemistry")) {
      ok = false;
    }
  }
  histCursor_ = s.historyCursor;
  growthRng_.setState(generator);
  if (extra != nullptr) *extra = std::move(s.extra);
  if (!ok) return false;

  std::printf("[NeuralGraph] nacteno: %d neuronu, %d synapsi z %s (v%d)\n", neurons_, edges_,
              path.c_str(), static_cast<int>(s.version));
  return true;
}

}  // namespace Pelorin::Core::Mind
