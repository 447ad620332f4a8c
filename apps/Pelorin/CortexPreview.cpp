/*
 * Copies a cortex field from the device to the host at a fixed interval, prints its mean and shows
 * it as a grey image.
 */
#include "apps/Pelorin/CortexPreview.h"

#include <cstdio>
#include <utility>

#include <opencv2/core.hpp>

#include "Core/Device/Device.h"

namespace Pelorin::App {

namespace {

// Only every 15th field crosses back from the device for display.
constexpr std::uint64_t kShowEvery = 15;

}  // namespace

CortexPreview::CortexPreview(std::string title, int x, int y, bool display)
    : SmallWindow(std::move(title), x, y, display) {}

void CortexPreview::show(const Core::GPU::Cortex::NeuralInput& input) {
  if (input.field == nullptr || input.width <= 0 || input.height <= 0) return;
  // Only fields that pass the check above are counted, so fields 15, 30, 45 and so on of those are
  // copied and shown.
  ++counter_;
  if (counter_ % kShowEvery != 0) return;

  const std::size_t cells =
      static_cast<std::size_t>(input.width) * static_cast<std::size_t>(input.height);
  // host_ is reused between shown fields and is resized to the current field's cell count each
  // time.
  host_.resize(cells);
  (void)Core::Device::copy(host_.data(), input.field, cells * sizeof(float),
                           Core::Device::CopyKind::DeviceToHost);
  double sum = 0.0;
  for (const float v : host_) sum += v;
  // cells is at least 1 here because both extents were checked positive, so the division is
  // defined.
  const double mean = sum / static_cast<double>(cells);
  std::printf("[CortexPreview:%s] snimek %llu | %dx%d | prumer = %.4f\n", title().c_str(),
              static_cast<unsigned long long>(counter_), input.width, input.height, mean);

  // OpenCV shows float images with 0 as black and 1 as white.
  present(cv::Mat(input.height, input.width, CV_32FC1, host_.data()));
}

}  // namespace Pelorin::App
