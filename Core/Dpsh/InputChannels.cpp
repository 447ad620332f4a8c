/*
 * Keeps the declared input channels in three parallel lists (spec, connected bit, statistics) that
 * add appends to together, so one index addresses all three. Injection turns one scalar into one
 * injection event per target, scheduled through whatever sink the caller passes, and updates that
 * channel's counters. The statistics also serialize to a fixed 32-byte record for checkpoints.
 */
#include "Core/Dpsh/InputChannels.h"

#include <cmath>
#include <unordered_set>

#include "Core/Dpsh/WindowEngine.h"

namespace Pelorin::Core::Dpsh {

void writeRecord(Bytes& out, const ChannelStats& stats) {
  appendU64(out, stats.injections);
  appendU64(out, stats.scheduledEvents);
  appendU64(out, stats.droppedInjections);
  appendI64(out, stats.lastInjectionTime);
}

bool readRecord(ByteReader& in, ChannelStats& stats) {
  // This single size check covers every read below, so a short buffer fails before anything is
  // consumed.
  if (in.remaining() < kChannelStatsRecordBytes) return false;
  ChannelStats s;
  in.readU64(s.injections);
  in.readU64(s.scheduledEvents);
  in.readU64(s.droppedInjections);
  in.readI64(s.lastInjectionTime);
  stats = s;
  return true;
}

std::uint64_t InputChannelSet::add(InputChannelSpec spec) {
  const std::string& n = spec.name;
  if (n.empty()) throw InvalidModality("an input channel must be named");
  if (find(n)) throw InvalidModality("duplicate input channel " + n);
  if (spec.targets.empty()) {
    throw InvalidModality("input channel " + n +
                          " reaches no neuron; a channel without targets could not be "
                          "disconnected in any measurable way");
  }
  if (spec.delay < 0) throw InvalidModality("input channel " + n + " has a negative delay");
  if (!std::isfinite(spec.gain)) {
    throw InvalidModality("input channel " + n + " has a non-finite gain");
  }
  // Repeats are found with a hash set, so a spec with targets {4, 7, 4} is refused at the second
  // 4.
  std::unordered_set<NodeId> seen;
  for (NodeId t : spec.targets) {
    if (!seen.insert(t).second) throw InvalidModality("input channel " + n + " repeats a target");
  }
  // All checks ran before this, so a refused spec leaves the three lists unchanged and equally
  // long.
  channels_.push_back(std::move(spec));
  connected_.push_back(true);
  stats_.push_back(ChannelStats{});
  return channels_.size() - 1;
}

std::optional<std::uint64_t> InputChannelSet::find(std::string_view name) const {
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].name == name) return i;
  }
  return std::nullopt;
}

std::uint64_t InputChannelSet::indexOf(std::string_view name) const {
  const auto index = find(name);
  if (!index) throw InvalidModality("unknown input channel " + std::string(name));
  return *index;
}

std::vector<std::uint64_t> InputChannelSet::inject(std::string_view name, ModelTime time,
                                                   double value, IEventSink& sink) {
  const std::uint64_t i = indexOf(name);
  if (!std::isfinite(value)) throw InvalidModality("an injected value must be finite");
  ChannelStats& stats = stats_[i];
  // -1 marks a channel never injected into; an injection at the same time as the last one is
  // accepted.
  if (stats.lastInjectionTime >= 0 && time < stats.lastInjectionTime) {
    throw InvalidModality("input channel " + channels_[i].name + " moved back in time");
  }
  ++stats.injections;
  stats.lastInjectionTime = time;
  // The counters are updated before the connection test, so a dropped injection still moves
  // lastInjectionTime forward.
  if (!connected_[i]) {
    ++stats.droppedInjections;
    return {};
  }
  const InputChannelSpec& channel = channels_[i];
  std::vector<std::uint64_t> ids;
  ids.reserve(channel.targets.size());
  for (NodeId target : channel.targets) {
    Event event;
    event.time = addTime(time, channel.delay);
    event.kind = kEventInjection;
    event.source = WindowEngine::kChannelSourceBase + i;
    event.target = target;
    // For example, value 0.5 with gain 2 gives weight 1.0 on every target.
    event.weight = value * channel.gain;
    ids.push_back(sink.schedule(event));
  }
  // Added only after the loop, so a throw from addTime or the sink leaves scheduledEvents
  // unchanged.
  stats.scheduledEvents += ids.size();
  return ids;
}

void InputChannelSet::restore(std::uint64_t index, double gain, bool connected,
                              const ChannelStats& stats) {
  // at() makes an index outside the list throw std::out_of_range before anything is changed.
  channels_.at(index).gain = gain;
  connected_.at(index) = connected;
  stats_.at(index) = stats;
}

}  // namespace Pelorin::Core::Dpsh
