#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/Device/ScopedSetting.h"

// The host pool: threads that share the host backend's large launches. A
// launch of at least `minimumLaunch` kernel threads is cut into contiguous
// runs of blocks, which the pool's threads (the calling thread among them)
// run at once, each run in the fixed order with the kernel expanded inline:
// the calling thread from the front with plain adds, the pool's threads from
// the back, keeping their atomic adds, which are applied afterwards, part of
// the address space by part, run after run, so that every address receives
// its adds in the fixed order: results are bit for bit those of the calling
// thread alone. Smaller launches stay on the calling thread, where
// waking the pool would cost more than it saves. The host launch modes
// (HostLaunchModes.h) take precedence over the pool.
//
// The settings are read from the environment at the first launch (a
// development setting; programs take no other configuration from the
// environment):
//
//   PELORIN_DEVICE_POOL=<K>          K threads share a large launch (1 to
//                                    256; 1: the calling thread alone;
//                                    unset or 0: one per processor the
//                                    process may run on)
//   PELORIN_DEVICE_POOL_MIN=<T>      launches of fewer than T kernel threads
//                                    stay on the calling thread
//                                    (kDefaultMinimumLaunch when unset)
//   PELORIN_DEVICE_POOL_WAIT=0|1     1: every pooled launch waits for the
//                                    pool's threads (see waitForThreads)
//
// An unreadable value throws std::invalid_argument from the first launch. The
// CUDA backend accepts the calls and ignores them.
//
// Memory: the pool's threads keep a launch's atomic adds in rooms of 8-byte
// entries, one per thread and part of the address space, which stay from
// launch to launch. Between launches the rooms hold at most 2 x 8 bytes per
// add of the largest launch since the last trim plus 8 KiB per thread and
// part (see docs/device-kernels.md for the rules); a launch that needed a
// quarter of that or less for as many kernel threads trims them to its own
// need, and releaseHostPoolMemory gives them back. A room that cannot grow
// fails the launch: it stops early and returns Error::MemoryAllocation (also
// the launching thread's last error), and every array its kernel writes or
// adds to is then undefined.
namespace Pelorin::Core::Device {

// Kernel threads from which a launch goes to the pool.
inline constexpr std::uint64_t kDefaultMinimumLaunch = 32768;
inline constexpr unsigned kMaxPoolThreads = 256;

struct HostPoolSettings {
  // Threads that share a large launch, the calling thread included; 0 and 1
  // keep every launch on the calling thread.
  unsigned threads = 1;
  // Launches of fewer kernel threads stay on the calling thread.
  std::uint64_t minimumLaunch = kDefaultMinimumLaunch;
  // A pooled launch starts on the calling thread and shares its runs with
  // the pool's threads as they come; one that ends before they come is never
  // shared. With this set, the calling thread waits for them first and the
  // runs are dealt out among all the threads, every run keeping its adds, so
  // that every pooled launch is shared by all of them (for tests of the
  // sharing).
  bool waitForThreads = false;
};

// The settings in force (from the environment until setHostPoolSettings).
HostPoolSettings hostPoolSettings();

// Replaces the settings and returns the previous ones; 0 threads count as 1,
// more than kMaxPoolThreads as kMaxPoolThreads. Call it between launches. The
// pool's threads start at the first pooled launch and stay for the process's
// life; a new thread count replaces them at the next pooled launch.
HostPoolSettings setHostPoolSettings(const HostPoolSettings& settings);

// Bytes the pool's rooms for kept atomic adds hold now (their capacity).
// Waits for a launch in progress.
std::size_t hostPoolKeptBytes();

// Gives back the memory the pool keeps for atomic adds; the next pooled
// launch takes what it needs again. Waits for a launch in progress. The Mind's
// network calls it when it is destroyed, so that a network gone leaves no
// rooms sized for it behind.
void releaseHostPoolMemory();

// The settings named by PELORIN_DEVICE_POOL, PELORIN_DEVICE_POOL_MIN and
// PELORIN_DEVICE_POOL_WAIT; throws std::invalid_argument naming the variable
// whose value it cannot read.
HostPoolSettings hostPoolSettingsFromEnvironment();

// Sets the pool for a scope and restores the previous settings at its end.
using ScopedHostPoolSettings = ScopedSetting<HostPoolSettings, setHostPoolSettings>;

}  // namespace Pelorin::Core::Device
