#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "Core/Device/Kernel.h"

// What the host backend's launch paths share: settings read from the
// environment at first use, how the environment's numbers are read, a
// launch's size, whether a host launch mode is on, and the backend's last
// error and injected faults.
namespace Pelorin::Core::Device::detail {

// The decimal number in environment variable `name`, or nothing when it is
// unset or empty; throws std::invalid_argument naming the variable when it is
// not a number from 0 to `limit`.
std::optional<std::uint64_t> unsignedFromEnvironment(const char* name, std::uint64_t limit);

// The blocks of a launch, and its kernel threads.
inline std::uint64_t blockCount(const LaunchConfig& config) {
  return 1ULL * config.grid.x * config.grid.y * config.grid.z;
}
inline std::uint64_t threadCount(const LaunchConfig& config) {
  return blockCount(config) * config.block.x * config.block.y * config.block.z;
}

// True when a host launch mode other than the default is on (see
// HostLaunchModes.h); loads the modes at the first call.
bool hostLaunchModesActive();

// Records a launch that failed as it ran as the calling thread's last error;
// returns `error`.
Error recordLaunchError(Error error);

// Takes a growth of a pool thread's room for kept adds past the injected
// faults: Error::Success, or the error of a fault that fires for it.
Error takePoolGrowthFault();

// Settings that `read` takes from the environment at their first use and that
// code may replace. `publish` gets every value that comes into force, under
// the lock, so that launches can read what they need of it without the lock.
template <typename Settings>
class EnvironmentSettings {
 public:
  EnvironmentSettings(Settings (*read)(), void (*publish)(const Settings&))
      : read_(read), publish_(publish) {}

  Settings current() {
    std::lock_guard lock(mutex_);
    loadLocked();
    return settings_;
  }

  // Puts `settings` in force and returns the previous ones.
  Settings replace(const Settings& settings) {
    std::lock_guard lock(mutex_);
    // The environment is read even when a test overrides it at once, so a bad
    // value never goes unnoticed.
    loadLocked();
    const Settings previous = settings_;
    settings_ = settings;
    publish_(settings_);
    return previous;
  }

 private:
  void loadLocked() {
    if (loaded_) return;
    settings_ = read_();
    loaded_ = true;
    publish_(settings_);
  }

  std::mutex mutex_;
  bool loaded_ = false;
  Settings settings_{};
  Settings (*const read_)();
  void (*const publish_)(const Settings&);
};

}  // namespace Pelorin::Core::Device::detail
