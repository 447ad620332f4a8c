// The 3D network view without a display: layout, projection, keys, mouse,
// picking and the rendered frame, on small hand-made snapshots. Expected
// positions and screen points come from an independent Python replay of the
// layout (its own MT19937, checked against std::mt19937's 10000th output)
// and of the projection, in double precision; the script is quoted where the
// numbers are used.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Core/Mind/Mind.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "apps/Pelorin/KeyCodes.h"
#include "apps/Pelorin/NetworkView.h"
#include "tests/Apps/SmallModel.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::App {
namespace {

using Core::Mind::InputRegion;
using Core::Mind::MindViewSnapshot;
using Core::Mind::ViewOutput;

const cv::Scalar kBackground(14, 12, 12);
const cv::Vec3b kBackgroundPixel(14, 12, 12);

struct Point3 {
  double x, y, z;
};

// Turns the camera with a left drag by (dx, dy) pixels: yaw += dx / 100,
// pitch += dy / 100, auto-rotation off.
void drag(NetworkView& view, int dx, int dy) {
  NetworkView::onMouse(1, 0, 0, 0, &view);
  NetworkView::onMouse(0, dx, dy, 0, &view);
  NetworkView::onMouse(4, dx, dy, 0, &view);
}

// `n` neurons in layer 0 forming one input region of width x height; no
// synapses, no inputs, no modules.
MindViewSnapshot grid(int width, int height) {
  MindViewSnapshot s;
  s.neurons = width * height;
  s.layer.assign(static_cast<std::size_t>(s.neurons), 0);
  s.module.assign(static_cast<std::size_t>(s.neurons), -1);
  s.act.assign(static_cast<std::size_t>(s.neurons), 0.5f);
  s.regions.push_back(InputRegion{0, s.neurons, width, height});
  return s;
}

void addSynapse(MindViewSnapshot& s, int from, int to, float w) {
  s.src.push_back(from);
  s.dst.push_back(to);
  s.w.push_back(w);
  s.edges = static_cast<std::int32_t>(s.w.size());
}

// The 2 x 2 grid at yaw 0, pitch 0.3, distance 3.2 puts its neurons at
// (-1.02, 0, -1.02), (1.02, 0, -1.02), (-1.02, 0, 1.02), (1.02, 0, 1.02);
// the script projects them to (161.3, 264.67), (738.7, 264.67),
// (296.1, 395.49), (603.9, 395.49). Space stops the auto-rotation first.
NetworkView& stillView(NetworkView& view) {
  view.handleKey(' ');
  return view;
}

cv::Point screenPoint(const NetworkView& view, int neuron) {
  return {cvRound(view.screenX()[static_cast<std::size_t>(neuron)]),
          cvRound(view.screenY()[static_cast<std::size_t>(neuron)])};
}

// True when the image equals `reference` inside `rect`.
bool sameInside(const cv::Mat& image, const cv::Mat& reference, const cv::Rect& rect) {
  return cv::norm(image(rect), reference(rect), cv::NORM_INF) == 0.0;
}

cv::Mat background() {
  return cv::Mat(NetworkView::kHeight, NetworkView::kWidth, CV_8UC3, kBackground);
}

// A 5 x 5 patch at the middle of the synapse from -> to matches a line in
// `colour` with `thickness` drawn alone on the background.
struct Stroke {
  cv::Scalar colour;
  int thickness;
};

// ... or the strokes drawn in turn over each other.
::testing::AssertionResult lineMiddleIs(const NetworkView& view, int from, int to,
                                        const std::vector<Stroke>& strokes) {
  const cv::Point a = screenPoint(view, from);
  const cv::Point b = screenPoint(view, to);
  if (cv::norm(a - b) < 60.0) return ::testing::AssertionFailure() << "ends too close";
  cv::Mat reference = background();
  for (const Stroke& s : strokes) cv::line(reference, a, b, s.colour, s.thickness, cv::LINE_AA);
  const cv::Point mid = (a + b) / 2;
  const cv::Rect patch(mid.x - 2, mid.y - 2, 5, 5);
  if (sameInside(view.image(), reference, patch)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "at " << mid << " frame " << view.image()(patch) << " expected " << reference(patch);
}

::testing::AssertionResult lineMiddleIs(const NetworkView& view, int from, int to,
                                        const cv::Scalar& colour, int thickness) {
  return lineMiddleIs(view, from, to, std::vector<Stroke>{{colour, thickness}});
}

bool backgroundAround(const cv::Mat& image, cv::Point p) {
  return cv::norm(image(cv::Rect(p.x - 2, p.y - 2, 5, 5)), cv::Mat(5, 5, CV_8UC3, kBackground),
                  cv::NORM_INF) == 0.0;
}

// Pixels within `tolerance` (per channel) of `colour` inside `rect`.
int countNear(const cv::Mat& image, const cv::Rect& rect, const cv::Vec3b& colour,
              int tolerance = 0) {
  int n = 0;
  const cv::Rect r = rect & cv::Rect(0, 0, image.cols, image.rows);
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
      bool near = true;
      for (int c = 0; c < 3; ++c) near = near && std::abs(p[c] - colour[c]) <= tolerance;
      if (near) ++n;
    }
  }
  return n;
}

cv::Vec3b hsvToBgr(int hue) {
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, 210, 255));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr.at<cv::Vec3b>(0, 0);
}

void putText(cv::Mat& image, const std::string& text, int x, int y, double scale,
             const cv::Scalar& colour) {
  cv::putText(image, text, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1,
              cv::LINE_AA);
}

