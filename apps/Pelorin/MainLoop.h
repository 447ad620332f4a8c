#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Core/GPU/Cortex/NeuralInput.h"
#include "Core/Mind/GpuFrame.h"
#include "Core/Output/OutputBinding.h"
#include "Core/Sensor/ISensorInput.h"
#include "apps/Pelorin/AppOptions.h"
#include "apps/Pelorin/Startup.h"

namespace Pelorin::Core::Mind {
class Mind;
}
namespace Pelorin::Core::Monitoring {
class PelorinMonitoring;
}

namespace Pelorin::App {

class AudioWaveWindow;
class CortexPreview;
class KeyTap;
class NetworkView;
class TextInputWindow;

// Waits up to `delayMs` for a key through `readKey` (highgui's waitKeyEx in
// the loop) and returns its code, negative for none. Without a key it returns
// no sooner than `delayMs`: highgui here returns from its wait at once while
// no window exists, and the loop would spin.
int waitForKey(int delayMs, int (*readKey)(int));

// The objects of one run as main built and owns them; the loop only uses
// them, and every one must outlive it.
struct LiveRun {
  const AppOptions& options;
  std::vector<std::unique_ptr<Core::Sensor::ISensorInput>>& sensors;
  CortexRegistry& cortexes;
  Core::Mind::Mind& mind;
  // Null without --monitor.
  Core::Monitoring::PelorinMonitoring* monitor;
  CortexPreview& visualPreview;
  CortexPreview& audioPreview;
  AudioWaveWindow& waveWindow;
  TextInputWindow& textWindow;
  NetworkView& networkView;
  std::vector<Core::Output::OutputBinding>& outputs;
  // Reused for the activations of each bound range.
  std::vector<float>& activations;
  const std::string& snapshotPath;
  // Sensors whose open succeeded at start-up.
  int openedSensors;
};

// The one-thread poll loop of the live program: sensor frames through the
// upload, the cortex of their modality, the Mind and the outputs; the
// windows; keys and typed lines. Main thread only.
class MainLoop {
 public:
  explicit MainLoop(LiveRun run);
  ~MainLoop();

  // Runs passes until a quit key is read, then closes the sensors and the
  // windows. Without windows no key is read and it never returns. Each pass
  // ends with a 1 ms key wait and then handles, in the order typed, every
  // key that came during the pass.
  void run();

  // One pass without its key wait: every sensor polled once, then the text
  // window drawn. Keys that arrive meanwhile are queued for run.
  void pollSensors();

  // One (normalised) key code as the loop interprets it. Returns false for a
  // quit key.
  bool handleKey(int code);

  // A typed line as a text frame through the text cortex into the Mind.
  void submitText(const std::string& line);

  // Closes every sensor and destroys all windows.
  void shutdown();

 private:
  // The Mind's tick, the monitor's count, every output's reading, the status.
  void tickStep();
  // `frame` through the cortex of its modality; a field the cortex gives is
  // injected into the Mind and ticked. Returns the field (null: none).
  Core::GPU::Cortex::NeuralInput feed(const Core::Mind::GpuFrame& frame);
  // With windows, queues the keys that have arrived, waiting at most 1 ms in
  // highgui (which also draws the windows and calls the mouse callback).
  // Called after each step of a pass that takes a while as well as at its
  // end, so that keys pile up in highgui as little as possible.
  void pollKey();
  // Queues the keys the tap read, and `highguiKey` (negative: none) when the
  // tap missed it. highgui keeps only the last key that arrived between two
  // of its waits: a key typed while a step draws or ticks would be lost
  // without the tap.
  void takeKeys(int highguiKey);

  LiveRun run_;
  // Made by run when windows are on; null otherwise.
  std::unique_ptr<KeyTap> tap_;
  // Normalised codes of keys read but not handled yet, oldest first.
  std::deque<int> keys_;
};

}  // namespace Pelorin::App
