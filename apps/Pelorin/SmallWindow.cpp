#include "apps/Pelorin/SmallWindow.h"

#include <utility>

#include <opencv2/highgui.hpp>

namespace Pelorin::App {

SmallWindow::SmallWindow(std::string title, int x, int y, bool display)
    : title_(std::move(title)), x_(x), y_(y), display_(display) {}

void SmallWindow::present(const cv::Mat& image) {
  // A copy: the caller may reuse the image's memory.
  lastImage_ = image.clone();
  if (display_ && !opened_) {
    // Without the tool bar: Qt's default window opens a modal context menu
    // on a right click, which would hold the main loop until dismissed.
    cv::namedWindow(title_, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    opened_ = true;
  }
  if (display_) cv::imshow(title_, image);
  if (!moved_ && x_ >= 0) {
    if (display_) cv::moveWindow(title_, x_, y_);
    moved_ = true;
  }
}

}  // namespace Pelorin::App
