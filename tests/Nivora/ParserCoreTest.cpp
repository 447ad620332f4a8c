/*
 * Unit tests for the Nivora parser. Each test builds a Parser over source text through parserFor,
 * or over a raw token list, calls one parse method directly, and checks the resulting tree,
 * statements, program fields, or the exact error message and position. Expression trees are
 * compared as strings through show, so the rows also record precedence and associativity. Error
 * cases are tables of ErrorRow entries handed to expectError together with a lambda that runs the
 * failing parse. The last tests pin the depth and height limits of expression parsing and check
 * that very deep trees can be torn down.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/Parser.h"
#include "GrammarTestSupport.h"

using namespace Pelorin::Core::Nivora;
using namespace grammar_test;

// Each row gives source text, the expected tree in show notation and the text of the token left at
// the cursor. In that notation an i suffix marks a number flagged as integer (3i versus 0.25), #t
// and #f are booleans, a 1 appended to an operator (-1, not1) marks a unary node, f[...] is a call
// with its arguments and a.b.c is a dotted path.
TEST(ParserExpressions, TreeShapes) {
  struct Row {
    std::string text;
    std::string tree;
    std::string next;  // text of the token left at the cursor ("" = end)
  } rows[] = {
      {"1 - 2 - 3", "(- (- 1i 2i) 3i)", ""},
      {"2 * 3 + 4", "(+ (* 2i 3i) 4i)", ""},
      {"2 + 3 * 4", "(+ 2i (* 3i 4i))", ""},
      {"-x * y", "(* (-1 x) y)", ""},
      {"a and b or c", "(or (and a b) c)", ""},
      {"a or b and c", "(and (or a b) c)", ""},
      {"x == 1 and y == 2", "(and (== x 1i) (== y 2i))", ""},
      {"a + 1 >= b / 2", "(>= (+ a 1i) (/ b 2i))", ""},
      {"a < b < c", "(< a b)", "<"},
      {"(a)", "a", ""},
      {"(1 + 2) * 3", "(* (+ 1i 2i) 3i)", ""},
      {"-3", "(-1 3i)", ""},
      {"-0.25", "(-1 0.25)", ""},
      {"not done", "(not1 done)", ""},
      {"not not x", "(not1 not)", "x"},
      {"f()", "f[]", ""},
      {"f(a, 1 + 2, g(b))", "f[a (+ 1i 2i) g[b]]", ""},
      {"a.b.c", "a.b.c", ""},
      {"a.b(1)", "a.b", "("},
      {"true != false", "(!= #t #f)", ""},
      {"\"s\" == x", "(== \"s\" x)", ""},
  };
  // The rows show several grammar rules. Binary - and * group left to right, with * binding
  // tighter. The words and and or share one level and are read left to right, so a or b and c
  // becomes (and (or a b) c). A second comparison is not consumed, which leaves < at the cursor in
  // a < b < c. A dotted path takes no call, which leaves ( at the cursor.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Parser parser = parserFor(row.text);
    const ExprPtr e = parser.parseExpression();
    EXPECT_EQ(show(e.get()), row.tree);
    // Checking the leftover token shows where the parser stopped, so a rule that consumed too much
    // or too little input fails here even when the tree matches.
    EXPECT_EQ(parser.current().text, row.next);
  }
}

// Beyond the printed form, a unary minus over an integer literal keeps the literal as its own
// Number node with isInteger set. It also leaves both the left child and the path empty.
TEST(ParserExpressions, LeafMembers) {
  Parser parser = parserFor("-3");
  const ExprPtr e = parser.parseExpression();
  ASSERT_EQ(e->kind, ExprKind::Unary);
  EXPECT_EQ(e->op, "-");
  ASSERT_EQ(e->operand->kind, ExprKind::Number);
  EXPECT_EQ(e->operand->number, 3.0);
  EXPECT_TRUE(e->operand->isInteger);
  EXPECT_EQ(e->left, nullptr);
  EXPECT_TRUE(e->path.empty());
}

TEST(ParserExpressions, Errors) {
  // Each row holds a name, the source, the expected message, and the 1-based line and column of
  // the reported token. The parenthesized tail of the message quotes that token's text, with
  // <konec> at end of input. In "- - x" the report lands on the second minus, so one unary minus
  // may not follow another directly.
  const ErrorRow rows[] = {
      {"doubled minus", "- - x", "ocekavan vyraz (u '-')", 1, 3},
      {"trailing comma", "f(a,)", "ocekavan vyraz (u ')')", 1, 5},
      {"path ends in dot", "a.\n;", "ocekavan identifikator (segment endpointu) (u ';')", 2, 1},
      {"unclosed paren", "(1 + 2", "ocekavano ')' (u '<konec>')", 1, 7},
      {"unclosed call", "f(1 2)", "ocekavano ')' (u '2')", 1, 5},
      {"empty", "", "ocekavan vyraz (u '<konec>')", 1, 1},
      {"operator only", "*", "ocekavan vyraz (u '*')", 1, 1},
  };
  for (const auto& row : rows) {
    expectError(row, [&] { parserFor(row.text).parseExpression(); });
  }
}

// Each call consumes tokens from one shared cursor, so the order of calls must follow the order of
// tokens in the source string.
TEST(ParserTokenOperations, LiteralsAndNumbers) {
  Parser parser = parserFor("-2.5 7 x \"s\" true 4.5 3");
  // parseNumber folds a leading minus into the value, unlike parseLiteral, which rejects a sign
  // (second error row).
  EXPECT_EQ(parser.parseNumber("n"), -2.5);
  EXPECT_EQ(parser.parseNumber("n"), 7.0);
  EXPECT_EQ(parser.parseTypeName(), "x");
  EXPECT_EQ(show(parser.parseLiteral().get()), "\"s\"");
  EXPECT_EQ(show(parser.parseLiteral().get()), "#t");
  EXPECT_EQ(show(parser.parseLiteral().get()), "4.5");
  // expectInteger returns the integer itself and rejects both a fraction (1.5) and a sign.
  EXPECT_EQ(parser.expectInteger("i"), 3);
  // At the end the cursor stays on EndOfInput.
  EXPECT_EQ(parser.advance().kind, TokenKind::EndOfInput);
  // Advancing past the end is allowed and keeps returning EndOfInput. Peeking five tokens beyond
  // the end also yields EndOfInput.
  EXPECT_EQ(parser.advance().kind, TokenKind::EndOfInput);
  EXPECT_EQ(parser.peekToken(5).kind, TokenKind::EndOfInput);

  // The label passed to each method (vaha, pocet, cesta) is echoed in parentheses inside the
  // message, so the caller decides how the expected value is named.
  const ErrorRow rows[] = {
      {"number after minus", "- x", "ocekavano cislo (vaha) (u 'x')", 1, 3},
      {"literal with sign", "-1", "ocekavan literal (cislo/bool/retezec) (u '-')", 1, 1},
      {"integer with fraction", "1.5", "ocekavano cele cislo (pocet) (u '1.5')", 1, 1},
      {"integer with sign", "-1", "ocekavano cele cislo (pocet) (u '-')", 1, 1},
      {"string", "x", "ocekavan retezcovy literal (cesta) (u 'x')", 1, 1},
      {"keyword", "neuronx", "ocekavano klicove slovo 'neuron' (u 'neuronx')", 1, 1},
      {"type", "1", "ocekavan identifikator (typ) (u '1')", 1, 1},
      {"expect symbol", "\"q\"", "ocekavano '{' (u 'q')", 1, 1},
  };
  expectError(rows[0], [&] { parserFor(rows[0].text).parseNumber("vaha"); });
  expectError(rows[1], [&] { parserFor(rows[1].text).parseLiteral(); });
  expectError(rows[2], [&] { parserFor(rows[2].text).expectInteger("pocet"); });
  expectError(rows[3], [&] { parserFor(rows[3].text).expectInteger("pocet"); });
  expectError(rows[4], [&] { parserFor(rows[4].text).expectString("cesta"); });
  // expectKeyword compares the whole identifier, so neuronx is not split into neuron followed by
  // x.
  expectError(rows[5], [&] { parserFor(rows[5].text).expectKeyword("neuron"); });
  expectError(rows[6], [&] { parserFor(rows[6].text).parseTypeName(); });
  // expect puts the caller's label into the message; the offending string literal is shown without
  // its quotes.
  expectError(rows[7], [&] { parserFor(rows[7].text).expect(TokenKind::LBrace, "'{'"); });
}

// A Parser built from a hand-made token list with no trailing EndOfInput still parses. The missing
// end is reported as <konec> when seed finds no integer after it.
TEST(ParserTokenOperations, TokenListWithoutEndIsCompleted) {
  Token word;
  word.kind = TokenKind::Identifier;
  word.text = "seed";
  word.line = 3;
  word.column = 4;
  Parser parser({word});
  try {
    parser.parseProgram();
    FAIL() << "no error";
  } catch (const NivoraError& e) {
    EXPECT_EQ(std::string(e.what()), "ocekavano cele cislo (seed) (u '<konec>')");
  }
  // An empty token list yields an empty program rather than an error.
  Parser empty(std::vector<Token>{});
  EXPECT_EQ(empty.parseProgram().runtime2Constructs.size(), 0u);
}

// parseBlock starts at the opening brace and returns one statement per semicolon-terminated item.
// All five assignment operators are kept as text in op, and a dotted target is split into its
// segments.
TEST(ParserStatements, AssignmentsAndCalls) {
  Parser parser =
      parserFor("{ a.b = 1; c += x * 2; d -= 1; e *= 2; f /= 3; emit(a, 1); g = h(); }");
  const auto block = parser.parseBlock();
  ASSERT_EQ(block.size(), 7u);
  EXPECT_EQ(block[0].kind, StatementKind::Assignment);
  EXPECT_EQ(block[0].target, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(block[0].op, "=");
  EXPECT_EQ(show(block[0].value.get()), "1i");
  EXPECT_EQ(block[1].op, "+=");
  EXPECT_EQ(show(block[1].value.get()), "(* x 2i)");
  EXPECT_EQ(block[2].op, "-=");
  EXPECT_EQ(block[3].op, "*=");
  EXPECT_EQ(block[4].op, "/=");
  EXPECT_EQ(block[5].kind, StatementKind::Call);
  EXPECT_EQ(show(block[5].call.get()), "emit[a 1i]");
  // A call statement keeps its expression in call and leaves value null. An assignment whose right
  // side is a call (g = h()) stays an Assignment.
  EXPECT_EQ(block[5].value, nullptr);
  EXPECT_EQ(block[6].kind, StatementKind::Assignment);
  EXPECT_EQ(show(block[6].value.get()), "h[]");
  // parseBlock also consumed the closing brace, so nothing but the end is left.
  EXPECT_TRUE(parser.check(TokenKind::EndOfInput));

  EXPECT_TRUE(parserFor("{}").parseBlock().empty());
}

TEST(ParserStatements, Errors) {
  // A semicolon is required even before the closing brace and after a call. A statement must begin
  // with an identifier, and == is rejected where an assignment operator is expected.
  const ErrorRow rows[] = {
      {"missing semicolon before brace", "{ a = 1 }", "ocekavano ';' (u '}')", 1, 9},
      {"file ends in block", "{ a = 1;", "ocekavano '}' (u '<konec>')", 1, 9},
      {"no brace", "a = 1;", "ocekavano '{' (u 'a')", 1, 1},
      {"missing operator", "{ a 1; }", "ocekavan operator prirazeni (= += -= *= /=) (u '1')", 1, 5},
      {"comparison is no assignment", "{ a == 1; }",
       "ocekavan operator prirazeni (= += -= *= /=) (u '==')", 1, 5},
      {"statement starts with number", "{ 1 = a; }", "ocekavan identifikator (endpoint) (u '1')", 1,
       3},
      {"call without semicolon", "{ f() }", "ocekavano ';' (u '}')", 1, 7},
  };
  for (const auto& row : rows) {
    expectError(row, [&] { parserFor(row.text).parseBlock(); });
  }
}

TEST(ParserStatements, EndpointPathsAndFlows) {
  // Paths, publish and subscribe declarations are read one after another from one cursor. A path
  // ends at the first token that is not a dot, so x is read as its own one-segment path.
  Parser parser = parserFor("a.b.c x publish out : event; subscribe { s; t; } subscribe {}");
  EXPECT_EQ(parser.parseEndpointPath(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parser.parseEndpointPath(), (std::vector<std::string>{"x"}));
  const PublishDecl publish = parser.parsePublish();
  EXPECT_EQ(publish.channel, "out");
  EXPECT_EQ(publish.flow, FlowKind::Event);
  // parseSubscribe returns channel names in source order, and an empty list for empty braces.
  EXPECT_EQ(parser.parseSubscribe(), (std::vector<std::string>{"s", "t"}));
  EXPECT_TRUE(parser.parseSubscribe().empty());

  struct FlowRow {
    const char* word;
    FlowKind kind;
  } flows[] = {
      {"signal", FlowKind::Signal}, {"event", FlowKind::Event}, {"state", FlowKind::State}};
  // These three words map to the three flow kinds; the error rows below show that stream is
  // rejected.
  for (const auto& row : flows) {
    EXPECT_EQ(parserFor(row.word).parseFlowKind(), row.kind) << row.word;
  }

  const ErrorRow rows[] = {
      {"unknown flow", "publish a : stream;", "ocekavan typ toku (signal|event|state) (u 'stream')",
       1, 13},
      {"publish without colon", "publish a signal;", "ocekavano ':' (u 'signal')", 1, 11},
      {"publish without channel", "publish : signal;", "ocekavan identifikator (kanal) (u ':')", 1,
       9},
      {"subscribe number", "subscribe { 1; }", "ocekavan identifikator (odebirany kanal) (u '1')",
       1, 13},
      {"subscribe unclosed", "subscribe { a;", "ocekavano '}' (u '<konec>')", 1, 15},
      {"path after dot", "a.1", "ocekavan identifikator (segment endpointu) (u '1')", 1, 3},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The lambda only peeks with checkKeyword, which leaves the keyword in place for parsePublish
    // or parseSubscribe to consume; rows with neither keyword go to parseEndpointPath.
    expectError(rows[i], [&] {
      Parser p = parserFor(rows[i].text);
      if (p.checkKeyword("publish")) {
        p.parsePublish();
      } else if (p.checkKeyword("subscribe")) {
        p.parseSubscribe();
      } else {
        p.parseEndpointPath();
      }
    });
  }
}

// parseDuration returns signed int64 nanoseconds, and the result must be exact. The unit may
// follow the number without a space, a leading minus is accepted, and 1.000 ns passes because its
// fraction is zero.
TEST(ParserStatements, DurationsAreExactNanoseconds) {
  // The range reaches both int64 edges: 9223372036.854775807 s is 9223372036854775807 ns, which is
  // kMax, and the matching negative row one nanosecond further out is kMin.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::string text;
    std::int64_t ns;
  } rows[] = {
      {"10 ms", 10000000},
      {"10ms", 10000000},
      {"-5 us", -5000},
      {"1 s", 1000000000},
      {"1.1 us", 1100},
      {"0.25 ms", 250000},
      {"4.35 ms", 4350000},  // 4.35 * 1e6 is below 4350000 in binary floating point
      {"0.000000001 s", 1},
      {"1.000 ns", 1},
      {"0 ns", 0},
      {"9223372036.854775807 s", kMax},
      {"-9223372036.854775808 s", kMin},
      {"9223372036854.775807 ms", kMax},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Parser parser = parserFor(row.text);
    EXPECT_EQ(parser.parseDuration("delay"), row.ns);
    // The unit token is consumed as well, leaving only EndOfInput.
    EXPECT_TRUE(parser.check(TokenKind::EndOfInput));
  }
}

TEST(ParserStatements, DurationErrors) {
  // Rejected inputs include a value that is not a whole number of nanoseconds, a missing or
  // unknown unit (sec), a missing number, and a result outside int64. Value and range errors are
  // reported at the token after the unit, for example the ; at column 7 of "0.5 ns;". Ten billion
  // seconds is 1e19 ns, which is above kMax of about 9.22e18.
  const ErrorRow rows[] = {
      {"half nanosecond", "0.5 ns;", "doba trvani neni cely nasobek nanosekundy (delay) (u ';')", 1,
       7},
      {"fraction of a nanosecond in us", "1.0001 us;",
       "doba trvani neni cely nasobek nanosekundy (delay) (u ';')", 1, 10},
      {"no unit", "10;", "chybi jednotka casu (ns|us|ms|s) u delay (u ';')", 1, 3},
      {"sec is no unit", "10 sec;", "chybi jednotka casu (ns|us|ms|s) u delay (u 'sec')", 1, 4},
      {"no number", "ms;", "ocekavana doba trvani (delay) (u 'ms')", 1, 1},
      {"minus without number", "- x", "ocekavana doba trvani (delay) (u 'x')", 1, 3},
      {"just above int64", "9223372036.854775808 s;", "doba trvani je mimo rozsah (delay) (u ';')",
       1, 23},
      {"just below int64", "-9223372036.854775809 s;", "doba trvani je mimo rozsah (delay) (u ';')",
       1, 24},
      {"ten billion seconds", "10000000000 s", "doba trvani je mimo rozsah (delay) (u '<konec>')",
       1, 14},
      {"huge digits", "99999999999999999999.0 ns;", "doba trvani je mimo rozsah (delay) (u ';')", 1,
       26},
  };
  for (const auto& row : rows) {
    expectError(row, [&] { parserFor(row.text).parseDuration("delay"); });
  }
}

TEST(ParserProgram, PragmasAndSeed) {
  const Program empty = parse("");
  EXPECT_FALSE(empty.version.has_value());
  EXPECT_FALSE(empty.runtime.has_value());
  EXPECT_FALSE(empty.seed.has_value());
  EXPECT_EQ(empty.runtimeLine, 0);
  EXPECT_TRUE(empty.capabilityUses.empty());

  const Program versionOnly = parse("nivora \"2.0\";");
  EXPECT_EQ(versionOnly.version, "2.0");
  EXPECT_FALSE(versionOnly.runtime.has_value());
  EXPECT_TRUE(versionOnly.runtime2Constructs.empty());

  const Program both = parse("nivora \"anything\";\n\nruntime \"event\";\nseed 7;\nseed 9;");
  EXPECT_EQ(both.version, "anything");
  EXPECT_EQ(both.runtime, "event");
  EXPECT_EQ(both.runtimeLine, 3);
  EXPECT_EQ(both.seed, 9);

  const Program runtimeOnly = parse("// header\nruntime \"sync\"; seed 0;");
  EXPECT_FALSE(runtimeOnly.version.has_value());
  EXPECT_EQ(runtimeOnly.runtime, "sync");
  EXPECT_EQ(runtimeOnly.runtimeLine, 2);
  EXPECT_EQ(runtimeOnly.seed, 0);
}

TEST(ParserProgram, TopLevelErrors) {
  const ErrorRow rows[] = {
      {"runtime before version", "runtime \"a\";\nnivora \"2.0\";",
       "neocekavana deklarace na nejvyssi urovni (u 'nivora')", 2, 1},
      {"second runtime", "nivora \"2.0\"; runtime \"a\"; runtime \"b\";",
       "neocekavana deklarace na nejvyssi urovni (u 'runtime')", 1, 28},
      {"version after a declaration", "seed 1; nivora \"2.0\";",
       "neocekavana deklarace na nejvyssi urovni (u 'nivora')", 1, 9},
      {"version without string", "nivora 2;", "ocekavan retezec verze za 'nivora' (u '2')", 1, 8},
      {"runtime without string", "runtime sync;",
       "ocekavan retezec runtime za 'runtime' (u 'sync')", 1, 9},
      {"version without semicolon", "nivora \"2.0\"", "ocekavano ';' (u '<konec>')", 1, 13},
      {"negative seed", "seed -3;", "ocekavano cele cislo (seed) (u '-')", 1, 6},
      {"fractional seed", "seed 1.5;", "ocekavano cele cislo (seed) (u '1.5')", 1, 6},
      {"seed without semicolon", "seed 1 seed 2;", "ocekavano ';' (u 'seed')", 1, 8},
      {"stray semicolon", "seed 1;;", "neocekavana deklarace na nejvyssi urovni (u ';')", 1, 8},
      {"number", "\n  42", "neocekavana deklarace na nejvyssi urovni (u '42')", 2, 3},
      {"string shows without quotes", "\"abc\"",
       "neocekavana deklarace na nejvyssi urovni (u 'abc')", 1, 1},
      {"unknown word", "foo bar { }", "neocekavana deklarace na nejvyssi urovni (u 'foo')", 1, 1},
      {"keywords are case-sensitive", "Seed 1;",
       "neocekavana deklarace na nejvyssi urovni (u 'Seed')", 1, 1},
  };
  for (const auto& row : rows) {
    expectError(row, [&] { parse(row.text); });
  }
}

// Returns n copies of s joined together; n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParserLimits, ExpressionNestingIsBounded) {
  // kMaxNestingDepth counts the outer expression as one level, so depth - 1 parentheses fit and
  // depth parentheses fail. The error lands on x at column depth + 1, just after the last opening
  // parenthesis.
  const int depth = Parser::kMaxNestingDepth;
  // The outer expression is one level; each parenthesis adds one.
  const std::string fits = repeat("(", depth - 1) + "x" + repeat(")", depth - 1);
  EXPECT_EQ(show(parserFor(fits).parseExpression().get()), "x");

  const std::string tooDeep = repeat("(", depth) + "x" + repeat(")", depth);
  expectError({"parentheses", tooDeep, "vyraz je prilis hluboko vnoreny (u 'x')", 1, depth + 1},
              [&] { parserFor(tooDeep).parseExpression(); });

  // Hostile input far beyond the limit fails cleanly instead of overflowing.
  const std::string calls = repeat("f(", 100000) + repeat(")", 100000);
  // Nested calls, and unary minus over parentheses, also count against the depth limit, so 100000
  // levels of either throw NivoraError.
  EXPECT_THROW(parserFor(calls).parseExpression(), NivoraError);
  const std::string unary = repeat("-(", 100000) + "1" + repeat(")", 100000);
  EXPECT_THROW(parserFor(unary).parseExpression(), NivoraError);
}

TEST(ParserLimits, OperatorChainsAreBounded) {
  // kMaxExpressionHeight bounds the height of the built tree rather than the parenthesis depth.
  const int height = Parser::kMaxExpressionHeight;
  // A chain of n binary operators is a tree n + 1 nodes tall.
  const std::string fits = "1" + repeat(" + 1", height - 1);
  EXPECT_NO_THROW(parserFor(fits).parseExpression());
  const std::string tooTall = "1" + repeat(" + 1", height);
  try {
    parserFor(tooTall).parseExpression();
    FAIL() << "no error";
  } catch (const NivoraError& e) {
    // The overflow is reported at end of input, after the whole chain has been read.
    EXPECT_EQ(std::string(e.what()), "vyraz je prilis hluboko vnoreny (u '<konec>')");
  }
  // A chain of a million and operators is rejected the same way.
  EXPECT_THROW(parserFor("x" + repeat(" and x", 1000000)).parseExpression(), NivoraError);
}

TEST(SyntaxTree, DeepTreesAreDestroyedWithoutRecursion) {
  // Far deeper than any parse allows, and deep enough that a recursive
  // destructor would exhaust the stack.
  constexpr int kDepth = 2000000;
  // makeExpr yields a Number node with no children. Each loop step puts the previous chain under a
  // new + node, which builds a left spine 2000000 levels deep.
  ExprPtr chain = makeExpr();
  for (int i = 0; i < kDepth; ++i) {
    ExprPtr leaf = makeExpr();
    chain = makeBinary("+", std::move(chain), std::move(leaf));
  }
  // destroyExpr takes ownership and must release the spine without using one stack frame per
  // level.
  destroyExpr(std::move(chain));

  ExprPtr nested = makeExpr();
  for (int i = 0; i < kDepth; ++i) {
    ExprPtr node = makeExpr();
    // Alternating Unary and Call nodes hang the child from operand and from args in turn, so
    // teardown has to follow both child slots.
    node->kind = i % 2 ? ExprKind::Unary : ExprKind::Call;
    if (i % 2) {
      node->operand = std::move(nested);
    } else {
      node->args.push_back(std::move(nested));
    }
    nested = std::move(node);
  }
  // Replacing the owned pointer releases the old tree the same way.
  nested = makeExpr();
  EXPECT_EQ(nested->kind, ExprKind::Number);
  EXPECT_EQ(nested->left, nullptr);
}
