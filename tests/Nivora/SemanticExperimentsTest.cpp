/*
 * Checks the semantic rules for stimuli and experiments by running source text through the
 * analyzer for the dpsh runtime and comparing the exact error and warning lists, in order. One
 * test builds the Program by hand instead. Items holds one valid experiment on the stimulus kTone,
 * split into separate text items. experiment() lets a row's lambda replace one item and prefixes
 * kTone, so each row changes only what it tests. owner() adds the prefix that every message about
 * experiment E carries, and rows that leave a stimulus unreferenced also expect its unused
 * warning.
 */
#include <cmath>
#include <string>
#include <utility>

#include "tests/Nivora/SemanticTestSupport.h"

using namespace semantic_test;

namespace {

// Experiments need the experiment capability, which only dpsh has; every
// row runs for dpsh so that only the stimulus and experiment checks speak.
void expectExperimentRows(const std::vector<Row>& rows) { expectRows(rows, RuntimeKind::dpsh); }

// Two gapless segments, so the stimulus ends at 300 ms; the default fork at 50 ms lies inside it,
// and ForkTime measures its limits from this end.
const std::string kTone =
    "stimulus Tone { blank from 0 ms to 100 ms; beep from 100 ms to 300 ms; }\n";

// The items of a complete experiment on Tone; a row replaces one of them.
struct Items {
  std::string hypothesis = "hypothesis: H1;";
  std::string stimulus = "stimulus: Tone;";
  std::string seed = "seed: 1;";
  std::string fork = "fork at 50 ms;";
  // Empty trials and sweep leave those items out, so the run spans one trial and the branches
  // alone give something to compare.
  std::string trials = "";
  // 'ctl' has an empty body, which makes it the control branch; 'lesion' has a statement, which
  // makes it an intervention, and removing either draws its own error (see
  // BranchesControlsMetrics).
  std::string branches = "branches { ctl { } lesion { silence(x); } }";
  std::string controls = "controls { match firing_rate tolerance 5 percent; }";
  std::string metrics = "metrics { accuracy; }";
  std::string prereg = "prediction: \"a\"; null: \"b\"; falsification: \"c\";";
  std::string sweep = "";

