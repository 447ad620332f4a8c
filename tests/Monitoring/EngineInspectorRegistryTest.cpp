/*
 * Tests the engine inspector registry. It holds inspector definitions (id, title, required
 * capabilities and panels of fields) and picks one for an engine's capability set. It validates
 * registrations without partial effect and binds engine ids to a selected inspector and an
 * optional reader. Tests also cover the catalog and bindings JSON documents and the inspection
 * document, which embeds the full inspector definition beside the reader's values.
 * makeInspectorDefinition puts the common identity, workload and process panels in front of an
 * inspector's own panels.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Monitoring/EngineInspectorRegistry.h"
#include "MonitoringFixture.h"

using namespace Pelorin::Core::Monitoring;
using monitoring_test::keysInOrder;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

// Returns what() when the action throws Exception, and "(no exception)" when it returns normally.
// An exception of another type escapes and fails the test.
template <typename Exception>
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  return "(no exception)";
}

// One panel holding one gauge field with non-empty ids, which is enough to pass registration
// checks.
InspectorDefinition plainDefinition(std::string id, CapabilitySet required) {
  return InspectorDefinition{std::move(id),
                             "Title",
                             std::move(required),
                             {{"p", "Panel", {{"k", "Label", InspectorFieldKind::gauge, ""}}}}};
}

}  // namespace

TEST(InspectorFieldKind, Names) {
  const char* names[] = {"gauge", "counter", "text", "boolean", "duration", "bytes", "ratio"};
  for (int k = 0; k <= 6; ++k) {
    EXPECT_EQ(inspectorFieldKindName(static_cast<InspectorFieldKind>(k)), names[k]);
  }
  // An out-of-range kind is named "unknown" rather than failing.
  EXPECT_EQ(inspectorFieldKindName(static_cast<InspectorFieldKind>(7)), "unknown");
}

TEST(EngineInspectorRegistry, Selection) {
  const auto registry = EngineInspectorRegistry::defaults();
  struct Row {
    CapabilitySet capabilities;
    const char* expected;
  };
  // An inspector fits when all its required capabilities are present, and extra unknown
  // capabilities are ignored. Among fitting ones, more requirements win, and equal counts go to
  // the smaller id ("memory" before "sync"). Names are case-sensitive, and no fit falls back to
  // "generic".
  const Row rows[] = {
      {{}, "generic"},
      {{"inspect.sync"}, "sync"},
      {{"inspect.sync", "inspect.memory"}, "memory"},  // tie: smaller id
      {{"inspect.sync", "inspect.other"}, "sync"},
      {{"inspect.transformer", "inspect.dpsh"}, "dpsh"},
      {{"inspect.unknown"}, "generic"},
      {{"Inspect.sync"}, "generic"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(registry.selectInspector(row.capabilities), row.expected)
        << row.capabilities.size() << " capabilities, expected " << row.expected;
  }
}

TEST(EngineInspectorRegistry, MoreRequirementsWinAndEmptyRequirementsNeverDo) {
  auto registry = EngineInspectorRegistry::defaults();
  // "aaa-none" has no requirements and sorts before "generic", yet the asserts below expect
  // "generic" for an empty set. An empty requirement set never wins by tie-break.
  registry.registerInspector(plainDefinition("aaa-none", {}), makeBaseInspection);
  registry.registerInspector(plainDefinition("zz-both", {"inspect.memory", "inspect.sync"}),
                             makeBaseInspection);
  EXPECT_EQ(registry.selectInspector({}), "generic");
  EXPECT_EQ(registry.selectInspector({"inspect.sync"}), "sync");
  // Two requirements beat one, even though "zz-both" sorts after every other id.
  EXPECT_EQ(registry.selectInspector({"inspect.sync", "inspect.memory", "x"}), "zz-both");
}

TEST(EngineInspectorRegistry, RegistrationErrorsInOrderAndLeaveRegistryUnchanged) {
  struct Row {
    const char* name;
    InspectorDefinition definition;
    bool withReader;
    const char* expected;
  };
  // Each broken definition keeps a valid first panel, so the checks must look past the first panel
  // to find the fault.
  InspectorDefinition emptyPanelId = plainDefinition("x", {});
  emptyPanelId.panels.push_back({"", "Has title", {{"good", "L", InspectorFieldKind::text, ""}}});
  InspectorDefinition emptyKey = plainDefinition("x", {});
  emptyKey.panels.push_back({"p2", "T", {{"", "Labelled", InspectorFieldKind::text, ""}}});
  InspectorDefinition emptyKeyThenEmptyPanel = emptyKey;
  emptyKeyThenEmptyPanel.panels.push_back({"", "T", {}});
  InspectorDefinition duplicateAndBadPanel = plainDefinition("generic", {});
  duplicateAndBadPanel.panels.push_back({"", "T", {}});

  // The rows fix the order of checks: id and reader first, then panels in order with each panel's
  // fields checked before later panels, and the duplicate-id check last.
  const Row rows[] = {
      {"empty id", plainDefinition("", {}), true, "inspector requires id and reader"},
      {"no reader", plainDefinition("x", {}), false, "inspector requires id and reader"},
      {"empty panel id", emptyPanelId, true, "inspector panel requires id"},
      {"empty field key", emptyKey, true, "inspector field requires key"},
      {"first bad panel decides", emptyKeyThenEmptyPanel, true, "inspector field requires key"},
      {"panel checked before duplicate", duplicateAndBadPanel, true, "inspector panel requires id"},
      {"duplicate generic", plainDefinition("generic", {}), true, "duplicate inspector id"},
  };
  for (const auto& row : rows) {
    auto registry = EngineInspectorRegistry::defaults();
    const std::string before = registry.catalogJson();
    // A null reader is an empty std::function, which registration refuses.
    const InspectorReader reader = row.withReader ? InspectorReader(makeBaseInspection) : nullptr;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { registry.registerInspector(row.definition, reader); }),
              row.expected)
        << row.name;
    // Even a refusal after the earlier checks pass must leave the catalog byte-identical, so
    // nothing is stored before all checks pass.
    EXPECT_EQ(registry.catalogJson(), before) << row.name;
  }
}

TEST(EngineInspectorRegistry, DefaultCatalogDocument) {
  const auto registry = EngineInspectorRegistry::defaults();
  const std::string text = registry.catalogJson();
  const auto doc = ordered_json::parse(text);
  EXPECT_EQ(keysInOrder(doc), (Strings{"schema", "inspectors"}));
  EXPECT_EQ(doc["schema"], "nivora-inspector-catalog/1");

  struct Expected {
    const char* id;
    const char* title;
    Strings required;
    Strings panels;
  };
  // The catalog lists inspectors sorted by id. Each default one starts with the same identity,
  // workload and process panels before its own.
  const Expected expected[] = {
      {"dpsh",
       "DPSH event engine",
       {"inspect.dpsh"},
       {"identity", "workload", "process", "scheduler", "substrate", "learning"}},
      {"generic", "Generic engine", {}, {"identity", "workload", "process"}},
      {"memory",
       "Memory engine",
       {"inspect.memory"},
       {"identity", "workload", "process", "memory", "records", "safety"}},
      {"sync",
       "Synchronous neural engine",
       {"inspect.sync"},
       {"identity", "workload", "process", "io", "regions"}},
      {"transformer",
       "Transformer engine",
       {"inspect.transformer"},
       {"identity", "workload", "process", "architecture", "context", "storage", "training"}},
  };
  ASSERT_EQ(doc["inspectors"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& inspector = doc["inspectors"][i];
    EXPECT_EQ(keysInOrder(inspector), (Strings{"id", "title", "required_capabilities", "panels"}));
    EXPECT_EQ(inspector["id"], expected[i].id);
    EXPECT_EQ(inspector["title"], expected[i].title);
    EXPECT_EQ(inspector["required_capabilities"].get<Strings>(), expected[i].required);
    Strings panels;
    for (const auto& panel : inspector["panels"]) {
      EXPECT_EQ(keysInOrder(panel), (Strings{"id", "title", "fields"}));
      for (const auto& field : panel["fields"]) {
        EXPECT_EQ(keysInOrder(field), (Strings{"key", "kind", "label", "unit"}));
      }
      panels.push_back(panel["id"]);
    }
    EXPECT_EQ(panels, expected[i].panels) << expected[i].id;
  }

  // Spot checks of the tables, including the texts that need escaping care.
  const auto& sync = doc["inspectors"][3];
  EXPECT_EQ(sync["panels"][0]["title"], "Runtime identity");
  EXPECT_EQ(sync["panels"][2]["fields"][0].dump(),
            R"({"key":"process.pid","kind":"text","label":"PID / owner","unit":""})");
  EXPECT_EQ(sync["panels"][4]["title"], "Regions & workspace");
  EXPECT_EQ(
      sync["panels"][4]["fields"][1].dump(),
      R"({"key":"region.perception","kind":"text","label":"Perception state","unit":"Vector/1"})");
  EXPECT_EQ(sync["panels"][4]["fields"][4].dump(),
            R"({"key":"workspace.salience","kind":"gauge","label":"Salience","unit":""})");
  const auto& transformer = doc["inspectors"][4];
  EXPECT_EQ(transformer["panels"][5]["fields"][0].dump(),
            R"({"key":"kv.bytes","kind":"bytes","label":"KV cache","unit":"B"})");
  EXPECT_EQ(transformer["panels"][6]["fields"].size(), 7u);
  const auto& memory = doc["inspectors"][2];
  EXPECT_EQ(memory["panels"][3]["fields"][4].dump(),
            R"({"key":"recall.top_score","kind":"ratio","label":"Top score","unit":""})");
  EXPECT_EQ(
      memory["panels"][5]["fields"][1].dump(),
      R"({"key":"memory.cross_session","kind":"boolean","label":"Cross-session recall","unit":""})");
  const auto& dpsh = doc["inspectors"][0];
  EXPECT_EQ(
      dpsh["panels"][4]["fields"][4].dump(),
      R"({"key":"input.top_down","kind":"text","label":"Top-down input","unit":"Control/1"})");

  // Output is compact: no raw newline, return or tab anywhere, and no string value begins with a
  // space right after its key.
  EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos);
  EXPECT_EQ(text.find("\":\" "), std::string::npos);
}

TEST(EngineInspectorRegistry, BindingsDocumentFollowsRebinding) {
  auto registry = EngineInspectorRegistry::defaults();
  EXPECT_EQ(registry.bindingsJson(),
            R"({"schema":"nivora-engine-inspector-bindings/1","engines":[]})");

  registry.bindEngine("pelorin-mind", {"inspect.sync"}, nullptr);
  // The capability holding a quote must be escaped. Capabilities are written sorted, and engines
  // are sorted by engine id, so "b-engine" comes first.
  registry.bindEngine("b-engine", {"x\"y", "inspect.memory"}, nullptr);
  EXPECT_EQ(
      registry.bindingsJson(),
      R"({"schema":"nivora-engine-inspector-bindings/1","engines":[)"
      R"({"engine_id":"b-engine","inspector_id":"memory","capabilities":["inspect.memory","x\"y"]},)"
      R"({"engine_id":"pelorin-mind","inspector_id":"sync","capabilities":["inspect.sync"]}]})");

  // Binding an existing engine id again replaces its capabilities and selects the inspector anew.
  registry.bindEngine("pelorin-mind", {"inspect.transformer", "extra"}, nullptr);
  const auto doc = ordered_json::parse(registry.bindingsJson());
  EXPECT_EQ(keysInOrder(doc["engines"][1]), (Strings{"engine_id", "inspector_id", "capabilities"}));
  EXPECT_EQ(doc["engines"][1]["inspector_id"], "transformer");
  EXPECT_EQ(doc["engines"][1]["capabilities"].get<Strings>(),
            (Strings{"extra", "inspect.transformer"}));
}

TEST(EngineInspectorRegistry, BindingErrorsLeaveBindingsUnchanged) {
  auto registry = EngineInspectorRegistry::defaults();
  // An empty engine id is an argument error, checked apart from inspector selection.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { registry.bindEngine("", {}, nullptr); }),
            "engine id is empty");

  // This registry has "sync" but no "generic". A binding that fits no registered inspector fails
  // with std::logic_error, even when it rebinds an engine bound before, and leaves the bindings
  // document unchanged. selectInspector still names "generic" even though it is not registered.
  EngineInspectorRegistry bare;
  bare.registerInspector(plainDefinition("sync", {"inspect.sync"}), makeBaseInspection);
  bare.bindEngine("ok", {"inspect.sync"}, nullptr);
  const std::string before = bare.bindingsJson();
  EXPECT_EQ(messageOf<std::logic_error>([&] { bare.bindEngine("e", {"other"}, nullptr); }),
            "generic inspector is not registered");
  EXPECT_EQ(messageOf<std::logic_error>([&] { bare.bindEngine("ok", {}, nullptr); }),
            "generic inspector is not registered");
  EXPECT_EQ(bare.bindingsJson(), before);
  EXPECT_EQ(bare.selectInspector({}), "generic");
}

TEST(EngineInspectorRegistry, InspectionWithoutReaderUsesBaseInspection) {
  auto registry = EngineInspectorRegistry::defaults();
  // An unbound engine id gives an empty optional.
  EXPECT_FALSE(registry.binding("nobody").has_value());

  // Without a reader, binding() builds the base inspection: engine and inspector ids filled in,
  // epoch and timestamp 0 and no values.
  registry.bindEngine("pelorin-mind", {"inspect.sync"}, nullptr);
  const auto inspection = registry.binding("pelorin-mind");
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(inspection->schema, "nivora-engine-inspection/1");
  EXPECT_EQ(inspection->engine_id, "pelorin-mind");
  EXPECT_EQ(inspection->inspector_id, "sync");

  const std::string text = registry.inspect(*inspection);
  const auto doc = ordered_json::parse(text);
  // The embedded inspector definition sits between observed_at_ns and values.
  EXPECT_EQ(keysInOrder(doc), (Strings{"schema", "engine_id", "epoch", "inspector_id",
                                       "observed_at_ns", "inspector", "values"}));
  EXPECT_EQ(doc["epoch"], 0);
  EXPECT_EQ(doc["observed_at_ns"], 0);
  EXPECT_EQ(doc["inspector"]["id"], "sync");
  EXPECT_EQ(doc["inspector"]["panels"].size(), 5u);
  EXPECT_EQ(doc["values"], ordered_json::object());
  // Empty values are written as an empty object, not omitted or null.
  EXPECT_NE(text.find(",\"values\":{}}"), std::string::npos);
}

TEST(EngineInspectorRegistry, OwnReaderValuesAreStampedAndWritten) {
  auto registry = EngineInspectorRegistry::defaults();
  std::string seenId;
  // The reader receives the engine id, and its engine_id and inspector_id are replaced by the
  // binding's, while epoch and timestamp are kept as returned.
  registry.bindEngine("pelorin-mind", {"inspect.sync"}, [&](std::string_view id) {
    seenId = std::string(id);
    EngineInspection inspection;
    inspection.schema = "nivora-engine-inspection/1";
    inspection.engine_id = "ignored";
    inspection.inspector_id = "ignored";
    inspection.epoch = 1;
    inspection.observed_at_ns = 123456789012ULL;
    // Values hold a quote, a backslash, a newline, the control byte 0x01 and multi-byte UTF-8. The
    // UTF-8 bytes must pass through raw, while the others are escaped.
    inspection.values = {{"workspace.winner", "observed by Mind"},
                         {"region.perception", "a\"b\\c\nd\x01"},
                         {"placement.device", "640 \xC3\x97 480"}};
    return inspection;
  });
  const auto inspection = registry.binding("pelorin-mind");
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(seenId, "pelorin-mind");
  EXPECT_EQ(inspection->engine_id, "pelorin-mind");
  EXPECT_EQ(inspection->inspector_id, "sync");

  const std::string text = registry.inspect(*inspection);
  const std::string prefix =
      R"({"schema":"nivora-engine-inspection/1","engine_id":"pelorin-mind","epoch":1,)"
      R"("inspector_id":"sync","observed_at_ns":123456789012,"inspector":{"id":"sync",)";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_NE(
      text.find(
          R"("values":{"placement.device":"640 )"
          "\xC3\x97"
          R"( 480","region.perception":"a\"b\\c\nd\u0001","workspace.winner":"observed by Mind"}})"),
      std::string::npos);
  const auto doc = ordered_json::parse(text);
  // A timestamp above 32 bits must round-trip exactly.
  EXPECT_EQ(doc["observed_at_ns"], 123456789012ULL);
  EXPECT_EQ(doc["values"]["region.perception"], "a\"b\\c\nd\x01");
}

TEST(EngineInspectorRegistry, InspectRefusesUnknownInspector) {
  const auto registry = EngineInspectorRegistry::defaults();
  // inspect() looks up inspector_id in the registry itself and throws std::invalid_argument when
  // it is not registered.
  auto inspection = makeBaseInspection("e");
  inspection.inspector_id = "nope";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { (void)registry.inspect(inspection); }),
            "unknown inspector id");
}

TEST(EngineInspectorRegistry, ReaderExceptionsPassThrough) {
  auto registry = EngineInspectorRegistry::defaults();
  // binding() does not catch a reader's exception; it reaches the caller unchanged.
  registry.bindEngine("e", {}, [](std::string_view) -> EngineInspection {
    throw std::runtime_error("reader failed");
  });
  EXPECT_EQ(messageOf<std::runtime_error>([&] { (void)registry.binding("e"); }), "reader failed");
}

TEST(EngineInspectorRegistry, MakeInspectorDefinitionPrependsCommonPanels) {
  // The three common panels (5, 5 and 3 fields) go in front of the given panels. Required
  // capabilities are given unsorted and must come out sorted in the JSON.
  const auto definition = makeInspectorDefinition(
      "x", "X", {"b", "a"}, {{"own", "Own", {{"k", "K", InspectorFieldKind::ratio, "%"}}}});
  ASSERT_EQ(definition.panels.size(), 4u);
  EXPECT_EQ(definition.panels[0].id, "identity");
  EXPECT_EQ(definition.panels[0].fields.size(), 5u);
  EXPECT_EQ(definition.panels[1].id, "workload");
  EXPECT_EQ(definition.panels[1].fields.size(), 5u);
  EXPECT_EQ(definition.panels[2].id, "process");
  EXPECT_EQ(definition.panels[2].fields.size(), 3u);
  EXPECT_EQ(definition.panels[3].id, "own");
  EXPECT_EQ(ordered_json::parse(definition.toJson())["required_capabilities"].get<Strings>(),
            (Strings{"a", "b"}));
}
