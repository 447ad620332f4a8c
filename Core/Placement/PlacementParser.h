#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Core/Placement/PlacementDocument.h"
#include "Core/Placement/PlacementLexer.h"

namespace Pelorin::Core::Placement {

// Reads one placement description (the whole file in `text`) into a document.
// `sourceName` is used only in positions. Throws ParseError at the first error;
// never returns a partial document.
PlacementDocument parsePlacement(std::string_view text, std::string sourceName);

// Recursive-descent parser with one token of look-ahead and no backtracking.
// Used through parsePlacement; `text` must outlive the parser.
class PlacementParser {
 public:
  PlacementParser(std::string_view text, std::string sourceName);

  // Parses exactly one placement block followed by the end of input.
  PlacementDocument parseDocument();

 private:
  void advance();
  [[noreturn]] void fail(const std::string& message) const;
  [[noreturn]] static void failAt(const SourceLocation& location, const std::string& message);
  void expect(PlacementTokenKind kind, const std::string& what);
  void expectKeyword(std::string_view word);
  std::string expectIdentifier(const std::string& what);
  PlacementToken takeValue();
  std::uint64_t parseUnsigned();
  std::uint32_t parseUnsigned32();
  std::uint64_t parseByteQuantity();
  std::string parseQuotedString();
  bool at(PlacementTokenKind kind) const { return current_.kind == kind; }

  void parsePlacementField(PlacementDocument& document, bool& haveFormat, bool& havePolicy,
                           bool& haveDeterminism);
  // Each block parser starts after its keyword, whose position it is given.
  PlacementDevice parseDevice(const PlacementDocument& document, const SourceLocation& keyword);
  PlacementDefaults parseDefaults(const SourceLocation& keyword);
  PlacementEngine parseEngine(const PlacementDocument& document, const SourceLocation& keyword);
  PlacementModel parseModel();
  PlacementMemory parseMemory();

  PlacementLexer lexer_;
  PlacementToken current_;
};

}  // namespace Pelorin::Core::Placement
