/*
 * Tests the placement text front end. PlacementLexer turns text into tokens with 1-based line and
 * column positions, and parsePlacement builds a PlacementDocument or throws ParseError; lexer
 * errors surface through it unchanged. Each error message is the file name, line and column
 * followed by a short text, so error tests compare the whole what() string. Successful parses are
 * checked against whole documents, unit-scaled byte counts, keyword tables, and rules on which
 * repeated fields replace earlier ones and which are rejected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Placement/ParseError.h"
#include "Core/Placement/PlacementLexer.h"
#include "Core/Placement/PlacementParser.h"

namespace Pelorin::Core::Placement {
namespace {

// A valid opening; its body starts at column 39 of line 1.
const std::string kOpen = "placement p for system s { format: 1; ";

// Builds a location in the file "t" that every test passes, for comparing token and error
// positions.
SourceLocation at(std::uint32_t line, std::uint32_t column) { return {"t", line, column}; }

// Returns the ParseError message and tags any other exception so it cannot pass for a parse error.
// Returns "no error" when parsing succeeds.
std::string errorOf(const std::string& text) {
  try {
    parsePlacement(text, "t");
  } catch (const ParseError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other exception: ") + error.what();
  }
  return "no error";
}

TEST(PlacementLexerTest, SplitsTokensAndTracksPositions) {
  // "64MiB" splits into a number at column 7 and an identifier at 9. The string spans columns 13
  // to 24 and comes back unescaped. "// c" and "# d" are comments, and the CRLF counts as one line
  // break. The tab counts as one column, so "-5" starts at column 2 and, beginning with a dash, is
  // an identifier. "007" keeps its leading zeros in the token text.
  const std::string text = "a-b.c 64MiB \"x\\\"y\\\\z\\n\" {}:; // c\n# d\r\n\t-5 _x 007";
  struct Expected {
    PlacementTokenKind kind;
    std::string text;
    std::uint32_t line;
    std::uint32_t column;
  };
  // The last two rows show that an exhausted lexer keeps returning End at the same position.
  const std::vector<Expected> expected = {
      {PlacementTokenKind::Identifier, "a-b.c", 1, 1},
      {PlacementTokenKind::Number, "64", 1, 7},
      {PlacementTokenKind::Identifier, "MiB", 1, 9},
      {PlacementTokenKind::String, "x\"y\\z\n", 1, 13},
      {PlacementTokenKind::LeftBrace, "{", 1, 25},
      {PlacementTokenKind::RightBrace, "}", 1, 26},
      {PlacementTokenKind::Colon, ":", 1, 27},
      {PlacementTokenKind::Semicolon, ";", 1, 28},
      {PlacementTokenKind::Identifier, "-5", 3, 2},
      {PlacementTokenKind::Identifier, "_x", 3, 5},
      {PlacementTokenKind::Number, "007", 3, 8},
      {PlacementTokenKind::End, "", 3, 11},
      {PlacementTokenKind::End, "", 3, 11},
  };
  PlacementLexer lexer(text, "t");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PlacementToken token = lexer.nextToken();
    EXPECT_EQ(token.kind, expected[i].kind) << "token " << i;
    EXPECT_EQ(token.text, expected[i].text) << "token " << i;
    EXPECT_EQ(token.location, at(expected[i].line, expected[i].column)) << "token " << i;
  }
}

TEST(PlacementLexerTest, RejectsBadBytesAndStringsAtTheirStart) {
  struct Row {
    std::string text;
    std::string what;
  };
  const std::vector<Row> rows = {
      {"\"ab", "t:1:1: unterminated string"},
      {"x \"a\nb\"", "t:1:3: newline in string"},
      {"\"a\\", "t:1:1: unterminated escape"},
      {"  \"\\t\"", "t:1:3: unsupported string escape"},
      {"\"\\\n\"", "t:1:1: unsupported string escape"},
      {"a =", "t:1:3: unexpected character '='"},
      {",", "t:1:1: unexpected character ','"},
      {"/x", "t:1:1: unexpected character '/'"},
      {"a /", "t:1:3: unexpected character '/'"},
      {"a\r\n\x80", "t:2:1: unexpected character '\x80'"},
  };
  for (const Row& row : rows) {
    PlacementLexer lexer(row.text, "t");
    std::string what = "no error";
    // Drains tokens until End; the first ParseError ends the loop, and its message is kept.
    try {
      while (lexer.nextToken().kind != PlacementTokenKind::End) {
      }
    } catch (const ParseError& error) {
      what = error.what();
    }
    EXPECT_EQ(what, row.what) << "input: " << row.text;
  }
}

TEST(PlacementParserTest, ReadsTheExampleDocument) {
  const std::string text =
      "// two devices and one transformer engine\n"
      "placement demo for system composite-three-engine {\n"
      "  format: 1;\n"
      "  policy: first_fit;\n"
      "  determinism: strict;\n"
      "  device cpu0 { kind: cpu; reserve: 64 MiB; }\n"
      "  device gpu0 { kind: cuda; selector: { index: 0; }; reserve: 1GiB; }\n"
      "  defaults dpsh { residency: persistent; priority: realtime; }\n"
      "  engine intuition-transformer {\n"
      "    device: gpu0;\n"
      "    memory { weights: auto; kv_cache_max: 64 MiB; }\n"
      "    model { artifact: \"model.ntm\"; weights: shared_read_only; sharing_group: \"g1\"; }\n"
      "  }\n"
      "}\n";
  PlacementDocument expected;
  expected.name = "demo";
  expected.systemName = "composite-three-engine";
  expected.format = 1;
  expected.policy = PlacementPolicy::FirstFit;
  expected.determinism = Determinism::Strict;
  // The name passed to parsePlacement becomes the file of every location.
  expected.location = {"demo.nplace", 2, 1};
  expected.devices = {
      {"cpu0", DeviceKind::Cpu, std::nullopt, 67108864u, {"demo.nplace", 6, 3}},
      {"gpu0", DeviceKind::Cuda, 0u, 1073741824u, {"demo.nplace", 7, 3}},
  };
  expected.defaults = {
      {EngineClass::Dpsh, Residency::Persistent, Priority::Realtime, {"demo.nplace", 8, 3}},
  };
  PlacementEngine engine;
  engine.name = "intuition-transformer";
  engine.device = "gpu0";
  // "weights: auto" leaves the byte count empty and sets the second member. kv_cache_max becomes
  // 64 MiB = 67108864.
  engine.memory = PlacementMemory{std::nullopt, true, 67108864u, std::nullopt};
  // shared_read_only sets the third member; with no adapter given, the fourth stays empty.
  engine.model = PlacementModel{"model.ntm", "g1", true, std::nullopt};
  engine.location = {"demo.nplace", 9, 3};
  expected.engines = {engine};

  EXPECT_EQ(parsePlacement(text, "demo.nplace"), expected);
}

TEST(PlacementParserTest, MinimalDocumentTakesDefaults) {
  // No whitespace is needed between tokens. Policy defaults to validate_only and determinism to
  // strict.
  const PlacementDocument document = parsePlacement("placement p for system s{format:1;}", "t");
  EXPECT_EQ(document.format, 1u);
  EXPECT_EQ(document.policy, PlacementPolicy::ValidateOnly);
  EXPECT_EQ(document.determinism, Determinism::Strict);
  EXPECT_TRUE(document.devices.empty());
  EXPECT_TRUE(document.defaults.empty());
  EXPECT_TRUE(document.engines.empty());
  EXPECT_EQ(document.location, at(1, 1));
  // Comments and whitespace may follow the closing brace.
  EXPECT_NO_THROW(parsePlacement(kOpen + "} // end\n# more\n\n", "t"));
}

TEST(PlacementParserTest, ReadsByteQuantities) {
  struct Row {
    std::string quantity;
    std::uint64_t bytes;
  };
  // Units are B, KiB, MiB and GiB, with or without a space, and scale by 1, 1024, 1048576 or
  // 1073741824. Largest case: 17179869183 × 1073741824 = 18446744072635809792, one GiB below 2^64.
  // One GiB more overflows, as the error table shows.
  const std::vector<Row> rows = {
      {"64MiB", 67108864u},
      {"64 MiB", 67108864u},
      {"0 B", 0u},
      {"007 B", 7u},
      {"16 KiB", 16384u},
      {"3GiB", 3221225472u},
      {"18446744073709551615 B", 18446744073709551615u},
      {"17179869183 GiB", 18446744072635809792u},
  };
  for (const Row& row : rows) {
    const PlacementDocument document =
        parsePlacement(kOpen + "device d { kind: cpu; reserve: " + row.quantity + "; } }", "t");
    ASSERT_EQ(document.devices.size(), 1u);
    EXPECT_EQ(document.devices[0].reserve, row.bytes) << row.quantity;
  }
}

TEST(PlacementParserTest, ReadsEveryKeywordOfEachTable) {
  const std::vector<std::pair<std::string, PlacementPolicy>> policies = {
      {"validate_only", PlacementPolicy::ValidateOnly},
      {"explicit", PlacementPolicy::Explicit},
      {"first_fit", PlacementPolicy::FirstFit},
  };
  for (const auto& [word, value] : policies) {
    EXPECT_EQ(parsePlacement(kOpen + "policy: " + word + "; }", "t").policy, value) << word;
  }
  // Only portable is tried, since strict is already the default.
  EXPECT_EQ(parsePlacement(kOpen + "determinism: portable; }", "t").determinism,
            Determinism::Portable);

  const std::vector<std::pair<std::string, EngineClass>> classes = {
      {"sync", EngineClass::Sync},
      {"dpsh", EngineClass::Dpsh},
      {"transformer", EngineClass::Transformer},
      {"sensory", EngineClass::Sensory},
      {"controller", EngineClass::Controller},
  };
  for (const auto& [word, value] : classes) {
    // An empty defaults block is still recorded with its engine class.
    const PlacementDocument document = parsePlacement(kOpen + "defaults " + word + " { } }", "t");
    ASSERT_EQ(document.defaults.size(), 1u);
    EXPECT_EQ(document.defaults[0].engineClass, value) << word;
  }

  const std::vector<std::pair<std::string, Residency>> residencies = {
      {"persistent", Residency::Persistent},
      {"evictable", Residency::Evictable},
      {"on_demand", Residency::OnDemand},
      {"session_pinned", Residency::SessionPinned},
  };
  for (const auto& [word, value] : residencies) {
    const PlacementDocument document =
        parsePlacement(kOpen + "engine e { residency: " + word + "; } }", "t");
    EXPECT_EQ(document.engines.at(0).residency, value) << word;
  }

  const std::vector<std::pair<std::string, Priority>> priorities = {
      {"realtime", Priority::Realtime},
      {"interactive", Priority::Interactive},
      {"batch", Priority::Batch},
  };
  for (const auto& [word, value] : priorities) {
    const PlacementDocument document =
        parsePlacement(kOpen + "defaults sync { priority: " + word + "; } }", "t");
    EXPECT_EQ(document.defaults.at(0).priority, value) << word;
  }
}

TEST(PlacementParserTest, LaterFieldsReplaceEarlierAndRepeatedDefaultsStay) {
  // Repeated selector, reserve, device, priority and residency fields keep their last value, and
  // kind may follow selector. A repeated format, policy, determinism or kind is a parse error
  // instead; see the error table.
  const PlacementDocument document =
      parsePlacement(kOpen +
                         "device g { selector: { index: 3; }; kind: cuda; selector: { index: 1; }; "
                         "reserve: 1 KiB; reserve: 2 B; }\n"
                         "defaults transformer { residency: evictable; residency: on_demand; }\n"
                         "defaults transformer { priority: batch; }\n"
                         "engine e { device: a; device: g; priority: batch; priority: realtime; }\n"
                         "}",
                     "t");
  ASSERT_EQ(document.devices.size(), 1u);
  EXPECT_EQ(document.devices[0].kind, DeviceKind::Cuda);
  EXPECT_EQ(document.devices[0].index, 1u);
  EXPECT_EQ(document.devices[0].reserve, 2u);

  // The two transformer defaults blocks stay separate, each with only its own fields and location,
  // rather than being merged.
  ASSERT_EQ(document.defaults.size(), 2u);
  EXPECT_EQ(document.defaults[0].residency, Residency::OnDemand);
  EXPECT_EQ(document.defaults[0].priority, std::nullopt);
  EXPECT_EQ(document.defaults[0].location, at(2, 1));
  EXPECT_EQ(document.defaults[1].residency, std::nullopt);
  EXPECT_EQ(document.defaults[1].priority, Priority::Batch);
  EXPECT_EQ(document.defaults[1].location, at(3, 1));

  ASSERT_EQ(document.engines.size(), 1u);
  EXPECT_EQ(document.engines[0].device, "g");
  EXPECT_EQ(document.engines[0].priority, Priority::Realtime);
  // Fields never written stay empty; the parser fills in no defaults.
  EXPECT_EQ(document.engines[0].residency, std::nullopt);
  EXPECT_EQ(document.engines[0].model, std::nullopt);
  EXPECT_EQ(document.engines[0].memory, std::nullopt);
}

TEST(PlacementParserTest, KeywordsAreNotReservedAndNamesKeepDashesAndDots) {
  // format, device and engine are accepted as placement, device, engine and reference names;
  // position alone decides what a word means.
  const PlacementDocument document = parsePlacement(
      "placement net.main for system composite-three-engine { format: 1;"
      " device engine { kind: cpu; } device device { kind: cpu; }"
      " engine format { device: device; } engine engine { device: engine; } }",
      "t");
  EXPECT_EQ(document.name, "net.main");
  EXPECT_EQ(document.systemName, "composite-three-engine");
  ASSERT_EQ(document.devices.size(), 2u);
  EXPECT_EQ(document.devices[0].name, "engine");
  EXPECT_EQ(document.devices[1].name, "device");
  ASSERT_EQ(document.engines.size(), 2u);
  EXPECT_EQ(document.engines[0].name, "format");
  EXPECT_EQ(document.engines[0].device, "device");
  EXPECT_EQ(document.engines[1].name, "engine");
  EXPECT_EQ(document.engines[1].device, "engine");
}

TEST(PlacementParserTest, ReadsModelAndMemoryBlocks) {
  // Escapes decode as in the lexer: a doubled backslash becomes one, an escaped quote a quote, and
  // \n a newline. Model and memory fields may come in any order.
  const PlacementDocument document = parsePlacement(
      kOpen +
          "engine t { model { adapter: \"lora\\\\a\"; artifact: \"m \\\"1\\\".ntm\\n\"; } "
          "memory { weights: \"auto\"; weights: 2 MiB; workspace_max: 5B; } }\n"
          "engine u { memory { kv_cache_max: 1 GiB; } model { artifact: \"x\"; } } }",
      "t");
  ASSERT_EQ(document.engines.size(), 2u);
  // Both weights forms are kept; rejecting the pair is left to the lowering.
  EXPECT_EQ(document.engines[0].model,
            (PlacementModel{"m \"1\".ntm\n", "", false, std::string("lora\\a")}));
  EXPECT_EQ(document.engines[0].memory, (PlacementMemory{2097152u, true, std::nullopt, 5u}));
  // A model without a sharing group or a weights field gets an empty second member and a false
  // third.
  EXPECT_EQ(document.engines[1].model, (PlacementModel{"x", "", false, std::nullopt}));
  EXPECT_EQ(document.engines[1].memory,
            (PlacementMemory{std::nullopt, false, 1073741824u, std::nullopt}));
}

TEST(PlacementParserTest, ReportsTheFirstErrorWithItsPosition) {
  struct Row {
    std::string text;
    std::string what;
  };
  // Short alias so the rows fit on one line; body columns start at 39.
  const std::string& o = kOpen;
  // A duplicate format or policy is reported at the field name before the colon is read, so
  // "format 1;" reports a duplicate, not a missing ':'. A uint32 overflow is reported at column
  // 46, the token after the ten-digit number; a value too large for 64 bits is reported at the
  // number itself. Missing format is reported at the placement keyword (1:1), an unsupported one
  // at its field (2:3).
  const std::vector<Row> rows = {
      // Document frame.
      {"", "t:1:1: expected 'placement'"},
      {"// only a comment\n# another", "t:2:10: expected 'placement'"},
      {"place p", "t:1:1: expected 'placement'"},
      {"placement", "t:1:10: expected placement name"},
      {"placement 5 for", "t:1:11: expected placement name"},
      {"placement p in system s {", "t:1:13: expected 'for'"},
      {"placement p for sys s {", "t:1:17: expected 'system'"},
      {"placement p for system \"s\" {", "t:1:24: expected system name"},
      {"placement p for system s format", "t:1:26: expected '{'"},
      {o, "t:1:39: expected '}'"},
      {o + "} x", "t:1:41: unexpected content after placement"},
      {o + "} }", "t:1:41: unexpected content after placement"},
      {o + "\"x }", "t:1:39: unterminated string"},
      {"placement p for system s { }", "t:1:1: missing required format"},
      {"placement p for system s {\n  format: 2;\n}", "t:2:3: unsupported placement format 2"},
      // Top-level fields.
      {o + "format: 1; }", "t:1:39: duplicate format"},
      {o + "format 1; }", "t:1:39: duplicate format"},
      {"placement p for system s { format: 4294967296; }", "t:1:46: integer exceeds uint32"},
      {"placement p for system s { format: -5; }", "t:1:36: expected unsigned integer"},
      {"placement p for system s { format: 18446744073709551616; }",
       "t:1:36: invalid unsigned integer"},
      {o + "policy: fast; }", "t:1:47: unknown policy 'fast'"},
      {o + "policy: 3; }", "t:1:47: unknown policy '3'"},
      {o + "policy: \"explicit\"; }", "t:1:47: expected value"},
      {o + "policy: explicit; policy explicit; }", "t:1:57: duplicate policy"},
      {o + "determinism: portable; determinism: strict; }", "t:1:62: duplicate determinism"},
      {o + "determinism: Strict; }", "t:1:52: unknown determinism 'Strict'"},
      {o + "policy: explicit }", "t:1:56: expected ';'"},
      {o + "policy explicit; }", "t:1:46: expected ':'"},
      {o + "colour: red; }", "t:1:39: unknown placement field 'colour'"},
      {o + "5 }", "t:1:39: expected placement field"},
      {o + "a / b }", "t:1:41: unexpected character '/'"},
      {o + "policy = x; }", "t:1:46: unexpected character '='"},
      // Devices.
      {o + "device { kind: cpu; } }", "t:1:46: expected device name"},
      {o + "device d kind: cpu; }", "t:1:48: expected '{'"},
      {o + "device d { } }", "t:1:39: device requires kind"},
      {o + "device d { kind: cpu; } device d { kind: cuda; } }", "t:1:63: duplicate device 'd'"},
      {o + "device d { kind: cpu; kind: cuda; } }", "t:1:61: duplicate kind"},
      {o + "device d { kind: gpu; } }", "t:1:56: unknown device kind 'gpu'"},
      {o + "device d { kind cpu; } }", "t:1:55: expected ':'"},
      {o + "device d { colour cpu; } }", "t:1:57: expected ':'"},
      {o + "device d { colour: cpu; } }", "t:1:50: unknown device field 'colour'"},
      {o + "device d { kind: cuda; selector: { idx: 0; }; } }", "t:1:74: expected 'index'"},
      {o + "device d { kind: cuda; selector: { index: 0; } } }", "t:1:86: expected ';'"},
      {o + "device d { kind: cuda; selector: { index: 4294967296; }; } }",
       "t:1:91: integer exceeds uint32"},
      {o + "device d { kind: cpu; reserve: 64; } }", "t:1:72: expected value"},
      {o + "device d { kind: cpu; reserve: 64 mb; } }", "t:1:73: unknown byte unit 'mb'"},
      {o + "device d { kind: cpu; reserve: 18446744073709551616 B; } }",
       "t:1:70: invalid unsigned integer"},
      {o + "device d { kind: cpu; reserve: 17179869184 GiB; } }", "t:1:70: byte quantity overflow"},
      {o + "device d { kind: cpu; reserve: MiB; } }", "t:1:70: expected unsigned integer"},
      {o + "device d { kind: cpu; reserve: 64 \"MiB\"; } }", "t:1:73: expected value"},
      {o + "device d { kind: cpu;", "t:1:60: expected device field"},
      // Defaults.
      {o + "defaults gpu { } }", "t:1:48: unknown engine class 'gpu'"},
      {o + "defaults \"sync\" { } }", "t:1:48: expected value"},
      {o + "defaults sync { residency: hot; } }", "t:1:66: unknown residency 'hot'"},
      {o + "defaults sync { priority: low; } }", "t:1:65: unknown priority 'low'"},
      {o + "defaults sync { device: cpu0; } }", "t:1:55: unknown defaults field 'device'"},
      {o + "defaults sync { ; } }", "t:1:55: expected defaults field"},
      // Engines, models and memory.
      {o + "engine {", "t:1:46: expected engine name"},
      {o + "engine e {", "t:1:49: expected engine field"},
      {o + "engine e { foo; } }", "t:1:53: expected ':'"},
      {o + "engine e { foo: 1; } }", "t:1:50: unknown engine field 'foo'"},
      {o + "engine e { } engine e { } }", "t:1:52: duplicate engine 'e'"},
      {o + "engine e { residency: 1; } }", "t:1:61: unknown residency '1'"},
      {o + "engine e { model { } } }", "t:1:60: model requires artifact"},
      {o + "engine e { model { artifact: \"\"; } } }", "t:1:74: model requires artifact"},
      {o + "engine e { model { artifact: \"a\"; } model { artifact: \"b\"; } } }",
       "t:1:75: duplicate model block"},
      {o + "engine e { memory { } memory { } } }", "t:1:61: duplicate memory block"},
      {o + "engine e { model: { } } }", "t:1:55: expected '{'"},
      {o + "engine e { device: \"gpu0\"; } }", "t:1:58: expected device reference"},
      {o + "engine e { model { artifact: model.ntm; } } }", "t:1:68: expected quoted string"},
      {o + "engine e { model { artifact: \"a\"; weights: private; } } }",
       "t:1:82: weights must be shared_read_only"},
      {o + "engine e { model { artifact: \"a\"; size: 1; } } }",
       "t:1:73: unknown model field 'size'"},
      {o + "engine e { model {", "t:1:57: expected model field"},
      {o + "engine e { memory { weights: \"lots\"; } } }", "t:1:68: expected unsigned integer"},
      {o + "engine e { memory { cache: 1 B; } } }", "t:1:59: unknown memory field 'cache'"},
      {o + "engine e { memory { kv_cache_max: 1 B } } }", "t:1:77: expected ';'"},
      {o + "engine e { memory { 5", "t:1:59: expected memory field"},
  };
  // More of the rules the rows fix: input with only comments fails at its end, 2:10, just past "#
  // another". Keywords and units are case-sensitive, so Strict and mb are unknown. A quoted string
  // where a keyword is expected gives "expected value". A kind-less device is reported at its
  // device keyword, a duplicate device at the second keyword (column 63). A missing or empty
  // artifact is reported at the token after the model block.
  for (const Row& row : rows) {
    EXPECT_EQ(errorOf(row.text), row.what) << "input: " << row.text;
  }
}

TEST(PlacementParserTest, ParseErrorKeepsItsPositionAndCopies) {
  // ParseError must stay a std::runtime_error, so generic handlers still catch it.
  static_assert(std::is_base_of_v<std::runtime_error, ParseError>);
  try {
    parsePlacement("placement p for system s {\n  format: 1;\n  device d { }\n}", "dir/a.nplace");
    FAIL() << "no error";
  } catch (const ParseError& error) {
    // A copy keeps both the what() text and the structured location.
    const ParseError copy = error;
    EXPECT_STREQ(copy.what(), "dir/a.nplace:3:3: device requires kind");
    EXPECT_EQ(copy.location(), (SourceLocation{"dir/a.nplace", 3, 3}));
  }
}

}  // namespace
}  // namespace Pelorin::Core::Placement
