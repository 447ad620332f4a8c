#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Core/Mind/MindViewSnapshot.h"

namespace Pelorin::Core::Mind {
class Mind;
}

namespace Pelorin::App {

// The window "Network (3D)": the Mind's network as a rotating 3D scene of
// neurons and synapses with the workspace state, an inspector for a picked
// neuron and a status line. Main passes it every key it does not handle
// itself and its status texts, and calls draw after every tick while the
// network window is on; only every 10th call draws.
//
// Each frame is rendered into image(), so the drawing can be read without a
// display; with `display` false nothing reaches highgui (no window, no
// mouse callback, no imshow). Main thread only: OpenCV calls the mouse
// callback on the main thread during the key wait. The window's callback
// points at the view, so the windows must be destroyed before the view.
class NetworkView {
 public:
  static constexpr int kWidth = 900;
  static constexpr int kHeight = 700;
  // Synapses drawn per frame at most: the strongest by absolute weight.
  static constexpr int kMaxDrawnSynapses = 4000;
  static constexpr const char* kTitle = "Network (3D)";

  // Creates no window.
  explicit NetworkView(bool display = true);

  NetworkView(const NetworkView&) = delete;
  NetworkView& operator=(const NetworkView&) = delete;

  // Keeps `text` for the status line of the next 12 drawn frames.
  void setStatus(std::string text);

  // Takes a full (normalised) key code that main did not use: the arrows
  // turn the camera (and stop the auto-rotation), space toggles the
  // auto-rotation, + = - _ zoom. Other keys are ignored.
  void handleKey(int code);

  // The OpenCV mouse callback; `userData` is the view. Left drag turns the
  // camera, the wheel zooms, a right click picks the neuron under the
  // pointer in the last drawn frame (or clears the pick).
  static void onMouse(int event, int x, int y, int flags, void* userData);

  // One call per tick; every 10th call copies the Mind's view snapshot and
  // draws a frame from it (nothing for a network without neurons).
  void draw(Core::Mind::Mind& mind);

  // Draws one frame from a copy of `snapshot`, as a drawn call of draw does
  // after its copy from the Mind; counts no call.
  void drawFrame(const Core::Mind::MindViewSnapshot& snapshot);

  // Lays the neurons of `snapshot` out in 3D unless positions for exactly
  // its neuron count exist already.
  void layout(const Core::Mind::MindViewSnapshot& snapshot);

  const std::string& status() const { return status_; }
  int statusFrames() const { return statusFrames_; }
  std::uint64_t drawCalls() const { return drawCalls_; }

  // The last drawn frame (empty before the first).
  const cv::Mat& image() const { return image_; }
  bool windowCreated() const { return windowCreated_; }
  bool laidOut() const { return laidOut_; }
  int layerCount() const { return layerCount_; }
  const std::vector<float>& positionX() const { return posX_; }
  const std::vector<float>& positionY() const { return posY_; }
  const std::vector<float>& positionZ() const { return posZ_; }
  const std::vector<float>& screenX() const { return screenX_; }
  const std::vector<float>& screenY() const { return screenY_; }
  const std::vector<float>& depth() const { return depth_; }
  const std::vector<std::uint8_t>& visible() const { return visible_; }
  float yaw() const { return yaw_; }
  float pitch() const { return pitch_; }
  float distance() const { return distance_; }
  bool autoRotate() const { return autoRotate_; }
  bool dragging() const { return dragging_; }
  int selected() const { return selected_; }
  // How many synapses the last frame considered (at most kMaxDrawnSynapses).
  int consideredSynapses() const { return static_cast<int>(drawnEdges_.size()); }

 private:
  // A point in the image with its depth; false behind the near limit.
  struct Projected {
    float x = 0.0f;
    float y = 0.0f;
    float depth = 0.0f;
  };
  // Cosines and sines of the yaw and the pitch, shared by a frame's projections.
  struct Rotation {
    float cy = 1.0f;
    float sy = 0.0f;
    float cp = 1.0f;
    float sp = 0.0f;
  };
  Rotation rotation() const;
  bool project(const Rotation& r, float x, float y, float z, Projected& out) const;

  // Creates the window once per run.
  void ensureWindow();
  void mouse(int event, int x, int y, int flags);
  // The visible neuron within 12 pixels of (x, y) nearest the viewer, or -1.
  int pick(int x, int y) const;

  // Draws the frame of snapshot_ (nothing without neurons), creating the
  // window and the layout first where they do not exist.
  void render();
  void projectNeurons();
  void chooseSynapses();
  void drawSynapses();
  void drawNeurons();
  void drawPolarization();
  void drawOutputLabels();
  void drawSelection();
  void drawHeader();
  void drawModulePanel();
  void drawStatus();

  const bool display_;
  bool windowCreated_ = false;
  bool laidOut_ = false;
  int layerCount_ = 0;
  std::vector<float> posX_, posY_, posZ_;
  float yaw_ = 0.0f;
  float pitch_ = 0.3f;
  float distance_ = 3.2f;
  bool autoRotate_ = true;
  bool dragging_ = false;
  int lastMouseX_ = 0;
  int lastMouseY_ = 0;
  std::vector<float> screenX_, screenY_, depth_;
  std::vector<std::uint8_t> visible_;
  int selected_ = -1;
  std::string status_;
  int statusFrames_ = 0;
  std::uint64_t drawCalls_ = 0;
  Core::Mind::MindViewSnapshot snapshot_;

  // Per-frame work space, kept to spare allocations.
  cv::Mat image_;
  std::vector<cv::Scalar> layerPalette_;
  std::vector<cv::Scalar> modulePalette_;
  std::vector<std::int32_t> drawnEdges_;
  std::vector<std::int32_t> neuronOrder_;
  std::vector<double> outStrength_;
  // The selected neuron's synapses, from the scan of all of them.
  int selectedOut_ = 0;
  int selectedIn_ = 0;
  double selectedSum_ = 0.0;
};

}  // namespace Pelorin::App
