#pragma once

// The request of a monitor_request input: method, path and body are the
// first three parts, then query names and values alternate (see
// Pelorin::Fuzz::InputParts); the last byte's bit 0 sets `tls`.

#include <cstdint>
#include <span>
#include <string>

#include "Core/Common/Binary.h"
#include "Core/Monitoring/MonitoringService.h"
#include "fuzz/common/FuzzSupport.h"

namespace Pelorin::Fuzz::MonitorRequest {

inline std::string text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline Core::Monitoring::MonitoringRequest request(std::span<const std::uint8_t> input) {
  Core::Monitoring::MonitoringRequest r;
  InputParts parts(input);
  r.method = text(parts.take());
  r.path = text(parts.take());
  r.body = text(parts.take());
  while (!parts.rest().empty()) {
    std::string name = text(parts.take());
    r.query[std::move(name)] = text(parts.take());
  }
  r.remoteAddress = "127.0.0.1";
  r.tls = !input.empty() && (input.back() & 1) != 0;
  return r;
}

// The input request() reads back as these parts and query pairs.
inline std::vector<std::uint8_t> encode(
    const std::string& method, const std::string& path, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& query = {}) {
  Core::Bytes out;
  Core::appendString32(out, method);
  Core::appendString32(out, path);
  Core::appendString32(out, body);
  for (const auto& [name, value] : query) {
    Core::appendString32(out, name);
    Core::appendString32(out, value);
  }
  return out;
}

}  // namespace Pelorin::Fuzz::MonitorRequest
