#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace Pelorin::App {

// What the small OpenCV windows share: a title, a screen position (a negative
// x is never moved to) and the moved latch. No window exists before its first
// image is shown; it is moved once, right after that. With `display` false
// nothing reaches highgui and the last image is only kept, so the drawing can
// be read without a display.
class SmallWindow {
 public:
  SmallWindow(std::string title, int x, int y, bool display = true);
  virtual ~SmallWindow() = default;

  const std::string& title() const { return title_; }
  bool moved() const { return moved_; }
  // The image shown last (empty before the first one).
  const cv::Mat& lastImage() const { return lastImage_; }

 protected:
  // Shows `image` under the title and moves the window once.
  void present(const cv::Mat& image);

 private:
  const std::string title_;
  const int x_;
  const int y_;
  const bool display_;
  bool moved_ = false;
  bool opened_ = false;
  cv::Mat lastImage_;
};

}  // namespace Pelorin::App
