// Saving and restoring the Mind through the network snapshot.

#include <algorithm>
#include <utility>

#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {

MindRuntimeState Mind::runtimeState() const {
  MindRuntimeState state;
  state.tickCount = tickCount_;
  state.lastWinner = lastWinner_;
  state.lastSalience = lastSalience_;
  state.releasedModule = releasedModule_;
  state.releaseCountdown = releaseCountdown_;
  state.lastResult = lastResult_;
  state.boredom = boredom_;
  state.hunger = hunger_;
  return state;
}

bool Mind::readRuntimeSection(const Bytes& section, MindRuntimeState& state,
                              RandomContext& streams) const {
  // The section is checked against the current boredom_ and hunger_ sizes, which is what lets load
  // copy into those vectors without resizing them.
  return readMindSection(section, boredom_.size(), hunger_.size(), state, streams);
}

bool Mind::save(const std::string& path) {
  // The runtime state and the serialized random streams go into one section, which is saved in the
  // same file as the network.
  const Bytes section = encodeMindSection(runtimeState(), random_.serialize());
  return graph_->save(path, section);
}

bool Mind::load(const std::string& path) {
  RandomContext streams(0);
  Bytes extra;
  MindRuntimeState state;
  bool accepted = false;
  // The section is decoded into locals only. A rejected section or a failed graph load therefore
  // leaves the Mind's own fields untouched, and `accepted` records that the check passed.
  const auto check = [&](const Bytes& section) {
    if (!readRuntimeSection(section, state, streams)) return false;
    accepted = true;
    return true;
  };
  if (!graph_->load(path, &extra, check)) return false;
  // Without an accepted section only the network is restored, and the Mind's fields keep their
  // values.
  if (accepted) {
    std::copy(state.boredom.begin(), state.boredom.end(), boredom_.begin());
    std::copy(state.hunger.begin(), state.hunger.end(), hunger_.begin());
    tickCount_ = state.tickCount;
    lastWinner_ = state.lastWinner;
    lastSalience_ = state.lastSalience;
    releasedModule_ = state.releasedModule;
    releaseCountdown_ = state.releaseCountdown;
    lastResult_ = state.lastResult;
    // The streams are replaced only here, after the graph load has succeeded.
    random_ = std::move(streams);
  }
  return true;
}

}  // namespace Pelorin::Core::Mind
