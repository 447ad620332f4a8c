/*
 * Implements a recursive-descent expression parser. Precedence runs from loosest to tightest:
 * `and`/`or`, one optional comparison, `+`/`-`, `*`/`/`, prefix `-`/`not`, then primaries. Each
 * level returns a `Parsed` pairing the node with its tree height. `combine`, the unary branch and
 * calls compare that height against `kMaxExpressionHeight`. Every parenthesised group or call
 * argument re-enters through `parseExpressionWithHeight`, whose `NestingGuard` also caps recursion
 * depth. Together these limits bound both the size of the tree and the parser's stack use.
 */
#include <algorithm>
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr const char* kTooDeep = "vyraz je prilis hluboko vnoreny";

bool isComparison(TokenKind kind) {
  switch (kind) {
    case TokenKind::Equal:
    case TokenKind::NotEqual:
    case TokenKind::GreaterEqual:
    case TokenKind::LessEqual:
    case TokenKind::Greater:
    case TokenKind::Less: return true;
    default: return false;
  }
}

}  // namespace

ExprPtr Parser::parseExpression() { return parseExpressionWithHeight().expr; }

Parser::Parsed Parser::parseExpressionWithHeight() {
  // The guard counts re-entries through parentheses and call arguments, so deeply nested input
  // fails before the stack grows without limit.
  NestingGuard guard(*this, kTooDeep);
  return parseLogical();
}

Parser::Parsed Parser::combine(const std::string& op, Parsed left, Parsed right) {
  Parsed result;
  // Example: a left height of 1 and a right height of 3 give 4. The check throws before the node
  // is built.
  result.height = 1 + std::max(left.height, right.height);
  if (result.height > kMaxExpressionHeight) fail(kTooDeep);
  result.expr = makeBinary(op, std::move(left.expr), std::move(right.expr));
  return result;
}

Parser::Parsed Parser::parseLogical() {
  Parsed left = parseComparison();
  // `and` and `or` share one level and associate to the left: `a or b and c` parses as `(a or b)
  // and c`.
  while (checkKeyword("and") || checkKeyword("or")) {
    const std::string op = advance().text;
    Parsed right = parseComparison();
    left = combine(op, std::move(left), std::move(right));
  }
  return left;
}

Parser::Parsed Parser::parseComparison() {
  Parsed left = parseAdditive();
  // At most one comparison: a < b < c leaves the second one to the caller.
  if (isComparison(current().kind)) {
    const std::string op = advance().text;
    Parsed right = parseAdditive();
    left = combine(op, std::move(left), std::move(right));
  }
  return left;
}

Parser::Parsed Parser::parseAdditive() {
  Parsed left = parseTerm();
  // Left-associative: `a - b - c` parses as `(a - b) - c`.
  while (check(TokenKind::Plus) || check(TokenKind::Minus)) {
    const std::string op = advance().text;
    Parsed right = parseTerm();
    left = combine(op, std::move(left), std::move(right));
  }
  return left;
}

Parser::Parsed Parser::parseTerm() {
  Parsed left = parseUnary();
  while (check(TokenKind::Star) || check(TokenKind::Slash)) {
    const std::string op = advance().text;
    Parsed right = parseUnary();
    left = combine(op, std::move(left), std::move(right));
  }
  return left;
}

Parser::Parsed Parser::parseUnary() {
  // The prefix binds to the primary only: `-a * b` parses as `(-a) * b`, and `not a and b` as
  // `(not a) and b`.
  if (check(TokenKind::Minus) || checkKeyword("not")) {
    const std::string op = check(TokenKind::Minus) ? "-" : "not";
    step();
    // The operand is a primary, so a doubled prefix is not accepted.
    Parsed operand = parsePrimary();
    Parsed result;
    result.height = operand.height + 1;
    if (result.height > kMaxExpressionHeight) fail(kTooDeep);
    result.expr = makeExpr();
    result.expr->kind = ExprKind::Unary;
    result.expr->op = op;
    result.expr->operand = std::move(operand.expr);
    return result;
  }
  return parsePrimary();
}

Parser::Parsed Parser::parsePrimary() {
  // Parentheses add no node, so the inner height is returned unchanged.
  if (match(TokenKind::LParen)) {
    Parsed inner = parseExpressionWithHeight();
    expect(TokenKind::RParen, "')'");
    return inner;
  }

  Parsed result;
  result.height = 1;
  if (check(TokenKind::Number)) {
    const Token& token = advance();
    result.expr = makeExpr();
    result.expr->number = token.number;
    result.expr->isInteger = token.isInteger;
    return result;
  }
  if (check(TokenKind::String)) {
    result.expr = makeExpr();
    result.expr->kind = ExprKind::String;
    result.expr->stringValue = advance().text;
    return result;
  }
  // `true` and `false` are identifier tokens, so they must be tested before the general Identifier
  // branch.
  if (checkKeyword("true") || checkKeyword("false")) {
    result.expr = makeExpr();
    result.expr->kind = ExprKind::Bool;
    result.expr->boolValue = advance().text == "true";
    return result;
  }
  if (check(TokenKind::Identifier)) {
    std::string name = advance().text;
    // An identifier followed directly by `(` is a call. Otherwise, dotted segments form a path
    // such as `a.b.c`.
    if (check(TokenKind::LParen)) return parseCall(std::move(name));
    result.expr = makeExpr();
    result.expr->kind = ExprKind::Path;
    result.expr->path.push_back(std::move(name));
    while (match(TokenKind::Dot)) {
      result.expr->path.push_back(expectIdentifier("segment endpointu"));
    }
    return result;
  }
  // `fail` throws, so control never leaves the function without a value.
  fail("ocekavan vyraz");
}

// A call's height is one more than its tallest argument, or 1 for `f()`. A comma must be followed
// by another expression, so `f(a,)` fails at `)`.
Parser::Parsed Parser::parseCall(std::string callee) {
  Parsed result;
  result.height = 1;
  result.expr = makeExpr();
  result.expr->kind = ExprKind::Call;
  result.expr->callee = std::move(callee);
  expect(TokenKind::LParen, "'('");
  if (!check(TokenKind::RParen)) {
    while (true) {
      Parsed arg = parseExpressionWithHeight();
      result.height = std::max(result.height, arg.height + 1);
      if (result.height > kMaxExpressionHeight) fail(kTooDeep);
      result.expr->args.push_back(std::move(arg.expr));
      if (!match(TokenKind::Comma)) break;
    }
  }
  expect(TokenKind::RParen, "')'");
  return result;
}

ExprPtr Parser::parseLiteral() {
  // Only literal starting tokens are accepted. A Minus is not among them, so a negative number is
  // rejected here.
  if (check(TokenKind::Number) || check(TokenKind::String) || checkKeyword("true") ||
      checkKeyword("false")) {
    return parsePrimary().expr;
  }
  fail("ocekavan literal (cislo/bool/retezec)");
}

}  // namespace Pelorin::Core::Nivora
