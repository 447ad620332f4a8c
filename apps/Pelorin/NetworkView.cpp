/*
 * Renders a 3-D picture of the Mind's network into an OpenCV image and shows it in a highgui
 * window of its own. draw takes a snapshot from the Mind only on every kDrawEvery-th call,
 * drawFrame takes one handed in; both go through render, which lays neurons out once per neuron
 * count, projects them with the current yaw, pitch and distance, and then paints synapses,
 * neurons, polarization arrows, output labels, the selection panel, header, module panel and
 * status band in that order, so later layers cover earlier ones. Keys and mouse events only change
 * the camera, selection and status that the next render reads; a right click picks from the screen
 * positions of the last render.
 */
#include "apps/Pelorin/NetworkView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "Core/Mind/Mind.h"
#include "Core/Mind/Mt19937.h"

namespace Pelorin::App {

using Core::Mind::MindViewSnapshot;

namespace {

constexpr float kPi = 3.14159265358979323846f;
// Points nearer than this along the view axis are not projected, which keeps the division by depth
// away from zero and drops points behind the camera.
constexpr float kNearLimit = 0.1f;
// Focal length in pixels and the screen point that the view axis projects to.
constexpr float kFocal = 630.0f;
constexpr float kCentreX = 450.0f;
constexpr float kCentreY = 350.0f;
// Pitch stays within ±1.5 rad, just short of looking straight down or up.
constexpr float kMinPitch = -1.5f;
constexpr float kMaxPitch = 1.5f;
// Camera distance range for the keyboard and wheel zoom.
constexpr float kMinDistance = 1.2f;
constexpr float kMaxDistance = 12.0f;
// A status stays for 12 renders; through draw, which renders on every 10th call, that is 120
// calls.
constexpr int kStatusFrames = 12;
// Left of the header and the legend; the status band keeps it on both sides.
constexpr int kMargin = 12;
constexpr int kDrawEvery = 10;
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr int kAa = cv::LINE_AA;

// Colours are in OpenCV's BGR order.
const cv::Scalar kBackground(14, 12, 12);
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kWinner(80, 230, 255);
const cv::Scalar kHighlight(60, 210, 255);
const cv::Scalar kOutputColour(60, 200, 255);
const cv::Scalar kYellow(40, 235, 255);

// Entries missing from a per-neuron or per-module table read as `fallback`.
template <typename T>
T at(const std::vector<T>& table, std::int64_t i, T fallback) {
  // A negative index or one past the end gives the fallback: a layer table shorter than the neuron
  // count puts the missing neurons in layer 0.
  return i >= 0 && static_cast<std::size_t>(i) < table.size() ? table[static_cast<std::size_t>(i)]
                                                              : fallback;
}

// Halves away from zero; 0 for a value that is not finite.
int roundSize(double v) {
  if (!std::isfinite(v)) return 0;
  // Clamped before lround so the int conversion stays in range; 2.5 gives 3 and -2.5 gives -3.
  return static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6)));
}

// n colours spread over OpenCV's 0..179 hue scale at saturation 210, value 255.
std::vector<cv::Scalar> palette(int n) {
  // A count of 0 or less yields one colour. Hue i/n·179 is truncated: n = 4 gives hues 0, 44, 89
  // and 134.
  n = std::max(n, 1);
  cv::Mat hsv(1, n, CV_8UC3);
  for (int i = 0; i < n; ++i) {
    const auto hue = static_cast<int>(static_cast<double>(i) / n * 179.0);
    hsv.at<cv::Vec3b>(0, i) = cv::Vec3b(static_cast<uchar>(hue), 210, 255);
  }
  cv::Mat bgr;
  // Converted through a 1×n image, so OpenCV's own HSV rules give the BGR values.
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  std::vector<cv::Scalar> colours(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const cv::Vec3b c = bgr.at<cv::Vec3b>(0, i);
    colours[static_cast<std::size_t>(i)] = cv::Scalar(c[0], c[1], c[2]);
  }
  return colours;
}

// Blends the part of `rect` inside the image towards `colour` (the image
// keeps `keep` of its weight) and outlines it with 8-connected lines.
void panel(cv::Mat& image, const cv::Rect& rect, double keep, const cv::Scalar& colour,
           const cv::Scalar& outline) {
  // Clipping lets a rectangle partly outside the image still be tinted; one entirely outside draws
  // nothing. roi is a view, so addWeighted writes straight into the image.
  const cv::Rect clipped = rect & cv::Rect(0, 0, image.cols, image.rows);
  if (clipped.area() <= 0) return;
  cv::Mat roi = image(clipped);
  const cv::Mat tint(roi.size(), roi.type(), colour);
  cv::addWeighted(roi, keep, tint, 1.0 - keep, 0.0, roi);
  cv::rectangle(image, clipped, outline, 1, cv::LINE_8);
}

void text(cv::Mat& image, const std::string& s, int x, int y, double scale,
          const cv::Scalar& colour, int thickness = 1) {
  cv::putText(image, s, cv::Point(x, y), kFont, scale, colour, thickness, kAa);
}

// The width `s` takes at `scale` and `thickness`.
int textWidth(const std::string& s, double scale, int thickness = 1) {
  int baseline = 0;
  return cv::getTextSize(s, kFont, scale, thickness, &baseline).width;
}

