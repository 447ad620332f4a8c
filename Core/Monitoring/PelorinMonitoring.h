#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Pelorin::Core::Monitoring {

// The face through which the live program's main loop drives its monitor:
// construct, start once, report every sensor frame and every tick, destroy.
// The monitor never calls into the program; all it knows is what the two
// record operations tell it.
//
// This build carries no HTTP server yet: start prints one line saying so and
// opens no socket, and the record operations only accept their arguments.
class PelorinMonitoring {
 public:
  // Keeps the model path, the name of the network built from it (may be
  // empty) and the TCP port. Opens no socket and starts no thread.
  PelorinMonitoring(std::string modelSource, std::string networkName, int port);
  ~PelorinMonitoring();

  PelorinMonitoring(const PelorinMonitoring&) = delete;
  PelorinMonitoring& operator=(const PelorinMonitoring&) = delete;

  // Starts serving. Called once, right after construction.
  void start();

  // Counts one frame of `stream` ("vision", "audio"; any other text counts as
  // text) with its size and byte count. Lock-free; main thread.
  void recordSensorFrame(std::string_view stream, int width, int height, std::uint64_t bytes);

  // Counts one tick of the Mind. Lock-free; main thread.
  void recordMindTick();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Pelorin::Core::Monitoring