// The two header lines on the background.
cv::Mat headerReference(const std::string& counts, bool ignitedLine, const std::string& second) {
  cv::Mat reference = background();
  putText(reference, counts, 12, 24, 0.5, cv::Scalar(220, 220, 220));
  putText(reference, second, 12, 46, 0.5,
          ignitedLine ? cv::Scalar(60, 210, 255) : cv::Scalar(150, 150, 150));
  return reference;
}

// Above the module panel and the neurons of a one-layer network.
const cv::Rect kHeaderBand(0, 0, 630, 52);

TEST(NetworkViewLayout, RegionsSitAsGridsWorkspaceModulesAsClustersTheRestScattered) {
  // Two regions (2 x 2 and a 1-column 1 x 2) in layer 0, two scattered
  // neurons in layer 1, a workspace of two modules in layer 2, and one
  // layer-0 neuron outside every region.
  MindViewSnapshot s;
  s.neurons = 13;
  s.layer = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 0};
  s.module = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 1, 1, -1};
  s.modules = 2;
  s.topLayerBegin = 8;
  s.topLayerCount = 4;
  s.regions = {InputRegion{0, 4, 2, 2}, InputRegion{4, 2, 1, 2}};
  // From the script's layout(13, ...): regions on a ring of radius 0.744
  // with cluster radius 0.36, draws only for neurons 6 to 12.
  const Point3 expected[] = {
      {0.384000, -1.0, -0.360000},  {1.104000, -1.0, -0.360000},  {0.384000, -1.0, 0.360000},
      {1.104000, -1.0, 0.360000},   {-0.744000, -1.0, -0.360000}, {-0.744000, -1.0, 0.360000},
      {0.470872, 0.0, 0.671450},    {-0.147636, 0.0, 0.432480},   {0.706732, 1.0, 0.076382},
      {0.399260, 1.0, 0.031320},    {-0.424244, 1.0, -0.162675},  {-0.344081, 1.0, -0.087267},
      {-0.150363, -1.0, -1.032720},
  };
  NetworkView view(false);
  view.layout(s);
  ASSERT_TRUE(view.laidOut());
  EXPECT_EQ(view.layerCount(), 3);
  ASSERT_EQ(view.positionX().size(), 13u);
  for (int i = 0; i < 13; ++i) {
    EXPECT_NEAR(view.positionX()[i], expected[i].x, 2e-6) << "neuron " << i;
    EXPECT_NEAR(view.positionY()[i], expected[i].y, 2e-6) << "neuron " << i;
    EXPECT_NEAR(view.positionZ()[i], expected[i].z, 2e-6) << "neuron " << i;
  }
}

TEST(NetworkViewLayout, OneLayerAndOneModuleSitAtTheCentre) {
  // No layer table (every neuron reads layer 0, L = 1), no regions, one
  // module: its cluster is centred with radius 0.85 x 1.2.
  MindViewSnapshot s;
  s.neurons = 4;
  s.module = {-1, -1, 0, 0};
  s.modules = 1;
  s.topLayerBegin = 2;
  s.topLayerCount = 2;
  const Point3 expected[] = {
      {0.553967, 0.0, 0.789942},
      {-0.173689, 0.0, 0.508800},
      {0.752580, 0.0, 0.309164},
      {-0.491946, 0.0, 0.126770},
  };
  NetworkView view(false);
  view.layout(s);
  EXPECT_EQ(view.layerCount(), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(view.positionX()[i], expected[i].x, 2e-6) << "neuron " << i;
    EXPECT_FLOAT_EQ(view.positionY()[i], 0.0f) << "neuron " << i;
    EXPECT_NEAR(view.positionZ()[i], expected[i].z, 2e-6) << "neuron " << i;
  }
  // Within the disc of radius 1.2 and the cluster of radius 1.02.
  EXPECT_LE(std::hypot(view.positionX()[0], view.positionZ()[0]), 1.2f);
  EXPECT_LE(std::hypot(view.positionX()[2], view.positionZ()[2]), 1.02f);
}

TEST(NetworkViewLayout, KeptWhileTheNeuronCountStaysAndRedoneWhenItChanges) {
  MindViewSnapshot s;
  s.neurons = 4;
  NetworkView view(false);
  view.layout(s);
  const std::vector<float> x = view.positionX();
  // Other layers, same count: nothing moves.
  s.layer = {3, 3, 3, 3};
  view.layout(s);
  EXPECT_EQ(view.positionX(), x);
  EXPECT_EQ(view.layerCount(), 1);
  // One neuron more: laid out again, now with four layers.
  s.neurons = 5;
  s.layer = {3, 3, 3, 3, 3};
  view.layout(s);
  EXPECT_EQ(view.positionX().size(), 5u);
  EXPECT_EQ(view.layerCount(), 4);
  EXPECT_FLOAT_EQ(view.positionY()[0], 1.0f);
}

TEST(NetworkViewProjection, EveryNeuronFromTheCameraOfTheFrame) {
  MindViewSnapshot s;
  s.neurons = 13;
  s.layer = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 0};
  s.module = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 1, 1, -1};
  s.modules = 2;
  s.topLayerBegin = 8;
  s.topLayerCount = 4;
  s.regions = {InputRegion{0, 4, 2, 2}, InputRegion{4, 2, 1, 2}};
  NetworkView view(false);
  view.drawFrame(s);
  // The first frame turned the camera by 0.02 (auto-rotation).
  EXPECT_FLOAT_EQ(view.yaw(), 0.02f);
  // project(p, 0.02, 0.3, 3.2) of the layout above: screen x, y and depth.
  const Point3 expected[] = {
      {545.954352, 558.835160, 2.567964}, {721.104781, 558.760814, 2.581720},
      {522.899286, 555.887758, 3.255669}, {661.304830, 555.841451, 3.269425},
      {267.747331, 558.953251, 2.546413}, {303.696741, 555.961097, 3.234118},
      {524.832683, 382.915971, 3.850329}, {422.733025, 372.145879, 3.610261},
      {574.006754, 186.678821, 3.581978}, {521.068416, 181.719527, 3.533063},
      {370.417797, 159.809361, 3.332036}, {386.684146, 168.126515, 3.405593},
      {407.342501, 563.590828, 1.915209},
  };
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(view.visible()[i], 1) << i;
    EXPECT_NEAR(view.screenX()[i], expected[i].x, 2e-3) << "neuron " << i;
    EXPECT_NEAR(view.screenY()[i], expected[i].y, 2e-3) << "neuron " << i;
    EXPECT_NEAR(view.depth()[i], expected[i].z, 1e-5) << "neuron " << i;
  }
}

