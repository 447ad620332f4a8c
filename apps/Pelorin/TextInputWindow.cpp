/*
 * Single-line text entry. handleKey edits the line and hands it over on Enter, and draw renders a
 * hint and the line through SmallWindow::present.
 */
#include "apps/Pelorin/TextInputWindow.h"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "apps/Pelorin/KeyCodes.h"

namespace Pelorin::App {

TextInputWindow::TextInputWindow(std::string title, int x, int y, bool display)
    : SmallWindow(std::move(title), x, y, display) {}

bool TextInputWindow::handleKey(int key, std::string& out) {
  // Only the low byte of the normalised code is tested.
  const int c = normalizeKeyCode(key) & 0xFF;
  if (c == 8 || c == 127) {
    if (!line_.empty()) line_.pop_back();
    return false;
  }
  if (c == 10 || c == 13) {
    // An empty line is never sent.
    if (line_.empty()) return false;
    out = std::move(line_);
    // Cleared explicitly because a moved-from string's contents are unspecified.
    line_.clear();
    return true;
  }
  // Only printable ASCII (32 to 126) is kept; every other key is dropped.
  if (c >= 32 && c <= 126) line_.push_back(static_cast<char>(c));
  return false;
}

void TextInputWindow::draw() {
  cv::Mat image(140, 480, CV_8UC3, cv::Scalar(30, 30, 30));
  const cv::Scalar accent = active_ ? cv::Scalar(80, 220, 80) : cv::Scalar(150, 150, 150);
  const char* hint = active_ ? "TEXT MODE - pis, Enter = poslat mysli, Esc = konec"
                             : "stiskni 't' (na nekterem okne) pro psani textu";
  cv::putText(image, hint, {12, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.42, accent, 1, cv::LINE_AA);
  const std::string shown = "> " + line_ + (active_ ? "_" : "");
  cv::putText(image, shown, {12, 85}, cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar(230, 230, 230),
              1, cv::LINE_AA);
  // The border sits 2 pixels inside the 480 by 140 image: 480 - 4 = 476 and 140 - 4 = 136.
  cv::rectangle(image, cv::Rect(2, 2, 476, 136), accent, 1);
  present(image);
}

}  // namespace Pelorin::App
