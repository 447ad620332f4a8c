// The spiking engine's blobs: the first byte picks the reader (network
// "DPSHSYN1", bucket store "DPSHBKT1", window engine "DPSHWEN3", oscillator
// bank "DPSHOSC2", plasticity "DPSHPLS1", learning control "DPSHLRN1"), the
// rest is the blob. A rejected blob changes nothing; a loaded one saves back
// to the input itself, which loads into a fresh piece that saves the same
// bytes, and the piece still works a little.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "Core/Dpsh/Errors.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/dpsh_blobs/DpshBlobFixture.h"

using namespace Pelorin::Fuzz::DpshBlobs;
using Pelorin::Fuzz::require;

namespace {

template <typename T>
T& deref(T& piece) {
  return piece;
}
template <typename T>
T& deref(std::unique_ptr<T>& piece) {
  return *piece;
}

// Loads into `piece`, checks the promises, and returns whether it loaded.
// Every reader takes only the bytes its writer makes, so a loaded blob saves
// back byte for byte.
template <typename Piece, typename Make>
bool loadInto(Piece& piece, std::span<const std::uint8_t> blob, Make make) {
  const Pelorin::Core::Bytes before = piece.save();
  if (!piece.load(blob)) {
    require(piece.save() == before, "a rejected blob changes nothing");
    return false;
  }
  const Pelorin::Core::Bytes saved = piece.save();
  require(std::equal(saved.begin(), saved.end(), blob.begin(), blob.end()),
          "a loaded blob saves byte for byte");
  auto fresh = make();
  require(deref(fresh).load(saved), "a saved blob loads into a fresh piece");
  require(deref(fresh).save() == saved, "save is a fixed point");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> blob(data + 1, size - 1);
  switch (data[0] % kReaderCount) {
    case kNetwork: {
      Network net = network();
      if (loadInto(net, blob, &network)) {
        try {
          (void)net.minDelay();
        } catch (const std::exception&) {
        }
      }
      break;
    }
    case kBucketStore: {
      BucketEventStore store(kDMin, kBuckets);
      if (loadInto(store, blob,
                   [] { return std::make_unique<BucketEventStore>(kDMin, kBuckets); })) {
        std::vector<Event> events;
        ModelTime start = 0;
        ModelTime end = 0;
        try {
          for (int i = 0; i < 4 && store.popWindow(kHorizon, events, start, end); ++i)
            events.clear();
        } catch (const TimeOverflow&) {
        }
      }
      break;
    }
    case kWindowEngine: {
      auto e = engine();
      if (loadInto(*e, blob, &engine)) {
        CpuWindowBackend backend;
        try {
          e->processWindows(backend, kHorizon);
        } catch (const std::exception&) {
          // A loaded state may lead to a documented engine error.
        }
      }
      break;
    }
    case kOscillators: {
      OscillatorBank bank = oscillators();
      if (loadInto(bank, blob, &oscillators)) {
        try {
          bank.advanceCoupling(bank.couplingTime() + 4 * kDMin);
          (void)bank.allPhases(bank.couplingTime());
        } catch (const InvalidOscillator&) {
        }
      }
      break;
    }
    case kPlasticity: {
      Plasticity p = plasticity();
      if (loadInto(p, blob, &plasticity)) {
        const Network net = network();
        p.recordSpike(0, 5 * kDMin);
        try {
          (void)p.collect(net);
        } catch (const std::exception&) {
        }
      }
      break;
    }
    case kLearning: {
      LearningControl control = learning();
      (void)loadInto(control, blob, &learning);
      break;
    }
    default: break;
  }
  return 0;
}
