/*
 * Builds the metric store, refusing a zero retention, and exposes its counters: stats() copies
 * them under the store's mutex, and metricsStatsJson writes such a copy as a fixed-order JSON
 * document without whitespace.
 */
#include "Core/Monitoring/MetricStore.h"

#include <stdexcept>

namespace Pelorin::Core::Monitoring {

MetricStore::MetricStore(bool enabled, std::uint64_t retention)
    : enabled_(enabled), retention_(retention) {
  if (retention == 0) throw std::invalid_argument("metric retention must be non-zero");
}

MetricStoreStats MetricStore::stats() const {
  // Copying under the lock gives four counters from one moment, never a mix of two writes.
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::string metricsStatsJson(const MetricStoreStats& stats) {
  std::string out = "{\"schema\":\"nivora-metrics-stats/1\",\"accepted_writes\":";
  out += std::to_string(stats.acceptedWrites);
  out += ",\"dropped_samples\":";
  out += std::to_string(stats.droppedSamples);
  out += ",\"rejected_series\":";
  out += std::to_string(stats.rejectedSeries);
  out += ",\"series\":";
  out += std::to_string(stats.series);
  out += '}';
  return out;
}

}  // namespace Pelorin::Core::Monitoring
