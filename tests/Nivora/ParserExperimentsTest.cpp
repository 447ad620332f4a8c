/*
 * Parser tests for stimulus declarations with timed segments, and for experiment blocks with their
 * items, branches, controls, metrics and sweeps. Each test parses whole source text through parse
 * and checks the Program fields, showing which repeated items accumulate and which are replaced by
 * a later one. Times are checked as integer nanoseconds. Error cases go through
 * expectProgramErrors with the expected message, line and column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/Nivora/GrammarTestSupport.h"

using namespace grammar_test;

namespace {

// Returns the first experiment; at throws std::out_of_range when none was parsed, so a missing
// experiment fails the test instead of reading out of bounds.
const ExperimentDecl& onlyExperiment(const Program& program) { return program.experiments.at(0); }

// Segment bounds are stored as nanoseconds: 100 ms is 100000000 and 1.5 s is 1500000000. A
// stimulus with empty braces has no segments.
TEST(ParserExperiments, Stimulus) {
  const Program program = parse(
      "stimulus Tone {\n"
      "  blank from 0 ms to 100 ms;\n"
      "  beep from 100ms to 1.5 s;\n"
      "  back from 2 s to 1 s;\n"
      "}\n"
      "stimulus Empty { }\n");
  ASSERT_EQ(program.stimuli.size(), 2u);
  const StimulusDecl& tone = program.stimuli[0];
  EXPECT_EQ(tone.name, "Tone");
  ASSERT_EQ(tone.segments.size(), 3u);
  EXPECT_EQ(tone.segments[0].name, "blank");
  EXPECT_EQ(tone.segments[0].from, 0);
  EXPECT_EQ(tone.segments[0].to, 100000000);
  EXPECT_EQ(tone.segments[1].from, 100000000);
  EXPECT_EQ(tone.segments[1].to, 1500000000);
  // An end before the start parses; judging it is not the parser's business.
  EXPECT_EQ(tone.segments[2].from, 2000000000);
  EXPECT_EQ(tone.segments[2].to, 1000000000);
  EXPECT_TRUE(program.stimuli[1].segments.empty());
}

// For an empty body, forkAt is -1, trials is 1, seed and sweep are absent, and every text field
// and list is empty.
TEST(ParserExperiments, EmptyExperimentKeepsTheDefaults) {
  const Program program = parse("experiment E { }");
  const ExperimentDecl& e = onlyExperiment(program);
  EXPECT_EQ(e.name, "E");
  EXPECT_EQ(e.forkAt, -1);
  EXPECT_EQ(e.trials, 1);
  EXPECT_FALSE(e.seed.has_value());
  EXPECT_FALSE(e.sweep.has_value());
  EXPECT_TRUE(e.hypothesis.empty() && e.theory.empty() && e.stimulus.empty() &&
              e.prediction.empty() && e.null.empty() && e.falsification.empty());
  EXPECT_TRUE(e.branches.empty() && e.controls.empty() && e.metrics.empty());
}

// Repeated items behave in three ways: seed takes the last value, branches, controls and metrics
// blocks append, and a second sweep replaces the first whole.
TEST(ParserExperiments, FullExperiment) {
  const Program program = parse(
      "experiment E {\n"
      "  hypothesis: H1;\n"
      "  theory: \"3.1\";\n"
      "  seed: 42;\n"
      "  stimulus: Tone;\n"
      "  fork at 2 s;\n"
      "  trials: 3;\n"
      "  branches { control { } lesion { silence(v1, 2.5, left); scale(-0.5); reset(); } }\n"
      "  branches { late { boost(a, 1, 2,); } }\n"
      "  controls { match firing_rate tolerance 5 percent; match spike_count tolerance -1 percent; "
      "}\n"
      "  metrics { accuracy; latency; }\n"
      "  metrics { accuracy; }\n"
      "  sweep { gain: [1, 2]; seeds: 9; }\n"
      "  sweep { seeds: 5; gain: linspace(0, 1, 5); delay: [1 ms, 2 us, 3 s, -4 ns, 0.5, -1.5 "
      "ms,]; "
      "none: []; seeds: 7; }\n"
      "  prediction: \"faster\";\n"
      "  null: \"same\";\n"
      "  falsification: \"slower\";\n"
      "  seed: 43;\n"
      "}\n");
  const ExperimentDecl& e = onlyExperiment(program);
  EXPECT_EQ(e.hypothesis, "H1");
  EXPECT_EQ(e.theory, "3.1");
  EXPECT_EQ(e.seed, 43);  // a later item replaces the earlier value
  EXPECT_EQ(e.stimulus, "Tone");
  EXPECT_EQ(e.forkAt, 2000000000);
  EXPECT_EQ(e.trials, 3);

  ASSERT_EQ(e.branches.size(), 3u);
  EXPECT_EQ(e.branches[0].name, "control");
  EXPECT_TRUE(e.branches[0].interventions.empty());
  ASSERT_EQ(e.branches[1].interventions.size(), 3u);
  const InterventionDecl& silence = e.branches[1].interventions[0];
  EXPECT_EQ(silence.name, "silence");
  // Intervention arguments are split by token kind. Identifiers go to args in order, while a
  // number goes to value and sets hasValue.
  EXPECT_EQ(silence.args, (std::vector<std::string>{"v1", "left"}));
  EXPECT_TRUE(silence.hasValue);
  EXPECT_EQ(silence.value, 2.5);
  EXPECT_TRUE(e.branches[1].interventions[1].args.empty());
  EXPECT_EQ(e.branches[1].interventions[1].value, -0.5);
  EXPECT_FALSE(e.branches[1].interventions[2].hasValue);
  // With no number, hasValue stays false and value stays 0.0.
  EXPECT_EQ(e.branches[1].interventions[2].value, 0.0);
  // boost(a, 1, 2,) shows that a trailing comma is accepted.
  const InterventionDecl& boost = e.branches[2].interventions.at(0);
  EXPECT_EQ(boost.args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(boost.value, 2.0);  // a later number replaces an earlier one

  ASSERT_EQ(e.controls.size(), 2u);
  EXPECT_EQ(e.controls[0].match, "firing_rate");
  // Tolerance is written in percent and stored as a fraction, so 5 percent becomes 0.05; a
  // negative value is kept.
  EXPECT_EQ(e.controls[0].tolerance, 5.0 / 100.0);
  EXPECT_EQ(e.controls[1].tolerance, -1.0 / 100.0);
  // Metrics from both blocks are concatenated in order, with duplicates kept.
  EXPECT_EQ(e.metrics, (std::vector<std::string>{"accuracy", "latency", "accuracy"}));

  // The second sweep block replaces the first whole.
  ASSERT_TRUE(e.sweep.has_value());
  // Within the kept sweep, seeds appears twice and the later 7 wins over 5.
  EXPECT_EQ(e.sweep->seeds, 7);
  ASSERT_EQ(e.sweep->axes.size(), 3u);
  EXPECT_EQ(e.sweep->axes[0].parameter, "gain");
  // linspace(0, 1, 5) expands to five evenly spaced values with a step of 0.25.
  EXPECT_EQ(e.sweep->axes[0].values, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(e.sweep->axes[1].parameter, "delay");
  // Axis values with a time unit become nanoseconds stored as doubles (1 ms is 1e6, -4 ns is -4).
  // A bare number such as 0.5 is kept unscaled, and a trailing comma in the list is accepted.
  EXPECT_EQ(e.sweep->axes[1].values, (std::vector<double>{1e6, 2e3, 3e9, -4, 0.5, -1.5e6}));
  EXPECT_EQ(e.sweep->axes[2].parameter, "none");
  // An empty list gives an axis with no values.
  EXPECT_TRUE(e.sweep->axes[2].values.empty());

  EXPECT_EQ(e.prediction, "faster");
  EXPECT_EQ(e.null, "same");
  EXPECT_EQ(e.falsification, "slower");
}

TEST(ParserExperiments, SweepWithOnlySeedsAndLinspaceFormula) {
  // A sweep may hold only seeds, and then it has no axes.
  const Program program = parse(
      "experiment E { sweep { seeds: 2; } }\n"
      "experiment F { sweep { x: linspace(-1, 0.3, 4); seeds: 1; } }\n");
  ASSERT_EQ(program.experiments.size(), 2u);
  ASSERT_TRUE(program.experiments[0].sweep);
  EXPECT_TRUE(program.experiments[0].sweep->axes.empty());
  EXPECT_EQ(program.experiments[0].sweep->seeds, 2);

  // (i * (to - from)) / (count - 1) + from, in that order; the last value is
  // not forced to equal `to`.
  const double from = -1.0;
  const double to = 0.3;
  std::vector<double> expected;
  // Trace for from -1, to 0.3 and count 4: the span is 1.3, so i = 1 gives 1.3 / 3 - 1, about
  // -0.567. Exact equality holds only if the parser uses this same order of operations.
  for (int i = 0; i < 4; ++i) expected.push_back((i * (to - from)) / 3.0 + from);
  EXPECT_EQ(program.experiments[1].sweep->axes.at(0).values, expected);
}

TEST(ParserExperiments, Errors) {
  // unknownItem lists the accepted item keywords and begins every unknown-item message; the quoted
  // offending token follows it.
  const std::string unknownItem =
      "neznama vlastnost experiment (hypothesis|theory|seed|stimulus|fork "
      "at|trials|sweep|branches|controls|metrics|prediction|null|falsification)";
  // hypothesis takes an identifier, while theory, prediction, null and falsification take strings.
  // seed and trials take integers, with no sign allowed on seed, and fork needs at plus a time
  // unit.
  const std::vector<ErrorRow> rows = {
      {"stimulus name", "stimulus { }", "ocekavan identifikator (nazev stimulu) (u '{')", 1, 10},
      {"segment name", "stimulus S { 1 from 0 ms to 1 ms; }",
       "ocekavan identifikator (nazev segmentu) (u '1')", 1, 14},
      {"segment from", "stimulus S { a 0 ms to 1 ms; }", "ocekavano klicove slovo 'from' (u '0')",
       1, 16},
      {"segment start", "stimulus S { a from x to 1 ms; }",
       "ocekavana doba trvani (zacatek segmentu) (u 'x')", 1, 21},
      {"segment end unit", "stimulus S { a from 0 ms to 1; }",
       "chybi jednotka casu (ns|us|ms|s) u konec segmentu (u ';')", 1, 30},
      {"segment semicolon", "stimulus S { a from 0 ms to 1 ms }", "ocekavano ';' (u '}')", 1, 34},
      {"stimulus unclosed", "stimulus S { ", "ocekavano '}' (u '<konec>')", 1, 14},
      {"experiment name", "experiment 1 { }", "ocekavan identifikator (nazev experimentu) (u '1')",
       1, 12},
      {"unknown item", "experiment E { hypotheses: H1; }", unknownItem + " (u 'hypotheses')", 1,
       16},
      {"item not a word", "experiment E { ; }", unknownItem + " (u ';')", 1, 16},
      {"hypothesis string", "experiment E { hypothesis: \"H1\"; }",
       "ocekavan identifikator (hypoteza) (u 'H1')", 1, 28},
      {"hypothesis colon", "experiment E { hypothesis H1; }", "ocekavano ':' (u 'H1')", 1, 27},
      {"theory identifier", "experiment E { theory: v3; }",
       "ocekavan retezcovy literal (verze teorie) (u 'v3')", 1, 24},
      {"negative seed", "experiment E { seed: -1; }", "ocekavano cele cislo (seed) (u '-')", 1, 22},
      {"fork without at", "experiment E { fork 2 s; }", "ocekavano klicove slovo 'at' (u '2')", 1,
       21},
      {"fork unit", "experiment E { fork at 2; }",
       "chybi jednotka casu (ns|us|ms|s) u cas forku (u ';')", 1, 25},
      {"trials fraction", "experiment E { trials: 1.5; }",
       "ocekavano cele cislo (pocet trialu) (u '1.5')", 1, 24},
      {"prediction identifier", "experiment E { prediction: faster; }",
       "ocekavan retezcovy literal (ocekavany vysledek) (u 'faster')", 1, 28},
      {"null identifier", "experiment E { null: same; }",
       "ocekavan retezcovy literal (nulovy vysledek) (u 'same')", 1, 22},
      {"falsification identifier", "experiment E { falsification: x; }",
       "ocekavan retezcovy literal (falsifikacni kriterium) (u 'x')", 1, 31},
      {"branch name", "experiment E { branches { { } } }",
       "ocekavan identifikator (nazev vetve) (u '{')", 1, 27},
      {"branch brace", "experiment E { branches { a ; } }", "ocekavano '{' (u ';')", 1, 29},
      {"intervention paren", "experiment E { branches { a { f; } } }", "ocekavano '(' (u ';')", 1,
       32},
      {"intervention argument", "experiment E { branches { a { f(\"x\"); } } }",
       "ocekavan identifikator (argument zasahu) (u 'x')", 1, 33},
      {"intervention minus", "experiment E { branches { a { f(-x); } } }",
       "ocekavano cislo (hodnota zasahu) (u 'x')", 1, 34},
      {"intervention without comma", "experiment E { branches { a { f(a b); } } }",
       "ocekavano ')' (u 'b')", 1, 35},
      {"intervention semicolon", "experiment E { branches { a { f() } } }", "ocekavano ';' (u '}')",
       1, 35},
      {"control match", "experiment E { controls { firing_rate tolerance 5 percent; } }",
       "ocekavano klicove slovo 'match' (u 'firing_rate')", 1, 27},
      {"control tolerance word", "experiment E { controls { match x 5 percent; } }",
       "ocekavano klicove slovo 'tolerance' (u '5')", 1, 35},
      {"control tolerance number", "experiment E { controls { match x tolerance y percent; } }",
       "ocekavano cislo (tolerance) (u 'y')", 1, 45},
      {"control percent", "experiment E { controls { match x tolerance 5 %; } }",
       "neznamy znak '%'", 1, 47},
      {"control percent word", "experiment E { controls { match x tolerance 5; } }",
       "ocekavano klicove slovo 'percent' (u ';')", 1, 46},
      {"metric name", "experiment E { metrics { 1; } }",
       "ocekavan identifikator (nazev metriky) (u '1')", 1, 26},
      {"sweep without seeds", "experiment E { sweep { x: [1, 2]; } }",
       "sweep musi deklarovat 'seeds' (u '}')", 1, 37},
      {"sweep without seeds at the end", "experiment E { sweep { }",
       "sweep musi deklarovat 'seeds' (u '<konec>')", 1, 25},
      {"sweep brace", "experiment E { sweep seeds: 1; }", "ocekavano '{' (u 'seeds')", 1, 22},
      {"sweep parameter", "experiment E { sweep { 3: [1]; seeds: 1; } }",
       "ocekavan identifikator (parametr sweepu) (u '3')", 1, 24},
      {"sweep seeds integer", "experiment E { sweep { seeds: 2.5; } }",
       "ocekavano cele cislo (pocet seedu) (u '2.5')", 1, 31},
      {"axis value", "experiment E { sweep { gain: [1, x]; seeds: 1; } }",
       "ocekavana hodnota osy (gain) (u 'x')", 1, 34},
      {"axis without comma", "experiment E { sweep { gain: [1 2]; seeds: 1; } }",
       "ocekavano ']' (u '2')", 1, 33},
      {"axis neither form", "experiment E { sweep { gain: 1; seeds: 1; } }",
       "ocekavano '[' (u '1')", 1, 30},
      {"linspace count 1", "experiment E { sweep { g: linspace(0, 1, 1); seeds: 1; } }",
       "linspace potrebuje aspon 2 body (u ';')", 1, 44},
      {"linspace count 0", "experiment E { sweep { g: linspace(0, 1, 0); seeds: 1; } }",
       "linspace potrebuje aspon 2 body (u ';')", 1, 44},
      {"linspace huge count",
       "experiment E { sweep { g: linspace(0, 1, 1000000000000); seeds: 1; } }",
       "linspace ma prilis mnoho bodu (nejvyse 1000000) (u ';')", 1, 56},
      {"linspace count fraction", "experiment E { sweep { g: linspace(0, 1, 2.0); seeds: 1; } }",
       "ocekavano cele cislo (linspace pocet) (u '2.0')", 1, 42},
      {"linspace from", "experiment E { sweep { g: linspace(a, 1, 2); seeds: 1; } }",
       "ocekavano cislo (linspace od) (u 'a')", 1, 36},
      {"linspace to", "experiment E { sweep { g: linspace(0, , 2); seeds: 1; } }",
       "ocekavano cislo (linspace do) (u ',')", 1, 39},
      {"linspace comma", "experiment E { sweep { g: linspace(0 1 2); seeds: 1; } }",
       "ocekavano ',' (u '1')", 1, 38},
      {"linspace paren", "experiment E { sweep { g: linspace 0, 1, 2; seeds: 1; } }",
       "ocekavano '(' (u '0')", 1, 36},
  };
  // Linspace counts below 2 or above 1000000 are reported at the ; after the call, while a
  // fractional count such as 2.0 fails on the count token itself. A sweep without seeds is
  // reported at its closing brace or at end of input. The % sign fails in the lexer, so its
  // message has no token tail.
  expectProgramErrors(rows);
}

}  // namespace
