/*
 * Parses a placement description by recursive descent over the lexer's tokens and keeps one
 * lookahead token in current_. parseDocument reads the header and then calls parsePlacementField
 * for each top-level field; that function hands device, defaults and engine blocks to their own
 * functions, and engine blocks hand off to parseModel and parseMemory. Every rule violation throws
 * ParseError, so parsing stops at the first error and no partial document is returned. Keyword
 * tables map words to enum values and byte multipliers. Duplicate device and engine names,
 * duplicate scalar fields and numeric ranges are checked here; references to devices and to the
 * system are left to lowering.
 */
#include "Core/Placement/PlacementParser.h"

#include <limits>
#include <utility>

#include "Core/Placement/ParseError.h"

namespace Pelorin::Core::Placement {

namespace {

// Pairs a word with the value it stands for; the tables below are searched linearly.
template <typename Enum>
struct KeywordEntry {
  std::string_view word;
  Enum value;
};

constexpr KeywordEntry<PlacementPolicy> kPolicies[] = {
    {"validate_only", PlacementPolicy::ValidateOnly},
    {"explicit", PlacementPolicy::Explicit},
    {"first_fit", PlacementPolicy::FirstFit},
};

constexpr KeywordEntry<Determinism> kDeterminisms[] = {
    {"strict", Determinism::Strict},
    {"portable", Determinism::Portable},
};

constexpr KeywordEntry<DeviceKind> kDeviceKinds[] = {
    {"cpu", DeviceKind::Cpu},
    {"cuda", DeviceKind::Cuda},
};

constexpr KeywordEntry<EngineClass> kEngineClasses[] = {
    {"sync", EngineClass::Sync},
    {"dpsh", EngineClass::Dpsh},
    {"transformer", EngineClass::Transformer},
    {"sensory", EngineClass::Sensory},
    {"controller", EngineClass::Controller},
};

constexpr KeywordEntry<Residency> kResidencies[] = {
    {"persistent", Residency::Persistent},
    {"evictable", Residency::Evictable},
    {"on_demand", Residency::OnDemand},
    {"session_pinned", Residency::SessionPinned},
};

constexpr KeywordEntry<Priority> kPriorities[] = {
    {"realtime", Priority::Realtime},
    {"interactive", Priority::Interactive},
    {"batch", Priority::Batch},
};

// Unit words are matched exactly and are case-sensitive, so "kib" or "KB" is an unknown unit.
constexpr KeywordEntry<std::uint64_t> kByteUnits[] = {
    {"B", 1},
    {"KiB", 1024},
    {"MiB", 1048576},
    {"GiB", 1073741824},
};

// Compares token text with each word in table order and throws with `what` in the message when
// nothing matches, for example "unknown policy 'fast'".
template <typename Enum, std::size_t N>
Enum lookupKeyword(const PlacementToken& token, const KeywordEntry<Enum> (&table)[N],
                   const std::string& what) {
  for (const auto& entry : table) {
    // Only the text is compared, not the token kind; takeValue is what limits callers to
    // identifiers and numbers.
    if (entry.word == token.text) return entry.value;
  }
  throw ParseError(token.location, "unknown " + what + " '" + token.text + "'");
}

}  // namespace

PlacementDocument parsePlacement(std::string_view text, std::string sourceName) {
  // A fresh parser per call, since the parser's state is consumed by one parse.
  PlacementParser parser(text, std::move(sourceName));
  return parser.parseDocument();
}

PlacementParser::PlacementParser(std::string_view text, std::string sourceName)
    : lexer_(text, std::move(sourceName)) {
  // Reads the first token at once, so a lexer error in it throws from the constructor.
  advance();
}

void PlacementParser::advance() { current_ = lexer_.nextToken(); }

// Reports at the token the parser is looking at, which is usually the unexpected one.
void PlacementParser::fail(const std::string& message) const {
  throw ParseError(current_.location, message);
}

// For errors that belong to a position remembered earlier, such as a field's keyword.
void PlacementParser::failAt(const SourceLocation& location, const std::string& message) {
  throw ParseError(location, message);
}

void PlacementParser::expect(PlacementTokenKind kind, const std::string& what) {
  if (!at(kind)) fail("expected " + what);
  advance();
}

void PlacementParser::expectKeyword(std::string_view word) {
  if (!at(PlacementTokenKind::Identifier) || current_.text != word) {
    fail("expected '" + std::string(word) + "'");
  }
  advance();
}

std::string PlacementParser::expectIdentifier(const std::string& what) {
  if (!at(PlacementTokenKind::Identifier)) fail("expected " + what);
  // The text is moved out before advance replaces current_.
  std::string text = std::move(current_.text);
  advance();
  return text;
}

PlacementToken PlacementParser::takeValue() {
  // Quoted strings are refused, so `policy: "explicit";` fails with "expected value".
  if (!at(PlacementTokenKind::Identifier) && !at(PlacementTokenKind::Number)) {
    fail("expected value");
  }
  PlacementToken token = std::move(current_);
  advance();
  return token;
}

std::uint64_t PlacementParser::parseUnsigned() {
  if (!at(PlacementTokenKind::Number)) fail("expected unsigned integer");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  // A Number token holds only digits, so each character maps to 0-9; leading zeros are accepted.
  for (const char c : current_.text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keeps value*10+digit within uint64: for "18446744073709551616" the last step has value
    // 1844674407370955161 and (max-6)/10 = 1844674407370955160, so it fails; with a final 5 it
    // passes and gives the maximum.
    if (value > (kMax - digit) / 10) fail("invalid unsigned integer");
    value = value * 10 + digit;
  }
  advance();
  return value;
}

std::uint32_t PlacementParser::parseUnsigned32() {
  const std::uint64_t value = parseUnsigned();
  // Reported at the token after the number, which is where the parser stands.
  if (value > std::numeric_limits<std::uint32_t>::max()) fail("integer exceeds uint32");
  return static_cast<std::uint32_t>(value);
}

std::uint64_t PlacementParser::parseByteQuantity() {
  // Saved before parseUnsigned advances, so an overflow is reported at the number rather than at
  // the unit.
  const SourceLocation numberLocation = current_.location;
  const std::uint64_t count = parseUnsigned();
  // The unit is taken through takeValue, so "4 4" gets as far as the lookup and is rejected there
  // as an unknown unit.
  const PlacementToken unit = takeValue();
  std::uint64_t multiplier = 0;
  for (const auto& entry : kByteUnits) {
    // No break is needed, since the unit words are distinct and at most one matches.
    if (entry.word == unit.text) multiplier = entry.value;
  }
  // Zero means no match, because every unit in the table is at least 1.
  if (multiplier == 0) failAt(unit.location, "unknown byte unit '" + unit.text + "'");
  // Checks count*multiplier without overflowing: 17179869184 GiB is 2^64 bytes and fails, while
  // 17179869183 GiB passes.
  if (count > std::numeric_limits<std::uint64_t>::max() / multiplier) {
    failAt(numberLocation, "byte quantity overflow");
  }
  return count * multiplier;
}

std::string PlacementParser::parseQuotedString() {
  if (!at(PlacementTokenKind::String)) fail("expected quoted string");
  std::string text = std::move(current_.text);
  advance();
  return text;
}

PlacementDocument PlacementParser::parseDocument() {
  PlacementDocument document;
  // Taken from the first token, where the word `placement` should be.
  document.location = current_.location;
  expectKeyword("placement");
  document.name = expectIdentifier("placement name");
  expectKeyword("for");
  expectKeyword("system");
  document.systemName = expectIdentifier("system name");
  expect(PlacementTokenKind::LeftBrace, "'{'");
  bool haveFormat = false;
  bool havePolicy = false;
  bool haveDeterminism = false;
  // Stopping at End as well means a missing closing brace gives "expected '}'" at end of input
  // instead of a field error.
  while (!at(PlacementTokenKind::RightBrace) && !at(PlacementTokenKind::End)) {
    parsePlacementField(document, haveFormat, havePolicy, haveDeterminism);
  }
  expect(PlacementTokenKind::RightBrace, "'}'");
  // format is required but is checked only after the closing brace, and the error points at
  // `placement`.
  if (!haveFormat) failAt(document.location, "missing required format");
  // Rejects any tokens after the document, so one input holds exactly one placement.
  if (!at(PlacementTokenKind::End)) fail("unexpected content after placement");
  return document;
}

void PlacementParser::parsePlacementField(PlacementDocument& document, bool& haveFormat,
                                          bool& havePolicy, bool& haveDeterminism) {
  const SourceLocation fieldLocation = current_.location;
  const std::string field = expectIdentifier("placement field");
  if (field == "format") {
    // format, policy and determinism may each appear once; device, defaults and engine blocks may
    // repeat.
    if (haveFormat) failAt(fieldLocation, "duplicate format");
    haveFormat = true;
    expect(PlacementTokenKind::Colon, "':'");
    document.format = parseUnsigned32();
    expect(PlacementTokenKind::Semicolon, "';'");
    // Tested after the semicolon, so a badly formed statement is reported first; `format: 2;` then
    // fails at the word `format`.
    if (document.format != 1) {
      failAt(fieldLocation, "unsupported placement format " + std::to_string(document.format));
    }
  } else if (field == "policy") {
    if (havePolicy) failAt(fieldLocation, "duplicate policy");
    havePolicy = true;
    expect(PlacementTokenKind::Colon, "':'");
    document.policy = lookupKeyword(takeValue(), kPolicies, "policy");
    expect(PlacementTokenKind::Semicolon, "';'");
  } else if (field == "determinism") {
    if (haveDeterminism) failAt(fieldLocation, "duplicate determinism");
    haveDeterminism = true;
    expect(PlacementTokenKind::Colon, "':'");
    document.determinism = lookupKeyword(takeValue(), kDeterminisms, "determinism");
    expect(PlacementTokenKind::Semicolon, "';'");
  } else if (field == "device") {
    // The document is passed so that parseDevice can compare the new name with devices parsed
    // earlier.
    document.devices.push_back(parseDevice(document, fieldLocation));
  } else if (field == "defaults") {
    // Repeated defaults for one class are kept here; lowering reports them.
    document.defaults.push_back(parseDefaults(fieldLocation));
  } else if (field == "engine") {
    document.engines.push_back(parseEngine(document, fieldLocation));
  } else {
    failAt(fieldLocation, "unknown placement field '" + field + "'");
  }
}

PlacementDevice PlacementParser::parseDevice(const PlacementDocument& document,
                                             const SourceLocation& keyword) {
  PlacementDevice device;
  device.location = keyword;
  device.name = expectIdentifier("device name");
  // Linear scan over earlier devices; the error points at the second `device` keyword.
  for (const auto& earlier : document.devices) {
    if (earlier.name == device.name) failAt(keyword, "duplicate device '" + device.name + "'");
  }
  expect(PlacementTokenKind::LeftBrace, "'{'");
  bool haveKind = false;
  // At end of input the loop does not exit; expectIdentifier then fails with "expected device
  // field".
  while (!at(PlacementTokenKind::RightBrace)) {
    const SourceLocation fieldLocation = current_.location;
    const std::string field = expectIdentifier("device field");
    expect(PlacementTokenKind::Colon, "':'");
    if (field == "kind") {
      if (haveKind) failAt(fieldLocation, "duplicate kind");
      haveKind = true;
      device.kind = lookupKeyword(takeValue(), kDeviceKinds, "device kind");
      expect(PlacementTokenKind::Semicolon, "';'");
    } else if (field == "selector") {
      expect(PlacementTokenKind::LeftBrace, "'{'");
      expectKeyword("index");
      expect(PlacementTokenKind::Colon, "':'");
      device.index = parseUnsigned32();
      expect(PlacementTokenKind::Semicolon, "';'");
      expect(PlacementTokenKind::RightBrace, "'}'");
      expect(PlacementTokenKind::Semicolon, "';'");
    } else if (field == "reserve") {
      device.reserve = parseByteQuantity();
      expect(PlacementTokenKind::Semicolon, "';'");
    } else {
      failAt(fieldLocation, "unknown device field '" + field + "'");
    }
  }
  // Steps past the closing brace before checking kind, and the missing kind is reported at
  // `device`.
  advance();
  if (!haveKind) failAt(keyword, "device requires kind");
  return device;
}

PlacementDefaults PlacementParser::parseDefaults(const SourceLocation& keyword) {
  PlacementDefaults defaults;
  defaults.location = keyword;
  // Any of the five classes is accepted here, including sensory and controller, although lowering
  // looks up only the dpsh, transformer and sync defaults.
  defaults.engineClass = lookupKeyword(takeValue(), kEngineClasses, "engine class");
  expect(PlacementTokenKind::LeftBrace, "'{'");
  while (!at(PlacementTokenKind::RightBrace)) {
    const SourceLocation fieldLocation = current_.location;
    const std::string field = expectIdentifier("defaults field");
    expect(PlacementTokenKind::Colon, "':'");
    if (field == "residency") {
      defaults.residency = lookupKeyword(takeValue(), kResidencies, "residency");
    } else if (field == "priority") {
      defaults.priority = lookupKeyword(takeValue(), kPriorities, "priority");
    } else {
      failAt(fieldLocation, "unknown defaults field '" + field + "'");
    }
    // One semicolon check serves both fields; an unknown field has already thrown before this is
    // reached.
    expect(PlacementTokenKind::Semicolon, "';'");
  }
  advance();
  return defaults;
}

PlacementEngine PlacementParser::parseEngine(const PlacementDocument& document,
                                             const SourceLocation& keyword) {
  PlacementEngine engine;
  engine.location = keyword;
  engine.name = expectIdentifier("engine name");
  for (const auto& earlier : document.engines) {
    if (earlier.name == engine.name) failAt(keyword, "duplicate engine '" + engine.name + "'");
  }
  expect(PlacementTokenKind::LeftBrace, "'{'");
  while (!at(PlacementTokenKind::RightBrace)) {
    const SourceLocation fieldLocation = current_.location;
    const std::string field = expectIdentifier("engine field");
    // model and memory are blocks and take no colon, so they are handled before the colon is
    // expected; `model: {` fails with "expected '{'".
    if (field == "model") {
      if (engine.model) failAt(fieldLocation, "duplicate model block");
      engine.model = parseModel();
      continue;
    }
    if (field == "memory") {
      if (engine.memory) failAt(fieldLocation, "duplicate memory block");
      engine.memory = parseMemory();
      continue;
    }
    expect(PlacementTokenKind::Colon, "':'");
    if (field == "device") {
      // The device reference must be a bare identifier; residency and priority may repeat, and the
      // last one stands.
      engine.device = expectIdentifier("device reference");
    } else if (field == "residency") {
      engine.residency = lookupKeyword(takeValue(), kResidencies, "residency");
    } else if (field == "priority") {
      engine.priority = lookupKeyword(takeValue(), kPriorities, "priority");
    } else {
      failAt(fieldLocation, "unknown engine field '" + field + "'");
    }
    expect(PlacementTokenKind::Semicolon, "';'");
  }
  advance();
  return engine;
}

PlacementModel PlacementParser::parseModel() {
  PlacementModel model;
  expect(PlacementTokenKind::LeftBrace, "'{'");
  while (!at(PlacementTokenKind::RightBrace)) {
    const SourceLocation fieldLocation = current_.location;
    const std::string field = expectIdentifier("model field");
    expect(PlacementTokenKind::Colon, "':'");
    if (field == "artifact") {
      // Any repeated model field overwrites the earlier value; an empty artifact, even `artifact:
      // "";`, is rejected after the block.
      model.artifact = parseQuotedString();
    } else if (field == "sharing_group") {
      model.sharingGroup = parseQuotedString();
    } else if (field == "weights") {
      const PlacementToken value = takeValue();
      // takeValue accepts a number too, which then fails here with the same message.
      if (value.text != "shared_read_only") {
        failAt(value.location, "weights must be shared_read_only");
      }
      model.sharedReadOnly = true;
    } else if (field == "adapter") {
      model.adapter = parseQuotedString();
    } else {
      failAt(fieldLocation, "unknown model field '" + field + "'");
    }
    expect(PlacementTokenKind::Semicolon, "';'");
  }
  advance();
  // Reported at the token after the closing brace, where the parser now stands.
  if (model.artifact.empty()) fail("model requires artifact");
  return model;
}

PlacementMemory PlacementParser::parseMemory() {
  PlacementMemory memory;
  expect(PlacementTokenKind::LeftBrace, "'{'");
  while (!at(PlacementTokenKind::RightBrace)) {
    const SourceLocation fieldLocation = current_.location;
    const std::string field = expectIdentifier("memory field");
    expect(PlacementTokenKind::Colon, "':'");
    if (field == "weights") {
      // Only the text is compared, so a quoted "auto" counts as well.
      if (current_.text == "auto") {
        advance();
        memory.weightsAuto = true;
      } else {
        // A repeated weights field can set both, as in `weights: auto; weights: 2 GiB;`; lowering
        // reports that combination.
        memory.weights = parseByteQuantity();
      }
    } else if (field == "kv_cache_max") {
      // Memory limits always need a unit, so a bare "1024" fails with "expected value" at the
      // following semicolon.
      memory.kvCacheMax = parseByteQuantity();
    } else if (field == "workspace_max") {
      memory.workspaceMax = parseByteQuantity();
    } else {
      failAt(fieldLocation, "unknown memory field '" + field + "'");
    }
    expect(PlacementTokenKind::Semicolon, "';'");
  }
  advance();
  return memory;
}

}  // namespace Pelorin::Core::Placement
