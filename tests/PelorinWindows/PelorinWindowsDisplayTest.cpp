// The windows on a real X display: a private Xvfb server started for this
// test process (its display number chosen by the server itself).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Core/Device/Device.h"
#include "Core/GPU/Cortex/NeuralInput.h"
#include "Core/Sensor/SensorFrame.h"
#include "apps/Pelorin/AudioWaveWindow.h"
#include "apps/Pelorin/CortexPreview.h"
#include "apps/Pelorin/KeyCodes.h"
#include "apps/Pelorin/NetworkView.h"
#include "apps/Pelorin/TextInputWindow.h"
#include "tests/Support/XvfbDisplay.h"

using namespace Pelorin;

namespace {

// Runs a shell command on the test display; returns its standard output.
std::string run(const std::string& command, int* exitCode = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = ::pclose(pipe);
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// X window ids of top-level windows named exactly `title`.
std::vector<std::string> windowsNamed(const std::string& title) {
  std::string pattern;
  for (const char c : title) {
    if (c == '(' || c == ')' || c == '.') pattern += "\\\\";
    pattern += c;
  }
  const std::string out = run("xdotool search --onlyvisible --name \"^" + pattern + "$\" 2>/dev/null");
  std::vector<std::string> ids;
  std::string line;
  for (const char c : out) {
    if (c == '\n') {
      if (!line.empty()) ids.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return ids;
}

// The whole test display as an image; empty when it cannot be taken.
cv::Mat screenshot() {
  int exitCode = -1;
  run("import -window root network-view-window.png", &exitCode);
  if (exitCode != 0) return cv::Mat();
  return cv::imread("network-view-window.png", cv::IMREAD_COLOR);
}

// Lets GTK map and move the windows.
void pump(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) cv::waitKey(10);
}

class DisplayTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      display_ = std::make_unique<XvfbDisplay>(1920, 1200);
    } catch (const std::exception& error) {
      startError_ = std::string(error.what()) + " (is Xvfb installed? scripts/install-deps)";
      return;
    }
    // No accessibility bus in a test session.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    cv::destroyAllWindows();
    pump(50);
    display_.reset();
  }
  void SetUp() override { ASSERT_EQ(startError_, ""); }

  static std::unique_ptr<XvfbDisplay> display_;
  static std::string startError_;
};
std::unique_ptr<XvfbDisplay> DisplayTest::display_;
std::string DisplayTest::startError_;

Core::Sensor::SensorFrame squareWave() {
  Core::Sensor::SensorFrame f;
  f.modality = 1;
  f.format = 9;
  f.sampleRate = 16000;
  f.width = 1024;
  f.height = 1;
  f.channels = 1;
  for (int i = 0; i < 1024; ++i) {
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 64 < 32 ? 12000 : -12000));
    f.data.push_back(static_cast<std::uint8_t>(s & 0xFF));
    f.data.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return f;
}

}  // namespace

TEST_F(DisplayTest, WindowsAppearWhenFirstShownAtTheirPositions) {
  App::CortexPreview visual("neuralInput (GPU)", 915, 0);
  App::CortexPreview audio("audio spektrum (GPU)", 915, 520);
  App::AudioWaveWindow wave("audio wave (mic)", 1300, 520);
  App::TextInputWindow text("text input (mind)", 0, 720);
  App::TextInputWindow unmoved("never moved", -1, 0);
  pump(100);
  for (const char* title : {"neuralInput (GPU)", "audio spektrum (GPU)", "audio wave (mic)",
                            "text input (mind)", "never moved"}) {
    EXPECT_TRUE(windowsNamed(title).empty()) << title << " exists before it was shown";
  }

  std::vector<float> values(64 * 48);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 64) / 63.0f;
  float* field = nullptr;
  ASSERT_EQ(Core::Device::allocateArray(&field, values.size()), Core::Device::Error::Success);
  ASSERT_EQ(Core::Device::copyToDevice(field, values.data(), values.size()),
            Core::Device::Error::Success);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 15; ++i) visual.show({field, 64, 48});
  (void)testing::internal::GetCapturedStdout();
  wave.draw(squareWave());
  text.draw();
  unmoved.draw();
  pump(400);
  (void)Core::Device::deallocate(field);

  // The audio preview was never given a field, so it has no window.
  EXPECT_TRUE(windowsNamed("audio spektrum (GPU)").empty());
  const struct {
    const char* title;
    int x;
    int y;
  } shown[] = {{"neuralInput (GPU)", 915, 0}, {"audio wave (mic)", 1300, 520},
               {"text input (mind)", 0, 720}};
  for (const auto& w : shown) {
    const std::vector<std::string> ids = windowsNamed(w.title);
    ASSERT_EQ(ids.size(), 1u) << w.title;
    const std::string geometry = run("xdotool getwindowgeometry " + ids[0]);
    const std::string position = "Position: " + std::to_string(w.x) + "," + std::to_string(w.y);
    EXPECT_NE(geometry.find(position), std::string::npos) << w.title << ": " << geometry;
  }
  EXPECT_EQ(windowsNamed("never moved").size(), 1u);
}