TEST(NetworkViewProjection, PointsBehindTheNearLimitAreNotShown) {
  // The 2 x 2 grid seen from distance 1.2 at yaw 0.8 and pitch 0: the corner
  // (-1.02, 0, -1.02) has depth 1.2 - 1.442 < 0.1; the script gives the
  // others (1194.17, 350, 1.2211), (-320.76, 350, 1.1789) (off the image but
  // projected) and (444.98, 350, 2.6423).
  NetworkView view(false);
  drag(view, 80, -30);
  for (int i = 0; i < 30; ++i) view.handleKey('+');
  ASSERT_FLOAT_EQ(view.distance(), 1.2f);
  view.drawFrame(grid(2, 2));
  EXPECT_EQ(view.visible(), (std::vector<std::uint8_t>{0, 1, 1, 1}));
  EXPECT_NEAR(view.screenX()[1], 1194.1690, 0.01);
  EXPECT_NEAR(view.screenX()[2], -320.7590, 0.01);
  EXPECT_NEAR(view.screenX()[3], 444.9782, 0.01);
  EXPECT_NEAR(view.depth()[2], 1.17894, 1e-4);
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(view.screenY()[i], 350.0, 0.01);
}

TEST(NetworkViewInput, KeysTurnZoomAndToggleTheAutoRotation) {
  struct Row {
    const char* name;
    std::vector<int> keys;
    float yaw, pitch, distance;
    bool autoRotate;
  };
  const Row rows[] = {
      {"left", {kKeyLeft}, -0.1f, 0.3f, 3.2f, false},
      {"right", {kKeyRight}, 0.1f, 0.3f, 3.2f, false},
      {"up", {kKeyUp}, 0.0f, 0.2f, 3.2f, false},
      {"down", {kKeyDown}, 0.0f, 0.4f, 3.2f, false},
      {"space", {' '}, 0.0f, 0.3f, 3.2f, false},
      {"arrow then space starts it again", {kKeyLeft, ' '}, -0.1f, 0.3f, 3.2f, true},
      {"plus", {'+'}, 0.0f, 0.3f, 2.88f, true},
      {"equals", {'='}, 0.0f, 0.3f, 2.88f, true},
      {"minus", {'-'}, 0.0f, 0.3f, 3.52f, true},
      {"underscore", {'_'}, 0.0f, 0.3f, 3.52f, true},
      {"zoom in stops at 1.2", std::vector<int>(40, '+'), 0.0f, 0.3f, 1.2f, true},
      {"zoom out stops at 12", std::vector<int>(40, '-'), 0.0f, 0.3f, 12.0f, true},
      {"pitch stops at -1.5", std::vector<int>(30, kKeyUp), 0.0f, -1.5f, 3.2f, false},
      {"pitch stops at 1.5", std::vector<int>(30, kKeyDown), 0.0f, 1.5f, 3.2f, false},
      {"yaw is never clamped", std::vector<int>(50, kKeyLeft), -5.0f, 0.3f, 3.2f, false},
      // The low byte counts, except for the arrows' full codes.
      {"plus with modifier bits", {0x100000 | '+'}, 0.0f, 0.3f, 2.88f, true},
      {"other keys", {'x', 't', 0, 0x290000, 'q'}, 0.0f, 0.3f, 3.2f, true},
  };
  for (const Row& row : rows) {
    NetworkView view(false);
    for (int key : row.keys) view.handleKey(key);
    EXPECT_NEAR(view.yaw(), row.yaw, 1e-5) << row.name;
    EXPECT_NEAR(view.pitch(), row.pitch, 1e-5) << row.name;
    EXPECT_NEAR(view.distance(), row.distance, 1e-5) << row.name;
    EXPECT_EQ(view.autoRotate(), row.autoRotate) << row.name;
  }
}

