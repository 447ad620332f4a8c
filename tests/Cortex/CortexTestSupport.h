/*
 * Shared helpers for the cortex tests. UploadedFrame uploads a SensorFrame through
 * GpuUploadManager and releases it when it goes out of scope. makeFrame builds a frame field by
 * field, and download copies a cortex output field back into a host vector. The CortexTest fixture
 * resets injected faults and the last device error before and after every test, so one test's
 * faults do not leak into the next.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/GPU/Cortex/NeuralInput.h"
#include "Core/Mind/GpuFrame.h"
#include "Core/Mind/GpuUploadManager.h"
#include "Core/Sensor/SensorFrame.h"

// A frame uploaded to the (host) device for the test's lifetime.
class UploadedFrame {
 public:
  // Uploads in the initializer so the frame is on the device before any test code uses gpu().
  explicit UploadedFrame(const Pelorin::Core::Sensor::SensorFrame& frame)
      : gpu_(Pelorin::Core::Mind::GpuUploadManager::upload(frame)) {}
  ~UploadedFrame() { Pelorin::Core::Mind::GpuUploadManager::release(gpu_); }
  // Copying is deleted, so each upload is released by exactly one destructor.
  UploadedFrame(const UploadedFrame&) = delete;
  UploadedFrame& operator=(const UploadedFrame&) = delete;

  Pelorin::Core::Mind::GpuFrame& gpu() { return gpu_; }

 private:
  Pelorin::Core::Mind::GpuFrame gpu_;
};

inline Pelorin::Core::Sensor::SensorFrame makeFrame(int modality, std::vector<std::uint8_t> data,
                                                    int width, int height, int channels) {
  Pelorin::Core::Sensor::SensorFrame f;
  f.modality = modality;
  f.data = std::move(data);
  f.width = width;
  f.height = height;
  f.channels = channels;
  return f;
}

// The field copied back to the host.
inline std::vector<float> download(const Pelorin::Core::GPU::Cortex::NeuralInput& input) {
  // Sizes the vector as width x height, computed in size_t so a large field's product does not
  // overflow int.
  std::vector<float> host(static_cast<std::size_t>(input.width) *
                          static_cast<std::size_t>(input.height));
  (void)Pelorin::Core::Device::copyToHost(host.data(), input.field, host.size());
  return host;
}

// Clears injected faults and the last error around each test.
class CortexTest : public testing::Test {
 protected:
  void SetUp() override {
    Pelorin::Core::Device::faults::clearFaults();
    (void)Pelorin::Core::Device::getLastError();
  }
  // Runs the same reset after the test, leaving no armed fault or pending error for the next one.
  void TearDown() override { SetUp(); }
};