// `legend` in lines no wider than `width` at `scale`, broken where its items
// are set apart by two spaces; an item wider than that keeps a line of its
// own.
std::vector<std::string> legendLines(const std::string& legend, double scale, int width) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  // The condition is <= so an item after the last double space is still emitted; an empty legend
  // gives one empty line. For "a  b": item "a" ends at 1, from becomes 3, item "b" ends at 4, from
  // becomes 6 and the loop stops.
  while (from <= legend.size()) {
    std::size_t to = legend.find("  ", from);
    if (to == std::string::npos) to = legend.size();
    const std::string item = legend.substr(from, to - from);
    // The first item always opens a line; later items join it only when the joined width fits.
    if (!lines.empty() && textWidth(lines.back() + "  " + item, scale) <= width) {
      lines.back() += "  " + item;
    } else {
      lines.push_back(item);
    }
    from = to + 2;
  }
  return lines;
}

std::string format(const char* fmt, auto... args) {
  char buffer[256];
  // Longer output is cut at 255 characters by snprintf.
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

void fillRect(cv::Mat& image, int x, int y, int width, int height, const cv::Scalar& colour) {
  // Widths computed from data can be 0 or negative; those draw nothing.
  if (width <= 0 || height <= 0) return;
  cv::rectangle(image, cv::Rect(x, y, width, height), colour, cv::FILLED, cv::LINE_8);
}

// Synapses the tables hold completely.
std::size_t edgeCount(const MindViewSnapshot& s) {
  // A negative edge count reads as 0, and the count never exceeds any of the three tables, so
  // src[i], dst[i] and w[i] stay in range below it.
  return std::min(
      {static_cast<std::size_t>(std::max(s.edges, 0)), s.src.size(), s.dst.size(), s.w.size()});
}

// min(|v|, 1), with 0 for a value that is not a number.
double unitMagnitude(double v) { return std::isnan(v) ? 0.0 : std::min(std::fabs(v), 1.0); }

// A pixel count from a computed length: truncated, and 0 for a length that
// is not a number; huge values are capped so the conversion stays defined.
int truncPixels(double v) {
  // Infinities are clamped to ±1e6 like any other large value.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -1e6, 1e6));
}

}  // namespace

// Without display, render still paints image_ but never creates a window or calls imshow.
NetworkView::NetworkView(bool display) : display_(display) {}

void NetworkView::setStatus(std::string text) {
  // Restarts the countdown, so a new status replaces the old one and stays for kStatusFrames
  // renders.
  status_ = std::move(text);
  statusFrames_ = kStatusFrames;
}

void NetworkView::handleKey(int code) {
  const int c = code & 0xFF;
  // 0x250000 to 0x280000 are kKeyLeft, kKeyUp, kKeyRight and kKeyDown; each step is 0.1 rad and
  // stops auto rotation.
  if (code == 0x250000) {
    yaw_ -= 0.1f;
    autoRotate_ = false;
  } else if (code == 0x270000) {
    yaw_ += 0.1f;
    autoRotate_ = false;
  } else if (code == 0x260000) {
    pitch_ -= 0.1f;
    autoRotate_ = false;
  } else if (code == 0x280000) {
    pitch_ += 0.1f;
    autoRotate_ = false;
  } else if (c == ' ') {
    autoRotate_ = !autoRotate_;
  } else if (c == '+' || c == '=') {
    // Zooming multiplies the distance: in by 0.9 (5.0 becomes 4.5), out by 1.1, always within
    // kMinDistance..kMaxDistance.
    distance_ = std::clamp(distance_ * 0.9f, kMinDistance, kMaxDistance);
  } else if (c == '-' || c == '_') {
    distance_ = std::clamp(distance_ * 1.1f, kMinDistance, kMaxDistance);
  }
  // Clamped after every branch, so the pitch limit holds whichever key ran.
  pitch_ = std::clamp(pitch_, kMinPitch, kMaxPitch);
}

void NetworkView::onMouse(int event, int x, int y, int flags, void* userData) {
  // highgui calls this static function; userData is the this that ensureWindow registered.
  if (userData != nullptr) static_cast<NetworkView*>(userData)->mouse(event, x, y, flags);
}

void NetworkView::mouse(int event, int x, int y, int flags) {
  switch (event) {
    case cv::EVENT_LBUTTONDOWN:
      dragging_ = true;
      lastMouseX_ = x;
      lastMouseY_ = y;
      break;
    case cv::EVENT_MOUSEMOVE:
      if (!dragging_) break;
      // One pixel of drag turns 0.01 rad: 50 px to the right adds 0.5 rad of yaw.
      yaw_ += static_cast<float>(x - lastMouseX_) * 0.01f;
      pitch_ =
          std::clamp(pitch_ + static_cast<float>(y - lastMouseY_) * 0.01f, kMinPitch, kMaxPitch);
      lastMouseX_ = x;
      lastMouseY_ = y;
      autoRotate_ = false;
      break;
    case cv::EVENT_LBUTTONUP: dragging_ = false; break;
    // Picks against the screen positions of the last render; a miss gives -1 and clears the
    // selection.
    case cv::EVENT_RBUTTONDOWN: selected_ = pick(x, y); break;
    case cv::EVENT_MOUSEWHEEL:
      // A wheel delta of at least 1 zooms in by 0.9, anything else zooms out by 1.1.
      distance_ = std::clamp(distance_ * (cv::getMouseWheelDelta(flags) >= 1 ? 0.9f : 1.1f),
                             kMinDistance, kMaxDistance);
      break;
    default: break;
  }
}