TEST(NetworkViewInput, LeftDragTurnsTheCameraAndTheWheelZooms) {
  NetworkView view(false);
  // A move without the button does nothing.
  NetworkView::onMouse(0, 40, 40, 0, &view);
  EXPECT_FLOAT_EQ(view.yaw(), 0.0f);
  EXPECT_TRUE(view.autoRotate());

  NetworkView::onMouse(1, 100, 100, 0, &view);
  EXPECT_TRUE(view.dragging());
  NetworkView::onMouse(0, 150, 80, 0, &view);
  EXPECT_NEAR(view.yaw(), 0.5f, 1e-6);
  EXPECT_NEAR(view.pitch(), 0.1f, 1e-6);
  EXPECT_FALSE(view.autoRotate());
  // Measured from the last position; the pitch is clamped.
  NetworkView::onMouse(0, 140, 580, 0, &view);
  EXPECT_NEAR(view.yaw(), 0.4f, 1e-6);
  EXPECT_FLOAT_EQ(view.pitch(), 1.5f);
  NetworkView::onMouse(4, 140, 580, 0, &view);
  EXPECT_FALSE(view.dragging());
  NetworkView::onMouse(0, 0, 0, 0, &view);
  EXPECT_NEAR(view.yaw(), 0.4f, 1e-6);

  // The wheel delta sits in the upper 16 bits of the flags.
  const auto wheel = [](int delta) {
    return static_cast<int>(static_cast<std::uint32_t>(delta & 0xFFFF) << 16);
  };
  NetworkView::onMouse(10, 0, 0, wheel(120), &view);
  EXPECT_NEAR(view.distance(), 3.2f * 0.9f, 1e-5);
  NetworkView::onMouse(10, 0, 0, wheel(-120), &view);
  EXPECT_NEAR(view.distance(), 3.2f * 0.9f * 1.1f, 1e-5);
  NetworkView::onMouse(10, 0, 0, wheel(1), &view);
  EXPECT_NEAR(view.distance(), 3.2f * 0.9f * 1.1f * 0.9f, 1e-5);
  for (int i = 0; i < 40; ++i) NetworkView::onMouse(10, 0, 0, wheel(-1), &view);
  EXPECT_FLOAT_EQ(view.distance(), 12.0f);
  for (int i = 0; i < 40; ++i) NetworkView::onMouse(10, 0, 0, wheel(120), &view);
  EXPECT_FLOAT_EQ(view.distance(), 1.2f);
}

TEST(NetworkViewInput, RightClickPicksTheNearestNeuronWithinTwelvePixels) {
  // Two 1 x 1 regions sit at (0.744, 0, 0) and (-0.744, 0, 0). Seen at yaw
  // 1.57 and pitch 0 both project near the centre: the script gives
  // (450.09, 350, depth 3.944) and (449.85, 350, depth 2.456).
  MindViewSnapshot s;
  s.neurons = 2;
  s.layer = {0, 0};
  s.regions = {InputRegion{0, 1, 1, 1}, InputRegion{1, 1, 1, 1}};
  NetworkView view(false);
  // Before any frame nothing can be picked.
  NetworkView::onMouse(2, 450, 350, 0, &view);
  EXPECT_EQ(view.selected(), -1);
  drag(view, 157, -30);
  view.drawFrame(s);
  ASSERT_NEAR(view.screenX()[0], 450.0946, 0.01);
  ASSERT_NEAR(view.screenX()[1], 449.8480, 0.01);

  struct Row {
    int x, y, selected;
  };
  const Row rows[] = {
      {450, 350, 1},   // both within reach: the nearer one
      {460, 356, 1},   // 10.15^2 + 6^2 = 139 for neuron 1, 9.91^2 + 6^2 = 134 for 0
      {450, 361, 1},   // 0.15^2 + 11^2 = 121
      {462, 350, 0},   // only the farther one: 11.91^2 = 141.8, while 12.15^2 = 147.7
      {450, 363, -1},  // 13 below both
      {200, 200, -1},
  };
  for (const Row& row : rows) {
    NetworkView::onMouse(2, 455, 350, 0, &view);  // something selected before
    NetworkView::onMouse(2, row.x, row.y, 0, &view);
    EXPECT_EQ(view.selected(), row.selected) << row.x << "," << row.y;
  }
}

TEST(NetworkViewFrame, NoNeuronsDrawsNothingAndCreatesNoWindow) {
  NetworkView view(false);
  view.drawFrame(MindViewSnapshot{});
  EXPECT_FALSE(view.windowCreated());
  EXPECT_TRUE(view.image().empty());
  EXPECT_FALSE(view.laidOut());
  view.drawFrame(grid(1, 1));
  EXPECT_TRUE(view.windowCreated());
  EXPECT_EQ(view.image().size(), cv::Size(900, 700));
  EXPECT_EQ(view.image().type(), CV_8UC3);
}

TEST(NetworkViewFrame, BackgroundHeaderAndLegend) {
  MindViewSnapshot s = grid(2, 2);
  addSynapse(s, 0, 1, 0.5f);
  addSynapse(s, 2, 3, -0.25f);
  NetworkView view(false);
  stillView(view).drawFrame(s);
  const cv::Mat& image = view.image();
  // Corners away from every text.
  for (const cv::Point p :
       {cv::Point(899, 0), cv::Point(880, 20), cv::Point(899, 699), cv::Point(450, 600)}) {
    EXPECT_EQ(image.at<cv::Vec3b>(p), kBackgroundPixel) << p;
  }
  EXPECT_TRUE(
      sameInside(image, headerReference("neurony: 4  synapse: 2  hran: 2", false, "workspace tise"),
                 kHeaderBand));
  cv::Mat legend = background();
  putText(legend,
          "ctverec=senzor  kosoctverec=vystup  zluta sipka=polarizace  hrany: zel=feedforward "
          "sedomodra=rekur fial=zpetna cerv=inhib",
          12, 666, 0.42, cv::Scalar(170, 170, 170));
  putText(legend, "leve=rotace  koliecko/+-=zoom  sipky=rotace  mezernik=auto  s=uloz  l=nacti", 12,
          686, 0.42, cv::Scalar(170, 170, 170));
  EXPECT_TRUE(sameInside(image, legend, cv::Rect(0, 640, 900, 60)));

  // Ignited: the second line names the winner.
  s.ignited = true;
  s.winner = 3;
  view.drawFrame(s);
  EXPECT_TRUE(
      sameInside(view.image(),
                 headerReference("neurony: 4  synapse: 2  hran: 2", true, "IGNITED  vitez modul 3"),
                 kHeaderBand));
}

