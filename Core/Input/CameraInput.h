#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "Core/Sensor/ISensorInput.h"

namespace Pelorin::Core::Input {

// Where the camera's images come from. The program uses an OpenCV capture on
// a device; tests hand in a video file or fixed images.
class ICaptureSource {
 public:
  virtual ~ICaptureSource() = default;
  // True when the source is ready for read.
  virtual bool open() = 0;
  virtual bool isOpened() const = 0;
  // Asks for a frame size and rate; the source may ignore it.
  virtual void request(int width, int height, double fps) = 0;
  // The next image; false on a failed read.
  virtual bool read(cv::Mat& image) = 0;
  virtual void release() = 0;
};

// An OpenCV VideoCapture on a device index (any back end) or on a file.
class VideoCaptureSource final : public ICaptureSource {
 public:
  explicit VideoCaptureSource(int deviceIndex);
  explicit VideoCaptureSource(std::string path);

  bool open() override;
  bool isOpened() const override;
  void request(int width, int height, double fps) override;
  bool read(cv::Mat& image) override;
  void release() override;

 private:
  const int deviceIndex_;
  const std::string path_;
  cv::VideoCapture capture_;
};

// The camera as a sensor of modality 0 named "Camera". Frames carry the
// image's own size, its channel order as captured (BGR for colour cameras)
// and rows of width x channels bytes; the format code is left as it was.
class CameraInput final : public Sensor::ISensorInput {
 public:
  // Captures from device `deviceIndex` (main uses 0).
  explicit CameraInput(int deviceIndex);
  // Captures from `source`.
  explicit CameraInput(std::unique_ptr<ICaptureSource> source);
  ~CameraInput() override;

  CameraInput(const CameraInput&) = delete;
  CameraInput& operator=(const CameraInput&) = delete;

  std::string name() const override;
  int modality() const override;
  // Opens the source and asks for 640 x 480 at 30 frames per second.
  bool open() override;
  // False when not open, on a failed read and on an empty image.
  bool read(Sensor::SensorFrame& frame) override;
  void close() override;

 private:
  std::unique_ptr<ICaptureSource> capture_;
};

}  // namespace Pelorin::Core::Input
