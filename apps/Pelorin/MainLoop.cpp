/*
 * Drives the live program on one thread. run repeats passes: pollSensors reads each sensor,
 * uploads its frame and, through feed, sends it to the cortex registered for its modality; a field
 * that comes back is injected into the Mind, which is then ticked and its outputs updated. After
 * each costly step pollKey gives highgui a 1 ms wait and passes its key to the KeyTap, so keys_
 * collects keys in the order typed. At the end of a pass run hands keys_ to handleKey, which gives
 * them to the text window while it is active, then to the loop's own commands, then to
 * NetworkView.
 */
#include "apps/Pelorin/MainLoop.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <opencv2/highgui.hpp>

#include "Core/GPU/Cortex/NeuralInput.h"
#include "Core/Mind/GpuUploadManager.h"
#include "Core/Mind/Mind.h"
#include "Core/Monitoring/PelorinMonitoring.h"
#include "Core/Sensor/SensorFrame.h"
#include "apps/Pelorin/AudioWaveWindow.h"
#include "apps/Pelorin/CortexPreview.h"
#include "apps/Pelorin/KeyCodes.h"
#include "apps/Pelorin/KeyTap.h"
#include "apps/Pelorin/NetworkView.h"
#include "apps/Pelorin/TextInputWindow.h"

