#pragma once

namespace Pelorin::Core::Device {

// Puts `settings` in force through `set` (which returns the previous ones) for
// a scope and restores the previous ones at its end.
template <typename Settings, Settings (*set)(const Settings&)>
class ScopedSetting {
 public:
  explicit ScopedSetting(const Settings& settings) : previous_(set(settings)) {}
  ~ScopedSetting() { set(previous_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const Settings previous_;
};

}  // namespace Pelorin::Core::Device