int NetworkView::pick(int x, int y) const {
  int best = -1;
  for (std::size_t n = 0; n < visible_.size(); ++n) {
    if (visible_[n] == 0) continue;
    const float dx = screenX_[n] - static_cast<float>(x);
    const float dy = screenY_[n] - static_cast<float>(y);
    // Only neurons within 12 px (144 is 12²) of the click count.
    if (dx * dx + dy * dy > 144.0f) continue;
    // Among those the nearest (smallest depth) wins; with equal depth the lower index stays, as
    // the comparison is strict.
    if (best < 0 || depth_[n] < depth_[static_cast<std::size_t>(best)]) best = static_cast<int>(n);
  }
  return best;
}

NetworkView::Rotation NetworkView::rotation() const {
  return Rotation{std::cos(yaw_), std::sin(yaw_), std::cos(pitch_), std::sin(pitch_)};
}

// Rotates by yaw about the vertical axis, then tilts by pitch, and puts the camera distance_ away.
// With yaw and pitch 0 and distance 5, point (1, 0, 0) has depth 5 and lands at x = 126 + 450 =
// 576, y = 350; point (0, 1, 0) lands at y = 350 − 126 = 224, so larger y is higher on screen.
bool NetworkView::project(const Rotation& r, float x, float y, float z, Projected& out) const {
  const auto [cy, sy, cp, sp] = r;
  const float xr = z * cy + x * sy;
  const float d = y * sp + xr * cp + distance_;
  // Written as a negation so a NaN depth is rejected as well.
  if (!(d >= kNearLimit)) return false;
  out.depth = d;
  out.x = (x * cy - z * sy) * kFocal / d + kCentreX;
  out.y = kCentreY - (y * cp - xr * sp) * kFocal / d;
  return true;
}

void NetworkView::ensureWindow() {
  if (windowCreated_) return;
  // Set before the display check so that the setup runs once even when no window is wanted.
  windowCreated_ = true;
  if (!display_) return;
  // Without the Qt back end's tool bar and context menu: that menu would
  // take the right click that picks a neuron and hold the loop while open.
  // An OpenGL window where highgui has OpenGL: Qt's plain image window
  // magnifies the image on the wheel, which here moves the camera.
  const int flags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;
  // When requesting an OpenGL window throws a cv::Exception, the same window is made without it.
  try {
    cv::namedWindow(kTitle, flags | cv::WINDOW_OPENGL);
  } catch (const cv::Exception&) {
    cv::namedWindow(kTitle, flags);
  }
  cv::moveWindow(kTitle, 0, 0);
  cv::setMouseCallback(kTitle, &NetworkView::onMouse, this);
}

void NetworkView::layout(const MindViewSnapshot& snapshot) {
  const int n = std::max(snapshot.neurons, 0);
  const auto count = static_cast<std::size_t>(n);
  // Positions are recomputed only on the first call or when the neuron count changes, so neurons
  // keep their places between frames.
  if (laidOut_ && posX_.size() == count) return;
  posX_.assign(count, 0.0f);
  posY_.assign(count, 0.0f);
  posZ_.assign(count, 0.0f);
  int largest = -1;
  for (const std::int32_t l : snapshot.layer) largest = std::max(largest, l);
  // Layer count is the largest layer plus one, at least 1; an empty layer table gives 1.
  const int layers = std::max(1, largest + 1);
  layerCount_ = layers;
  layerPalette_ = palette(layers);

  // A fixed seed makes the scatter the same every time a layout is built, for the same snapshot.
  Core::Mind::Mt19937 random(777u);
  const auto uniform = [&random] {
    return static_cast<float>(static_cast<double>(random.next() >> 8) * (1.0 / 16777216.0));
  };

  // group holds the input region index or, for top-layer neurons, the module, and -1 for other
  // neurons; slot is the neuron's position within its region or top-layer range.
  std::vector<int> group(count, -1);
  std::vector<int> slot(count, 0);
  const int regionCount = static_cast<int>(snapshot.regions.size());
  for (int r = 0; r < regionCount; ++r) {
    const Core::Mind::InputRegion& region = snapshot.regions[static_cast<std::size_t>(r)];
    for (std::int64_t j = 0; j < region.count; ++j) {
      const std::int64_t neuron = static_cast<std::int64_t>(region.begin) + j;
      if (neuron < 0 || neuron >= n) continue;
      group[static_cast<std::size_t>(neuron)] = r;
      slot[static_cast<std::size_t>(neuron)] = static_cast<int>(j);
    }
  }
  // Runs after the regions, so a neuron listed in both takes its module.
  for (std::int64_t j = 0; j < snapshot.topLayerCount; ++j) {
    const std::int64_t neuron = static_cast<std::int64_t>(snapshot.topLayerBegin) + j;
    if (neuron < 0 || neuron >= n || static_cast<std::size_t>(neuron) >= snapshot.module.size()) {
      continue;
    }
    group[static_cast<std::size_t>(neuron)] = snapshot.module[static_cast<std::size_t>(neuron)];
    slot[static_cast<std::size_t>(neuron)] = static_cast<int>(j);
  }

  const float twoPi = 2.0f * kPi;
  for (std::size_t i = 0; i < count; ++i) {
    const int f = at<std::int32_t>(snapshot.layer, static_cast<std::int64_t>(i), 0);
    const auto ff = static_cast<float>(f);
    // Layers spread evenly over −1..1 in height: with 4 layers, at −1, −1/3, 1/3 and 1. The radius
    // shrinks 0.18 per layer: 1.2, 1.02, 0.84, 0.66.
    posY_[i] = layers > 1 ? 2.0f * ff / static_cast<float>(layers - 1) - 1.0f : 0.0f;
    const float radius = 1.2f - 0.18f * ff;
    const int g = group[i];
    if (g < 0) {
      const float a = uniform() * twoPi;
      // The square root of the radius spreads points evenly over the disc's area instead of
      // crowding its centre.
      const float r = std::sqrt(uniform()) * radius;
      posX_[i] = r * std::cos(a);
      posZ_[i] = r * std::sin(a);
      continue;
    }
    // Layer-0 neurons cluster around one centre per input region when regions exist; other grouped
    // neurons cluster around one centre per module.
    const bool regionMode = f == 0 && regionCount > 0;
    const int k = regionMode ? regionCount : std::max(snapshot.modules, 1);
    // With several groups the centres sit on a ring of 0.62·radius and each cluster spans
    // 0.3·radius; a single group sits at the middle with 0.85·radius. Layer 0 with 4 groups: orbit
    // 0.744, cluster 0.36, group 1 centred at (0, 0.744).
    const float orbit = k > 1 ? 0.62f * radius : 0.0f;
    const float theta = static_cast<float>(g) * twoPi / static_cast<float>(k);
    const float cx = orbit * std::cos(theta);
    const float cz = orbit * std::sin(theta);
    const float c = k > 1 ? 0.3f * radius : 0.85f * radius;
    if (regionMode && g < regionCount) {
      const Core::Mind::InputRegion& region = snapshot.regions[static_cast<std::size_t>(g)];
      // A region with a size is laid out as its grid: slot s goes to column s % width and row s /
      // width, mapped to −0.5..0.5 and scaled to ±c. With width 3 the columns sit at −c, 0 and c
      // from the centre.
      if (region.width > 0 && region.height > 0) {
        const int s = slot[i];
        const int column = s % region.width;
        const int row = s / region.width;
        const float u =
            region.width > 1
                ? static_cast<float>(column) / static_cast<float>(region.width - 1) - 0.5f
                : 0.0f;
        const float v = region.height > 1
                            ? static_cast<float>(row) / static_cast<float>(region.height - 1) - 0.5f
                            : 0.0f;
        posX_[i] = 2.0f * u * c + cx;
        posZ_[i] = 2.0f * v * c + cz;
        continue;
      }
    }
    // Grouped neurons without a grid are scattered in a disc of radius c around their group's
    // centre.
    const float a = uniform() * twoPi;
    const float r = std::sqrt(uniform()) * c;
    posX_[i] = cx + r * std::cos(a);
    posZ_[i] = cz + r * std::sin(a);
  }
  laidOut_ = true;
}

