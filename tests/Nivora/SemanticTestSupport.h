#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/SemanticAnalyzer.h"

// Helpers shared by the table tests of the semantic checks: each row is a
// model text run through the real lexer and parser and then the whole
// analyzer, with the exact messages it must produce.
namespace semantic_test {

using namespace Pelorin::Core::Nivora;

using Messages = std::vector<std::string>;

inline Program parse(const std::string& text) {
  return Parser(Lexer(text).tokenize()).parseProgram();
}

inline SemanticResult analyze(const Program& program, RuntimeKind kind = RuntimeKind::sync) {
  return SemanticAnalyzer(program, kind).analyze();
}

struct Row {
  const char* name;
  std::string text;
  Messages errors;
  Messages warnings = {};
  int resolved = -1;  // expected resolvedEndpoints; -1: not checked
};

inline void expectRows(const std::vector<Row>& rows, RuntimeKind kind = RuntimeKind::sync) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Program program = parse(row.text);
    const SemanticResult result = analyze(program, kind);
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_EQ(result.warnings, row.warnings);
    if (row.resolved >= 0) {
      EXPECT_EQ(result.resolvedEndpoints, row.resolved);
    }
  }
}

}  // namespace semantic_test
