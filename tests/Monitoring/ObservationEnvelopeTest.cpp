/*
 * Tests the observation envelope's identifier rule, the name tables for kinds and states, the
 * messages returned by validate() and the JSON that toJson() writes. The two builders give a valid
 * system envelope and a host envelope derived from it. Each table row changes a few fields and
 * compares the whole message list, so both the set of checks and their order are fixed. toJson()
 * validates before writing. Its output is compact, with keys sorted alphabetically at every level,
 * absent records written as null, and doubles written with 17 significant digits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Monitoring/ObservationEnvelope.h"
#include "MonitoringFixture.h"

using namespace Pelorin::Core::Monitoring;
using monitoring_test::keysInOrder;
using Messages = std::vector<std::string>;

namespace {

// The valid baseline has a system entity whose id equals system_id, no parent and a non-zero
// epoch. The schema is left at its default, and the "valid system" row shows that the default is
// the supported one.
ObservationEnvelope systemEnvelope() {
  ObservationEnvelope e;
  e.system_id = "pelorin-live";
  e.epoch = 1;
  e.entity = {EntityKind::system, "pelorin-live", std::nullopt};
  return e;
}

// Copies the system envelope so that system_id and epoch stay shared, and only swaps the entity
// for a host whose parent names the system.
ObservationEnvelope hostEnvelope() {
  ObservationEnvelope e = systemEnvelope();
  e.entity = {EntityKind::host, "local", "pelorin-live"};
  return e;
}

// Sets only the two fields the bounds checks read; every other field keeps its default.
ObservedRecord observed(double pressure, std::uint64_t lastObservedNs) {
  ObservedRecord o;
  o.pressure = pressure;
  o.last_observed_ns = lastObservedNs;
  return o;
}

}  // namespace

TEST(EntityId, IdentifierRule) {
  struct Row {
    std::string id;
    bool valid;
  };
  // Accepted ids include non-ASCII bytes, the 0x7f byte and punctuation. Rejected ids are the
  // empty string and those holding a space, tab, '/', ':', '\\' or NUL. The NUL case is built with
  // an explicit length of 3 so the byte after the NUL stays in the string.
  const Row rows[] = {
      {"gpu0", true},       {"pelorin-mind", true}, {"m\xC3\xA9ni\xC4\x8D", true},
      {"a.b_c~!", true},    {"\x7f", true},         {"", false},
      {"has space", false}, {"a/b", false},         {"a:b", false},
      {"a\\b", false},      {"tab\t", false},       {std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) EXPECT_EQ(isValidEntityId(row.id), row.valid) << row.id;
}

TEST(EntityId, TextFormAndNames) {
  // With a parent the text form is kind:parent/id; without one it is kind:id. A kind outside the
  // table, such as 11, prints as "unknown".
  EXPECT_EQ((EntityId{EntityKind::host, "local", "pelorin-live"}.toString()),
            "host:pelorin-live/local");
  EXPECT_EQ((EntityId{EntityKind::system, "s1", std::nullopt}.toString()), "system:s1");
  EXPECT_EQ((EntityId{static_cast<EntityKind>(11), "x", std::nullopt}.toString()), "unknown:x");

  const char* kinds[] = {"system", "host",    "device",   "engine", "network", "module",
                         "run",    "session", "artifact", "tensor", "trace"};
  // Kinds 0 through 10 map to names in enum order, and -1 falls back to "unknown".
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(entityKindName(static_cast<EntityKind>(k)), kinds[k]);
  EXPECT_EQ(entityKindName(static_cast<EntityKind>(-1)), "unknown");

  // Only values 0 to 3 have names. Value 0 is itself named "unknown", so an out-of-range 4 reads
  // the same as 0.
  EXPECT_EQ(healthStateName(static_cast<HealthState>(0)), "unknown");
  EXPECT_EQ(healthStateName(static_cast<HealthState>(1)), "healthy");
  EXPECT_EQ(healthStateName(static_cast<HealthState>(2)), "degraded");
  EXPECT_EQ(healthStateName(static_cast<HealthState>(3)), "unhealthy");
  EXPECT_EQ(healthStateName(static_cast<HealthState>(4)), "unknown");

  const char* lifecycles[] = {"declared", "provisioning", "ready",   "running",
                              "paused",   "stopping",     "stopped", "failed"};
  for (int s = 0; s <= 7; ++s) {
    EXPECT_EQ(lifecycleStateName(static_cast<LifecycleState>(s)), lifecycles[s]);
  }
  EXPECT_EQ(lifecycleStateName(static_cast<LifecycleState>(8)), "unknown");
}

// validate() collects every failing check rather than stopping at the first. The checks run in
// this order: schema, system_id, epoch, entity id, parent id, system-has-parent, system-id-match,
// pressure, then last_observed.
TEST(ObservationEnvelope, ValidationMessagesInCheckOrder) {
  struct Row {
    const char* name;
    std::function<ObservationEnvelope()> make;
    Messages expected;
  };
  const Row rows[] = {
      {"valid system", systemEnvelope, {}},
      {"valid host", hostEnvelope, {}},
      {"system with parent",
       [] {
         auto e = systemEnvelope();
         e.entity.parent = "outer";
         return e;
       },
       {"system entity cannot have parent"}},
      {"system id differs",
       [] {
         auto e = systemEnvelope();
         e.entity.id = "other";
         return e;
       },
       {"system entity must match system_id"}},
      {"system with parent and other id",
       [] {
         auto e = systemEnvelope();
         e.entity.id = "other";
         e.entity.parent = "outer";
         return e;
       },
       {"system entity cannot have parent", "system entity must match system_id"}},
      {"host without parent",
       [] {
         auto e = hostEnvelope();
         e.entity.parent.reset();
         return e;
       },
       {"non-system entity requires parent"}},
      {"host with empty system id and epoch 0",
       [] {
         auto e = hostEnvelope();
         // The host's parent still names the old system id, and no message appears about it, so
         // parent ids are not compared with system_id.
         e.system_id = "";
         e.epoch = 0;
         return e;
       },
       {"invalid system_id", "epoch must be non-zero"}},
      {"wrong schema",
       [] {
         auto e = hostEnvelope();
         e.schema = "nivora-observability/2";
         return e;
       },
       {"unsupported schema"}},
      {"bad entity id and bad parent",
       [] {
         auto e = hostEnvelope();
         e.entity.id = "a b";
         e.entity.parent = "x/y";
         return e;
       },
       {"invalid entity id", "invalid parent id"}},
      {"invalid parent still counts as present",
       [] {
         auto e = hostEnvelope();
         // An empty parent still counts as present because the optional is set. It therefore fails
         // the id rule and does not trigger "requires parent".
         e.entity.parent = "";
         return e;
       },
       {"invalid parent id"}},
      {"everything wrong at once",
       [] {
         auto e = systemEnvelope();
         e.schema = "";
         e.system_id = "s:1";
         e.epoch = 0;
         e.entity.id = "";
         e.entity.parent = "";
         // The record's last_observed (6) is later than observed_at_ns (5), which adds the final
         // message.
         e.observed_at_ns = 5;
         e.observed = observed(std::numeric_limits<double>::quiet_NaN(), 6);
         return e;
       },
       {"unsupported schema", "invalid system_id", "epoch must be non-zero", "invalid entity id",
        "invalid parent id", "system entity cannot have parent",
        "system entity must match system_id", "pressure must be finite and in [0,1]",
        "last_observed cannot be newer than envelope"}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.make().validate(), row.expected) << row.name;
}

TEST(ObservationEnvelope, PressureAndObservedTimeBounds) {
  struct Row {
    double pressure;
    std::uint64_t lastObserved;
    Messages expected;
  };
  const std::string badPressure = "pressure must be finite and in [0,1]";
  const std::string tooNew = "last_observed cannot be newer than envelope";
  // Both ends of [0,1] are accepted, and -0.0 passes because it compares equal to 0. A
  // last_observed equal to observed_at_ns (100) passes, while 101 fails. Row 2.0/101 shows that
  // both messages can appear together, in check order.
  const Row rows[] = {
      {0.0, 0, {}},
      {1.0, 100, {}},
      {-0.0, 100, {}},
      {1.0000001, 0, {badPressure}},
      {-0.5, 0, {badPressure}},
      {std::numeric_limits<double>::infinity(), 0, {badPressure}},
      {std::numeric_limits<double>::quiet_NaN(), 0, {badPressure}},
      {0.5, 101, {tooNew}},
      {2.0, 101, {badPressure, tooNew}},
  };
  for (const auto& row : rows) {
    auto e = hostEnvelope();
    e.observed_at_ns = 100;
    e.observed = observed(row.pressure, row.lastObserved);
    EXPECT_EQ(e.validate(), row.expected) << row.pressure << " / " << row.lastObserved;
  }

  // Without an observed record neither check runs.
  auto e = hostEnvelope();
  // With no observed record, observed_at_ns of 0 is accepted.
  e.observed_at_ns = 0;
  EXPECT_TRUE(e.validate().empty());
}

TEST(ObservationEnvelope, InvalidEnvelopeIsNotWritten) {
  auto e = hostEnvelope();
  e.schema = "other";
  try {
    (void)e.toJson();
    // FAIL() returns from the test, so reaching it means toJson() wrote an invalid envelope.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "invalid observation");
  }
}

TEST(ObservationEnvelope, MinimalDocumentIsExact) {
  auto e = systemEnvelope();
  e.sequence = 7;
  e.logical_time = -42;
  // The largest uint64 value and a negative logical_time must both be written in full integer
  // form.
  e.observed_at_ns = 18446744073709551615ULL;
  EXPECT_EQ(e.toJson(),
            "{\"declared\":null,\"entity\":{\"id\":\"pelorin-live\",\"kind\":\"system\","
            "\"parent\":null},\"epoch\":1,\"extensions\":{},\"logical_time\":-42,"
            "\"observed\":null,\"observed_at_ns\":18446744073709551615,\"planned\":null,"
            "\"schema\":\"nivora-observability/1\",\"sequence\":7,\"system_id\":\"pelorin-live\"}");
}

TEST(ObservationEnvelope, FullDocumentParsesWithAlphabeticalKeys) {
  auto e = hostEnvelope();
  e.observed_at_ns = 500;
  e.declared = DeclaredRecord{
      "sensor.vision", "live", {{"dimensions", "640 \xC3\x97 480"}, {"format", "BGR8"}}};
  e.planned = PlannedRecord{std::nullopt, std::nullopt, "p#1", {}};
  e.observed = ObservedRecord{LifecycleState::running,       HealthState::healthy, true, 0.35, 1,
                              {{"state", "tab\there \x01/"}}};
  // The extensions are given z first, but the output must list a first.
  e.extensions = {{"z", "last"}, {"a", "first"}};

  const std::string text = e.toJson();
  // The first whitespace byte in the text must be the one inside the attribute value, which proves
  // the writer adds no spacing of its own.
  EXPECT_EQ(text.find_first_of(" \n\r\t"), text.find(" \xC3\x97 "))
      << "only the attribute value may hold a blank";
  // 0.35 is written as its 17-significant-digit form, which parses back to exactly 0.35.
  EXPECT_NE(text.find("\"pressure\":0.34999999999999998,"), std::string::npos);
  EXPECT_NE(text.find("\"tab\\there \\u0001/\""), std::string::npos);
  // Unset optional fields inside a present record are written as null.
  EXPECT_NE(text.find("\"device_id\":null,\"host_id\":null"), std::string::npos);

  const auto doc = nlohmann::ordered_json::parse(text);
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keysInOrder(doc),
            (Keys{"declared", "entity", "epoch", "extensions", "logical_time", "observed",
                  "observed_at_ns", "planned", "schema", "sequence", "system_id"}));
  EXPECT_EQ(keysInOrder(doc["declared"]), (Keys{"attributes", "config_hash", "type"}));
  EXPECT_EQ(keysInOrder(doc["entity"]), (Keys{"id", "kind", "parent"}));
  EXPECT_EQ(keysInOrder(doc["observed"]),
            (Keys{"attributes", "health", "last_observed_ns", "lifecycle", "pressure", "ready"}));
  EXPECT_EQ(keysInOrder(doc["planned"]),
            (Keys{"attributes", "device_id", "host_id", "placement_hash"}));
  EXPECT_EQ(keysInOrder(doc["extensions"]), (Keys{"a", "z"}));

  EXPECT_EQ(doc["declared"]["attributes"]["dimensions"], "640 \xC3\x97 480");
  EXPECT_EQ(doc["entity"]["kind"], "host");
  EXPECT_EQ(doc["entity"]["parent"], "pelorin-live");
  EXPECT_EQ(doc["observed"]["health"], "healthy");
  EXPECT_EQ(doc["observed"]["lifecycle"], "running");
  EXPECT_EQ(doc["observed"]["ready"], true);
  EXPECT_EQ(doc["observed"]["pressure"].get<double>(), 0.35);
  EXPECT_EQ(doc["observed"]["attributes"]["state"], "tab\there \x01/");
  EXPECT_TRUE(doc["planned"]["host_id"].is_null());
  EXPECT_EQ(doc["planned"]["placement_hash"], "p#1");
}

TEST(ObservationEnvelope, NegativeZeroPressureIsWrittenWithItsSign) {
  auto e = hostEnvelope();
  e.observed = observed(-0.0, 0);
  // Negative zero keeps its sign in the output.
  EXPECT_NE(e.toJson().find("\"pressure\":-0,"), std::string::npos);
}

TEST(ObservationEnvelope, AttributeMapWriterUsesTheFullEscape) {
  EXPECT_EQ(writeAttributesJson({}), "{}");
  // Keys are sorted, \b and \f use their short escapes, '/' stays literal, and an empty map gives
  // {}.
  EXPECT_EQ(writeAttributesJson({{"k\b", "v\f"}, {"a", "/"}}), "{\"a\":\"/\",\"k\\b\":\"v\\f\"}");
}
