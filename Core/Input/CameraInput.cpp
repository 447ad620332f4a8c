/*
 * Implements the camera sensor on top of an ICaptureSource; VideoCaptureSource wraps an OpenCV
 * VideoCapture opened on a device index or on a file path. CameraInput::open opens the source and
 * asks for 640 x 480 at 30 frames per second. read copies each captured image into a SensorFrame
 * with its own size and channel count and a timestamp in seconds, and close releases the source.
 */
#include "Core/Input/CameraInput.h"

#include <cstring>
#include <utility>

namespace Pelorin::Core::Input {

VideoCaptureSource::VideoCaptureSource(int deviceIndex) : deviceIndex_(deviceIndex) {}

VideoCaptureSource::VideoCaptureSource(std::string path)
    : deviceIndex_(-1), path_(std::move(path)) {}

bool VideoCaptureSource::open() {
  // An empty path selects the device index, so the path constructor given an empty string opens
  // index -1.
  if (path_.empty()) return capture_.open(deviceIndex_, cv::CAP_ANY);
  return capture_.open(path_, cv::CAP_ANY);
}

bool VideoCaptureSource::isOpened() const { return capture_.isOpened(); }

void VideoCaptureSource::request(int width, int height, double fps) {
  capture_.set(cv::CAP_PROP_FRAME_WIDTH, width);
  capture_.set(cv::CAP_PROP_FRAME_HEIGHT, height);
  capture_.set(cv::CAP_PROP_FPS, fps);
}

bool VideoCaptureSource::read(cv::Mat& image) { return capture_.read(image); }

void VideoCaptureSource::release() { capture_.release(); }

CameraInput::CameraInput(int deviceIndex)
    : capture_(std::make_unique<VideoCaptureSource>(deviceIndex)) {}

CameraInput::CameraInput(std::unique_ptr<ICaptureSource> source) : capture_(std::move(source)) {}

CameraInput::~CameraInput() = default;

std::string CameraInput::name() const { return "Camera"; }

int CameraInput::modality() const { return 0; }

bool CameraInput::open() {
  // Both checks must pass, because a source can report success from open without being ready.
  if (!capture_->open() || !capture_->isOpened()) return false;
  // The camera may deliver another size; frames carry whatever it gives.
  capture_->request(640, 480, 30.0);
  return true;
}

bool CameraInput::read(Sensor::SensorFrame& frame) {
  if (!capture_->isOpened()) return false;
  cv::Mat image;
  if (!capture_->read(image) || image.empty()) return false;
  // A non-continuous image, such as a view into a larger one, is cloned so that the single copy
  // below reads its rows back to back.
  if (!image.isContinuous()) image = image.clone();

  frame.modality = 0;
  frame.source = name();
  frame.width = image.cols;
  frame.height = image.rows;
  frame.channels = image.channels();
  // elemSize counts every channel of a pixel: a 640 x 480 BGR image gives 3 * 307,200 = 921,600
  // bytes.
  const std::size_t bytes = image.elemSize() * image.total();
  frame.data.resize(bytes);
  if (bytes > 0) std::memcpy(frame.data.data(), image.data, bytes);
  // Tick count over tick frequency gives seconds on OpenCV's own clock.
  frame.timestamp = static_cast<double>(cv::getTickCount()) / cv::getTickFrequency();
  return true;
}

void CameraInput::close() { capture_->release(); }

}  // namespace Pelorin::Core::Input
