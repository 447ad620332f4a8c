/*
 * Checks RecordLog by filling it with records derived from their index and comparing every record
 * back. The cases cover growth to 300000 records, copies that are independent of their source,
 * moves that leave the source empty and usable again, and assign, which replaces the whole
 * contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Core/Common/RecordLog.h"

using Pelorin::Core::RecordLog;

namespace {

struct Record {
  std::uint64_t key;
  double value;
  std::uint8_t tag;
};

Record recordOf(std::uint64_t i) {
  // All three fields depend on i, so a misplaced or repeated record shows up as a mismatch. For
  // example, i = 252 gives key 1995588, value 84 and tag 1, because the tag wraps every 251.
  return Record{i * 7919, static_cast<double>(i) / 3.0, static_cast<std::uint8_t>(i % 251)};
}

// Every record of `log` is recordOf(first + i).
void expectRecords(const RecordLog<Record>& log, std::size_t count, std::uint64_t first = 0) {
  ASSERT_EQ(log.size(), count);
  // The distance from begin to end is checked separately from size(), so iteration covers exactly
  // the stored records.
  ASSERT_EQ(log.end() - log.begin(), static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const Record expected = recordOf(first + i);
    ASSERT_EQ(log[i].key, expected.key) << i;
    ASSERT_EQ(log[i].value, expected.value) << i;
    ASSERT_EQ(log[i].tag, expected.tag) << i;
  }
}

}  // namespace

TEST(RecordLogTest, AppendedRecordsSurviveEveryGrowth) {
  RecordLog<Record> log;
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(log.view().empty());
  // Far past the first blocks, into sizes the allocator maps on their own.
  const std::size_t count = 300000;
  // Records pushed later must not disturb earlier ones as the storage grows, so every record is
  // compared after the last push.
  for (std::uint64_t i = 0; i < count; ++i) log.push_back(recordOf(i));
  expectRecords(log, count);
  EXPECT_EQ(log.view().size(), count);
}

TEST(RecordLogTest, CopiesAreDeepAndMovesEmptyTheSource) {
  RecordLog<Record> log;
  for (std::uint64_t i = 0; i < 40; ++i) log.push_back(recordOf(i));

  RecordLog<Record> copy(log);
  copy.push_back(recordOf(40));
  expectRecords(log, 40);
  // Pushing to the copy leaves the original at 40 records, which shows the copy is deep.
  expectRecords(copy, 41);

  RecordLog<Record> assigned;
  assigned.push_back(recordOf(99));
  assigned = copy;
  expectRecords(assigned, 41);

  RecordLog<Record> moved(std::move(copy));
  expectRecords(moved, 41);
  EXPECT_TRUE(copy.empty());
  assigned = std::move(moved);
  expectRecords(assigned, 41);
  EXPECT_TRUE(moved.empty());
  // A moved-from log accepts new records and starts again from one.
  moved.push_back(recordOf(0));
  expectRecords(moved, 1);
}

TEST(RecordLogTest, AssignReplacesTheContents) {
  std::vector<Record> source;
  for (std::uint64_t i = 5; i < 25; ++i) source.push_back(recordOf(i));
  RecordLog<Record> log;
  for (std::uint64_t i = 0; i < 100; ++i) log.push_back(recordOf(i));
  // assign replaces rather than appends: the 100 records become the 20 from source, starting at
  // recordOf(5).
  log.assign(source);
  expectRecords(log, 20, 5);
  log.push_back(recordOf(25));
  expectRecords(log, 21, 5);
  // Assigning an empty list empties the log.
  log.assign({});
  EXPECT_TRUE(log.empty());
}
