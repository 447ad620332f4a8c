#pragma once

#include <cstdint>
#include <string>

namespace Pelorin::Core::Mind {

// A sensor frame's bytes on the device with the header fields the cortexes
// need. Made by GpuUploadManager::upload and freed by GpuUploadManager::release.
struct GpuFrame {
  // 0 vision, 1 audio, 2 text; 10 until filled.
  std::int32_t modality = 10;
  std::string source;
  // Device bytes; null when there are none.
  std::uint8_t* data = nullptr;
  // Byte count of `data`; 0 when `data` is null.
  std::uint64_t bytes = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  // Seconds.
  double timestamp = 0.0;
};

}  // namespace Pelorin::Core::Mind