void NetworkView::draw(Core::Mind::Mind& mind) {
  ++drawCalls_;
  // Only calls 10, 20, 30 and so on take a snapshot and render; the others return at once, so
  // camera changes show on the next such call.
  if (drawCalls_ % kDrawEvery != 0) return;
  mind.viewSnapshot(snapshot_);
  render();
}

void NetworkView::drawFrame(const MindViewSnapshot& snapshot) {
  snapshot_ = snapshot;
  render();
}

void NetworkView::render() {
  // Without neurons nothing is drawn and no window is created.
  if (snapshot_.neurons <= 0) return;
  ensureWindow();
  layout(snapshot_);
  image_.create(kHeight, kWidth, CV_8UC3);
  image_.setTo(kBackground);
  // Auto rotation adds 0.02 rad per render, not per draw call.
  if (autoRotate_) yaw_ += 0.02f;
  projectNeurons();
  // A selection past the current neuron count is cleared.
  if (selected_ >= snapshot_.neurons) selected_ = -1;
  // palette returns max(modules, 1) colours, the same size this compares against, so it is rebuilt
  // only when the module count changes.
  if (static_cast<int>(modulePalette_.size()) != std::max(snapshot_.modules, 1)) {
    modulePalette_ = palette(snapshot_.modules);
  }
  chooseSynapses();
  drawSynapses();
  drawNeurons();
  drawPolarization();
  drawOutputLabels();
  drawSelection();
  drawHeader();
  drawModulePanel();
  drawStatus();
  if (display_) cv::imshow(kTitle, image_);
}

void NetworkView::projectNeurons() {
  const std::size_t n = posX_.size();
  screenX_.assign(n, 0.0f);
  screenY_.assign(n, 0.0f);
  depth_.assign(n, 0.0f);
  // Neurons that fail the projection keep visible_ 0, and every drawing step skips them.
  visible_.assign(n, 0);
  const Rotation r = rotation();
  Projected p;
  for (std::size_t i = 0; i < n; ++i) {
    if (!project(r, posX_[i], posY_[i], posZ_[i], p)) continue;
    screenX_[i] = p.x;
    screenY_[i] = p.y;
    depth_[i] = p.depth;
    visible_[i] = 1;
  }
}

void NetworkView::chooseSynapses() {
  const std::size_t e = edgeCount(snapshot_);
  drawnEdges_.resize(e);
  for (std::size_t i = 0; i < e; ++i) drawnEdges_[i] = static_cast<std::int32_t>(i);
  if (e <= static_cast<std::size_t>(kMaxDrawnSynapses)) return;
  // The strongest first; equal weights in index order, so a frame does not
  // depend on the library's sort. A weight that is not a number ranks last
  // (it would break the ordering the sort needs).
  const std::vector<float>& w = snapshot_.w;
  const auto strength = [&w](std::int32_t i) {
    const float v = std::fabs(w[static_cast<std::size_t>(i)]);
    return std::isnan(v) ? -1.0f : v;
  };
  // With more edges than the limit only the strongest are kept. Weights −0.9, 0.5, NaN, 0.5 with a
  // limit of 2 keep edge 0 (0.9), then edge 1 (0.5, lower index than edge 3).
  std::partial_sort(drawnEdges_.begin(), drawnEdges_.begin() + kMaxDrawnSynapses, drawnEdges_.end(),
                    [&strength](std::int32_t a, std::int32_t b) {
                      const float wa = strength(a);
                      const float wb = strength(b);
                      return wa > wb || (wa == wb && a < b);
                    });
  drawnEdges_.resize(kMaxDrawnSynapses);
}

