/*
 * Writes and reads the Mind's snapshot section: a fixed header, the boredom and hunger floats, and
 * a serialized random-stream blob. encodeMindSection appends fields in a fixed order, and
 * readMindSection reads them back in exactly that order, so the two must change together. Reading
 * decodes into locals and moves them into the caller's state and random context only after every
 * check and the stream deserialisation succeed.
 */
#include "Core/Mind/MindSnapshot.h"

#include <cstdio>
#include <string_view>

namespace Pelorin::Core::Mind {
namespace {

constexpr std::string_view kMagic{"MINDST1\0", 8};

}  // namespace

Bytes encodeMindSection(const MindRuntimeState& state, std::span<const std::uint8_t> randomBlob) {
  Bytes out;
  // The reservation is the header plus 4 bytes per boredom and hunger float, plus the blob.
  out.reserve(kMindSectionHeaderBytes + 4 * (state.boredom.size() + state.hunger.size()) +
              randomBlob.size());
  appendText(out, kMagic);
  appendU32(out, kMindSectionVersion);
  // The reserved word is written as 0; the reader reads it but does not check it.
  appendU32(out, 0);
  appendU64(out, state.tickCount);
  appendI32(out, state.lastWinner);
  appendF32(out, state.lastSalience);
  appendI32(out, state.releasedModule);
  appendI32(out, state.releaseCountdown);
  appendI32(out, state.lastResult.winner);
  appendF32(out, state.lastResult.salience);
  appendU8(out, state.lastResult.ignited ? 1 : 0);
  // Three zero bytes pad the ignited flag to four. With them, magic 8 + six 4-byte fields + tick 8
  // + lastResult 16 + two sizes 8 + length 8 make the 72-byte header.
  appendU8(out, 0);
  appendU8(out, 0);
  appendU8(out, 0);
  appendF32(out, state.lastResult.broadcastGain);
  appendU32(out, static_cast<std::uint32_t>(state.boredom.size()));
  appendU32(out, static_cast<std::uint32_t>(state.hunger.size()));
  appendU64(out, randomBlob.size());
  for (float v : state.boredom) appendF32(out, v);
  for (float v : state.hunger) appendF32(out, v);
  appendBytes(out, randomBlob);
  return out;
}

bool readMindSection(std::span<const std::uint8_t> section, std::size_t boredomCount,
                     std::size_t hungerCount, MindRuntimeState& state, RandomContext& random) {
  if (section.size() < kMindSectionHeaderBytes) {
    std::printf("[Mind] poskozeny runtime stav snapshotu\n");
    return false;
  }
  ByteReader r(section);
  MindRuntimeState read;
  std::uint32_t version = 0;
  std::uint32_t reserved = 0;
  std::uint8_t ignited = 0;
  std::uint32_t fileBoredom = 0;
  std::uint32_t fileHunger = 0;
  std::uint64_t randomLength = 0;
  const bool magicOk = r.expectText(kMagic);
  // On a wrong magic the reader still skips those 8 bytes and parses on, and the failure is
  // reported with the other compatibility checks below.
  if (!magicOk) r.skip(kMagic.size());
  // The header is 72 bytes and all of it is present.
  r.readU32(version);
  r.readU32(reserved);
  r.readU64(read.tickCount);
  r.readI32(read.lastWinner);
  r.readF32(read.lastSalience);
  r.readI32(read.releasedModule);
  r.readI32(read.releaseCountdown);
  r.readI32(read.lastResult.winner);
  r.readF32(read.lastResult.salience);
  r.readU8(ignited);
  r.skip(3);
  r.readF32(read.lastResult.broadcastGain);
  r.readU32(fileBoredom);
  r.readU32(fileHunger);
  r.readU64(randomLength);
  read.lastResult.ignited = ignited != 0;

  // The random length is compared with what is left after the lists, so a
  // huge stated length cannot wrap the total around to the section's size.
  const std::uint64_t lists = 4 * (static_cast<std::uint64_t>(fileBoredom) + fileHunger);
  const std::uint64_t left = r.remaining();
  // The random length must use up exactly what follows the lists. With 2 boredom and 3 hunger
  // values (20 bytes) and 120 bytes left, randomLength must be 100.
  const bool lengthOk = lists <= left && randomLength == left - lists;
  // The list sizes must equal the running Mind's, so a section written for a different module
  // count is refused.
  if (!magicOk || version != kMindSectionVersion || !lengthOk || fileBoredom != boredomCount ||
      fileHunger != hungerCount) {
    std::printf("[Mind] nekompatibilni runtime stav snapshotu\n");
    return false;
  }

  read.boredom.resize(fileBoredom);
  read.hunger.resize(fileHunger);
  for (float& v : read.boredom) r.readF32(v);
  for (float& v : read.hunger) r.readF32(v);

  // The streams are decoded into a scratch context, so the caller's random state changes only on
  // success.
  RandomContext streams(0);
  if (!streams.deserialize(r.rest())) {
    std::printf("[Mind] poskozeny RandomContext snapshotu\n");
    return false;
  }
  state = std::move(read);
  random = std::move(streams);
  return true;
}

}  // namespace Pelorin::Core::Mind