TEST(NetworkViewFrame, SynapseColoursAndThicknessBySignAndDirection) {
  // m = min(2 |w|, 1): -0.3 gives (60, 60, 150) x 0.6 + (0, 0, 20) = (36, 36, 110).
  struct Row {
    const char* name;
    std::vector<std::int32_t> layers;
    float weight;
    cv::Scalar colour;
    int thickness;
    bool ignited;
  };
  const Row rows[] = {
      {"inhibitory", {0, 1}, -0.3f, {36, 36, 110}, 1, false},
      {"inhibitory strong", {1, 1}, -2.0f, {60, 60, 170}, 1, false},
      {"feed-forward m 0.6", {0, 1}, 0.3f, {72, 146, 54}, 2, false},
      {"feed-forward m 0.5", {0, 1}, 0.25f, {60, 125, 45}, 1, false},
      {"recurrent", {1, 1}, 0.3f, {90, 72, 42}, 1, false},
      {"backward", {1, 0}, 0.3f, {120, 54, 122}, 1, false},
      {"highlighted by the winning module", {1, 0}, -0.3f, {60, 210, 255}, 1, true},
  };
  for (const Row& row : rows) {
    MindViewSnapshot s;
    s.neurons = 2;
    s.layer = row.layers;
    s.module = {-1, 2};
    s.act = {0.0f, 0.0f};
    s.ignited = row.ignited;
    s.winner = 2;
    addSynapse(s, 0, 1, row.weight);
    NetworkView view(false);
    view.drawFrame(s);
    EXPECT_TRUE(lineMiddleIs(view, 0, 1, row.colour, row.thickness)) << row.name;
  }
}

TEST(NetworkViewFrame, OnlyTheStrongest4000SynapsesAreDrawn) {
  // Grid corners 0 - 1 (top) and 2 - 3 (bottom); every fifth synapse is a
  // weak one on the bottom pair, so taking the first 4000 by index would
  // draw it.
  MindViewSnapshot s = grid(2, 2);
  for (int i = 0; i < 5000; ++i) {
    if (i % 5 == 4) {
      addSynapse(s, 2, 3, 0.01f);
    } else {
      addSynapse(s, 0, 1, i % 2 == 0 ? 0.5f : -0.6f);
    }
  }
  NetworkView view(false);
  stillView(view).drawFrame(s);
  EXPECT_EQ(view.consideredSynapses(), 4000);
  EXPECT_TRUE(
      sameInside(view.image(),
                 headerReference("neurony: 4  synapse: 5000  hran: 4000", false, "workspace tise"),
                 kHeaderBand));
  EXPECT_TRUE(backgroundAround(view.image(), (screenPoint(view, 2) + screenPoint(view, 3)) / 2));
  EXPECT_FALSE(backgroundAround(view.image(), (screenPoint(view, 0) + screenPoint(view, 1)) / 2));

  // At exactly 4000 every synapse is drawn, the weak ones too.
  s.src.resize(4000);
  s.dst.resize(4000);
  s.w.resize(4000);
  s.edges = 4000;
  view.drawFrame(s);
  EXPECT_EQ(view.consideredSynapses(), 4000);
  EXPECT_FALSE(backgroundAround(view.image(), (screenPoint(view, 2) + screenPoint(view, 3)) / 2));
}

TEST(NetworkViewFrame, WeightsThatAreNoNumbersRankBelowEveryOther) {
  // 4000 real weights on the top pair, 1000 NaN weights on the bottom pair:
  // the strongest 4000 are the real ones.
  MindViewSnapshot s = grid(2, 2);
  for (int i = 0; i < 5000; ++i) {
    if (i % 5 == 1) {
      addSynapse(s, 2, 3, std::nanf(""));
    } else {
      addSynapse(s, 0, 1, 0.001f * static_cast<float>(i % 7));
    }
  }
  NetworkView view(false);
  stillView(view).drawFrame(s);
  EXPECT_EQ(view.consideredSynapses(), 4000);
  EXPECT_TRUE(backgroundAround(view.image(), (screenPoint(view, 2) + screenPoint(view, 3)) / 2));
}

TEST(NetworkViewFrame, ValuesThatAreNoNumbersDrawAsZero) {
  const float nan = std::nanf("");
  MindViewSnapshot s = grid(2, 2);
  s.act = {nan, nan, nan, nan};
  s.modules = 1;
  s.moduleMeans = {nan};
  s.boredom = {nan};
  s.hunger = {nan};
  s.threshold = nan;
  addSynapse(s, 0, 1, nan);
  NetworkView view(false);
  stillView(view).drawFrame(s);
  ASSERT_FALSE(view.image().empty());
  // The bar, boredom and hunger rows of module 0 stay the panel's colour.
  const cv::Vec3b panel(23, 20, 20);
  for (const cv::Point p : {cv::Point(700, 75), cv::Point(700, 86), cv::Point(700, 91)}) {
    EXPECT_EQ(view.image().at<cv::Vec3b>(p), panel) << p;
  }
}

