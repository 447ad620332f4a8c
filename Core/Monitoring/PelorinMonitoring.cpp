#include "Core/Monitoring/PelorinMonitoring.h"

#include <cstdio>
#include <utility>

namespace Pelorin::Core::Monitoring {

struct PelorinMonitoring::Impl {
  Impl(std::string modelSource, std::string networkName, int port)
      : modelSource(std::move(modelSource)), networkName(std::move(networkName)), port(port) {}

  const std::string modelSource;
  const std::string networkName;
  const int port;
};

PelorinMonitoring::PelorinMonitoring(std::string modelSource, std::string networkName, int port)
    : impl_(std::make_unique<Impl>(std::move(modelSource), std::move(networkName), port)) {}

PelorinMonitoring::~PelorinMonitoring() = default;

void PelorinMonitoring::start() {
  std::printf(
      "[monitoring] HTTP server monitoringu neni v tomto sestaveni; port %d zustava zavreny\n",
      impl_->port);
}

void PelorinMonitoring::recordSensorFrame(std::string_view, int, int, std::uint64_t) {}

void PelorinMonitoring::recordMindTick() {}

}  // namespace Pelorin::Core::Monitoring
