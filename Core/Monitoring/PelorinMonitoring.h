#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Pelorin::Core::Monitoring {

// The face through which the live program's main loop drives its monitor:
// construct, start once, report every sensor frame and every tick, destroy.
// The monitor never calls into the program; all it knows is what the two
// record operations tell it. Started, it serves the monitoring API and the
// web folder's files over HTTP on 127.0.0.1 from a thread of its own, only to
// requests addressed to 127.0.0.1, localhost or [::1] with its port, with
// header lines of at most 64 KiB and bodies of at most 1 MiB (HttpAdapter.h,
// MonitorHttpServer.h).
class PelorinMonitoring {
 public:
  // The web folder fixed when the program was built (the source tree's
  // Core/Monitoring/web).
  static std::filesystem::path builtInWebFolder();

  // Keeps the model path, the name of the network built from it (may be
  // empty) and the TCP port; serves the built-in web folder. Opens no socket
  // and starts no thread.
  PelorinMonitoring(std::string modelSource, std::string networkName, int port);

  // As above, serving `webFolder` (mounted at "/"). Without that folder the
  // monitor serves nothing and opens no port.
  PelorinMonitoring(std::string modelSource, std::string networkName, int port,
                    std::filesystem::path webFolder);

  // Stops the server and waits for its thread, whatever the thread was doing
  // (not yet listening, listening, or ended after a failed mount or bind).
  ~PelorinMonitoring();

  PelorinMonitoring(const PelorinMonitoring&) = delete;
  PelorinMonitoring& operator=(const PelorinMonitoring&) = delete;

  // Starts the server thread, which mounts the web folder, binds
  // 127.0.0.1:port and serves until destruction; a missing folder or a port
  // that cannot be bound ends the thread silently. Called once, right after
  // construction (a second call ends the process). Throws std::system_error
  // when the thread cannot be created.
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
