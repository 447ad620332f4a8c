#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Pelorin::Core::Mind {

// A stream's identity: a name (any bytes) and an index.
struct StreamKey {
  std::string name;
  std::uint64_t index = 0;
};

// A key borrowed for lookups, so that a lookup allocates nothing.
struct StreamKeyView {
  std::string_view name;
  std::uint64_t index = 0;
};

// Places keys in the stream map; reaches no file.
struct StreamKeyHash {
  using is_transparent = void;
  std::size_t operator()(const StreamKey& key) const noexcept;
  std::size_t operator()(const StreamKeyView& key) const noexcept;
};

// Index first, then the name's length and bytes.
struct StreamKeyEqual {
  using is_transparent = void;
  bool operator()(const StreamKey& a, const StreamKey& b) const noexcept;
  bool operator()(const StreamKeyView& a, const StreamKey& b) const noexcept;
  bool operator()(const StreamKey& a, const StreamKeyView& b) const noexcept;
};

// One counter-based stream: a draw adds kStreamIncrement to `state` and yields
// mix64 of the new state. Mode 1 records every draw in `recorded`; mode 2
// checks every draw against `recorded` at `replayPosition` and advances it.
struct RandomStream {
  std::uint64_t state = 0;
  // 0 generate, 1 record, 2 replay.
  std::uint8_t mode = 0;
  std::vector<std::uint64_t> recorded;
  // Draws already replayed; never more than recorded.size().
  std::uint64_t replayPosition = 0;
};

// What RandomContext::stream hands out. Stays valid while the context is
// neither destroyed nor assigned to (map entries never move).
struct RandomStreamRef {
  std::uint64_t* state = nullptr;
  std::string_view name;
};

// Deterministic random streams keyed by (name, index) under one master seed.
// A stream's starting state depends only on the master seed, its name and its
// index, never on the order in which streams were created. The whole context
// round-trips through the "RNDCTX1" blob. Not for sharing between threads.
class RandomContext {
 public:
  using Streams = std::unordered_map<StreamKey, RandomStream, StreamKeyHash, StreamKeyEqual>;

  static constexpr std::uint64_t kStreamIncrement = 0x9E3779B97F4A7C15ULL;

  explicit RandomContext(std::uint64_t masterSeed = 0) : masterSeed_(masterSeed) {}

  std::uint64_t masterSeed() const { return masterSeed_; }
  const Streams& streams() const { return streams_; }

  // Get-or-create; asking again for the same key returns the same stream
  // unchanged.
  RandomStreamRef stream(std::string_view name, std::uint64_t index);

  // The stream of (name, index); a missing one is created with state
  // deriveSeed(masterSeed, name, index), mode 0, nothing recorded. The
  // reference stays valid like a RandomStreamRef.
  RandomStream& findOrCreate(std::string_view name, std::uint64_t index);

  // The SplitMix64 finaliser.
  static std::uint64_t mix64(std::uint64_t x);

  // One SplitMix64 step: state += kStreamIncrement, returns mix64(state).
  static std::uint64_t splitMixNext(std::uint64_t& state) {
    state += kStreamIncrement;
    return mix64(state);
  }

  // The raw state of (name, index), created when missing; nothing is drawn.
  std::uint64_t rawState(std::string_view name, std::uint64_t index);

  // Moves the stream (name, index), created when missing, forward to `target`,
  // a state that splitMixNext steps reached on a copy outside the context.
  // Every step on the way is treated like a draw through the context: mode 1
  // records it, mode 2 checks it against the recording. Throws
  // std::logic_error when `target` lies more than 10^9 steps ahead (the stream
  // is then unchanged), Runtime::ReplayExhausted when a replay runs past the
  // recording and std::runtime_error when a draw differs from it; the draws
  // before a replay failure stay applied.
  void commitBatch(std::string_view name, std::uint64_t index, std::uint64_t target);
  // The same on a stream already found (callers that keep references to their
  // streams); `name` is the stream's name, for the messages.
  static void commitBatch(RandomStream& stream, std::string_view name, std::uint64_t target);

  // mix64(index ^ mix64(mix64(masterSeed + kStreamIncrement) ^ hash64(name))).
  static std::uint64_t deriveSeed(std::uint64_t masterSeed, std::string_view name,
                                  std::uint64_t index);

  // deriveSeed folded to 32 bits (high ^ low); never 0 (a zero fold becomes
  // 0x6D2B79F5).
  static std::uint32_t deriveSeed32(std::uint64_t masterSeed, std::string_view name,
                                    std::uint64_t index);

  // The canonical "RNDCTX1" blob: streams sorted by name (unsigned bytes, the
  // shorter first on a common prefix), then index. Equal contexts give equal
  // bytes whatever order the streams were created in.
  std::vector<std::uint8_t> serialize() const;

  // Replaces the master seed and every stream with the blob's content and
  // returns true when the whole blob is valid; returns false and changes
  // nothing otherwise (bad magic, a field or list that does not fit, mode
  // above 2, replay position past the recording, a repeated key, trailing
  // bytes).
  bool deserialize(std::span<const std::uint8_t> blob);

 private:
  Streams::value_type& entry(std::string_view name, std::uint64_t index);

  std::uint64_t masterSeed_ = 0;
  Streams streams_;
};

namespace detail {
// The 32-bit fold of deriveSeed32: high ^ low, with 0 replaced.
std::uint32_t foldSeed32(std::uint64_t seed);
}  // namespace detail

}  // namespace Pelorin::Core::Mind
