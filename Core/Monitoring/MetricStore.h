#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace Pelorin::Core::Monitoring {

struct MetricStoreStats {
  std::uint64_t acceptedWrites = 0;  // writes the store took
  std::uint64_t droppedSamples = 0;  // samples the store let go
  std::uint64_t rejectedSeries = 0;  // series the store refused
  std::uint64_t series = 0;          // series it holds
};

// The monitor's metric series and the running counters about writes to them.
// Thread-safe: every access takes the store's mutex.
class MetricStore {
 public:
  // Throws std::invalid_argument "metric retention must be non-zero" when
  // `retention` is 0.
  MetricStore(bool enabled, std::uint64_t retention);

  MetricStore(const MetricStore&) = delete;
  MetricStore& operator=(const MetricStore&) = delete;

  // A consistent copy of the four counters.
  MetricStoreStats stats() const;

  bool enabled() const { return enabled_; }
  std::uint64_t retention() const { return retention_; }

 private:
  struct Sample {
    std::int64_t timestampNs = 0;
    double value = 0.0;
  };

  const bool enabled_;
  const std::uint64_t retention_;  // most samples kept per series
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Sample>> seriesByName_;
  MetricStoreStats stats_;
};

// The "nivora-metrics-stats/1" document: schema, then accepted_writes,
// dropped_samples, rejected_series and series in decimal, without whitespace.
std::string metricsStatsJson(const MetricStoreStats& stats);

}  // namespace Pelorin::Core::Monitoring
