#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/EventSink.h"

namespace Pelorin::Core::Dpsh {

// A named scalar entry point into the network.
struct InputChannelSpec {
  std::string name;
  // Carried with the channel; nothing here reads it.
  std::uint8_t modality = 0;
  // Neurons that receive every injection: non-empty, no repeats.
  std::vector<NodeId> targets;
  // Ticks added to the injection time; >= 0.
  ModelTime delay = 0;
  // Factor applied to the injected value; finite.
  double gain = 1.0;
};

struct ChannelStats {
  std::uint64_t injections = 0;
  std::uint64_t scheduledEvents = 0;
  // Injections into a disconnected channel.
  std::uint64_t droppedInjections = 0;
  ModelTime lastInjectionTime = -1;
};
inline constexpr std::size_t kChannelStatsRecordBytes = 4 * 8;
static_assert(kChannelStatsRecordBytes == 32);
void writeRecord(Bytes& out, const ChannelStats& stats);
// False, with `stats` and the reader unchanged, when fewer than 32 bytes remain.
bool readRecord(ByteReader& in, ChannelStats& stats);

// The declared input channels; a channel's index is its place in the list.
// Every failure is InvalidModality.
class InputChannelSet {
 public:
  // Validates the spec (name, uniqueness, targets, delay, gain, repeats) and
  // appends it connected, with fresh statistics. Target ranges are the
  // caller's to check.
  std::uint64_t add(InputChannelSpec spec);
  // The first channel with exactly this name.
  std::optional<std::uint64_t> find(std::string_view name) const;
  // Throws "unknown input channel <name>" when there is none.
  std::uint64_t indexOf(std::string_view name) const;

  // One event per target at time + delay with weight value * gain, scheduled
  // through `sink`; returns their ids in target order. An injection before the
  // channel's last one is refused; into a disconnected channel it is counted
  // as dropped and schedules nothing. The counters of an accepted injection
  // stay updated when a later step (time overflow, the sink) fails.
  std::vector<std::uint64_t> inject(std::string_view name, ModelTime time, double value,
                                    IEventSink& sink);

  std::uint64_t size() const { return channels_.size(); }
  const InputChannelSpec& channel(std::uint64_t index) const { return channels_.at(index); }
  const ChannelStats& stats(std::uint64_t index) const { return stats_.at(index); }
  bool connected(std::uint64_t index) const { return connected_.at(index); }

  // Puts back what a checkpoint holds of a channel: its gain, connected bit
  // and statistics.
  void restore(std::uint64_t index, double gain, bool connected, const ChannelStats& stats);

 private:
  std::vector<InputChannelSpec> channels_;
  std::vector<bool> connected_;
  std::vector<ChannelStats> stats_;
};

}  // namespace Pelorin::Core::Dpsh
