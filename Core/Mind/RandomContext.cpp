/*
 * Keeps named random streams, each a SplitMix64 counter whose start state comes only from the
 * master seed, the name and the index. Lookups go through transparent hash and equality functors,
 * so a string_view key finds a stream without building a std::string; a key string is allocated
 * only on insert. commitBatch moves a stream to a state advanced outside the context, recording or
 * checking each intermediate draw. serialize sorts streams for canonical bytes, and deserialize
 * validates the whole blob into a fresh map before replacing anything.
 */
#include "Core/Mind/RandomContext.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Runtime/ReplayExhausted.h"

namespace Pelorin::Core::Mind {

namespace {

// An explicit length of 8 keeps the trailing NUL as part of the magic.
constexpr std::string_view kMagic{"RNDCTX1\0", 8};
constexpr std::uint32_t kZeroFoldReplacement = 0x6D2B79F5u;
// kStreamIncrement * kNegInverseIncrement == -1 (mod 2^64): turns a difference
// of two states into a number of steps.
constexpr std::uint64_t kNegInverseIncrement = 0x0e217c1e66c88cc3ULL;
// ~0 is -1 mod 2^64, so this proves at compile time that the two constants are inverses up to
// sign.
static_assert(RandomContext::kStreamIncrement * kNegInverseIncrement == ~std::uint64_t{0});
constexpr std::uint64_t kMaxBatchSteps = 1000000000ULL;
// nameLength + index + state + mode + replayPosition + recordedCount.
constexpr std::size_t kMinStreamBytes = 4 + 8 + 8 + 1 + 8 + 8;

// The name hash is mixed before the index is folded in, so streams sharing a name still spread
// across buckets by index.
std::size_t hashKey(std::string_view name, std::uint64_t index) {
  return static_cast<std::size_t>(RandomContext::mix64(RandomContext::mix64(hash64(name)) ^ index));
}

bool keysEqual(std::string_view aName, std::uint64_t aIndex, std::string_view bName,
               std::uint64_t bIndex) {
  // The empty-name test avoids calling memcmp with a possibly null data pointer.
  return aIndex == bIndex && aName.size() == bName.size() &&
         (aName.empty() || std::memcmp(aName.data(), bName.data(), aName.size()) == 0);
}

// Unsigned bytes of the common prefix, then the shorter first, then index.
bool keyLess(const StreamKey& a, const StreamKey& b) {
  // For example, "ab" sorts before "abc" on the common prefix, and "b" sorts after "abc"; memcmp
  // compares the bytes as unsigned.
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (common > 0) {
    const int c = std::memcmp(a.name.data(), b.name.data(), common);
    if (c != 0) return c < 0;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.index < b.index;
}

}  // namespace

std::size_t StreamKeyHash::operator()(const StreamKey& key) const noexcept {
  return hashKey(key.name, key.index);
}
std::size_t StreamKeyHash::operator()(const StreamKeyView& key) const noexcept {
  return hashKey(key.name, key.index);
}

bool StreamKeyEqual::operator()(const StreamKey& a, const StreamKey& b) const noexcept {
  return keysEqual(a.name, a.index, b.name, b.index);
}
bool StreamKeyEqual::operator()(const StreamKeyView& a, const StreamKey& b) const noexcept {
  return keysEqual(a.name, a.index, b.name, b.index);
}
bool StreamKeyEqual::operator()(const StreamKey& a, const StreamKeyView& b) const noexcept {
  return keysEqual(a.name, a.index, b.name, b.index);
}

std::uint64_t RandomContext::mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t RandomContext::deriveSeed(std::uint64_t masterSeed, std::string_view name,
                                        std::uint64_t index) {
  return mix64(index ^ mix64(mix64(masterSeed + kStreamIncrement) ^ hash64(name)));
}

std::uint32_t detail::foldSeed32(std::uint64_t seed) {
  // For example, a seed of 0x0000000100000001 folds to 1 ^ 1 = 0 and is replaced.
  const auto folded = static_cast<std::uint32_t>((seed >> 32) ^ (seed & 0xFFFFFFFFULL));
  return folded == 0 ? kZeroFoldReplacement : folded;
}

std::uint32_t RandomContext::deriveSeed32(std::uint64_t masterSeed, std::string_view name,
                                          std::uint64_t index) {
  return detail::foldSeed32(deriveSeed(masterSeed, name, index));
}

RandomContext::Streams::value_type& RandomContext::entry(std::string_view name,
                                                         std::uint64_t index) {
  auto it = streams_.find(StreamKeyView{name, index});
  if (it != streams_.end()) return *it;
  RandomStream fresh;
  fresh.state = deriveSeed(masterSeed_, name, index);
  // After the failed find, this emplace always inserts. unordered_map references survive
  // rehashing, which keeps earlier RandomStreamRefs valid.
  return *streams_.emplace(StreamKey{std::string(name), index}, std::move(fresh)).first;
}

RandomStream& RandomContext::findOrCreate(std::string_view name, std::uint64_t index) {
  return entry(name, index).second;
}

RandomStreamRef RandomContext::stream(std::string_view name, std::uint64_t index) {
  auto& e = entry(name, index);
  // The view points into the map's own key string, so it lives as long as the entry.
  return RandomStreamRef{&e.second.state, std::string_view(e.first.name)};
}

std::uint64_t RandomContext::rawState(std::string_view name, std::uint64_t index) {
  return entry(name, index).second.state;
}

void RandomContext::commitBatch(std::string_view name, std::uint64_t index, std::uint64_t target) {
  auto& e = entry(name, index);
  commitBatch(e.second, e.first.name, target);
}

void RandomContext::commitBatch(RandomStream& s, std::string_view name, std::uint64_t target) {
  // A reachable target equals state + k * increment, so (state - target) * kNegInverseIncrement =
  // k. A target two steps ahead gives 2. A target off the stream gives some large value that the
  // cap usually rejects.
  const std::uint64_t steps = (s.state - target) * kNegInverseIncrement;
  if (steps > kMaxBatchSteps) {
    throw std::logic_error("RandomContext raw state is not a reachable batch");
  }
  // Generate mode jumps straight to the target; record and replay must walk each step so every
  // draw is seen.
  if (s.mode == 0) {
    s.state = target;
  } else {
    for (std::uint64_t n = 0; n < steps; ++n) {
      const std::uint64_t x = splitMixNext(s.state);
      if (s.mode == 1) {
        s.recorded.push_back(x);
      } else if (s.mode == 2) {
        if (s.replayPosition >= s.recorded.size()) {
          throw Runtime::ReplayExhausted("RandomContext replay exhausted: " + std::string(name));
        }
        const std::uint64_t expected = s.recorded[static_cast<std::size_t>(s.replayPosition)];
        ++s.replayPosition;
        if (x != expected) {
          throw std::runtime_error("RandomContext replay differs from generated stream: " +
                                   std::string(name));
        }
      }
    }
  }
  // Walking `steps` increments from a reachable target lands exactly on it; this confirms the
  // count.
  if (s.state != target) throw std::logic_error("RandomContext raw batch accounting failed");
}

std::vector<std::uint8_t> RandomContext::serialize() const {
  // Sorting pointers orders the streams without copying their recordings.
  std::vector<const Streams::value_type*> order;
  order.reserve(streams_.size());
  for (const auto& entry : streams_) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return keyLess(a->first, b->first); });

