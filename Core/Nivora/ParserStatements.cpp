/*
 * Parses statements and small shared pieces: dotted endpoint paths, statement blocks, duration
 * literals with a time unit, flow kinds, and publish/subscribe items. parseStatement tells a call
 * from an assignment by one-token lookahead. parseBlock reads a brace list of statements under
 * NestingGuard. parseDuration turns a decimal literal into whole nanoseconds with integer
 * arithmetic only, rejecting values finer than a nanosecond or outside int64.
 */
#include <cstdint>
#include <limits>
#include <utility>

#include "Core/Nivora/Parser.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr const char* kBlocksTooDeep = "bloky jsou vnorene prilis hluboko";

bool isAssignmentOperator(TokenKind kind) {
  switch (kind) {
    case TokenKind::Assign:
    case TokenKind::PlusAssign:
    case TokenKind::MinusAssign:
    case TokenKind::StarAssign:
    case TokenKind::SlashAssign: return true;
    default: return false;
  }
}

}  // namespace

// At least one segment is required; "a.b.c" yields {"a", "b", "c"}.
std::vector<std::string> Parser::parseEndpointPath() {
  std::vector<std::string> segments;
  segments.push_back(expectIdentifier("endpoint"));
  while (match(TokenKind::Dot)) segments.push_back(expectIdentifier("segment endpointu"));
  return segments;
}

Statement Parser::parseStatement() {
  Statement statement;
  // Only a bare identifier followed by '(' is a call. "a.b(x);" is parsed as an assignment to a.b
  // and then fails at '('.
  if (check(TokenKind::Identifier) && peekToken(1).kind == TokenKind::LParen) {
    statement.kind = StatementKind::Call;
    std::string name = advance().text;
    // The name is already consumed, and only the expression part of the parsed call is kept.
    statement.call = parseCall(std::move(name)).expr;
  } else {
    statement.kind = StatementKind::Assignment;
    statement.target = parseEndpointPath();
    if (!isAssignmentOperator(current().kind)) {
      fail("ocekavan operator prirazeni (= += -= *= /=)");
    }
    // The operator is kept as its token text, for example "+=".
    statement.op = advance().text;
    statement.value = parseExpression();
  }
  expect(TokenKind::Semicolon, "';'");
  return statement;
}

std::vector<Statement> Parser::parseBlock() {
  NestingGuard guard(*this, kBlocksTooDeep);
  expect(TokenKind::LBrace, "'{'");
  std::vector<Statement> statements;
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    statements.push_back(parseStatement());
  }
  expect(TokenKind::RBrace, "'}'");
  return statements;
}

std::int64_t Parser::parseDuration(std::string_view what) {
  const std::string whatText(what);
  // The minus sign is a separate token in front of the number.
  const bool negative = match(TokenKind::Minus);
  if (!check(TokenKind::Number)) fail("ocekavana doba trvani (" + whatText + ")");
  // The literal's text is used instead of a numeric value so that the conversion stays exact.
  const std::string digits = advance().text;

  // unitExponent is the power of ten of nanoseconds in one unit.
  int unitExponent = 0;
  if (matchKeyword("ns")) {
    unitExponent = 0;
  } else if (matchKeyword("us")) {
    unitExponent = 3;
  } else if (matchKeyword("ms")) {
    unitExponent = 6;
  } else if (matchKeyword("s")) {
    unitExponent = 9;
  } else {
    fail("chybi jednotka casu (ns|us|ms|s) u " + whatText);
  }

  // Exact decimal arithmetic on the literal's digits: the value is
  // all-digits x 10^(unit - fraction digits), with trailing fraction zeros
  // dropped first.
  std::string whole = digits;
  std::string fraction;
  if (const auto dot = digits.find('.'); dot != std::string::npos) {
    whole = digits.substr(0, dot);
    fraction = digits.substr(dot + 1);
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const int fractionDigits = static_cast<int>(fraction.size());
  // For "1.5 us", fraction "5" has 1 digit, which is at most 3, so the value is kept; "0.0005 us"
  // has 4 fraction digits and fails.
  if (fractionDigits > unitExponent) {
    // The last fraction digit is not zero, so the value has a part below 1 ns.
    fail("doba trvani neni cely nasobek nanosekundy (" + whatText + ")");
  }

  // A negative count may reach one further than a positive one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  // Any overflow during accumulation ends parsing through fail.
  const auto outOfRange = [&] { fail("doba trvani je mimo rozsah (" + whatText + ")"); };
  std::uint64_t magnitude = 0;
  const auto accumulate = [&](unsigned digit) {
    // The integer form of magnitude * 10 + digit <= limit, tested before the multiply so it cannot
    // wrap.
    if (magnitude > (limit - digit) / 10) outOfRange();
    magnitude = magnitude * 10 + digit;
  };
  // Whole and fraction digits run together; "1.5" becomes the digits 1 and 5.
  for (char c : whole + fraction) accumulate(static_cast<unsigned>(c - '0'));
  // Zero padding scales to nanoseconds, so "1.5 us" gives 15 and then 1500.
  for (int i = fractionDigits; i < unitExponent; ++i) accumulate(0);

  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Only a negative value can reach limit (2^63); negating it as int64 would overflow, so the
  // minimum is returned directly.
  if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// fail does not return here, because no value follows it.
FlowKind Parser::parseFlowKind() {
  if (matchKeyword("signal")) return FlowKind::Signal;
  if (matchKeyword("event")) return FlowKind::Event;
  if (matchKeyword("state")) return FlowKind::State;
  fail("ocekavan typ toku (signal|event|state)");
}

PublishDecl Parser::parsePublish() {
  PublishDecl decl;
  expectKeyword("publish");
  decl.channel = expectIdentifier("kanal");
  expect(TokenKind::Colon, "':'");
  decl.flow = parseFlowKind();
  expect(TokenKind::Semicolon, "';'");
  return decl;
}

// "subscribe { a; b; }" yields {"a", "b"}, and each channel needs its own ';'.
std::vector<std::string> Parser::parseSubscribe() {
  expectKeyword("subscribe");
  expect(TokenKind::LBrace, "'{'");
  std::vector<std::string> channels;
  while (!check(TokenKind::RBrace) && !check(TokenKind::EndOfInput)) {
    channels.push_back(expectIdentifier("odebirany kanal"));
    expect(TokenKind::Semicolon, "';'");
  }
  expect(TokenKind::RBrace, "'}'");
  return channels;
}

}  // namespace Pelorin::Core::Nivora
