#pragma once

// The request of a monitor_request input: method, path and body are the
// first three parts, then query names and values alternate (see
// Pelorin::Fuzz::InputParts); the last byte's bit 0 sets `tls`.

#include <cstdint>
#include <span>
#include <string>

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
  std::vector<std::uint8_t> out;
  auto part = [&](const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), s.begin(), s.end());
  };
  part(method);
  part(path);
  part(body);
  for (const auto& [name, value] : query) {
    part(name);
    part(value);
  }
  return out;
}

}  // namespace Pelorin::Fuzz::MonitorRequest