namespace Pelorin::App {

using Core::GPU::Cortex::NeuralInput;
using Core::Mind::GpuFrame;
using Core::Mind::GpuUploadManager;
using Core::Sensor::SensorFrame;

namespace {

// Modality of frames built from typed lines. pollSensors records modality 0 as vision and any
// other as audio, and modality 1 selects the wave window and the audio preview; text uses this
// value for the cortex lookup in feed.
constexpr int kTextModality = 2;

}  // namespace

int waitForKey(int delayMs, int (*readKey)(int)) {
  // The deadline is taken before the wait, so the sleep only makes up what the wait left: a wait
  // that blocked the full delay sleeps no further, one that returned at once sleeps the whole
  // delay. A key returns without sleeping.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  const int key = readKey(delayMs);
  if (key < 0) std::this_thread::sleep_until(end);
  return key;
}

MainLoop::MainLoop(LiveRun run) : run_(run) {}

MainLoop::~MainLoop() = default;

void MainLoop::tickStep() {
  // Each binding reads its range [first, first + count) into the one shared activations buffer,
  // which is refilled for every binding in turn, and the status is printed after all outputs are
  // updated.
  run_.mind.tick();
  if (run_.monitor != nullptr) run_.monitor->recordMindTick();
  for (Core::Output::OutputBinding& binding : run_.outputs) {
    run_.mind.readActivations(binding.first, binding.count, run_.activations);
    binding.output->update(run_.activations.data(), static_cast<int>(run_.activations.size()));
  }
  run_.mind.printStatus();
}

NeuralInput MainLoop::feed(const GpuFrame& frame) {
  const auto cortex = run_.cortexes.find(frame.modality);
  // No cortex for the modality gives an empty NeuralInput (null field), and nothing is injected or
  // ticked.
  if (cortex == run_.cortexes.end()) return NeuralInput{};
  const NeuralInput input = cortex->second->process(frame);
  if (input.field != nullptr) {
    run_.mind.inject(frame.modality, input.field, input.width, input.height);
    tickStep();
    // A tick can take a while; polling right after it keeps highgui from overwriting an earlier
    // key with a later one.
    pollKey();
  }
  return input;
}

void MainLoop::pollKey() {
  // Without windows there is no highgui wait, so no keys are read at all.
  if (run_.options.anyWindow()) takeKeys(cv::waitKeyEx(1));
}

void MainLoop::takeKeys(int highguiKey) {
  // tap_ exists only once run has made it; before that, or without windows, highgui's key alone is
  // queued, normalised so handleKey sees the same codes on either path.
  if (tap_ != nullptr) {
    tap_->take(keys_, highguiKey);
  } else if (highguiKey >= 0) {
    keys_.push_back(normalizeKeyCode(highguiKey));
  }
}

void MainLoop::pollSensors() {
  SensorFrame frame;
  for (auto& sensor : run_.sensors) {
    // Cleared for each sensor, so a read that fills only some fields does not carry over the
    // previous sensor's data; a sensor whose read fails is skipped before anything is uploaded.
    frame = SensorFrame{};
    if (!sensor->read(frame)) continue;
    if (run_.monitor != nullptr) {
      run_.monitor->recordSensorFrame(frame.modality == 0 ? "vision" : "audio", frame.width,
                                      frame.height, frame.data.size());
    }
    GpuFrame gpuFrame = GpuUploadManager::upload(frame);
    // The wave is drawn from the CPU frame, whether or not the cortex yields a field.
    if (run_.options.wave && gpuFrame.modality == 1) run_.waveWindow.draw(frame);
    const NeuralInput input = feed(gpuFrame);
    if (input.field != nullptr) {
      if (run_.options.preview) {
        (gpuFrame.modality == 1 ? run_.audioPreview : run_.visualPreview).show(input);
      }
      if (run_.options.network) run_.networkView.draw(run_.mind);
    }
    // Released after feeding and drawing, on every path that uploaded.
    GpuUploadManager::release(gpuFrame);
    pollKey();
  }
  // Drawn once per pass, after all sensors.
  if (run_.options.text) run_.textWindow.draw();
}

void MainLoop::submitText(const std::string& line) {
  SensorFrame frame;
  // The line becomes a one-row, single-channel frame whose width is its byte count: "hello" gives
  // width 5, height 1.
  frame.modality = kTextModality;
  frame.format = 1;
  frame.source = "TextInput";
  frame.data.assign(line.begin(), line.end());
  frame.width = static_cast<int>(line.size());
  frame.height = 1;
  frame.channels = 1;
  if (run_.monitor != nullptr) {
    run_.monitor->recordSensorFrame("text", frame.width, 1, frame.data.size());
  }
  GpuFrame gpuFrame = GpuUploadManager::upload(frame);
  // feed has already polled keys after its tick; drawing the network view is another slow step, so
  // keys are polled again after it.
  if (feed(gpuFrame).field != nullptr && run_.options.network) {
    run_.networkView.draw(run_.mind);
    pollKey();
  }
  GpuUploadManager::release(gpuFrame);
}

bool MainLoop::handleKey(int code) {
  // Only the low byte is compared with characters. The arrows (kKeyLeft is 0x250000) and other
  // special keys from normalizeKeyCode have a low byte of 0, so they never match a letter command
  // and reach NetworkView with their full code.
  const int c = code & 0xFF;
  // While the text window is active it takes every key, including q and s; Escape closes it
  // instead of quitting.
  if (run_.options.text && run_.textWindow.isActive()) {
    if (c == 27) {
      run_.textWindow.toggle();
      return true;
    }
    std::string line;
    if (run_.textWindow.handleKey(c, line)) submitText(line);
    return true;
  }
  // Escape, q and Q quit only when the text window is not taking keys.
  if (c == 27 || c == 'q' || c == 'Q') return false;
  if (c == 's' || c == 'S') {
    const bool saved = run_.mind.save(run_.snapshotPath);
    run_.networkView.setStatus(saved ? "ULOZENO: " + run_.snapshotPath : "ULOZENI SELHALO");
    std::fflush(stdout);
  } else if (c == 'l' || c == 'L') {
    const bool loaded = run_.mind.load(run_.snapshotPath);
    run_.networkView.setStatus(loaded ? "NACTENO: " + run_.snapshotPath
                                      : "NACTENI SELHALO (soubor?)");
    std::fflush(stdout);
  } else if ((c == 't' || c == 'T') && run_.options.text) {
    run_.textWindow.toggle();
  } else if (c == 'g' || c == 'G') {
    const bool wasOn = run_.mind.trainingMode();
    run_.mind.setTrainingMode(!wasOn);
    run_.networkView.setStatus(wasOn ? "TRENINK VYP" : "TRENINK ZAP (self-supervised CHL)");
    std::fflush(stdout);
  } else if (c == 'd' || c == 'D') {
    run_.networkView.setStatus("kDatasetFile nenastaven");
    std::fflush(stdout);
  } else {
    // The full code is passed on, so the view can tell arrows from characters.
    run_.networkView.handleKey(code);
  }
  return true;
}

void MainLoop::run() {
  // Made only with windows; windows opened later are found through the tap's own events.
  if (run_.options.anyWindow()) tap_ = std::make_unique<KeyTap>();
  for (;;) {
    pollSensors();
    if (!run_.options.anyWindow()) {
      // Nothing reads keys: the process runs until it is interrupted.
      if (run_.openedSensors == 0) std::this_thread::sleep_for(std::chrono::milliseconds(16));
      continue;
    }
    takeKeys(waitForKey(1, [](int delay) { return cv::waitKeyEx(delay); }));
    // Handling a key may tick the Mind (a typed line), which queues the keys
    // that came meanwhile behind the others.
    bool quit = false;
    // Stops at the first quit key; keys queued behind it are left unhandled.
    while (!keys_.empty() && !quit) {
      const int code = keys_.front();
      keys_.pop_front();
      quit = !handleKey(code);
    }
    if (quit) break;
  }
  shutdown();
}

void MainLoop::shutdown() {
  for (auto& sensor : run_.sensors) sensor->close();
  cv::destroyAllWindows();
}

}  // namespace Pelorin::App