void NetworkView::drawSynapses() {
  const MindViewSnapshot& s = snapshot_;
  const int n = static_cast<int>(visible_.size());
  const auto shown = [&](std::int32_t neuron) {
    return neuron >= 0 && neuron < n && visible_[static_cast<std::size_t>(neuron)] != 0;
  };
  const auto point = [&](std::int32_t neuron) {
    return cv::Point(cvRound(screenX_[static_cast<std::size_t>(neuron)]),
                     cvRound(screenY_[static_cast<std::size_t>(neuron)]));
  };
  // Edges touching the winning module are drawn in a second pass, so they lie above all the
  // others.
  const bool lit = s.ignited && s.winner >= 0;
  const auto highlighted = [&](std::int32_t from, std::int32_t to) {
    return lit && (at<std::int32_t>(s.module, from, -1) == s.winner ||
                   at<std::int32_t>(s.module, to, -1) == s.winner);
  };

  for (const std::int32_t i : drawnEdges_) {
    const std::int32_t from = s.src[static_cast<std::size_t>(i)];
    const std::int32_t to = s.dst[static_cast<std::size_t>(i)];
    if (!shown(from) || !shown(to) || highlighted(from, to)) continue;
    const float weight = s.w[static_cast<std::size_t>(i)];
    // Brightness saturates at |w| = 0.5: a weight of 0.25 gives m = 0.5. Negative weights get one
    // colour; positive ones are coloured by direction: to a higher layer, within a layer, or to a
    // lower layer.
    const double m = unitMagnitude(2.0 * static_cast<double>(weight));
    const int fromLayer = at<std::int32_t>(s.layer, from, 0);
    const int toLayer = at<std::int32_t>(s.layer, to, 0);
    cv::Scalar colour;
    int thickness = 1;
    if (weight < 0.0f) {
      colour = cv::Scalar(60 * m, 60 * m, 150 * m + 20);
    } else if (toLayer > fromLayer) {
      colour = cv::Scalar(120 * m, 210 * m + 20, 90 * m);
      // Only forward edges get thicker, above |w| = 0.25.
      if (m > 0.5) thickness = 2;
    } else if (toLayer == fromLayer) {
      colour = cv::Scalar(150 * m, 120 * m, 70 * m);
    } else {
      colour = cv::Scalar(200 * m, 90 * m, 170 * m + 20);
    }
    cv::line(image_, point(from), point(to), colour, thickness, kAa);
  }
  if (lit) {
    for (const std::int32_t i : drawnEdges_) {
      const std::int32_t from = s.src[static_cast<std::size_t>(i)];
      const std::int32_t to = s.dst[static_cast<std::size_t>(i)];
      if (!shown(from) || !shown(to) || !highlighted(from, to)) continue;
      cv::line(image_, point(from), point(to), kHighlight, 1, kAa);
    }
  }

  // The selected neuron's counts cover all edges, not just the drawn ones, and are recomputed each
  // render for drawSelection. A self-loop counts as both out and in but adds its weight once.
  selectedOut_ = 0;
  selectedIn_ = 0;
  selectedSum_ = 0.0;
  if (selected_ < 0) return;
  const std::size_t e = edgeCount(s);
  for (std::size_t i = 0; i < e; ++i) {
    const std::int32_t from = s.src[i];
    const std::int32_t to = s.dst[i];
    if (from != selected_ && to != selected_) continue;
    if (from == selected_) ++selectedOut_;
    if (to == selected_) ++selectedIn_;
    selectedSum_ += std::fabs(static_cast<double>(s.w[i]));
    if (shown(from) && shown(to)) cv::line(image_, point(from), point(to), kWhite, 1, kAa);
  }
}

