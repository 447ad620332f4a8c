/*
 * Helpers shared by the grammar tests. They parse text through the lexer and parser and render
 * expressions and statements as compact strings, so a whole tree is compared in one EXPECT_EQ.
 * They also run table rows that must fail with a NivoraError carrying a given message, line and
 * column.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/Parser.h"

// Helpers shared by the grammar table tests.
namespace grammar_test {

using namespace Pelorin::Core::Nivora;

inline Parser parserFor(const std::string& text) { return Parser(Lexer(text).tokenize()); }

inline Program parse(const std::string& text) { return parserFor(text).parseProgram(); }

// An expression as an S-expression: numbers with an "i" suffix when written
// as integers, strings quoted, paths dotted, calls as name[args].
inline std::string show(const Expr* e) {
  // A missing subtree, such as an absent operand, renders as null.
  if (e == nullptr) return "null";
  switch (e->kind) {
    case ExprKind::Number: {
      std::string s = std::to_string(e->number);
      // std::to_string prints six decimals, for example 2.500000. Trailing zeros are cut and then
      // a bare dot, so 2.5 stays 2.5 and 3.000000 becomes 3, and only the i suffix separates a
      // written 3 from 3.0.
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
      return s + (e->isInteger ? "i" : "");
    }
    case ExprKind::Bool: return e->boolValue ? "#t" : "#f";
    case ExprKind::String: return "\"" + e->stringValue + "\"";
    case ExprKind::Path: {
      std::string s;
      for (const auto& seg : e->path) s += (s.empty() ? "" : ".") + seg;
      return s;
    }
    case ExprKind::Call: {
      std::string s = e->callee + "[";
      for (std::size_t i = 0; i < e->args.size(); ++i) {
        s += (i ? " " : "") + show(e->args[i].get());
      }
      return s + "]";
    }
    // The 1 after the operator marks the unary form, so -x renders as (-1 x), which no binary
    // minus produces.
    case ExprKind::Unary: return "(" + e->op + "1 " + show(e->operand.get()) + ")";
    case ExprKind::Binary:
      return "(" + e->op + " " + show(e->left.get()) + " " + show(e->right.get()) + ")";
  }
  return "?";
}

inline std::string show(const ExprPtr& e) { return show(e.get()); }

inline std::string joinPath(const std::vector<std::string>& path) {
  std::string s;
  for (const auto& seg : path) s += (s.empty() ? "" : ".") + seg;
  return s;
}

// "a.b = expr" or "call f[args]".
inline std::string show(const Statement& s) {
  if (s.kind == StatementKind::Call) return "call " + show(s.call);
  return joinPath(s.target) + " " + s.op + " " + show(s.value);
}

inline std::string show(const std::vector<Statement>& block) {
  std::string s;
  for (const auto& statement : block) s += (s.empty() ? "" : "; ") + show(statement);
  return s;
}

struct ErrorRow {
  const char* name;
  std::string text;
  std::string message;
  int line, column;
};

template <typename F>
void expectError(const ErrorRow& row, F&& run) {
  // Rows share one test body, so the trace tags each failure with the row's name.
  SCOPED_TRACE(row.name);
  try {
    run();
    // Reaching this point means run returned normally although the row expects an error. Only
    // NivoraError is caught, so any other exception leaves this function.
    ADD_FAILURE() << "no error for: " << row.text;
  } catch (const NivoraError& e) {
    EXPECT_EQ(std::string(e.what()), row.message);
    EXPECT_EQ(e.line, row.line);
    EXPECT_EQ(e.column, row.column);
  }
}

// Runs every row through the whole-file parser.
inline void expectProgramErrors(const std::vector<ErrorRow>& rows) {
  for (const auto& row : rows) expectError(row, [&] { parse(row.text); });
}

}  // namespace grammar_test
