/*
 * Tests the parser's handling of workspace declarations: competitions, compete statements, focus
 * and ignition blocks, top-level events and per-module event handlers. Whole programs go through
 * parse(), while single declarations use parserFor() and call the matching parse method directly,
 * which also shows where each method leaves the token cursor. Parsed results are checked field by
 * field, and expressions through show(), whose prefix form marks integer literals with an i
 * suffix. The two error tests compare each malformed input against an exact expected message, line
 * and column: one table for whole programs, one dispatched by first keyword to the statement
 * parsers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

using Strings = std::vector<std::string>;

// Three competitions cover a full declaration, an empty participants block and a named winner; a
// fourth is parsed alone with parseCompetition.
TEST(ParserWorkspace, Competition) {
  const Program program = parse(
      "competition attention {\n"
      "  participants { vision; audio; others; }\n"
      "  winner takes min(cost);\n"
      "  winner takes max(salience + 1);\n"
      "  on winner { boost a by 0.5; suppress others by 0.2; suppress b by 1; gain = 2; }\n"
      "  every 4 ticks;\n"
      "  selector: argmax;\n"
      "  on winner { log(a); }\n"
      "  every 10 ticks;\n"
      "  selector: emergent;\n"
      "}\n"
      "competition c { participants { } }\n"
      "competition n { participants { x; } winner takes energy; }\n");
  ASSERT_EQ(program.competitions.size(), 3u);

  const CompetitionDecl& c = program.competitions[0];
  EXPECT_EQ(c.name, "attention");
  EXPECT_EQ(c.participants, (Strings{"vision", "audio", "others"}));
  ASSERT_TRUE(c.winner.has_value());
  // Later winner lines replace earlier ones, so max(salience + 1) overrides min(cost); for max and
  // min the criterion is kept as an expression and name stays empty.
  EXPECT_EQ(c.winner->kind, WinnerKind::Max);
  EXPECT_EQ(show(c.winner->expr), "(+ salience 1i)");
  EXPECT_EQ(c.winner->name, "");

  // Both on-winner blocks add up; "suppress others" is always the
  // suppress-others action, even with a participant named others.
  const struct {
    WinnerActionKind kind;
    const char* target;
    const char* by;
    const char* statement;
  } actions[] = {
      {WinnerActionKind::Boost, "a", "0.5", ""},
      {WinnerActionKind::SuppressOthers, "", "0.2", ""},
      {WinnerActionKind::Suppress, "b", "1i", ""},
      {WinnerActionKind::Custom, "", "null", "gain = 2i"},
      {WinnerActionKind::Custom, "", "null", "call log[a]"},
  };
  // Five actions in source order: boost a, suppress others and suppress b from the first block,
  // then gain = 2 as a Custom assignment, then the second block's log(a) as a Custom call; a
  // Custom action has no by, which shows as null.
  ASSERT_EQ(c.onWinner.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.onWinner[i].kind, actions[i].kind);
    EXPECT_EQ(c.onWinner[i].target, actions[i].target);
    EXPECT_EQ(show(c.onWinner[i].by), actions[i].by);
    // Only Custom actions carry a statement; the other kinds must leave its target empty and its
    // value null, so a parser that filled both would fail here.
    if (actions[i].kind == WinnerActionKind::Custom) {
      EXPECT_EQ(show(c.onWinner[i].statement), actions[i].statement);
    } else {
      EXPECT_TRUE(c.onWinner[i].statement.target.empty());
      EXPECT_EQ(c.onWinner[i].statement.value, nullptr);
    }
  }
  // every and selector also keep the last line written: 10 replaces 4 and emergent replaces
  // argmax.
  ASSERT_TRUE(c.everyTicks.has_value());
  EXPECT_EQ(*c.everyTicks, 10);
  ASSERT_TRUE(c.selector.has_value());
  EXPECT_EQ(*c.selector, Selector::Emergent);

  // An empty participants block is accepted and leaves every optional part unset, the winner
  // included.
  const CompetitionDecl& empty = program.competitions[1];
  EXPECT_TRUE(empty.participants.empty());
  EXPECT_FALSE(empty.winner.has_value());
  EXPECT_TRUE(empty.onWinner.empty());
  EXPECT_FALSE(empty.everyTicks.has_value());
  EXPECT_FALSE(empty.selector.has_value());

  // A bare identifier after takes, with no parentheses, gives the Named kind with the word in name
  // and a null expression.
  const CompetitionDecl& named = program.competitions[2];
  ASSERT_TRUE(named.winner.has_value());
  EXPECT_EQ(named.winner->kind, WinnerKind::Named);
  EXPECT_EQ(named.winner->name, "energy");
  EXPECT_EQ(named.winner->expr, nullptr);

  // parseCompetition also works on a lone declaration; min(cost) keeps the plain identifier as its
  // expression and argmax is stored as the selector.
  Parser minimum =
      parserFor("competition m { participants { a; } winner takes min(cost); selector: argmax; }");
  const CompetitionDecl m = minimum.parseCompetition();
  EXPECT_EQ(m.winner->kind, WinnerKind::Min);
  EXPECT_EQ(show(m.winner->expr), "cost");
  EXPECT_EQ(*m.selector, Selector::Argmax);
}

TEST(ParserWorkspace, Compete) {
  // Both statements share one parser, so this also checks where parseCompete leaves the cursor.
  Parser parser = parserFor("compete c; compete d every 5 ticks;");
  const CompeteDecl c = parser.parseCompete();
  EXPECT_EQ(c.name, "c");
  // Without every ... ticks the tick count stays unset rather than zero.
  EXPECT_FALSE(c.everyTicks.has_value());
  const CompeteDecl d = parser.parseCompete();
  EXPECT_EQ(d.name, "d");
  ASSERT_TRUE(d.everyTicks.has_value());
  EXPECT_EQ(*d.everyTicks, 5);
  // Each call consumes its statement through the semicolon, so after the second only end of input
  // remains.
  EXPECT_EQ(parser.current().kind, TokenKind::EndOfInput);
}

TEST(ParserWorkspace, Focus) {
  Parser parser = parserFor(
      "focus { mode: poisson(2.5); max_steps: 20; release after: 40; suppress others by 0.3;"
      " preempt when s > 2; until: s < 0.01; }");
  // mode: poisson(2.5) sets both the mode and poissonRate, and the integer settings are stored as
  // plain numbers.
  const FocusDecl f = parser.parseFocus();
  ASSERT_TRUE(f.mode.has_value());
  EXPECT_EQ(*f.mode, FocusMode::Poisson);
  EXPECT_EQ(f.poissonRate, 2.5);
  EXPECT_EQ(*f.maxSteps, 20);
  EXPECT_EQ(*f.releaseAfter, 40);
  // Expression settings stay parsed expressions: 0.3 prints as a float literal, while the 2 in s >
  // 2 prints with the integer suffix i.
  EXPECT_EQ(show(f.suppressOthersBy), "0.3");
  EXPECT_EQ(show(f.preemptWhen), "(> s 2i)");
  EXPECT_EQ(show(f.until), "(< s 0.01)");

  // A later sync or async line replaces the mode but keeps the rate.
  Parser later = parserFor("focus { mode: poisson(4); mode: async; max_steps: 1; max_steps: 2; }");
  const FocusDecl l = later.parseFocus();
  EXPECT_EQ(*l.mode, FocusMode::Async);
  EXPECT_EQ(l.poissonRate, 4.0);
  // Repeated max_steps lines also keep the last value, so 2 wins over 1.
  EXPECT_EQ(*l.maxSteps, 2);

  // A block that sets only the mode leaves every other setting unset: optionals empty, expressions
  // null and poissonRate 0.0.
  Parser empty = parserFor("focus { mode: sync; }");
  const FocusDecl e = empty.parseFocus();
  EXPECT_EQ(*e.mode, FocusMode::Sync);
  EXPECT_EQ(e.poissonRate, 0.0);
  EXPECT_EQ(e.until, nullptr);
  EXPECT_FALSE(e.maxSteps.has_value());
  EXPECT_EQ(e.suppressOthersBy, nullptr);
  EXPECT_EQ(e.preemptWhen, nullptr);
  EXPECT_FALSE(e.releaseAfter.has_value());
}

TEST(ParserWorkspace, Ignition) {
  // Values use the assignment form and the condition uses fire when; a threshold that is never
  // written stays null.
  Parser parser = parserFor("ignition { score = s; window = 3; fire when score > 0.5; }");
  const IgnitionDecl i = parser.parseIgnition();
  EXPECT_EQ(show(i.score), "s");
  EXPECT_EQ(i.threshold, nullptr);
  ASSERT_TRUE(i.window.has_value());
  EXPECT_EQ(*i.window, 3);
  EXPECT_EQ(show(i.fireWhen), "(> score 0.5)");

  // A repeated threshold keeps the last expression, t * 2, and the settings never written stay
  // unset.
  Parser repeated = parserFor("ignition { threshold = 1; threshold = t * 2; }");
  const IgnitionDecl r = repeated.parseIgnition();
  EXPECT_EQ(show(r.threshold), "(* t 2i)");
  EXPECT_EQ(r.score, nullptr);
  EXPECT_FALSE(r.window.has_value());
}

TEST(ParserWorkspace, EventsAndHandlers) {
  // Top-level event lines go to program.events, while on-blocks inside a module go to that
  // module's eventHandlers, in order and with duplicates kept.
  const Program program = parse(
      "event reward when r > 0;\n"
      "module m { on reward { level += 1; note(level); } on reward { } }\n");
  ASSERT_EQ(program.events.size(), 1u);
  EXPECT_EQ(program.events[0].name, "reward");
  EXPECT_EQ(show(program.events[0].when), "(> r 0i)");
  const ModuleDecl& m = program.modules.at(0);
  ASSERT_EQ(m.eventHandlers.size(), 2u);
  EXPECT_EQ(m.eventHandlers[0].event, "reward");
  // show() joins body statements with a semicolon and a space, and prints the call note(level) as
  // call note[level].
  EXPECT_EQ(show(m.eventHandlers[0].body), "level += 1i; call note[level]");
  // The empty second handler is still recorded, with a body of no statements.
  EXPECT_TRUE(m.eventHandlers[1].body.empty());
}

// Each row holds a label, a whole program, the exact expected message and the line and column of
// the offending token; columns start at 1, so in competition { the brace after twelve characters
// sits at column 13.
TEST(ParserWorkspace, DeclarationErrors) {
  // Some rows pin less obvious readings: in suppress by 1 the word by is taken as the target, so
  // the error lands on 1; in event when x the word when becomes the event name; an unclosed block
  // reports end of input one column past the last character, column 55 after 54 characters.
  expectProgramErrors({
      {"competition name", "competition { participants { } }",
       "ocekavan identifikator (nazev competition) (u '{')", 1, 13},
      {"competition brace", "competition c participants { } }", "ocekavano '{' (u 'participants')",
       1, 15},
      {"participants first", "competition c { winner takes max(x); }",
       "ocekavano klicove slovo 'participants' (u 'winner')", 1, 17},
      {"participants brace", "competition c { participants a; }", "ocekavano '{' (u 'a')", 1, 30},
      {"participant not a word", "competition c { participants { 1; } }",
       "ocekavan identifikator (ucastnik) (u '1')", 1, 32},
      {"participant semicolon", "competition c { participants { a b; } }", "ocekavano ';' (u 'b')",
       1, 34},
      {"takes missing", "competition c { participants { } winner max(x); }",
       "ocekavano klicove slovo 'takes' (u 'max')", 1, 41},
      {"max without parenthesis", "competition c { participants { } winner takes max; }",
       "ocekavano '(' (u ';')", 1, 50},
      {"max unclosed", "competition c { participants { } winner takes min(x ; }",
       "ocekavano ')' (u ';')", 1, 53},
      {"criterion missing", "competition c { participants { } winner takes 1; }",
       "ocekavan identifikator (vitezne kriterium) (u '1')", 1, 47},
      {"criterion semicolon", "competition c { participants { } winner takes energy }",
       "ocekavano ';' (u '}')", 1, 54},
      {"on without winner", "competition c { participants { } on loser { } }",
       "ocekavano klicove slovo 'winner' (u 'loser')", 1, 37},
      {"on winner brace", "competition c { participants { } on winner boost a by 1; }",
       "ocekavano '{' (u 'boost')", 1, 44},
      {"boost name", "competition c { participants { } on winner { boost 1 by 2; } }",
       "ocekavan identifikator (cil boost) (u '1')", 1, 52},
      {"boost by", "competition c { participants { } on winner { boost a 0.5; } }",
       "ocekavano klicove slovo 'by' (u '0.5')", 1, 54},
      {"suppress target word by", "competition c { participants { } on winner { suppress by 1; } }",
       "ocekavano klicove slovo 'by' (u '1')", 1, 58},
      {"suppress name not a word",
       "competition c { participants { } on winner { suppress 2 by 1; } }",
       "ocekavan identifikator (cil suppress) (u '2')", 1, 55},
      {"suppress others by",
       "competition c { participants { } on winner { suppress others 0.2; } }",
       "ocekavano klicove slovo 'by' (u '0.2')", 1, 62},
      {"action semicolon", "competition c { participants { } on winner { boost a by 1 } }",
       "ocekavano ';' (u '}')", 1, 59},
      {"custom action operator", "competition c { participants { } on winner { gain 2; } }",
       "ocekavan operator prirazeni (= += -= *= /=) (u '2')", 1, 51},
      {"on winner unclosed", "competition c { participants { } on winner { gain = 2;",
       "ocekavano '}' (u '<konec>')", 1, 55},
      {"every not an integer", "competition c { participants { } every 2.5 ticks; }",
       "ocekavano cele cislo (pocet ticku) (u '2.5')", 1, 40},
      {"every without ticks", "competition c { participants { } every 10; }",
       "ocekavano klicove slovo 'ticks' (u ';')", 1, 42},
      {"every semicolon", "competition c { participants { } every 10 ticks }",
       "ocekavano ';' (u '}')", 1, 49},
      {"selector colon", "competition c { participants { } selector argmax; }",
       "ocekavano ':' (u 'argmax')", 1, 43},
      {"selector value", "competition c { participants { } selector: best; }",
       "selector musi byt 'emergent' nebo 'argmax' (u 'best')", 1, 44},
      {"selector semicolon", "competition c { participants { } selector: argmax }",
       "ocekavano ';' (u '}')", 1, 51},
      {"unknown competition line", "competition c { participants { } period 5; }",
       "neznamy prvek competition (winner|on winner|every|selector) (u 'period')", 1, 34},
      {"competition line not a word", "competition c { participants { } ; }",
       "neznamy prvek competition (winner|on winner|every|selector) (u ';')", 1, 34},
      {"competition unclosed", "competition c { participants { a; }", "ocekavano '}' (u '<konec>')",
       1, 36},
      {"event named when", "event when x;", "ocekavano klicove slovo 'when' (u 'x')", 1, 12},
      {"event name not a word", "event 1 when x;",
       "ocekavan identifikator (nazev udalosti) (u '1')", 1, 7},
      {"event when", "event reward r > 0;", "ocekavano klicove slovo 'when' (u 'r')", 1, 14},
      {"event semicolon", "event reward when r > 0", "ocekavano ';' (u '<konec>')", 1, 24},
      {"event expression", "event reward when ;", "ocekavan vyraz (u ';')", 1, 19},
  });
}

// A negative poisson rate fails at the minus sign because poisson(...) wants a number token, not
// an expression; in compete c every5 the lexer reads every5 as one word, so the parser asks for a
// semicolon there.
TEST(ParserWorkspace, StatementErrors) {
  const std::vector<ErrorRow> rows = {
      {"compete name", "compete ;", "ocekavan identifikator (nazev competition) (u ';')", 1, 9},
      {"compete every integer", "compete c every x ticks;",
       "ocekavano cele cislo (pocet ticku) (u 'x')", 1, 17},
      {"compete ticks", "compete c every 5 ;", "ocekavano klicove slovo 'ticks' (u ';')", 1, 19},
      {"compete semicolon", "compete c every5;", "ocekavano ';' (u 'every5')", 1, 11},
      {"focus brace", "focus mode: sync;", "ocekavano '{' (u 'mode')", 1, 7},
      {"focus mode colon", "focus { mode sync; }", "ocekavano ':' (u 'sync')", 1, 14},
      {"poisson negative", "focus { mode: poisson(-1); }", "ocekavano cislo v poisson(...) (u '-')",
       1, 23},
      {"poisson word", "focus { mode: poisson(rate); }",
       "ocekavano cislo v poisson(...) (u 'rate')", 1, 23},
      {"poisson parenthesis", "focus { mode: poisson 2; }", "ocekavano '(' (u '2')", 1, 23},
      {"poisson unclosed", "focus { mode: poisson(2 ; }", "ocekavano ')' (u ';')", 1, 25},
      {"unknown mode", "focus { mode: burst; }", "neznamy rezim (sync|async|poisson) (u 'burst')",
       1, 15},
      {"mode not a word", "focus { mode: 1; }", "neznamy rezim (sync|async|poisson) (u '1')", 1,
       15},
      {"max_steps colon", "focus { max_steps = 20; }", "ocekavano ':' (u '=')", 1, 19},
      {"max_steps integer", "focus { max_steps: 2.5; }",
       "ocekavano cele cislo (max_steps) (u '2.5')", 1, 20},
      {"release after", "focus { release : 40; }", "ocekavano klicove slovo 'after' (u ':')", 1,
       17},
      {"release after colon", "focus { release after 40; }", "ocekavano ':' (u '40')", 1, 23},
      {"release after integer", "focus { release after: x; }",
       "ocekavano cele cislo (release after) (u 'x')", 1, 24},
      {"suppress others", "focus { suppress all by 1; }",
       "ocekavano klicove slovo 'others' (u 'all')", 1, 18},
      {"suppress others by", "focus { suppress others 0.3; }",
       "ocekavano klicove slovo 'by' (u '0.3')", 1, 25},
      {"preempt when", "focus { preempt s > 2; }", "ocekavano klicove slovo 'when' (u 's')", 1, 17},
      {"until colon", "focus { until s < 1; }", "ocekavano ':' (u 's')", 1, 15},
      {"focus line semicolon", "focus { mode: sync }", "ocekavano ';' (u '}')", 1, 20},
      {"unknown focus line", "focus { hold: 3; }", "neznamy focus prikaz (u 'hold')", 1, 9},
      {"focus unclosed", "focus { mode: async;", "ocekavano '}' (u '<konec>')", 1, 21},
      {"ignition brace", "ignition score = s;", "ocekavano '{' (u 'score')", 1, 10},
      {"ignition colon instead of assign", "ignition { window: 3; }", "ocekavano '=' (u ':')", 1,
       18},
      {"ignition window integer", "ignition { window = 3.5; }",
       "ocekavano cele cislo (window) (u '3.5')", 1, 21},
      {"ignition fire when", "ignition { fire score > 1; }",
       "ocekavano klicove slovo 'when' (u 'score')", 1, 17},
      {"ignition semicolon", "ignition { score = s }", "ocekavano ';' (u '}')", 1, 22},
      {"unknown ignition line", "ignition { gain = 2; }",
       "neznamy ignition prikaz (score|threshold|window|fire when) (u 'gain')", 1, 12},
      {"ignition unclosed", "ignition { score = s;", "ocekavano '}' (u '<konec>')", 1, 22},
      {"handler name", "on { x = 1; }", "ocekavan identifikator (nazev udalosti) (u '{')", 1, 4},
      {"handler block", "on reward x = 1;", "ocekavano '{' (u 'x')", 1, 11},
      {"handler unclosed", "on reward { x = 1;", "ocekavano '}' (u '<konec>')", 1, 19},
  };
  for (const auto& row : rows) {
    expectError(row, [&] {
      Parser parser = parserFor(row.text);
      // The first keyword selects the statement parser; every remaining row starts with on and
      // goes to parseEventHandler.
      if (parser.checkKeyword("compete")) {
        parser.parseCompete();
      } else if (parser.checkKeyword("focus")) {
        parser.parseFocus();
      } else if (parser.checkKeyword("ignition")) {
        parser.parseIgnition();
      } else {
        parser.parseEventHandler();
      }
    });
  }
}

}  // namespace