TEST(NetworkViewFrame, TheSelectedNeuronsSynapsesAndItsInspector) {
  MindViewSnapshot s = grid(2, 2);
  s.inputNeurons = 2;
  s.act = {0.25f, 0.0f, 0.0f, 0.0f};
  s.bias = {-0.5f, 0.0f, 0.0f, 0.0f};
  s.leak = {0.3f, 0.0f, 0.0f, 0.0f};
  addSynapse(s, 0, 1, 0.5f);
  addSynapse(s, 2, 0, -0.25f);
  addSynapse(s, 0, 0, 0.1f);
  addSynapse(s, 1, 3, 0.3f);
  NetworkView view(false);
  stillView(view).drawFrame(s);
  // Not selected yet: the recurrent colour at m = 1.
  EXPECT_TRUE(lineMiddleIs(view, 0, 1, cv::Scalar(150, 120, 70), 1));
  const cv::Point p0 = screenPoint(view, 0);
  NetworkView::onMouse(2, p0.x + 3, p0.y - 3, 0, &view);
  ASSERT_EQ(view.selected(), 0);
  view.drawFrame(s);
  // White over the line's own colour.
  const cv::Scalar white(255, 255, 255);
  EXPECT_TRUE(lineMiddleIs(view, 0, 1, {{cv::Scalar(150, 120, 70), 1}, {white, 1}}));
  EXPECT_TRUE(lineMiddleIs(view, 2, 0, {{cv::Scalar(30, 30, 95), 1}, {white, 1}}));
  EXPECT_TRUE(lineMiddleIs(view, 1, 3, cv::Scalar(90, 72, 42), 1));

  // The panel: 0.65 x (14, 12, 12) + 0.35 x (45, 40, 40) = (24.85, 21.8, 21.8).
  // Out: 0->1 and the loop; in: 2->0 and the loop; |w|: 0.5 + 0.25 + 0.1.
  cv::Mat reference = background();
  const cv::Rect panel(12, 56, 240, 190);
  reference(panel).setTo(cv::Scalar(25, 22, 22));
  cv::rectangle(reference, panel, cv::Scalar(120, 120, 120), 1, cv::LINE_8);
  putText(reference, "neuron #0", 22, 80, 0.44, cv::Scalar(255, 255, 255));
  const char* lines[] = {"typ: senzoricky",  "vrstva: 0 senzor", "modul: -1",
                         "aktivace: +0.250", "bias: -0.500",     "pamet (leak): 0.30",
                         "out: 2  in: 2",    "sum|w|: 0.85"};
  int y = 100;
  for (const char* line : lines) {
    putText(reference, line, 22, y, 0.44, cv::Scalar(230, 230, 230));
    y += 20;
  }
  EXPECT_TRUE(sameInside(view.image(), reference, panel));

  // A neuron beyond the new count is no longer selected.
  const cv::Point p3 = screenPoint(view, 3);
  NetworkView::onMouse(2, p3.x, p3.y, 0, &view);
  ASSERT_EQ(view.selected(), 3);
  view.drawFrame(grid(3, 1));
  EXPECT_EQ(view.selected(), -1);
}

TEST(NetworkViewFrame, InspectorOfANeuronMissingFromTheTables) {
  MindViewSnapshot s = grid(2, 2);
  s.layer.resize(1);  // neurons 1.. read layer 0 in the scene, -1 in the inspector
  s.module.clear();
  s.act.clear();
  s.inputNeurons = 1;
  NetworkView view(false);
  stillView(view).drawFrame(s);
  const cv::Point p = screenPoint(view, 3);
  NetworkView::onMouse(2, p.x, p.y, 0, &view);
  ASSERT_EQ(view.selected(), 3);
  view.drawFrame(s);
  cv::Mat reference = background();
  const cv::Rect panel(12, 56, 240, 190);
  reference(panel).setTo(cv::Scalar(25, 22, 22));
  cv::rectangle(reference, panel, cv::Scalar(120, 120, 120), 1, cv::LINE_8);
  putText(reference, "neuron #3", 22, 80, 0.44, cv::Scalar(255, 255, 255));
  const char* lines[] = {"typ: vnitrni", "vrstva: -1 ",        "modul: -1",     "aktivace: +0.000",
                         "bias: +0.000", "pamet (leak): 0.00", "out: 0  in: 0", "sum|w|: 0.00"};
  int y = 100;
  for (const char* line : lines) {
    putText(reference, line, 22, y, 0.44, cv::Scalar(230, 230, 230));
    y += 20;
  }
  EXPECT_TRUE(sameInside(view.image(), reference, panel));
}

TEST(NetworkViewFrame, NeuronGlyphsByRoleAndTheWinnersRing) {
  // Neuron 0 is an input and an output neuron (a diamond), 1 an input (a
  // square), 2 and 3 inner neurons (discs); neuron 2 belongs to module 0.
  MindViewSnapshot s = grid(2, 2);
  s.inputNeurons = 2;
  s.module = {-1, -1, 0, -1};
  s.modules = 1;
  s.moduleMeans = {0.5f};
  s.outputs = {ViewOutput{"motor", 0, 1}};
  const cv::Vec3b diamondOutline(60, 200, 255);
  const cv::Vec3b squareOutline(210, 210, 210);
  const cv::Vec3b ring(80, 230, 255);
  for (bool ignited : {false, true}) {
    s.ignited = ignited;
    s.winner = 0;
    NetworkView view(false);
    stillView(view).drawFrame(s);
    const auto around = [&](int neuron) {
      const cv::Point p = screenPoint(view, neuron);
      return cv::Rect(p.x - 16, p.y - 16, 33, 33);
    };
    const cv::Mat& image = view.image();
    EXPECT_GT(countNear(image, around(0), diamondOutline), 0);
    EXPECT_EQ(countNear(image, around(0), squareOutline, 30), 0);
    EXPECT_GT(countNear(image, around(1), squareOutline, 30), 0);
    EXPECT_EQ(countNear(image, around(1), diamondOutline), 0);
    EXPECT_EQ(countNear(image, around(2), ring, 40) > 0, ignited);
    EXPECT_EQ(countNear(image, around(3), ring, 40), 0);
    // The output's label to the upper right of its neuron.
    const cv::Point p0 = screenPoint(view, 0);
    EXPECT_GT(countNear(image, cv::Rect(p0.x + 20, p0.y - 20, 60, 14), diamondOutline, 60), 0);
  }
}

