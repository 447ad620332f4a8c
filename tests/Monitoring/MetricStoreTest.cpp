/*
 * Checks the metric store's counters and their JSON form. A fresh store reports zeros, and a
 * retention of zero throws when the store is built. The stats document keeps a fixed key order
 * with the schema key first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Core/Monitoring/MetricStore.h"

using namespace Pelorin::Core::Monitoring;

TEST(MetricStore, NewStoreCountsNothing) {
  const MetricStore store(true, 1024);
  const auto stats = store.stats();
  EXPECT_EQ(stats.acceptedWrites, 0u);
  EXPECT_EQ(stats.droppedSamples, 0u);
  EXPECT_EQ(stats.rejectedSeries, 0u);
  EXPECT_EQ(stats.series, 0u);
  EXPECT_EQ(metricsStatsJson(stats),
            "{\"schema\":\"nivora-metrics-stats/1\",\"accepted_writes\":0,\"dropped_samples\":0,"
            "\"rejected_series\":0,\"series\":0}");
}

TEST(MetricStore, ZeroRetentionIsRefused) {
  try {
    MetricStore store(true, 0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "metric retention must be non-zero");
  }
}

TEST(MetricStore, DocumentKeepsEachCounterInItsPlace) {
  // Each field gets a distinct value, the last being 2^64-1, so a counter written under another
  // key, or one that loses digits, fails the comparison.
  const MetricStoreStats stats{1, 22, 333, 18446744073709551615ULL};
  const std::string text = metricsStatsJson(stats);
  EXPECT_EQ(text,
            "{\"schema\":\"nivora-metrics-stats/1\",\"accepted_writes\":1,\"dropped_samples\":22,"
            "\"rejected_series\":333,\"series\":18446744073709551615}");
  const auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc["series"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(doc.begin().key(), "schema");
}