TEST_F(DisplayTest, KeysFromHighguiArriveNormalised) {
  App::TextInputWindow text("text input (mind)", 0, 720);
  text.toggle();
  text.draw();
  pump(300);
  const std::vector<std::string> ids = windowsNamed("text input (mind)");
  ASSERT_EQ(ids.size(), 1u);
  int exitCode = -1;
  run("xdotool windowfocus --sync " + ids[0], &exitCode);
  ASSERT_EQ(exitCode, 0);

  // One key at a time: the highgui back end keeps only the last key that
  // arrived between two waits.
  std::vector<int> keys;
  std::vector<int> raw;
  for (const char* name : {"Left", "Up", "Right", "Down", "s", "BackSpace", "Return"}) {
    run(std::string("xdotool key ") + name, &exitCode);
    ASSERT_EQ(exitCode, 0) << name;
    int code = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (code < 0 && std::chrono::steady_clock::now() < end) code = cv::waitKeyEx(20);
    raw.push_back(code);
    keys.push_back(App::normalizeKeyCode(code));
  }
  const std::vector<int> expected = {App::kKeyLeft, App::kKeyUp, App::kKeyRight, App::kKeyDown,
                                     's', 8, 13};
  EXPECT_EQ(keys, expected) << "raw codes: " << testing::PrintToString(raw);
  // The text window takes the same codes: arrows are ignored, s is typed,
  // BackSpace removes it and Return sends nothing.
  std::string out;
  for (const int code : raw) EXPECT_FALSE(text.handleKey(code, out));
  EXPECT_EQ(text.line(), "");
}

TEST_F(DisplayTest, TheNetworkWindowAtTheOriginTakesTheMouse) {
  cv::destroyAllWindows();
  pump(100);
  // A 2 x 2 grid of input neurons in one region, seen from the initial camera
  // without auto-rotation.
  Core::Mind::MindViewSnapshot s;
  s.neurons = 4;
  s.layer = {0, 0, 0, 0};
  s.regions = {Core::Mind::InputRegion{0, 4, 2, 2}};
  App::NetworkView view;
  view.handleKey(' ');
  view.drawFrame(s);
  pump(400);
  const std::vector<std::string> ids = windowsNamed("Network (3D)");
  ASSERT_EQ(ids.size(), 1u);
  const std::string geometry = run("xdotool getwindowgeometry " + ids[0]);
  EXPECT_NE(geometry.find("Position: 0,0"), std::string::npos) << geometry;

  // The image's place on the screen: the box of its background colour.
  int exitCode = -1;
  const cv::Mat shot = screenshot();
  ASSERT_FALSE(shot.empty()) << "import (imagemagick) failed";
  cv::Mat mask;
  cv::inRange(shot, cv::Scalar(14, 12, 12), cv::Scalar(14, 12, 12), mask);
  const cv::Rect image = cv::boundingRect(mask);
  ASSERT_EQ(image.size(), cv::Size(900, 700));
  const auto screen = [&](int neuron) {
    return std::to_string(image.x + cvRound(view.screenX()[neuron])) + " " +
           std::to_string(image.y + cvRound(view.screenY()[neuron]));
  };

  // A right click on a neuron picks it (and opens no menu that would hold
  // the event loop: the second click must arrive too).
  run("xdotool mousemove " + std::to_string(image.x + 450) + " " + std::to_string(image.y + 650) +
          " click 3",
      &exitCode);
  pump(300);
  EXPECT_EQ(view.selected(), -1);
  run("xdotool mousemove " + screen(3) + " click 3", &exitCode);
  ASSERT_EQ(exitCode, 0);
  pump(300);
  EXPECT_EQ(view.selected(), 3);

  // A left drag of 50 pixels to the right turns the camera by 0.5.
  run("xdotool mousemove " + std::to_string(image.x + 300) + " " + std::to_string(image.y + 600) +
          " mousedown 1 mousemove_relative 20 0 mousemove_relative 30 0 mouseup 1",
      &exitCode);
  ASSERT_EQ(exitCode, 0);
  pump(300);
  EXPECT_NEAR(view.yaw(), 0.5f, 1e-5);
  EXPECT_FALSE(view.dragging());

  // The wheel: a step up zooms in, a step down out. It moves the camera
  // only: the window shows the frame drawn after it pixel for pixel (the
  // toolkit does not magnify it).
  run("xdotool click 4", &exitCode);
  pump(300);
  EXPECT_NEAR(view.distance(), 3.2f * 0.9f, 1e-5);
  view.drawFrame(s);
  pump(300);
  const cv::Mat zoomed = screenshot();
  ASSERT_FALSE(zoomed.empty()) << "import (imagemagick) failed";
  EXPECT_EQ(cv::norm(zoomed(image), view.image(), cv::NORM_INF), 0.0)
      << "the window does not show the drawn frame as it is";
  run("xdotool click 5 click 5", &exitCode);
  pump(300);
  EXPECT_NEAR(view.distance(), 3.2f * 0.9f * 1.1f * 1.1f, 1e-5);
  // The callback holds the view: the window goes first, as in main.
  cv::destroyAllWindows();
  pump(100);
}
