// Transformer session snapshots ("NIVONTS1", first byte even) through
// TransformerSession::load, and runtime adapter snapshots ("NTRTV1\r\n",
// first byte odd) through TransformerRuntimeAdapter::restore, on a small
// gelu model; each as it is and with the container checksum recomputed. A
// rejected snapshot (std::invalid_argument) changes nothing; a loaded one
// saves back to the input itself (a session parameter of 0 is read as 1 and
// saved so, with the checksum that then follows), which loads into a fresh
// session or adapter that saves the same bytes, and a decode step after it
// fails only with its documented errors.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/common/TransformerFixture.h"
#include "fuzz/transformer_session/TransformerSessionFixture.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;
using namespace Pelorin::Fuzz::TransformerSessionTarget;
using Pelorin::Fuzz::require;

namespace {

Bytes resealedArtifact(std::span<const std::uint8_t> image) {
  return Pelorin::Fuzz::resealed(image, kArtifactChecksumOffset,
                                 [](std::span<const std::uint8_t> b) { return artifactChecksum(b); });
}

// What a session that loaded `image` saves: the image itself, but with a
// session parameter of 0 as 1 and the container checksum recomputed. The
// parameter is the fourth of the seven words (and one u32) that end the
// manifest.
Bytes savedSession(std::span<const std::uint8_t> image) {
  Bytes out(image.begin(), image.end());
  ByteReader header(image);
  std::uint64_t manifestBytes = 0;
  header.skip(16);
  header.readU64(manifestBytes);
  const std::size_t at = kArtifactHeaderBytes + static_cast<std::size_t>(manifestBytes) - 36;
  std::uint64_t parameter = 0;
  ByteReader(image.subspan(at)).readU64(parameter);
  if (parameter != 0) return out;
  patchLe(out, at, 1, 8);
  return resealedArtifact(out);
}

void loadSession(std::span<const std::uint8_t> image) {
  TransformerSession session(model(), 1);
  const Bytes before = session.save();
  try {
    session.load(image, limits());
  } catch (const std::invalid_argument&) {
    require(session.save() == before, "a rejected session snapshot changes nothing");
    return;
  }
  const Bytes saved = session.save();
  require(saved == savedSession(image), "a loaded session snapshot saves byte for byte");
  TransformerSession fresh(model(), 2);
  fresh.load(saved, limits());
  require(fresh.save() == saved, "a session snapshot saves to a fixed point");
  try {
    KvDecodeOptions options;
    options.maximumCacheBytes = 1 << 16;
    (void)decode(Pelorin::Core::Nivora::testing::batchOf({1}), session, options);
  } catch (const TransformerKvError&) {
  } catch (const std::domain_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

void restoreAdapter(std::span<const std::uint8_t> image) {
  TransformerRuntimeAdapter adapter(model(), 1);
  const Bytes before = adapter.snapshot();
  const auto progress = adapter.progress();
  try {
    adapter.restore(image);
  } catch (const std::invalid_argument&) {
    require(adapter.snapshot() == before && adapter.progress() == progress,
            "a rejected adapter snapshot changes nothing");
    return;
  }
  const Bytes saved = adapter.snapshot();
  // The session snapshot follows the header; the rest is kept as read.
  ByteReader header(image);
  std::uint64_t sessionLength = 0;
  header.skip(8);
  header.readU64(sessionLength);
  Bytes expected(image.begin(), image.begin() + kTransformerRuntimeHeaderBytes);
  const Bytes session =
      savedSession(image.subspan(kTransformerRuntimeHeaderBytes, sessionLength));
  expected.insert(expected.end(), session.begin(), session.end());
  expected.insert(expected.end(), image.begin() + kTransformerRuntimeHeaderBytes + sessionLength,
                  image.end());
  require(saved == expected, "a loaded adapter snapshot saves byte for byte");
  TransformerRuntimeAdapter fresh(model(), 1);
  fresh.restore(saved);
  require(fresh.snapshot() == saved, "an adapter snapshot saves to a fixed point");
  try {
    const float token = 2.0f;
    adapter.inject("tokens", std::span(&token, 1),
                   static_cast<std::int64_t>(adapter.session().position()));
  } catch (const TransformerKvError&) {
  } catch (const std::domain_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> image(data + 1, size - 1);
  if ((data[0] & 1) == kSession) {
    loadSession(image);
    loadSession(resealedArtifact(image));
    return 0;
  }
  restoreAdapter(image);
  // The session snapshot follows the header; reseal its container checksum.
  if (image.size() >= kTransformerRuntimeHeaderBytes) {
    ByteReader header(image);
    std::uint64_t length = 0;
    header.skip(8);
    header.readU64(length);
    const std::size_t rest = image.size() - kTransformerRuntimeHeaderBytes;
    if (length <= rest) {
      Bytes sealed(image.begin(), image.end());
      const Bytes inner = resealedArtifact(image.subspan(kTransformerRuntimeHeaderBytes, length));
      std::copy(inner.begin(), inner.end(), sealed.begin() + kTransformerRuntimeHeaderBytes);
      restoreAdapter(sealed);
    }
  }
  return 0;
}