  Bytes out;
  appendText(out, kMagic);
  appendU64(out, masterSeed_);
  appendU32(out, static_cast<std::uint32_t>(order.size()));
  for (const auto* entry : order) {
    const StreamKey& key = entry->first;
    const RandomStream& s = entry->second;
    appendString32(out, key.name);
    appendU64(out, key.index);
    appendU64(out, s.state);
    appendU8(out, s.mode);
    appendU64(out, s.replayPosition);
    appendU64(out, s.recorded.size());
    for (std::uint64_t v : s.recorded) appendU64(out, v);
  }
  return out;
}

bool RandomContext::deserialize(std::span<const std::uint8_t> blob) {
  ByteReader in(blob);
  if (!in.expectText(kMagic)) return false;
  std::uint64_t seed = 0;
  std::uint32_t streamCount = 0;
  if (!in.readU64(seed) || !in.readU32(streamCount)) return false;

  Streams fresh;
  // Reserve only what the blob can actually hold.
  fresh.reserve(std::min<std::size_t>(streamCount, in.remaining() / kMinStreamBytes));
  for (std::uint32_t n = 0; n < streamCount; ++n) {
    StreamKey key;
    RandomStream s;
    std::uint64_t recordedCount = 0;
    if (!in.readString32(key.name, in.remaining())) return false;
    if (!in.readU64(key.index) || !in.readU64(s.state) || !in.readU8(s.mode) ||
        !in.readU64(s.replayPosition) || !in.readU64(recordedCount)) {
      return false;
    }
    // The count is checked against the remaining bytes before resize, so a forged count cannot
    // allocate beyond what the blob holds.
    if (recordedCount > in.remaining() / 8 || s.replayPosition > recordedCount || s.mode > 2) {
      return false;
    }
    s.recorded.resize(static_cast<std::size_t>(recordedCount));
    for (std::uint64_t& v : s.recorded) {
      if (!in.readU64(v)) return false;
    }
    if (!fresh.emplace(std::move(key), std::move(s)).second) return false;
  }
  // Members are assigned only after the last check, so every failure above leaves the context
  // unchanged.
  if (!in.atEnd()) return false;

  masterSeed_ = seed;
  streams_ = std::move(fresh);
  return true;
}

}  // namespace Pelorin::Core::Mind
