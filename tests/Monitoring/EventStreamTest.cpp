/*
 * Tests the bounded, epoch-tagged event stream and its Server-Sent Events rendering. The checks
 * cover constructor and read-limit errors, numbering on append, reads from an (epoch, sequence)
 * cursor against a table of cases, empty and epoch-mismatch reads, the gap frame written before
 * events, kind names, and the JSON text of one event. Most tests share streamHolding9To20, a
 * 12-slot stream that has already dropped events 1 to 8. frames turns a rendered body into lists
 * of lines so tests compare whole frames rather than raw text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Monitoring/EventStream.h"

using namespace Pelorin::Core::Monitoring;
using nlohmann::ordered_json;

namespace {

// The largest std::uint64_t value, used as the highest possible sequence and cursor.
constexpr std::uint64_t kMax = 18446744073709551615ULL;

// A stream of capacity 12 after 20 appends: events 9 to 20 held, epoch 1.
std::unique_ptr<EventStream> streamHolding9To20() {
  // Capacity 12 keeps only the last 12 of the 20 appends: 20 - 12 = 8 are dropped, so every read
  // reports retainedFrom 9.
  auto stream = std::make_unique<EventStream>("pelorin-live", 1, 12);
  for (int i = 1; i <= 20; ++i) {
    MonitoringEvent event;
    event.systemId = "pelorin-live";
    // i % 7 cycles through the seven kinds, so event 9 is kind 2 and event 10 is kind 3, as the
    // frame test expects.
    event.kind = static_cast<MonitoringEventKind>(i % 7);
    event.entityId = "engine:pelorin-live/pelorin-mind";
    event.message = "event " + std::to_string(i);
    // Negative logical times and observedAtNs 1000 + i give each event distinct field values, so
    // the JSON check for event 9 can name -9 and 1009 exactly.
    event.logicalTime = -i;
    event.observedAtNs = 1000 + i;
    stream->append(event);
  }
  return stream;
}

// Reduces a read result to its sequence numbers so table rows can compare against range().
std::vector<std::uint64_t> sequences(const EventReadResult& result) {
  std::vector<std::uint64_t> out;
  for (const auto& event : result.events) out.push_back(event.sequence);
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  // Inclusive at both ends, so range(9, 20) has 12 entries, one per held event.
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// Splits an SSE body into frames, checking each ends in an empty line, and
// parses every data line as JSON.
std::vector<std::vector<std::string>> frames(const std::string& body) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // An empty line closes the frame collected so far and starts a new one.
    if (line.empty()) {
      out.push_back(current);
      current.clear();
      continue;
    }
    // rfind at position 0 is a prefix test; the six characters of "data: " are cut off before the
    // rest is checked as JSON.
    if (line.rfind("data: ", 0) == 0) {
      EXPECT_TRUE(ordered_json::accept(line.substr(6))) << line;
    }
    current.push_back(line);
  }
  EXPECT_TRUE(current.empty()) << "frame without closing empty line";
  // getline drops the final newline, so the body text itself is checked to end in a blank line; an
  // empty body gives no frames and passes.
  EXPECT_TRUE(body.empty() || body.ends_with("\n\n"));
  return out;
}

}  // namespace

// Empty system, epoch 0 and capacity 0 must each throw the same invalid_argument. Unary + turns
// each captureless lambda into a plain function pointer, so all three share one type in the
// initializer list.
TEST(EventStream, ConstructionAndLimitErrors) {
  for (auto make : {+[] { EventStream("", 1, 1); }, +[] { EventStream("s", 0, 1); },
                    +[] { EventStream("s", 1, 0); }}) {
    try {
      make();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "event stream requires system, epoch and bounded capacity");
    }
  }
  // A valid stream still refuses a read whose limit is 0.
  EventStream stream("s", 1, 1);
  try {
    (void)stream.read({}, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "event read limit must be non-zero");
  }
}

// append ignores the epoch and sequence already set on the event (both 99). It numbers from 1
// under the stream's own epoch 3, and head reports (epoch, last sequence), which is (3, 0) before
// any append.
TEST(EventStream, HeadAndAppendNumbering) {
  EventStream stream("pelorin-live", 3, 2);
  EXPECT_EQ(stream.head(), (std::pair<std::uint64_t, std::uint64_t>{3, 0}));
  MonitoringEvent event;
  event.epoch = 99;
  event.sequence = 99;
  EXPECT_EQ(stream.append(event), 1u);
  EXPECT_EQ(stream.append(event), 2u);
  EXPECT_EQ(stream.append(event), 3u);
  EXPECT_EQ(stream.head(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  // Capacity 2 has dropped sequence 1, so a read from {0, 0} returns 2 and 3 with retainedFrom 2.
  // A cursor epoch of 0 is accepted here, as in the table below.
  const auto result = stream.read({0, 0}, 10);
  EXPECT_EQ(sequences(result), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(result.events[0].epoch, 3u);
  EXPECT_EQ(result.retainedFrom, 2u);
}

TEST(EventStream, ReadsAgainstCursorTable) {
  const auto stream = streamHolding9To20();
  struct Row {
    const char* name;
    EventCursor cursor;
    std::uint64_t limit;
    EventReadStatus status;
    std::uint64_t cursorOut;
    std::uint64_t lost;
    std::vector<std::uint64_t> events;
  };
  // Worked rows: cursor {1, 3} is behind retainedFrom 9, so 4 to 8 are lost (5) and the status is
  // gap, while {1, 8} is exactly one before 9 and loses nothing. Limit 3 from 0 loses 1 to 8 and
  // returns a cursor of 11, the last event returned. Cursors at or past head come back unchanged
  // with no events. Another epoch gives epochMismatch with cursor 8, one before retainedFrom.
  const Row rows[] = {
      {"behind: gap then all held", {1, 3}, 256, EventReadStatus::gap, 20, 5, range(9, 20)},
      {"just behind: no gap", {1, 8}, 256, EventReadStatus::ok, 20, 0, range(9, 20)},
      {"epoch 0 matches", {0, 8}, 256, EventReadStatus::ok, 20, 0, range(9, 20)},
      {"up to date", {1, 20}, 256, EventReadStatus::ok, 20, 0, {}},
      {"limit 3 from the start", {1, 0}, 3, EventReadStatus::gap, 11, 8, {9, 10, 11}},
      {"limit 1 mid-way", {1, 12}, 1, EventReadStatus::ok, 13, 0, {13}},
      {"cursor beyond head", {1, 25}, 256, EventReadStatus::ok, 25, 0, {}},
      {"largest cursor", {1, kMax}, 256, EventReadStatus::ok, kMax, 0, {}},
      {"other epoch", {2, 3}, 256, EventReadStatus::epochMismatch, 8, 0, {}},
  };
  for (const auto& row : rows) {
    const auto result = stream->read(row.cursor, row.limit);
    EXPECT_EQ(result.status, row.status) << row.name;
    EXPECT_EQ(result.epoch, 1u) << row.name;
    EXPECT_EQ(result.cursor, row.cursorOut) << row.name;
    // retainedFrom is 9 in every row, whatever the status.
    EXPECT_EQ(result.retainedFrom, 9u) << row.name;
    EXPECT_EQ(result.lost, row.lost) << row.name;
    EXPECT_EQ(sequences(result), row.events) << row.name;
  }
}

// With nothing appended, retainedFrom is 1, the cursor stays 0 and an ok result renders as an
// empty body.
TEST(EventStream, EmptyStreamReads) {
  EventStream stream("pelorin-live", 1, 2048);
  const auto ok = stream.read({1, 0}, 256);
  EXPECT_EQ(ok.status, EventReadStatus::ok);
  EXPECT_EQ(ok.retainedFrom, 1u);
  EXPECT_EQ(ok.cursor, 0u);
  EXPECT_EQ(serverSentEventsBody(ok), "");

  // Nothing held means nothing was lost, even for a cursor far ahead.
  EXPECT_EQ(stream.read({1, 500}, 256).status, EventReadStatus::ok);

  // A mismatch on an empty stream still renders one frame naming the current epoch, with no id
  // line.
  const auto mismatch = stream.read({2, 0}, 256);
  EXPECT_EQ(mismatch.status, EventReadStatus::epochMismatch);
  EXPECT_EQ(mismatch.cursor, 0u);
  EXPECT_EQ(serverSentEventsBody(mismatch),
            "event: epoch_mismatch\ndata: {\"current_epoch\":1}\n\n");
}

// Limit 2 from {1, 3} gives three frames: a gap, then events 9 and 10. The gap's id 1:8 is one
// before retainedFrom, and event ids are written as epoch:sequence.
TEST(EventStream, GapFrameThenEventFrames) {
  const auto stream = streamHolding9To20();
  const std::string body = serverSentEventsBody(stream->read({1, 3}, 2));
  const auto split = frames(body);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0], (std::vector<std::string>{"event: gap", "id: 1:8",
                                                "data: {\"lost\":5,\"retained_from\":9}"}));
  // Event 9: kind 9 % 7 = 2 (scheduling), logical time -9, observed 1009.
  EXPECT_EQ(split[1],
            (std::vector<std::string>{
                "event: scheduling", "id: 1:9",
                "data: {\"entity_id\":\"engine:pelorin-live/pelorin-mind\",\"epoch\":1,"
                "\"kind\":\"scheduling\",\"logical_time\":-9,\"message\":\"event 9\","
                "\"observed_at_ns\":1009,\"sequence\":9,\"system_id\":\"pelorin-live\"}"}));
  // Event 10: 10 % 7 = 3, named residency.
  EXPECT_EQ(split[2][0], "event: residency");
  EXPECT_EQ(split[2][1], "id: 1:10");
}

// Epoch 7 against the stream's epoch 1 returns no events even though 12 are held.
TEST(EventStream, EpochMismatchFrameCarriesNoEvents) {
  const auto stream = streamHolding9To20();
  const auto result = stream->read({7, 0}, 256);
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(serverSentEventsBody(result), "event: epoch_mismatch\ndata: {\"current_epoch\":1}\n\n");
}

TEST(EventStream, EveryKindNameAndEscapedEventJson) {
  const char* names[] = {"lifecycle", "routing", "scheduling", "residency",
                         "run",       "command", "error"};
  for (int k = 0; k <= 6; ++k) {
    EXPECT_EQ(monitoringEventKindName(static_cast<MonitoringEventKind>(k)), names[k]);
  }
  // Kind values above 6 or below 0 are both named error.
  EXPECT_EQ(monitoringEventKindName(static_cast<MonitoringEventKind>(42)), "error");
  EXPECT_EQ(monitoringEventKindName(static_cast<MonitoringEventKind>(-1)), "error");

  MonitoringEvent event;
  event.systemId = "s";
  // Kind 9 is out of range, so the JSON kind below is error.
  event.kind = static_cast<MonitoringEventKind>(9);
  event.message = "line1\nline2\r\t\"q\"\\\x02\x0c\xC3\x97";
  event.epoch = 2;
  event.sequence = kMax;
  // The smallest int64 is written as -max - 1 because the literal 9223372036854775808 does not fit
  // in long long.
  event.logicalTime = -9223372036854775807LL - 1;
  const std::string text = event.toJson();
  EXPECT_EQ(text,
            "{\"entity_id\":\"\",\"epoch\":2,\"kind\":\"error\","
            "\"logical_time\":-9223372036854775808,"
            "\"message\":\"line1\\nline2\\r\\t\\\"q\\\"\\\\\\u0002\\u000c\xC3\x97\","
            "\"observed_at_ns\":0,\"sequence\":18446744073709551615,\"system_id\":\"s\"}");
  // A line feed in a message must never break the data line of a frame.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Parsing the text back recovers the exact message bytes.
  const auto doc = ordered_json::parse(text);
  EXPECT_EQ(doc["message"], event.message);
}

// A cursor at or past head gets an ok result with no events, so the body is empty rather than a
// gap frame.
TEST(EventStream, LargestCursorWithHeldEventsIsQuiet) {
  const auto stream = streamHolding9To20();
  EXPECT_EQ(serverSentEventsBody(stream->read({1, kMax}, 256)), "");
  EXPECT_EQ(serverSentEventsBody(stream->read({1, 20}, 256)), "");
}