void NetworkView::drawNeurons() {
  const MindViewSnapshot& s = snapshot_;
  const std::size_t n = visible_.size();
  // Neurons below this index are inputs, clamped to the neurons present.
  const std::int32_t inputs =
      std::clamp<std::int32_t>(s.inputNeurons, 0, static_cast<std::int32_t>(n));

  outStrength_.assign(n, 0.0);
  const std::size_t e = edgeCount(s);
  for (std::size_t i = 0; i < e; ++i) {
    const std::int32_t from = s.src[i];
    if (from >= 0 && static_cast<std::size_t>(from) < n) {
      outStrength_[static_cast<std::size_t>(from)] += std::fabs(static_cast<double>(s.w[i]));
    }
  }
  // The largest outgoing strength is taken over input neurons only, with a floor of 1e-6 so the
  // size division never divides by zero.
  double maxOut = 1e-6;
  for (std::int32_t i = 0; i < inputs; ++i) {
    maxOut = std::max(maxOut, outStrength_[static_cast<std::size_t>(i)]);
  }
  const auto isOutput = [&](std::size_t neuron) {
    for (const Core::Mind::ViewOutput& o : s.outputs) {
      const auto i = static_cast<std::int64_t>(neuron);
      if (i >= o.first && i < static_cast<std::int64_t>(o.first) + o.count) return true;
    }
    return false;
  };

  neuronOrder_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (visible_[i] != 0) neuronOrder_.push_back(static_cast<std::int32_t>(i));
  }
  // Farthest first, so nearer neurons cover farther ones.
  std::sort(neuronOrder_.begin(), neuronOrder_.end(), [this](std::int32_t a, std::int32_t b) {
    const float da = depth_[static_cast<std::size_t>(a)];
    const float db = depth_[static_cast<std::size_t>(b)];
    return da > db || (da == db && a < b);
  });

  const bool lit = s.ignited && s.winner >= 0;
  const int lastLayer = layerCount_ - 1;
  for (const std::int32_t neuron : neuronOrder_) {
    const auto i = static_cast<std::size_t>(neuron);
    const int cx = cvRound(screenX_[i]);
    const int cy = cvRound(screenY_[i]);
    const double m = unitMagnitude(at<float>(s.act, neuron, 0.0f));
    const int layer = std::clamp<int>(at<std::int32_t>(s.layer, neuron, 0), 0, lastLayer);
    // Brightness runs from 0.3 of the layer colour at zero activation to full colour at |act| ≥ 1.
    const cv::Scalar colour = layerPalette_[static_cast<std::size_t>(layer)] * (0.3 + 0.7 * m);
    // Sizes scale with perspective: a neuron at the camera distance has k = 1, nearer ones larger.
    const double k = static_cast<double>(distance_) / static_cast<double>(depth_[i]);
    int a = 0;
    // Output membership is checked first, so an output neuron inside the input range is drawn as a
    // diamond, sized 2..11.
    if (isOutput(i)) {
      a = std::clamp(roundSize(k * (4.0 * m + 2.0)), 2, 11);
      const cv::Point corners[] = {{cx, cy - a}, {cx + a, cy}, {cx, cy + a}, {cx - a, cy}};
      cv::fillConvexPoly(image_, corners, 4, colour, kAa);
      const cv::Point* outline = corners;
      const int points = 4;
      cv::polylines(image_, &outline, &points, 1, true, kOutputColour, 2, kAa);
    } else if (neuron < inputs) {
      // At k = 1 an input square reaches half-size 6 when its outgoing strength equals the largest
      // among inputs, and 1 when it has none.
      a = std::clamp(roundSize(k * (5.0 * outStrength_[i] / maxOut + 1.0)), 1, 10);
      const cv::Rect square(cx - a, cy - a, 2 * a + 1, 2 * a + 1);
      cv::rectangle(image_, square, colour, cv::FILLED, kAa);
      cv::rectangle(image_, square, cv::Scalar(210, 210, 210), 1, kAa);
    } else {
      a = std::clamp(roundSize(k * (3.5 * m + 1.5)), 1, 9);
      cv::circle(image_, cv::Point(cx, cy), a, colour, cv::FILLED, kAa);
    }
    if (lit && at<std::int32_t>(s.module, neuron, -1) == s.winner) {
      // The winner ring sits 3 px outside the neuron's own size.
      cv::circle(image_, cv::Point(cx, cy), a + 3, kWinner, 1, kAa);
    }
  }
}

void NetworkView::drawPolarization() {
  const MindViewSnapshot& s = snapshot_;
  const std::size_t units = std::min(s.polX.size(), s.polY.size());
  if (units == 0) return;
  std::vector<double> sumX(units, 0.0), sumY(units, 0.0), sumZ(units, 0.0);
  std::vector<int> members(units, 0);
  const Rotation r = rotation();
  // A unit's centre is the mean layout position of its visible members with a nonzero polAlpha;
  // units with no such member are skipped.
  for (std::size_t i = 0; i < visible_.size(); ++i) {
    if (visible_[i] == 0) continue;
    const auto neuron = static_cast<std::int64_t>(i);
    if (at<float>(s.polAlpha, neuron, 0.0f) == 0.0f) continue;
    const std::int32_t unit = at<std::int32_t>(s.polUnit, neuron, -1);
    if (unit < 0 || static_cast<std::size_t>(unit) >= units) continue;
    const auto u = static_cast<std::size_t>(unit);
    sumX[u] += posX_[i];
    sumY[u] += posY_[i];
    sumZ[u] += posZ_[i];
    ++members[u];
  }
  for (std::size_t u = 0; u < units; ++u) {
    if (members[u] == 0) continue;
    const double mx = sumX[u] / members[u];
    const double my = sumY[u] / members[u];
    const double mz = sumZ[u] / members[u];
    const double vx = s.polX[u];
    const double vy = s.polY[u];
    const double length = std::sqrt(vx * vx + vy * vy);
    Projected centre;
    if (!project(r, static_cast<float>(mx), static_cast<float>(my), static_cast<float>(mz),
                 centre)) {
      continue;
    }
    const cv::Point c(cvRound(centre.x), cvRound(centre.y));
    const int unit = static_cast<int>(u);
    // A near-zero vector gets a neutral marker instead of an arrow.
    if (length < 1e-4) {
      cv::circle(image_, c, 11, cv::Scalar(5, 5, 5), cv::FILLED, kAa);
      cv::circle(image_, c, 9, kYellow, 2, kAa);
      cv::drawMarker(image_, c, kYellow, cv::MARKER_CROSS, 13, 2, kAa);
      text(image_, "p" + std::to_string(unit) + " neutral", c.x + 14, c.y - 10, 0.44, kYellow, 2);
      continue;
    }
    // The vector lies in the horizontal x–z plane; its length, capped at 1, scales a reach of
    // 0.58. For (0.3, 0.4), length 0.5, reach 0.29, the tip is offset by (0.174, 0.232).
    const double reach = 0.58 * std::min(length, 1.0);
    Projected tip;
    if (!project(r, static_cast<float>(mx + vx / length * reach), static_cast<float>(my),
                 static_cast<float>(mz + vy / length * reach), tip)) {
      continue;
    }
    const cv::Point t(cvRound(tip.x), cvRound(tip.y));
    cv::circle(image_, c, 6, cv::Scalar(20, 80, 90), cv::FILLED, kAa);
    cv::circle(image_, c, 7, kYellow, 1, kAa);
    // A thick dark arrow under the yellow one outlines it against bright neurons.
    cv::arrowedLine(image_, c, t, cv::Scalar(3, 3, 3), 8, kAa, 0, 0.25);
    cv::arrowedLine(image_, c, t, kYellow, 4, kAa, 0, 0.25);
    text(image_, format("p%d (%.2f,%.2f)", unit, vx, vy), c.x + 6, c.y - 6, 0.4, kYellow);
  }
}

