/*
 * Tests CameraInput over its capture sources: a fake that hands out fixed images and records the
 * requested size and rate, a real VideoCaptureSource reading an MJPG file, and the device-index
 * constructor on a machine with no camera. Each test opens the camera, reads SensorFrames and
 * checks how one image becomes one frame: its size, channel count, row-major bytes, modality,
 * source name and monotonic timestamp. A read before open, after close, on an empty image or after
 * the source fails returns false, and the frame passed in is left as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "Core/Input/CameraInput.h"
#include "Core/Platform/Clock.h"
#include "tests/Support/ScratchFolder.h"

#if defined(__SANITIZE_ADDRESS__)
// Opening the real camera probes USB through libgphoto2, whose port modules
// keep allocations and are unloaded before the leak check; only the slow
// unwinder reaches the library frame that scripts/lsan.supp names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

using Pelorin::Core::Input::CameraInput;
using Pelorin::Core::Input::ICaptureSource;
using Pelorin::Core::Input::VideoCaptureSource;
using Pelorin::Core::Sensor::SensorFrame;

namespace {

// Hands out fixed images; records what the camera asked of it.
class ImageSource final : public ICaptureSource {
 public:
  explicit ImageSource(std::vector<cv::Mat> images, bool opens = true)
      : images_(std::move(images)), opens_(opens) {}

  // Stores the outcome so isOpened reports it; built with opens false, the camera's open fails.
  bool open() override { return opened_ = opens_; }
  bool isOpened() const override { return opened_; }
  void request(int width, int height, double fps) override {
    requestedWidth = width;
    requestedHeight = height;
    requestedFps = fps;
  }
  // Hands out each image once, in order; once they run out every read returns false, like a source
  // that has stopped delivering.
  bool read(cv::Mat& image) override {
    if (next_ >= images_.size()) return false;
    image = images_[next_++];
    return true;
  }
  // Only clears the open flag; images already handed out stay consumed.
  void release() override { opened_ = false; }

  int requestedWidth = 0;
  int requestedHeight = 0;
  double requestedFps = 0.0;

 private:
  std::vector<cv::Mat> images_;
  bool opens_;
  bool opened_ = false;
  std::size_t next_ = 0;
};

// A 3-channel image whose pixel (x, y) is (x, y, x + y) modulo 256.
cv::Mat patterned(int width, int height) {
  // Channel values wrap at 256 through the uchar casts; pixel (3, 2) is (3, 2, 5).
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y),
                                            static_cast<uchar>(x + y));
    }
  }
  return image;
}

}  // namespace

TEST(CameraInput, NameModalityAndReadBeforeOpen) {
  // The camera takes ownership of the source.
  CameraInput camera(std::make_unique<ImageSource>(std::vector<cv::Mat>{patterned(4, 4)}));
  EXPECT_EQ(camera.name(), "Camera");
  EXPECT_EQ(camera.modality(), 0);
  SensorFrame frame;
  EXPECT_FALSE(camera.read(frame));
  // The failed read leaves the frame as constructed, so its modality keeps the value a fresh
  // SensorFrame has, which this check expects to be 10.
  EXPECT_EQ(frame.modality, 10);
  // Closing twice, and without ever opening, must pass without error.
  camera.close();
  camera.close();
}

TEST(CameraInput, OpenAsksFor640x480At30AndFailsWhenTheSourceDoesNotOpen) {
  auto source = std::make_unique<ImageSource>(std::vector<cv::Mat>{});
  // The raw pointer is kept before the move so the test can read what the camera requested; it
  // stays valid as long as the camera owns the source.
  ImageSource* seen = source.get();
  CameraInput camera(std::move(source));
  ASSERT_TRUE(camera.open());
  EXPECT_EQ(seen->requestedWidth, 640);
  EXPECT_EQ(seen->requestedHeight, 480);
  EXPECT_EQ(seen->requestedFps, 30.0);

  CameraInput closed(std::make_unique<ImageSource>(std::vector<cv::Mat>{patterned(2, 2)}, false));
  EXPECT_FALSE(closed.open());
  SensorFrame frame;
  EXPECT_FALSE(closed.read(frame));
}

TEST(CameraInput, FrameCarriesTheImageOfItsOwnSize) {
  const cv::Mat image = patterned(7, 5);
  CameraInput camera(std::make_unique<ImageSource>(std::vector<cv::Mat>{image}));
  ASSERT_TRUE(camera.open());
  SensorFrame frame;
  frame.format = 42;  // the camera leaves the format code alone
  const double before = Pelorin::Core::Platform::monotonicSeconds();
  ASSERT_TRUE(camera.read(frame));
  const double after = Pelorin::Core::Platform::monotonicSeconds();

  EXPECT_EQ(frame.modality, 0);
  EXPECT_EQ(frame.format, 42);
  EXPECT_EQ(frame.source, "Camera");
  EXPECT_EQ(frame.width, 7);
  EXPECT_EQ(frame.height, 5);
  EXPECT_EQ(frame.channels, 3);
  EXPECT_EQ(frame.sampleRate, 0);
  // 7 × 5 pixels × 3 channels = 105 bytes, with no padding between rows.
  ASSERT_EQ(frame.data.size(), 7u * 5u * 3u);
  // Row-major BGR bytes: pixel (x=3, y=2) at (2 * 7 + 3) * 3.
  const std::size_t at = (2 * 7 + 3) * 3;
  EXPECT_EQ(frame.data[at + 0], 3);
  EXPECT_EQ(frame.data[at + 1], 2);
  EXPECT_EQ(frame.data[at + 2], 5);
  // The same monotonic clock as the rest of the program.
  EXPECT_GE(frame.timestamp, before - 0.001);
  EXPECT_LE(frame.timestamp, after + 0.001);
}

TEST(CameraInput, NonContinuousRoiIsCopiedRowByRow) {
  const cv::Mat whole = patterned(16, 12);
  // A 5 × 4 window at (3, 2) inside a 16-pixel-wide image: its rows lie 48 bytes apart but hold
  // only 15, so the frame must pack them tightly. Its pattern values come from the whole image, so
  // byte 0 of window pixel (x, y) is 3 + x and byte 1 is 2 + y.
  const cv::Mat roi = whole(cv::Rect(3, 2, 5, 4));
  ASSERT_FALSE(roi.isContinuous());
  CameraInput camera(std::make_unique<ImageSource>(std::vector<cv::Mat>{roi}));
  ASSERT_TRUE(camera.open());
  SensorFrame frame;
  ASSERT_TRUE(camera.read(frame));
  ASSERT_EQ(frame.width, 5);
  ASSERT_EQ(frame.height, 4);
  ASSERT_EQ(frame.data.size(), 5u * 4u * 3u);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      const std::size_t at = static_cast<std::size_t>((y * 5 + x) * 3);
      EXPECT_EQ(frame.data[at + 0], 3 + x) << "x " << x << " y " << y;
      EXPECT_EQ(frame.data[at + 1], 2 + y) << "x " << x << " y " << y;
    }
  }
}

TEST(CameraInput, OneAndFourChannelImagesKeepTheirChannelCount) {
  // The Mat takes rows first: 3 rows × 2 columns × 1 channel = 6 bytes; the 2 × 2 BGRA image gives
  // 16.
  cv::Mat grey(3, 2, CV_8UC1, cv::Scalar(9));
  cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  CameraInput camera(std::make_unique<ImageSource>(std::vector<cv::Mat>{grey, bgra}));
  ASSERT_TRUE(camera.open());
  SensorFrame frame;
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame.channels, 1);
  EXPECT_EQ(frame.data.size(), 6u);
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame.channels, 4);
  EXPECT_EQ(frame.data.size(), 16u);
}

TEST(CameraInput, FailedReadsAndEmptyImagesGiveNothingForThatPass) {
  // The first image is an empty Mat, which the source reports as a successful read.
  CameraInput camera(std::make_unique<ImageSource>(std::vector<cv::Mat>{cv::Mat(), patterned(2, 2)}));
  ASSERT_TRUE(camera.open());
  SensorFrame frame;
  EXPECT_FALSE(camera.read(frame));  // empty image
  EXPECT_TRUE(camera.read(frame));
  EXPECT_FALSE(camera.read(frame));  // failed read
  camera.close();
  EXPECT_FALSE(camera.read(frame));
}

TEST(CameraInput, ReadsAVideoFileWrittenWithVideoWriter) {
  ScratchFolder scratch;
  const std::string path = scratch.file("clip.avi");
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                           cv::Size(320, 240));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 3; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(40, 120, 200)));
  }
  CameraInput camera(std::make_unique<VideoCaptureSource>(path));
  ASSERT_TRUE(camera.open());
  SensorFrame frame;
  int frames = 0;
  // The loop ends when the file runs out and read returns false; three frames were written.
  while (camera.read(frame)) {
    ++frames;
    // A file ignores the 640 x 480 request: frames have the file's size.
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    EXPECT_EQ(frame.channels, 3);
    ASSERT_EQ(frame.data.size(), 320u * 240u * 3u);
    // JPEG is lossy; the colour stays close.
    EXPECT_NEAR(frame.data[0], 40, 8);
    EXPECT_NEAR(frame.data[1], 120, 8);
    EXPECT_NEAR(frame.data[2], 200, 8);
  }
  EXPECT_EQ(frames, 3);
  camera.close();
}

TEST(CameraInput, NoCameraMeansOpenFailsWithoutAMessage) {
  // Constructed with device index 0; with no /dev/video0 open must fail, and the captured stdout
  // must stay empty.
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "a camera is attached";
  CameraInput camera(0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(camera.open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SensorFrame frame;
  EXPECT_FALSE(camera.read(frame));
  camera.close();
}