TEST(NetworkViewFrame, ModulePanelBarsInTheirColours) {
  MindViewSnapshot s = grid(2, 2);
  s.modules = 2;
  s.moduleMeans = {0.5f, 0.25f};
  s.threshold = 0.4f;
  s.boredom = {12.5f, 0.0f};
  s.hunger = {0.0f, 0.15f};
  s.releasedModule = 1;
  s.releaseCountdown = 3;
  s.winner = 0;
  // Palette of two: hues 0 and trunc(0.5 x 179) = 89.
  const cv::Vec3b palette0 = hsvToBgr(0);
  const cv::Vec3b palette1 = hsvToBgr(89);
  // 0.55 x (14, 12, 12) + 0.45 x (35, 30, 30) = (23.45, 20.1, 20.1).
  const cv::Vec3b panel(23, 20, 20);
  const cv::Vec3b winner(80, 230, 255);
  for (bool ignited : {false, true}) {
    s.ignited = ignited;
    NetworkView view(false);
    view.drawFrame(s);
    const cv::Mat& m = view.image();
    const auto px = [&](int x, int y) { return m.at<cv::Vec3b>(y, x); };
    // Rows at y = 70 and 100.
    EXPECT_EQ(px(647, 75), palette0);
    EXPECT_EQ(px(647, 105), palette1);
    EXPECT_EQ(px(888, 60), panel);
    EXPECT_EQ(px(636, 60), cv::Vec3b(110, 110, 110));
    // Frames 198 x 12 at x = 682.
    EXPECT_EQ(px(682, 75), cv::Vec3b(60, 60, 60));
    EXPECT_EQ(px(879, 75), cv::Vec3b(60, 60, 60));
    // Mean 0.5: w = 99, a bar 98 wide from 683; in the winner's colour only
    // when ignited. Mean 0.25: w = 49, 48 wide.
    EXPECT_EQ(px(700, 75), ignited ? winner : palette0);
    EXPECT_EQ(px(780, 75), ignited ? winner : palette0);
    EXPECT_EQ(px(781, 75), panel);
    EXPECT_EQ(px(730, 105), palette1);
    EXPECT_EQ(px(731, 105), panel);
    // Threshold 0.4: x = 682 + 79, from y - 1 to y + 13.
    EXPECT_EQ(px(761, 99), winner);
    EXPECT_EQ(px(761, 113), winner);
    EXPECT_EQ(px(760, 105), panel);
    // Boredom 12.5 / 25 and hunger 0.15 / 0.3: 99 wide, 3 high.
    EXPECT_EQ(px(682, 86), cv::Vec3b(220, 200, 60));
    EXPECT_EQ(px(780, 87), cv::Vec3b(220, 200, 60));
    EXPECT_EQ(px(781, 86), panel);
    EXPECT_EQ(px(700, 116), panel);
    EXPECT_EQ(px(700, 121), cv::Vec3b(240, 150, 60));
    EXPECT_EQ(px(700, 91), panel);
    // "R3" for the released module.
    EXPECT_GT(countNear(m, cv::Rect(854, 100, 24, 12), cv::Vec3b(80, 120, 255), 50), 0);
    EXPECT_EQ(countNear(m, cv::Rect(854, 70, 24, 12), cv::Vec3b(80, 120, 255), 50), 0);
  }
}

TEST(NetworkViewFrame, PolarizationUnitsAsNeutralMarkerAndArrow) {
  // Unit 0 (vector 0, 0) holds the top corners, centred at (0, 0, -1.02);
  // unit 1 (vector 3, 4) the bottom ones, centred at (0, 0, 1.02), whose tip
  // lies 0.58 along (0.6, 0.8) at (0.348, 0, 1.484). The script projects
  // them to (450, 264.67), (450, 395.49) and (497.48, 409.83).
  MindViewSnapshot s = grid(2, 2);
  s.polUnit = {0, 0, 1, 1};
  s.polAlpha = {1.0f, 0.5f, 1.0f, -1.0f};
  s.polX = {0.0f, 3.0f};
  s.polY = {0.0f, 4.0f};
  NetworkView view(false);
  stillView(view).drawFrame(s);
  const cv::Mat& m = view.image();
  const cv::Vec3b yellow(40, 235, 255);
  // Inside the dark disc of radius 11, off the ring of radius 9 and the cross.
  EXPECT_EQ(m.at<cv::Vec3b>(265 + 4, 450 + 4), cv::Vec3b(5, 5, 5));
  EXPECT_EQ(m.at<cv::Vec3b>(265 - 4, 450 - 4), cv::Vec3b(5, 5, 5));
  EXPECT_EQ(m.at<cv::Vec3b>(265, 450 + 3), yellow);
  // "p0 neutral" to the right of the marker.
  EXPECT_GT(countNear(m, cv::Rect(464, 243, 90, 14), yellow, 30), 10);
  // The arrow's shaft, thickness 4, halfway from (450, 395) to (497, 410).
  EXPECT_EQ(m.at<cv::Vec3b>(402, 474), yellow);
  // Nothing beyond the tip.
  EXPECT_TRUE(backgroundAround(m, cv::Point(520, 417)));
}

TEST(NetworkViewFrame, StatusTextOnTheNextTwelveFrames) {
  MindViewSnapshot s = grid(1, 1);
  NetworkView plain(false);
  stillView(plain).drawFrame(s);
  NetworkView view(false);
  stillView(view);
  view.setStatus("ULOZENO: /tmp/x.bin");
  EXPECT_EQ(view.statusFrames(), 12);
  const cv::Rect whole(0, 0, NetworkView::kWidth, NetworkView::kHeight);
  for (int frame = 1; frame <= 12; ++frame) {
    view.drawFrame(s);
    EXPECT_EQ(view.statusFrames(), 12 - frame);
    ASSERT_FALSE(sameInside(view.image(), plain.image(), whole)) << frame;
  }
  view.drawFrame(s);
  EXPECT_TRUE(sameInside(view.image(), plain.image(), whole));
}