void NetworkView::drawOutputLabels() {
  const std::int64_t n = static_cast<std::int64_t>(visible_.size());
  for (const Core::Mind::ViewOutput& o : snapshot_.outputs) {
    double sx = 0.0;
    double sy = 0.0;
    int shown = 0;
    // The output range is clipped to the neurons present; its label sits 8 px right of and above
    // the mean screen position of its visible neurons.
    const std::int64_t first = std::max<std::int64_t>(o.first, 0);
    const std::int64_t end =
        std::min<std::int64_t>(static_cast<std::int64_t>(o.first) + o.count, n);
    for (std::int64_t i = first; i < end; ++i) {
      if (visible_[static_cast<std::size_t>(i)] == 0) continue;
      sx += screenX_[static_cast<std::size_t>(i)];
      sy += screenY_[static_cast<std::size_t>(i)];
      ++shown;
    }
    if (shown == 0) continue;
    text(image_, "out:" + o.name, roundSize(sx / shown) + 8, roundSize(sy / shown) - 8, 0.42,
         kOutputColour);
  }
}

void NetworkView::drawSelection() {
  if (selected_ < 0) return;
  const MindViewSnapshot& s = snapshot_;
  const auto i = static_cast<std::size_t>(selected_);
  // The marker needs the neuron on screen; the panel is drawn regardless.
  if (i < visible_.size() && visible_[i] != 0) {
    const cv::Point p(cvRound(screenX_[i]), cvRound(screenY_[i]));
    cv::circle(image_, p, 11, kWhite, 2, kAa);
    cv::drawMarker(image_, p, kWhite, cv::MARKER_CROSS, 26, 1, kAa);
  }
  panel(image_, cv::Rect(12, 56, 240, 190), 0.65, cv::Scalar(45, 40, 40),
        cv::Scalar(120, 120, 120));
  const int layer = at<std::int32_t>(s.layer, selected_, -1);
  static const char* const kLayerNames[] = {"senzor", "unimodalni", "asociacni", "vrchol"};
  // Names exist for layers 0 to 3; any other layer prints its number alone.
  const char* layerName = layer >= 0 && layer < 4 ? kLayerNames[layer] : "";
  const cv::Scalar grey(230, 230, 230);
  const std::string lines[] = {
      format("typ: %s", selected_ < s.inputNeurons ? "senzoricky" : "vnitrni"),
      format("vrstva: %d %s", layer, layerName),
      format("modul: %d", at<std::int32_t>(s.module, selected_, -1)),
      format("aktivace: %+.3f", static_cast<double>(at<float>(s.act, selected_, 0.0f))),
      format("bias: %+.3f", static_cast<double>(at<float>(s.bias, selected_, 0.0f))),
      format("pamet (leak): %.2f", static_cast<double>(at<float>(s.leak, selected_, 0.0f))),
      format("out: %d  in: %d", selectedOut_, selectedIn_),
      format("sum|w|: %.2f", selectedSum_),
  };
  text(image_, format("neuron #%d", selected_), 22, 80, 0.44, kWhite);
  int y = 100;
  for (const std::string& line : lines) {
    text(image_, line, 22, y, 0.44, grey);
    y += 20;
  }
}

void NetworkView::drawHeader() {
  const MindViewSnapshot& s = snapshot_;
  // The third figure is the number of edges drawn, at most kMaxDrawnSynapses.
  text(image_,
       format("neurony: %d  synapse: %d  hran: %d", s.neurons, s.edges,
              std::min(s.edges, kMaxDrawnSynapses)),
       12, 24, 0.5, cv::Scalar(220, 220, 220));
  if (s.ignited) {
    text(image_, format("IGNITED  vitez modul %d", s.winner), 12, 46, 0.5, kHighlight);
  } else {
    text(image_, "workspace tise", 12, 46, 0.5, cv::Scalar(150, 150, 150));
  }
  const cv::Scalar legend(170, 170, 170);
  // Both lines fit the image at this size; a line that did not would go on
  // in the next one, below.
  int y = 666;
  for (const char* line :
       {"ctverec=senzor  kosoctverec=vystup  zluta sipka=polarizace  hrany: zel=feedforward "
        "sedomodra=rekur fial=zpetna cerv=inhib",
        "leve=rotace  koliecko/+-=zoom  sipky=rotace  mezernik=auto  s=uloz  l=nacti"}) {
    for (const std::string& part : legendLines(line, 0.42, kWidth - 2 * kMargin)) {
      text(image_, part, kMargin, y, 0.42, legend);
      y += 20;
    }
  }
}