  // Joins every item with single spaces, empty ones included, inside one experiment block; the
  // default name E matches the prefix owner() builds.
  std::string text(const std::string& name = "E") const {
    return "experiment " + name + " { " + hypothesis + " " + stimulus + " " + seed + " " + fork +
           " " + trials + " " + branches + " " + controls + " " + metrics + " " + prereg + " " +
           sweep + " }\n";
  }
};

// Starts from a complete default Items, lets the edit change it in place, and prepends kTone so
// the stimulus named by default is declared.
template <typename Edit>
std::string experiment(Edit&& edit) {
  Items items;
  edit(items);
  return kTone + items.text();
}

// Prefix the analyzer gives each message about the experiment named E.
std::string owner(const std::string& text) { return "experiment 'E': " + text; }

// Each row that declares only S expects S's unused warning, because no experiment names it; a
// duplicated S yields that warning once per declaration.
TEST(SemanticExperiments, Stimuli) {
  const std::string unused = "stimulus 'S' nepouziva zadny experiment";
  // In 'an empty segment still moves the end', b (100 to 100) and d (250 to 220) are errors, yet
  // each still sets the running end: after d it is 220 ms, so e starting at 220 ms draws no gap
  // message.
  expectExperimentRows({
      {"a complete experiment on a gapless stimulus", experiment([](Items&) {}), {}},
      {"starts late",
       "stimulus S { a from 10 ms to 100 ms; }",
       {"stimulus 'S' segment 'a': mezera v case; deklaruj explicitni blank"},
       {unused}},
      {"overlap",
       "stimulus S { a from 0 ms to 100 ms; b from 50 ms to 200 ms; }",
       {"stimulus 'S' segment 'b': prekryva predchozi"},
       {unused}},
      {"gap between segments",
       "stimulus S { a from 0 ms to 100 ms; b from 101 ms to 200 ms; }",
       {"stimulus 'S' segment 'b': mezera v case; deklaruj explicitni blank"},
       {unused}},
      {"an empty segment still moves the end",
       "stimulus S { a from 0 ms to 100 ms; b from 100 ms to 100 ms; c from 100 ms to 200 ms;\n"
       "d from 250 ms to 220 ms; e from 220 ms to 300 ms; }",
       {"stimulus 'S' segment 'b': konec musi byt za zacatkem",
        "stimulus 'S' segment 'd': konec musi byt za zacatkem"},
       {unused}},
      {"no segments", "stimulus S { }", {"stimulus 'S': zadny segment"}, {unused}},
      {"two stimuli of one name, unused",
       "stimulus S { a from 0 ms to 1 ms; } stimulus S { a from 0 ms to 2 ms; }",
       {"duplicitni stimulus 'S'"},
       {unused, unused}},
  });
}

// The empty experiment fixes the order of the missing-item checks, with the fork check last. A
// global 'seed 7;' replaces the experiment's own seed. Each pre-registration text is checked by
// itself, so giving only null leaves two errors. Two identical experiments E draw just the
// duplicate error, showing the other rules still pass for both.
TEST(SemanticExperiments, RequiredItems) {
  expectExperimentRows({
      {"an empty experiment, every missing item in order",
       kTone + "experiment E { }",
       {owner("chybi 'hypothesis'"), owner("chybi 'stimulus'"),
        owner("chybi 'seed' (ani globalni neni deklarovany)"),
        owner("chybi kontrolni vetev (vetev bez zasahu)"),
        owner("chybi intervencni vetev nebo sweep; neni co srovnavat"),
        owner("zadna metrika; prvni deklarovana je primarni"),
        owner("chybi 'prediction' (pre-registrace)"), owner("chybi 'null' (pre-registrace)"),
        owner("chybi 'falsification' (pre-registrace)"),
        owner("chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu")},
       {"stimulus 'Tone' nepouziva zadny experiment"}},
      {"a global seed stands in", "seed 7;\n" + experiment([](Items& i) { i.seed = ""; }), {}},
      {"unknown stimulus",
       experiment([](Items& i) { i.stimulus = "stimulus: Noise;"; }),
       {owner("neznamy stimulus 'Noise'")},
       {"stimulus 'Tone' nepouziva zadny experiment"}},
      {"trials below 1",
       experiment([](Items& i) { i.trials = "trials: 0;"; }),
       {owner("'trials' musi byt aspon 1")}},
      {"each pre-registration text by itself",
       experiment([](Items& i) { i.prereg = "null: \"b\";"; }),
       {owner("chybi 'prediction' (pre-registrace)"),
        owner("chybi 'falsification' (pre-registrace)")}},
      {"a repeated name; the other rules still run",
       kTone + Items().text() + Items().text(),
       {"duplicitni experiment 'E'"}},
  });
}

// A hypothesis is accepted only as capital H followed by digits: a bare H, lower case, a trailing
// letter or a longer word each fail, while H0 and H42 pass.
TEST(SemanticExperiments, Hypotheses) {
  std::vector<Row> rows;
  // The lambda captures bad by reference; this holds because experiment() calls it at once, before
  // the loop moves on.
  for (const char* bad : {"H", "h1", "H1a", "Hyp"}) {
    rows.push_back(
        {bad,
         experiment([&](Items& i) { i.hypothesis = std::string("hypothesis: ") + bad + ";"; }),
         {owner("'hypothesis' musi mit tvar H<n>, ne '" + std::string(bad) + "'")}});
  }
  for (const char* good : {"H0", "H42"}) {
    rows.push_back(
        {good,
         experiment([&](Items& i) { i.hypothesis = std::string("hypothesis: ") + good + ";"; }),
         {}});
  }
  expectExperimentRows(rows);
}

// A branch with an empty body counts as control and one with statements as intervention; a sweep
// can stand in for the intervention. A repeated branch name is reported, but both branches still
// count, so no control or comparison error follows. Tolerances must lie in (0, 100]: 0, 150 and -5
// fail while 100 passes, giving three messages. An unknown statistic does not stop the tolerance
// check. A metric named three times draws one message per repeat, two here.
TEST(SemanticExperiments, BranchesControlsMetrics) {
  const std::string noControl = owner("chybi kontrolni vetev (vetev bez zasahu)");
  const std::string nothingToCompare =
      owner("chybi intervencni vetev nebo sweep; neni co srovnavat");
  const std::string tolerance = owner("tolerance musi byt v (0, 100 %]");
  expectExperimentRows({
      {"only intervention branches",
       experiment([](Items& i) { i.branches = "branches { a { x(); } b { y(1); } }"; }),
       {noControl}},
      {"only control branches and no sweep",
       experiment([](Items& i) { i.branches = "branches { a { } }"; }),
       {nothingToCompare}},
      {"a control branch and a sweep",
       experiment([](Items& i) {
         // One control branch plus this two-valued sweep with three seeds is enough to compare, so
         // the row expects no messages.
         i.branches = "branches { a { } }";
         i.sweep = "sweep { gain: [1, 2]; seeds: 3; }";
       }),
       {}},
      {"no branches at all",
       experiment([](Items& i) { i.branches = ""; }),
       {noControl, nothingToCompare}},
      {"a repeated branch still counts",
       experiment([](Items& i) { i.branches = "branches { a { x(); } a { } }"; }),
       {owner("duplicitni vetev 'a'")}},
      {"tolerances",
       experiment([](Items& i) {
         i.controls =
             "controls { match firing_rate tolerance 0 percent; match spike_count tolerance 100 "
             "percent;\n"
             "match isi_variance tolerance 150 percent; match spike_count tolerance -5 percent; "
             "}";
       }),
       {tolerance, tolerance, tolerance}},
      {"an unknown statistic before its tolerance",
       experiment([](Items& i) { i.controls = "controls { match rate tolerance 0 percent; }"; }),
       {owner("neznama kontrolovana statistika 'rate' (firing_rate|spike_count|isi_variance)"),
        tolerance}},
      {"repeated metrics",
       experiment([](Items& i) { i.metrics = "metrics { a; b; a; a; }"; }),
       {owner("duplicitni metrika 'a'"), owner("duplicitni metrika 'a'")}},
  });
}

// Seeds of 2 and 0 draw the warning about an undefined interval and 3 does not, which is why the
// other rows use 3; seeds of 0 is also an error. An empty axis and a one-valued axis draw the same
// message. Values compare after units, so 1000 us equals 1 ms, and 'delay' with three such values
// still draws a single message. A repeated axis name is reported first, then each repeat is
// checked by its own rules, in source order.
TEST(SemanticExperiments, Sweeps) {
  // Wraps the body in a sweep block and puts it into the default experiment.
  auto sweep = [](const std::string& body) {
    return experiment([&](Items& i) { i.sweep = "sweep { " + body + " }"; });
  };
  // Suffix of the few-seeds warning; each row puts its seed count in front of it.
  const std::string fewSeeds =
      " seed(y) nedava rozdeleni; interval spolehlivosti bude nedefinovany";
  expectExperimentRows({
      {"a valid sweep", sweep("gain: [1, 2, 3]; rate: linspace(0, 1, 5); seeds: 3;"), {}},
      {"two seeds: a warning only",
       sweep("gain: [1, 2]; seeds: 2;"),
       {},
       {owner("sweep pres 2" + fewSeeds)}},
      {"no seeds: an error and the warning",
       sweep("gain: [1, 2]; seeds: 0;"),
       {owner("'seeds' musi byt aspon 1")},
       {owner("sweep pres 0" + fewSeeds)}},
      {"no axes", sweep("seeds: 5;"), {owner("sweep bez parametru")}},
      {"axes with fewer than two values",
       sweep("a: []; b: [5]; seeds: 3;"),
       {owner("osa 'a' ma jednu hodnotu; to neni sweep"),
        owner("osa 'b' ma jednu hodnotu; to neni sweep")}},
      {"a repeated value, across units",
       sweep("delay: [2 ms, 1 ms, 3 ms, 1000 us, 1 ms]; seeds: 3;"),
       {owner("osa 'delay' opakuje hodnotu")}},
      {"rules of one axis in order, repeats of an axis too",
       sweep("x: [1, 2]; x: [4]; x: [3, 3]; seeds: 3;"),
       {owner("duplicitni osa sweepu 'x'"), owner("osa 'x' ma jednu hodnotu; to neni sweep"),
        owner("duplicitni osa sweepu 'x'"), owner("osa 'x' opakuje hodnotu")}},
  });
}

// Values the grammar cannot write: NaN equals nothing, so it neither
// repeats nor hides a repeat among the other values.
TEST(SemanticExperiments, SweepValuesThatAreNotNumbers) {
  // NaN cannot be written in source, so each case builds the Program by hand. In {1, NaN, 2, NaN,
  // 1} the two 1s still repeat around the NaNs; neither the all-NaN {NaN, NaN} nor {NaN, 3, NaN,
  // 2, 1} repeats.
  const double nan = std::nan("");
  const std::vector<std::pair<std::vector<double>, Messages>> cases = {
      {{nan, nan}, {}},
      {{1.0, nan, 2.0, nan, 1.0}, {owner("osa 'x' opakuje hodnotu")}},
      {{nan, 3.0, nan, 2.0, 1.0}, {}},
  };
  for (const auto& [values, errors] : cases) {
    // Every required item is filled so that only the sweep axis can draw errors; three seeds keep
    // the few-seeds warning away, as the warnings check below requires.
    Program program;
    ExperimentDecl experiment;
    experiment.name = "E";
    experiment.hypothesis = "H1";
    experiment.stimulus = "S";
    experiment.seed = 1;
    experiment.forkAt = 0;
    // One default branch next to the sweep satisfies the branch rules, as the expected empty
    // errors for the first case show.
    experiment.branches.resize(1);
    experiment.metrics = {"m"};
    experiment.prediction = experiment.null = experiment.falsification = "x";
    SweepDecl sweep;
    sweep.seeds = 3;
    sweep.axes.push_back(SweepAxis{"x", values});
    experiment.sweep = std::move(sweep);
    program.experiments.push_back(std::move(experiment));
    // A one-segment stimulus from 0 to 10 makes S declared and used, so no unused warning appears,
    // and forkAt 0 lies before its end.
    program.stimuli.push_back(StimulusDecl{"S", {StimulusSegment{"a", 0, 10}}});
    const SemanticResult result = analyze(program, RuntimeKind::dpsh);
    // The value count is printed on failure to help tell the cases apart.
    EXPECT_EQ(result.errors, errors) << values.size();
    EXPECT_TRUE(result.warnings.empty());
  }
}

// The fork must lie strictly before the stimulus end times the trial count. Tone ends at 300 ms,
// so three trials end at 900 ms: 800 ms and 899999999 ns pass, 900 ms fails, and 300 ms fails with
// one trial. A missing or negative fork draws the missing-fork error. An undeclared stimulus has
// no end, so even 100 s draws no late error. With two stimuli of one name, the end comes from the
// last one with segments: 1000 ms passes fork 50 ms and 40 ms does not, while an empty second
// stimulus keeps the first's 10 ms.
TEST(SemanticExperiments, ForkTime) {
  const std::string late = owner("'fork at' lezi za koncem stimulu");
  // Sets both fork and trials of the default experiment; it captures by reference, which holds
  // because experiment() runs the edit immediately.
  auto fork = [](const std::string& at, const std::string& trials) {
    return experiment([&](Items& i) {
      i.fork = at;
      i.trials = trials;
    });
  };
  expectExperimentRows({
      {"inside three trials", fork("fork at 800 ms;", "trials: 3;"), {}},
      {"just inside three trials", fork("fork at 899999999 ns;", "trials: 3;"), {}},
      {"at the end of three trials", fork("fork at 900 ms;", "trials: 3;"), {late}},
      {"at the end of one trial", fork("fork at 300 ms;", ""), {late}},
      {"no fork",
       fork("", ""),
       {owner("chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu")}},
      {"a negative fork counts as absent",
       fork("fork at -5 ms;", ""),
       {owner("chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu")}},
      {"an undeclared stimulus has no end",
       experiment([](Items& i) {
         i.stimulus = "stimulus: Noise;";
         i.fork = "fork at 100 s;";
       }),
       {owner("neznamy stimulus 'Noise'")},
       {"stimulus 'Tone' nepouziva zadny experiment"}},
      {"with two stimuli of the name the last one sets the end",
       "stimulus Tone { a from 0 ms to 100 ms; } stimulus Tone { a from 0 ms to 1000 ms; }\n" +
           Items().text(),
       {"duplicitni stimulus 'Tone'"}},
      {"with two stimuli of the name the last one sets the end (the other way)",
       "stimulus Tone { a from 0 ms to 1000 ms; } stimulus Tone { a from 0 ms to 40 ms; }\n" +
           Items().text(),
       {"duplicitni stimulus 'Tone'", late}},
      {"a stimulus without segments leaves the end alone",
       "stimulus Tone { a from 0 ms to 10 ms; } stimulus Tone { }\n" + Items().text(),
       {"duplicitni stimulus 'Tone'", "stimulus 'Tone': zadny segment", late}},
      // 2^32 ns times 2^32 + 1 trials is past the 64-bit range; wrapped
      // around it would be 2^32 ns and put the fork at 5 s past the end.
      {"a span past the 64-bit range",
       "stimulus Long { a from 0 ns to 4294967296 ns; }\n" +
           [] {
             // Builds an experiment on Long, whose single segment is 2^32 ns.
             Items items;
             items.stimulus = "stimulus: Long;";
             items.trials = "trials: 4294967297;";
             items.fork = "fork at 5 s;";
             return items.text();
           }(),
       {}},
  });
}

}  // namespace
