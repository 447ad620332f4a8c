#pragma once

#include <cstdint>
#include <string>

#include "Core/Mind/MindViewSnapshot.h"

namespace Pelorin::Core::Mind {
class Mind;
}

namespace Pelorin::App {

// The window "Network (3D)": the Mind's network as a rotating 3D scene with
// the workspace state and a status line. Main passes it every key it does
// not handle itself and its status texts, and calls draw after every tick
// while the network window is on.
//
// This build does not draw the scene yet: no window is created, keys and the
// mouse are accepted and ignored, and the status text is only kept.
class NetworkView {
 public:
  // Creates no window.
  NetworkView();

  NetworkView(const NetworkView&) = delete;
  NetworkView& operator=(const NetworkView&) = delete;

  // Keeps `text` for the status line of the next 12 drawn frames.
  void setStatus(std::string text);

  // Takes a full (normalised) key code that main did not use.
  void handleKey(int code);

  // The OpenCV mouse callback; `userData` is the view.
  static void onMouse(int event, int x, int y, int flags, void* userData);

  // One call per tick; only every 10th call draws a frame.
  void draw(Core::Mind::Mind& mind);

  const std::string& status() const { return status_; }
  int statusFrames() const { return statusFrames_; }
  std::uint64_t drawCalls() const { return drawCalls_; }

 private:
  // Creates the window once per run.
  void ensureWindow();
  // Recomputes the 3D positions when the neuron count changed.
  void layout(const Core::Mind::MindViewSnapshot& snapshot);

  std::string status_;
  int statusFrames_ = 0;
  std::uint64_t drawCalls_ = 0;
};

}  // namespace Pelorin::App