void NetworkView::drawModulePanel() {
  const MindViewSnapshot& s = snapshot_;
  const int modules = s.modules;
  if (modules <= 0) return;
  // The legend under the rows, in as many lines as the panel's width needs;
  // the panel reaches below its last line. Rows below the image are not
  // drawn; their count only sizes the panel.
  constexpr int kPanelX = 636;
  constexpr int kPanelY = 48;
  constexpr int kPanelWidth = 256;
  constexpr int kLegendStep = 14;
  // Legend lines are wrapped to 244 px, the panel width less 6 px of inset on each side.
  const std::vector<std::string> legend = legendLines("|=prah  cyan=nuda  modra=hlad  R=refrakter",
                                                      0.36, kPanelWidth - 2 * (642 - kPanelX));
  // The legend follows the rows at 30 px each: 4 modules put it at y = 196. A two-line legend then
  // ends the panel at 196 + 14 + 8 = 218, a height of 170.
  const std::int64_t legendY = std::min<std::int64_t>(30LL * modules + 76, kHeight + 100);
  const std::int64_t bottom =
      legendY + kLegendStep * static_cast<std::int64_t>(legend.size() - 1) + 8;
  panel(image_,
        cv::Rect(kPanelX, kPanelY, kPanelWidth,
                 static_cast<int>(std::min<std::int64_t>(bottom - kPanelY, kHeight))),
        0.55, cv::Scalar(35, 30, 30), cv::Scalar(110, 110, 110));
  text(image_, "MODULY (workspace)", 642, 64, 0.45, cv::Scalar(220, 220, 220));
  // A threshold of 0..1 maps across the 198-px bar from x = 682: 0.5 gives 781.
  const int thresholdX = 682 + truncPixels(198.0 * static_cast<double>(s.threshold));
  // Only rows that start inside the image are drawn.
  const int visibleRows = std::min(modules, (kHeight - 70) / 30 + 1);
  for (int i = 0; i < visibleRows; ++i) {
    const int y = 70 + 30 * i;
    fillRect(image_, 642, y, 12, 12, modulePalette_[static_cast<std::size_t>(i)]);
    text(image_, std::to_string(i), 660, y + 11, 0.42, cv::Scalar(210, 210, 210));
    cv::rectangle(image_, cv::Rect(682, y, 198, 12), cv::Scalar(60, 60, 60), 1, cv::LINE_8);
    const double mean = at<float>(s.moduleMeans, i, -1.0f);
    // A missing mean reads as −1, so neither it nor a negative mean draws a bar. A mean of 0.5
    // fills 99 px.
    if (mean >= 0.0) {
      const int w = std::clamp(truncPixels(mean * 198.0), 0, 198);
      const bool winning = i == s.winner && s.ignited;
      fillRect(image_, 683, y + 1, std::max(w - 1, 0), 10,
               winning ? kWinner : modulePalette_[static_cast<std::size_t>(i)]);
    }
    cv::line(image_, cv::Point(thresholdX, y - 1), cv::Point(thresholdX, y + 13), kWinner, 1,
             cv::LINE_8);
    const double boredom = at<float>(s.boredom, i, 0.0f);
    const double hunger = at<float>(s.hunger, i, 0.0f);
    // The boredom bar is full at 25, the hunger bar at 0.3.
    fillRect(image_, 682, y + 15, truncPixels(std::min(boredom / 25.0, 1.0) * 198.0), 3,
             cv::Scalar(220, 200, 60));
    fillRect(image_, 682, y + 20, truncPixels(std::min(hunger / 0.3, 1.0) * 198.0), 3,
             cv::Scalar(240, 150, 60));
    // The released module shows R and its remaining countdown.
    if (i == s.releasedModule) {
      text(image_, "R" + std::to_string(s.releaseCountdown), 854, y + 11, 0.4,
           cv::Scalar(80, 120, 255));
    }
  }
  int y = static_cast<int>(legendY);
  for (const std::string& line : legend) {
    text(image_, line, 642, y, 0.36, cv::Scalar(160, 160, 160));
    y += kLegendStep;
  }
}

void NetworkView::drawStatus() {
  if (statusFrames_ <= 0 || status_.empty()) return;
  // A band of its own above the legend, clear of the header and the panels.
  // A text too wide for it is made smaller, down to half size, and then
  // loses its beginning (a path keeps its file name).
  const cv::Rect band(kMargin, 612, kWidth - 2 * kMargin, 36);
  const int room = band.width - 16;
  std::string shown = status_;
  double scale = 0.8;
  // The scale steps down from 0.8 by 0.05 and stops at the first that fits, or at 0.4.
  for (int smaller = 1; smaller <= 8 && textWidth(shown, scale, 2) > room; ++smaller) {
    scale = 0.8 - 0.05 * smaller;
  }
  while (shown.size() > 3 && textWidth(shown, scale, 2) > room) {
    // Each round drops one more leading character behind the dots: "abcdef" becomes "...bcdef",
    // then "...cdef", until it fits or only 3 characters remain.
    shown = "..." + shown.substr(shown.compare(0, 3, "...") == 0 ? 4 : 1);
  }
  panel(image_, band, 0.55, cv::Scalar(35, 30, 30), cv::Scalar(110, 110, 110));
  int baseline = 0;
  const cv::Size size = cv::getTextSize(shown, kFont, scale, 2, &baseline);
  text(image_, shown, band.x + (band.width - size.width) / 2,
       band.y + (band.height + size.height) / 2, scale, kWinner, 2);
  // Counted down only when the status is actually drawn.
  --statusFrames_;
}

}  // namespace Pelorin::App