// The bounding box of the pixels where `a` and `b` differ (empty: none).
cv::Rect differing(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat gray;
  cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
  return cv::boundingRect(gray > 0);
}

// The bounding box of the pixels inside `area` that are not background.
cv::Rect ink(const cv::Mat& image, const cv::Rect& area) {
  cv::Mat mask;
  cv::inRange(image(area), kBackground, kBackground, mask);
  const cv::Rect box = cv::boundingRect(mask == 0);
  return box.area() > 0 ? box + area.tl() : box;
}

TEST(NetworkViewFrame, TheTextsStayInsideTheirPanels) {
  // One neuron, at the middle, away from every text. The module panel lies
  // in the upper right, the header at the upper left and the legend along
  // the bottom; the status line must meet none of them, whatever its length.
  const struct {
    const char* name;
    int modules;
    std::string status;
  } rows[] = {
      {"one module, no status", 1, ""},
      {"eight modules, a snapshot path", 8, "NACTENO: /home/user/.local/share/Pelorin/network.bin"},
      {"two modules, a path wider than the window", 2,
       "ULOZENO: /home/user/" + std::string(150, 'x') + "/Pelorin/network.bin"},
  };
  const cv::Rect image(0, 0, NetworkView::kWidth, NetworkView::kHeight);
  const cv::Rect rightSide(600, 0, 300, 600);
  for (const auto& row : rows) {
    MindViewSnapshot s = grid(1, 1);
    s.modules = row.modules;
    s.moduleMeans.assign(static_cast<std::size_t>(row.modules), 0.5f);
    s.boredom.assign(static_cast<std::size_t>(row.modules), 25.0f);
    s.hunger.assign(static_cast<std::size_t>(row.modules), 0.3f);
    s.releasedModule = row.modules - 1;
    s.releaseCountdown = 40;
    NetworkView plain(false);
    stillView(plain).drawFrame(s);
    const cv::Mat& m = plain.image();

    // The module panel is the box of its outline; beside and below it the
    // right side holds nothing but background, so its legend is inside.
    cv::Mat outline;
    cv::inRange(m(rightSide), cv::Scalar(110, 110, 110), cv::Scalar(110, 110, 110), outline);
    const cv::Rect panel = cv::boundingRect(outline) + rightSide.tl();
    ASSERT_GT(panel.area(), 0) << row.name;
    EXPECT_EQ(panel & image, panel) << row.name;
    EXPECT_LT(panel.x + panel.width, NetworkView::kWidth) << row.name;
    int outside = 0;
    for (int y = rightSide.y; y < rightSide.y + rightSide.height; ++y) {
      for (int x = rightSide.x; x < rightSide.x + rightSide.width; ++x) {
        if (!panel.contains({x, y}) && m.at<cv::Vec3b>(y, x) != kBackgroundPixel) ++outside;
      }
    }
    EXPECT_EQ(outside, 0) << row.name << ": pixels outside the module panel " << panel;

    if (row.status.empty()) continue;
    NetworkView view(false);
    stillView(view).setStatus(row.status);
    view.drawFrame(s);
    const cv::Rect status = differing(view.image(), m);
    ASSERT_GT(status.area(), 0) << row.name;
    // Whole, with a margin on both sides, and clear of every other text.
    EXPECT_GT(status.x, 0) << row.name;
    EXPECT_LT(status.x + status.width, NetworkView::kWidth) << row.name;
    EXPECT_EQ(status & image, status) << row.name;
    const cv::Rect header = ink(m, cv::Rect(0, 0, 600, 60));
    const cv::Rect legend = ink(m, cv::Rect(0, 650, NetworkView::kWidth, 50));
    ASSERT_GT(header.area(), 0);
    ASSERT_GT(legend.area(), 0);
    for (const cv::Rect& other : {header, legend, panel}) {
      EXPECT_EQ((status & other).area(), 0)
          << row.name << ": status " << status << " meets " << other;
    }
  }
}

TEST(NetworkViewFrame, DrawsOnEveryTenthCallFromTheMindsSnapshot) {
  ScratchFolder scratch;
  const std::string model =
      scratch.write("small.nivora", smallModel("  output signal from b.slot as motor;\n"));
  testing::internal::CaptureStdout();
  Core::Mind::Mind mind(model, "small");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(mind.modelLoaded());

  NetworkView view(false);
  view.setStatus("TRENINK VYP");
  for (int call = 1; call <= 9; ++call) view.draw(mind);
  EXPECT_TRUE(view.image().empty());
  EXPECT_FALSE(view.windowCreated());
  view.draw(mind);
  EXPECT_EQ(view.drawCalls(), 10u);
  EXPECT_TRUE(view.windowCreated());
  ASSERT_FALSE(view.image().empty());
  EXPECT_EQ(view.positionX().size(), static_cast<std::size_t>(mind.graph().neuronCount()));
  EXPECT_EQ(view.statusFrames(), 11);
  // The status stays over the next 120 calls, that is 12 drawn frames.
  for (int call = 0; call < 109; ++call) view.draw(mind);
  EXPECT_EQ(view.statusFrames(), 1);
  view.draw(mind);
  EXPECT_EQ(view.statusFrames(), 0);
  EXPECT_EQ(view.drawCalls(), 120u);
}

}  // namespace
}  // namespace Pelorin::App
