/*
 * Tests that lowering a Nivora model file into a NivoraSubstrate gives the expected flat
 * per-neuron and per-synapse arrays, layer layout, workspace, focus, chemistry, polarization and
 * output settings. They also check that every problem comes back as lines in errors and is never
 * thrown. The ModelLoad fixture writes each model text into a scratch folder and hands the path to
 * lowerNivoraModel, and expectConsistent checks that all the parallel arrays agree in length. The
 * cases run from a golden model checked field by field, through cut and broken models, file-size
 * and delay limits, to the helpers splitQualifiedName and evalConstantNumber.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/ModelLoad.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/TopologyBuilder.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Nivora {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ints = std::vector<std::int32_t>;
using Floats = std::vector<float>;

class ModelLoad : public ::testing::Test {
 protected:
  // Writes the text as model.nivora in the scratch folder, so relative vocab_file paths in it
  // resolve against that folder. The network name is passed through unchanged.
  NivoraSubstrate load(const std::string& text, const std::string& network = "") {
    return lowerNivoraModel(scratch_.write("model.nivora", text), network);
  }

  ScratchFolder scratch_;
  // Declared after scratch_ because members are initialised in declaration order, and this reads
  // the folder of an already built scratch_.
  const std::string folder_ = scratch_.folder();
};

// Every per-neuron array has N entries and every per-synapse array E.
void expectConsistent(const NivoraSubstrate& s) {
  // neuronCount is a signed count, so it is cast once to compare against the vector sizes.
  const auto n = static_cast<std::size_t>(s.neuronCount);
  for (std::size_t size :
       {s.layer.size(), s.module.size(), s.leak.size(), s.gain.size(), s.bias.size(),
        s.activationMode.size(), s.fireMode.size(), s.fireThreshold.size(),
        s.fireInverseTemperature.size(), s.fireValue.size(), s.polarizationUnit.size(),
        s.polarizationAlpha.size()}) {
    EXPECT_EQ(size, n);
  }
  // The edge count is taken from edgeSource, and every other per-synapse array is held to it.
  const std::size_t e = s.edgeSource.size();
  for (std::size_t size :
       {s.edgeTarget.size(), s.edgeName.size(), s.edgeWeight.size(), s.edgeDelay.size(),
        s.edgeGate.size(), s.edgeModulator.size(), s.edgeLearningRule.size(),
        s.edgeLearningRate.size(), s.edgeLearningModulator.size(), s.edgeAdapterScale.size()}) {
    EXPECT_EQ(size, e);
  }
}

// Only Eye and Work are used by Main, so the model lowers to 3 + 2 + 4 = 9 neurons. Other and its
// decay and focus exist to show that unused declarations are ignored.
const char* kGoldenModel = R"(seed 7;
neuron In { state { leak : float = 0.0; bias : float = 0.1; } }
neuron Mid { state { leak : float = 0.5; gain : float = 2; } }
neuron Out { state { leak : float = 0.9; } }
chemistry { dopamine : level = 0.3; serotonin : level = 0.1; }
population Eye { neurons { px : In [3]; } }
module Work {
  neurons { hid : Mid [2]; top : Out [4]; }
  connect hid -> top { weight: 0.2 * chemistry.dopamine; }
  decay chemistry.dopamine by -0.1;
  focus { until: settled(0.005); max_steps: 8; preempt when salience > 1.5; suppress others by 0.3; }
}
module Other {
  neurons { z : Out [1]; }
  decay chemistry.serotonin by 0.1 * 2;
  focus { max_steps: 99; }
}
competition race { participants { w; } on winner { boost w by 0.6; } }
network Main {
  use population Eye as eye;
  use module Work as w;
  connect eye.px -> w.hid;
  connect eye.px -> w.hid { pattern: one_to_one; }
  output text from w.top as words { vocab: "a", "b", "c"; }
  compete race;
}
)";

TEST_F(ModelLoad, GoldenModel) {
  const NivoraSubstrate s = load(kGoldenModel);
  // These three lines are notes, not stops, because ok stays true. Their order follows the loading
  // order: topology, then competition, then outputs.
  EXPECT_EQ(s.errors, (Strings{"topo: one_to_one nestejne velikosti (3 vs 2)",
                               "competition: emergentni lowering, 12 hran (rekurence 0.600000, "
                               "inhibice 0.300000)",
                               "output 'words': vocab (3) != velikost oblasti (4) - argmax pobezi "
                               "jen pres prunik"}));
  ASSERT_TRUE(s.ok);
  expectConsistent(s);
  EXPECT_EQ(s.networkName, "Main");
  EXPECT_EQ(s.seed, 7);
  // 3 px sensors, 2 hid and 4 top neurons.
  EXPECT_EQ(s.neuronCount, 9);
  EXPECT_EQ(s.sensorCount, 3);
  // Sensors are layer 0, hid is layer 1 and top is layer 2, which makes top the top layer.
  EXPECT_EQ(s.layer, (Ints{0, 0, 0, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(s.leak, (Floats{0, 0, 0, 0.5f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f}));
  // State fields that a neuron does not set keep their defaults: gain 1 and bias 0.
  EXPECT_EQ(s.gain, (Floats{1, 1, 1, 2, 2, 1, 1, 1, 1}));
  EXPECT_EQ(s.bias, (Floats{0.1f, 0.1f, 0.1f, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.sensorRegions.size(), 1u);
  EXPECT_EQ(s.sensorRegions[0].begin, 0);
  EXPECT_EQ(s.sensorRegions[0].count, 3);
  EXPECT_EQ(s.topLayerBegin, 5);
  EXPECT_EQ(s.topLayerCount, 4);
  // Each of the four top neurons forms its own workspace module.
  EXPECT_EQ(s.workspaceModuleCount, 4);
  // Top neurons carry their module index 0..3, and every other neuron carries workspaceModuleCount
  // (4), which marks it as outside the workspace.
  EXPECT_EQ(s.module, (Ints{4, 4, 4, 4, 4, 0, 1, 2, 3}));

  // w's own connect comes first (expanded with the instance), then the
  // network's full and one-to-one connects, then the competition.
  ASSERT_EQ(s.edgeSource.size(), 28u);
  // Edges 0..7 are the 2 x 4 full connect hid -> top. A name is source[i]->target[j]#k, where k
  // counts earlier connects between the same pair of groups.
  EXPECT_EQ(s.edgeName[0], "w.hid[0]->w.top[0]#0");
  EXPECT_EQ(s.edgeName[7], "w.hid[1]->w.top[3]#0");
  // The weight 0.2 * chemistry.dopamine is stored as the factor 0.2 with modulator index 0, the
  // first chemistry entry.
  EXPECT_EQ(s.edgeWeight[0], 0.2f);
  EXPECT_EQ(s.edgeModulator[0], 0);
  // Edges 8..13 are the 3 x 2 full connect from eye.px to w.hid.
  EXPECT_EQ(s.edgeName[8], "eye.px[0]->w.hid[0]#0");
  EXPECT_EQ(s.edgeName[13], "eye.px[2]->w.hid[1]#0");
  // The one_to_one connect over 3 and 2 neurons pairs only the first two, giving edges 14..15. Its
  // #1 marks it as the second connect between these groups.
  EXPECT_EQ(s.edgeName[14], "eye.px[0]->w.hid[0]#1");
  EXPECT_EQ(s.edgeName[15], "eye.px[1]->w.hid[1]#1");
  // With no weight written, these edges carry 0.1. Without a chemistry factor, the modulator is
  // -1.
  EXPECT_EQ(s.edgeWeight[8], 0.1f);
  EXPECT_EQ(s.edgeModulator[8], -1);
  // px[1] is neuron 1, and hid[1] is neuron 3 + 1 = 4.
  EXPECT_EQ(s.edgeSource[15], 1);
  EXPECT_EQ(s.edgeTarget[15], 4);
  // 4 modules x 3 rivals = 12 edges, appended after the 16 connect edges.
  EXPECT_EQ(s.competitionEdgeCount, 12);
  // Four single-neuron modules: each inhibits the three others by 0.3 / 3.
  const std::vector<std::pair<int, int>> rivals = {{5, 6}, {5, 7}, {5, 8}, {6, 5}, {6, 7}, {6, 8},
                                                   {7, 5}, {7, 6}, {7, 8}, {8, 5}, {8, 6}, {8, 7}};
  for (std::size_t i = 0; i < rivals.size(); ++i) {
    EXPECT_EQ(s.edgeSource[16 + i], rivals[i].first);
    EXPECT_EQ(s.edgeTarget[16 + i], rivals[i].second);
    EXPECT_EQ(s.edgeWeight[16 + i], -0.3f / 3.0f);
    // The name counts from one past the edge index: edge 16 is competition#17.
    EXPECT_EQ(s.edgeName[16 + i], "competition#" + std::to_string(17 + i));
  }

  EXPECT_TRUE(s.workspaceConfigured);
  // The gain comes from the competition's boost (0.6) and the suppression from Work's focus block
  // (0.3). No ignition block is read, so the threshold is 0.25.
  EXPECT_EQ(s.workspaceGain, 0.6f);
  EXPECT_EQ(s.workspaceSuppress, 0.3f);
  EXPECT_EQ(s.workspaceThreshold, 0.25f);
  // The competition names no winner rule and no selector, so both flags stay true.
  EXPECT_TRUE(s.winnerIsMax);
  EXPECT_TRUE(s.emergentSelector);
  // Only Work counts: Other is declared but the network does not use it.
  EXPECT_TRUE(s.focusConfigured);
  EXPECT_EQ(s.focusUntil, 0.005f);
  EXPECT_EQ(s.focusMaxSteps, 8);
  EXPECT_EQ(s.focusPreempt, 1.5f);
  // Work's focus has no release after, so this stays 0.
  EXPECT_EQ(s.focusReleaseAfter, 0);

  EXPECT_EQ(s.chemistryNames, (Strings{"dopamine", "serotonin"}));
  EXPECT_EQ(s.chemistryLevels, (Floats{0.3f, 0.1f}));
  // Baselines start at the declared levels.
  EXPECT_EQ(s.chemistryBaselines, (Floats{0.3f, 0.1f}));
  // Dopamine decays at -0.1 from Work. Serotonin stays at 0 even though Other declares a decay for
  // it.
  EXPECT_EQ(s.chemistryRates, (Floats{-0.1f, 0.0f}));

  // There is one unit per network-level instance: eye's 3 neurons are unit 0 and w's 6 neurons are
  // unit 1. Eta 0.15, mu 0 and alpha 0 are what load with no polarize block.
  EXPECT_EQ(s.polarizationUnitCount, 2);
  EXPECT_EQ(s.polarizationUnit, (Ints{0, 0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(s.polarizationEta, (Floats{0.15f, 0.15f}));
  EXPECT_EQ(s.polarizationMu, (Floats{0.0f, 0.0f}));
  EXPECT_EQ(s.polarizationAlpha, Floats(9, 0.0f));

  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0].name, "words");
  EXPECT_EQ(s.outputs[0].type, "text");
  // The output covers w.top, neurons 5..8, which is the whole top layer.
  EXPECT_EQ(s.outputs[0].first, 5);
  EXPECT_EQ(s.outputs[0].count, 4);
  EXPECT_EQ(s.outputs[0].vocabulary, (Strings{"a", "b", "c"}));
  // A text output keeps an empty loss.
  EXPECT_EQ(s.outputs[0].loss, "");
}

TEST_F(ModelLoad, CutModelsNeverThrowAndAlwaysSayWhy) {
  // Every cut of the golden model is some broken (or smaller) model: the
  // load must report it as lines, never throw.
  const std::string model = kGoldenModel;
  // Stepping by 5 keeps the run short. Cut 0 is the empty model, and a cut at model.size() would
  // be the whole model.
  for (std::size_t cut = 0; cut <= model.size(); cut += 5) {
    NivoraSubstrate s;
    ASSERT_NO_THROW(s = load(model.substr(0, cut))) << cut;
    // Any result must be either ok or explained by at least one line.
    EXPECT_TRUE(s.ok || !s.errors.empty()) << cut;
    // Only a substrate marked ok has to have consistent arrays.
    if (s.ok) expectConsistent(s);
  }
}

TEST_F(ModelLoad, SensorsMoveToTheFrontAndEdgesFollow) {
  const NivoraSubstrate s = load(R"(
neuron In { state { leak : float = 0.0; } }
neuron Top { state { leak : float = 0.3; } }
population P { neurons { top : Top [2]; in : In [2]; } connect in -> top { pattern: one_to_one; gate: top; } }
network N { use population P as p; }
)");
  ASSERT_TRUE(s.ok) << (s.errors.empty() ? "" : s.errors[0]);
  // Created p.top[0..1], p.in[0..1]; the sensors come first.
  EXPECT_EQ(s.layer, (Ints{0, 0, 1, 1}));
  EXPECT_EQ(s.leak, (Floats{0.0f, 0.0f, 0.3f, 0.3f}));
  EXPECT_EQ(s.edgeSource, (Ints{0, 1}));
  EXPECT_EQ(s.edgeTarget, (Ints{2, 3}));
  // gate: top resolves to neuron 2, the first p.top neuron after the move.
  EXPECT_EQ(s.edgeGate, (Ints{2, 2}));
  EXPECT_EQ(s.edgeName, (Strings{"p.in[0]->p.top[0]#0", "p.in[1]->p.top[1]#0"}));
  EXPECT_EQ(s.topLayerBegin, 2);
  EXPECT_EQ(s.topLayerCount, 2);
  // Two top neurons give two workspace modules.
  EXPECT_EQ(s.workspaceModuleCount, 2);
  // No workspace settings: no competition edges, no note.
  EXPECT_FALSE(s.workspaceConfigured);
  EXPECT_EQ(s.competitionEdgeCount, 0);
  EXPECT_TRUE(s.errors.empty());
}

TEST_F(ModelLoad, StopsAndNotes) {
  // Table of model -> lines, ok. Each row's lines follow from one rule.
  struct Case {
    std::string name;
    std::string model;
    std::string network;
    Strings errors;
    bool ok;
  };
  // Each row gives a model, a network name, the exact lines expected and the ok flag.
  const std::vector<Case> cases = {
      {"syntax error", "neuron T { fire when x > 1 }", "", {"parse: ocekavano ';' (u '}')"}, false},
      {"literal out of range",
       "seed 99999999999999999999;",
       "",
       {"parse: ciselny literal mimo rozsah '99999999999999999999'"},
       false},
      {"two analyzer errors",
       "module M { } module M { } module M { }",
       "",
       {"semantika: duplicitni module 'M'", "semantika: duplicitni module 'M'"},
       false},
      {"no network", "neuron T { }", "", {"zadna sit"}, false},
      {"empty topology", "network N { }", "", {"prazdna topologie site N"}, false},
      {"unknown network falls back",
       "neuron T { } population P { neurons { g : T [1]; } }\n"
       "network a { use population P as p; } network b { use population P as q; }",
       "x",
       {"sit 'x' nenalezena, pouzita 'a'"},
       true},
      {"group over the node limit",
       "neuron T { } population P { neurons { g : T [5000000]; } } network N { use population P as "
       "p; }",
       "",
       {"topo: skupina 'p.g' s 5000000 neurony by prekrocila limit " +
        std::to_string(TopologyBuilder::kMaxNodes) + " neuronu"},
       false},
      {"classification outside the top layer",
       "neuron In { state { leak : float = 0; } } neuron Top { state { leak : float = 1; } }\n"
       "population P { neurons { i : In [2]; t : Top [2]; } }\n"
       "network N { use population P as p;\n"
       "  output classification from p.i as cls { vocab: \"x\", \"y\"; }\n"
       "  output signal from p.t as late; }",
       "",
       {"output 'cls': classification musi lezet v top/clamp vrstve"},
       false},
  };
  // Both rows that load fine pick network 'a', whose one-neuron population is the only thing
  // checked.
  for (const Case& c : cases) {
    const NivoraSubstrate s = load(c.model, c.network);
    EXPECT_EQ(s.errors, c.errors) << c.name;
    EXPECT_EQ(s.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s.networkName, "a") << c.name;
      EXPECT_EQ(s.neuronCount, 1) << c.name;
    }
  }
}

TEST_F(ModelLoad, VocabularyFilesResolveAgainstTheModelFolder) {
  // The blank line in the file is dropped, so the file yields 3 tokens.
  scratch_.write("lists/words.txt", "yes\nno\n\nmaybe\n");
  // The model sits in lists/, so vocab_file names resolve to lists/..., next to the model and not
  // in the working directory.
  const std::string path = scratch_.write("lists/model.nivora", R"(
neuron T { }
population P { neurons { g : T [3]; } }
network N {
  use population P as p;
  output text from p.g as words { vocab: "x"; vocab_file: "words.txt"; }
  output text from p.g as broken { vocab_file: "missing.txt"; }
  output signal from p.none as ghost;
}
)");
  const NivoraSubstrate s = lowerNivoraModel(path, "");
  ASSERT_TRUE(s.ok);
  const std::string missing = (fs::path(folder_) / "lists" / "missing.txt").string();
  // For words, the file replaces the inline "x". For broken, the open failure, the zero count and
  // the size mismatch are all notes. ghost has no neurons and is dropped, which leaves two outputs
  // and ok still true.
  EXPECT_EQ(s.errors, (Strings{"output 'words': vocab_file 'words.txt' -> 3 tokenu",
                               "vocab_file nelze otevrit: " + missing,
                               "output 'broken': vocab_file 'missing.txt' -> 0 tokenu",
                               "output 'broken': vocab (0) != velikost oblasti (3) - argmax "
                               "pobezi jen pres prunik",
                               "output 'ghost': endpoint 'p.none' bez neuronu"}));
  ASSERT_EQ(s.outputs.size(), 2u);
  EXPECT_EQ(s.outputs[0].vocabulary, (Strings{"yes", "no", "maybe"}));
  EXPECT_TRUE(s.outputs[1].vocabulary.empty());
}

TEST_F(ModelLoad, UnreadablePathsGiveOneLine) {
  // A missing file and a directory both give the same single line naming the path.
  const std::string missing = folder_ + "/nothing/here.nivora";
  EXPECT_EQ(lowerNivoraModel(missing, "").errors, (Strings{"nelze otevrit " + missing}));
  EXPECT_EQ(lowerNivoraModel(folder_, "").errors, (Strings{"nelze otevrit " + folder_}));

  // A model file is read up to 16 MiB; a longer one is refused unread.
  const std::string blanks = folder_ + "/blanks.nivora";
  // Exactly 16777216 blanks are still read. They hold no network, so the only line is about that.
  std::ofstream(blanks) << std::string(16777216, ' ');
  EXPECT_EQ(lowerNivoraModel(blanks, "").errors, (Strings{"zadna sit"}));
  // One more byte goes over the limit, and the file is refused before parsing.
  std::ofstream(blanks, std::ios::app) << ' ';
  EXPECT_EQ(lowerNivoraModel(blanks, "").errors,
            (Strings{"model je prilis velky (limit 16777216 B): " + blanks}));
}

TEST_F(ModelLoad, ConstructAndAdapterMemberNames) {
  const NivoraSubstrate s = load(R"(
neuron T { }
construct K {
  interface { input in; output out; }
  neurons { h : T [3]; o : T [1]; }
  connect h -> o;
  expose { h -> in; o -> out; }
}
population P {
  neurons { a : T [3]; b : T [2]; }
  connect a -> b { adapter low_rank as ad { rank: 1; alpha: 2; } }
}
network N { use construct K as c; use population P as p; }
)");
  ASSERT_TRUE(s.ok) << (s.errors.empty() ? "" : s.errors[0]);
  ASSERT_EQ(s.constructs.size(), 1u);
  const SubstrateConstruct& c = s.constructs[0];
  // The construct's node and edge names drop the instance prefix c.
  EXPECT_EQ(c.type, "K");
  EXPECT_EQ(c.name, "c");
  // K's 3 h and 1 o neurons come first as neurons 0..3, and its full h -> o connect gives edges
  // 0..2.
  EXPECT_EQ(c.nodes, (Ints{0, 1, 2, 3}));
  EXPECT_EQ(c.nodeNames, (Strings{"h[0]", "h[1]", "h[2]", "o[0]"}));
  EXPECT_EQ(c.edges, (Ints{0, 1, 2}));
  EXPECT_EQ(c.edgeNames, (Strings{"h[0]->o[0]#0", "h[1]->o[0]#0", "h[2]->o[0]#0"}));

  ASSERT_EQ(s.adapters.size(), 1u);
  const SubstrateAdapter& a = s.adapters[0];
  EXPECT_EQ(a.name, "p._adapter.ad");
  EXPECT_EQ(a.rank, 1);
  EXPECT_EQ(a.alpha, 2.0f);
  // After 4 construct neurons and P's 5, the rank-1 bottleneck is appended as neuron 9.
  EXPECT_EQ(a.nodes, (Ints{9}));
  EXPECT_EQ(a.nodeNames, (Strings{"bottleneck[0]"}));
  // 6 connect synapses (3..8), then 3 down and 2 up.
  EXPECT_EQ(a.edges, (Ints{9, 10, 11, 12, 13}));
  EXPECT_EQ(a.edgeNames, (Strings{"p.a[0]->bottleneck[0]#0", "p.a[1]->bottleneck[0]#0",
                                  "p.a[2]->bottleneck[0]#0", "bottleneck[0]->p.b[0]#0",
                                  "bottleneck[0]->p.b[1]#0"}));
  // The global edge name carries the adapter's instance prefix p._adapter.ad., while the adapter's
  // own edgeNames leave it out.
  EXPECT_EQ(s.edgeName[12], "p._adapter.ad.bottleneck[0]->p.b[0]#0");
  // Edge 12 is the first up edge. It carries scale 2.0 with alpha 2 and rank 1.
  EXPECT_EQ(s.edgeAdapterScale[12], 2.0f);
  // Edge 9 is the first down edge, and neuron 9 is the bottleneck. Both get adapter-specific
  // settings that differ from the defaults.
  EXPECT_EQ(s.edgeLearningRule[9], 3);
  EXPECT_EQ(s.activationMode[9], 1);
  EXPECT_EQ(s.gain[9], 3.0f);
}

// Delays size the Mind's activation history, so a network may not ask for
// more than the limit; up to it the delay is kept.
TEST_F(ModelLoad, DelaysAboveTheLimitStopTheLoad) {
  // DELAY is a placeholder replaced by each tested value.
  const std::string model = R"(
neuron In { state { leak : float = 0.0; } }
neuron Out { state { leak : float = 0.5; } }
population P { neurons { a : In [2]; } }
module M { neurons { b : Out [2]; } }
network N {
  use population P as p;
  use module M as m;
  connect p.a -> m.b { pattern: one_to_one; weight: 0.5; delay: DELAY; }
}
)";
  auto withDelay = [&model](const std::string& delay) {
    std::string text = model;
    // Replaces the first DELAY, which is 5 characters long.
    text.replace(text.find("DELAY"), 5, delay);
    return text;
  };
  // The expected lines below quote 1024, so the test stops early if the limit changes.
  ASSERT_EQ(kMaxSynapseDelay, 1024);
  const NivoraSubstrate kept = load(withDelay("1024"));
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.edgeDelay, (Ints{1024, 1024}));

  // The first value is just over the limit and the second is far over it while still fitting an
  // int32. Both must stop the load with the delay line last and keep no edges.
  for (const char* delay : {"1025", "2000000000"}) {
    const NivoraSubstrate s = load(withDelay(delay));
    EXPECT_FALSE(s.ok) << delay;
    ASSERT_FALSE(s.errors.empty()) << delay;
    EXPECT_EQ(s.errors.back(), std::string("topo: connect p.a -> m.b: delay ") + delay +
                                   " prekracuje limit 1024 kroku");
    EXPECT_TRUE(s.edgeSource.empty()) << delay;
  }
}

TEST_F(ModelLoad, WorkspaceSettingsFromModulesAndCompetition) {
  // Three one-neuron modules of one layer. Only A and B have focus blocks, and C's threshold is an
  // expression.
  const std::string common = R"(
neuron T { state { leak : float = 0.2; } }
module A { neurons { g : T [1]; } focus { suppress others by 0.4; } ignition { threshold = 0.7; } }
module B { neurons { g : T [1]; } focus { suppress others by 0.2; release after: 5; } }
module C { neurons { g : T [1]; } ignition { threshold = 0.25 * 2; } }
)";
  {
    // The first positive suppression wins among focus blocks.
    const NivoraSubstrate s =
        load(common + "network N { use module A as a; use module B as b; use module C as c; }");
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.workspaceConfigured);
    // A is used first and has a positive suppression, so 0.4 wins over B's 0.2. The threshold 0.7
    // is also A's, because C's 0.25 * 2 is not read as a number.
    EXPECT_EQ(s.workspaceSuppress, 0.4f);
    EXPECT_EQ(s.workspaceThreshold, 0.7f);
    EXPECT_TRUE(s.focusConfigured);
    // release after is taken from B even though B's suppression lost, so each setting is picked on
    // its own.
    EXPECT_EQ(s.focusReleaseAfter, 5);
    // Three one-neuron modules of one layer: workspace configured and
    // emergent, so the competition is wired.
    EXPECT_EQ(s.competitionEdgeCount, 6);
  }
  {
    // A competition's suppress-others overrides; argmax turns lowering off.
    const NivoraSubstrate s =
        load(common +
             "competition k { participants { zz; b; } winner takes min(x); "
             "on winner { suppress others by 0.9; boost b by 0; } selector: argmax; }\n"
             "competition later { participants { b; } on winner { boost b by 0.8; } }\n"
             "network N { use module B as b; use module C as c; compete k; }\n"
             "network Other { use module A as zz; }");
    EXPECT_EQ(s.errors, Strings{}) << s.errors.size();
    ASSERT_TRUE(s.ok);
    // Competition k is the one compete names, and its 0.9 overrides B's focus suppression. The
    // competition later is never competed.
    EXPECT_EQ(s.workspaceSuppress, 0.9f);
    EXPECT_EQ(s.workspaceGain, 0.4f);
    // winner takes min(x) clears winnerIsMax, and selector: argmax clears emergentSelector, so no
    // competition edges are added.
    EXPECT_FALSE(s.winnerIsMax);
    EXPECT_FALSE(s.emergentSelector);
    EXPECT_EQ(s.competitionEdgeCount, 0);
    // C's threshold is not a plain number, so it is read as 0 and ignored.
    EXPECT_EQ(s.workspaceThreshold, 0.25f);
  }
}

TEST_F(ModelLoad, OnlyFocusOfModulesUsedDirectlyCounts) {
  // Focus blocks of a module nested in another module, of a circuit, and of
  // a module that no network uses are not read.
  const NivoraSubstrate s = load(R"(
neuron T { }
module Inner { neurons { g : T [1]; } focus { max_steps: 3; suppress others by 0.5; } }
module Outer { use module Inner as i; neurons { h : T [1]; } }
circuit C { use module Inner as j; focus { max_steps: 4; } }
module Unused { focus { max_steps: 5; } }
network N { use module Outer as o; use circuit C as c; }
)");
  ASSERT_TRUE(s.ok) << (s.errors.empty() ? "" : s.errors[0]);
  // No focus block is read here, so focusMaxSteps keeps 20 and nothing is configured.
  EXPECT_FALSE(s.focusConfigured);
  EXPECT_EQ(s.focusMaxSteps, 20);
  EXPECT_FALSE(s.workspaceConfigured);
  EXPECT_EQ(s.workspaceSuppress, 0.0f);
  // o.i.g, o.h and c.j.g.
  EXPECT_EQ(s.neuronCount, 3);
}

TEST_F(ModelLoad, ExampleHierarchyModelLoads) {
  // PELORIN_SOURCE_DIR is supplied by the build, so the example is read from the source tree.
  const fs::path repo = PELORIN_SOURCE_DIR;
  const NivoraSubstrate s =
      lowerNivoraModel((repo / "Nivora/examples/hierarchy/hierarchy.nivora").string(), "");
  ASSERT_TRUE(s.ok) << (s.errors.empty() ? "" : s.errors[0]);
  expectConsistent(s);
  EXPECT_EQ(s.networkName, "hierarchy");
  // Vision, audio and text regions in modality order.
  ASSERT_EQ(s.sensorRegions.size(), 3u);
  EXPECT_EQ(s.sensorRegions[0].count, 384);
  EXPECT_EQ(s.sensorRegions[1].begin, 384);
  EXPECT_EQ(s.sensorRegions[1].count, 128);
  EXPECT_EQ(s.sensorRegions[2].count, 64);
  EXPECT_EQ(s.sensorCount, 576);
  // Four hubs of eight in the top layer: eight workspace modules.
  EXPECT_EQ(s.topLayerCount, 32);
  // The top layer runs to the last neuron.
  EXPECT_EQ(s.topLayerBegin + s.topLayerCount, s.neuronCount);
  EXPECT_EQ(s.workspaceModuleCount, 8);
  EXPECT_GT(s.competitionEdgeCount, 0);
  ASSERT_EQ(s.outputs.size(), 3u);
  EXPECT_EQ(s.outputs[2].type, "classification");
  // The classification output starts 24 neurons into the top layer and gets softmax_cross_entropy.
  EXPECT_EQ(s.outputs[2].first, s.topLayerBegin + 24);
  EXPECT_EQ(s.outputs[2].loss, "softmax_cross_entropy");
  EXPECT_EQ(s.chemistryNames, (Strings{"dopamine", "serotonin", "noradrenaline"}));
  EXPECT_EQ(s.chemistryRates, (Floats{0.02f, 0.0f, 0.05f}));
  EXPECT_TRUE(s.focusConfigured);
  EXPECT_TRUE(s.growth.enabled);
  // Ten network-level instances; the four hubs carry their polarize block.
  EXPECT_EQ(s.polarizationUnitCount, 10);
  EXPECT_EQ(s.polarizationMu, (Floats{0, 0, 0, 0, 0, 0, 0.2f, 0.2f, 0.2f, 0.2f}));
  EXPECT_EQ(s.polarizationEta, Floats(10, 0.15f));
  EXPECT_EQ(s.errors, (Strings{"competition: emergentni lowering, 512 hran (rekurence 0.500000, "
                               "inhibice 0.300000)"}));
}

TEST_F(ModelLoad, RegionsModulesAndPolarizationUnits) {
  const NivoraSubstrate s = load(R"(
neuron In { state { leak : float = 0.0; } }
neuron Top { state { leak : float = 0.5; } }
population Vis { neurons { px : In [384]; } }
population Aud { neurons { px : In [384]; } }
population Work { neurons { t : Top [20]; } }
network N { use population Vis as vis; use population Aud as aud; use population Work as w; }
)");
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.sensorRegions.size(), 2u);
  // Each sensor population becomes its own region, in use order: vis at 0 and aud at 384.
  EXPECT_EQ(std::make_pair(s.sensorRegions[0].begin, s.sensorRegions[0].count),
            std::make_pair(0, 384));
  EXPECT_EQ(std::make_pair(s.sensorRegions[1].begin, s.sensorRegions[1].count),
            std::make_pair(384, 384));
  EXPECT_EQ(s.topLayerBegin, 768);
  EXPECT_EQ(s.topLayerCount, 20);
  // Here 20 top neurons are shared among 8 workspace modules.
  EXPECT_EQ(s.workspaceModuleCount, 8);
  // Neurons are spread in order by i * 8 / 20. For example, i = 3 gives 24 / 20 = 1 and i = 19
  // gives 152 / 20 = 7.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.module[static_cast<std::size_t>(768 + i)], i * 8 / 20);
  // A sensor carries module 8, one past the last module.
  EXPECT_EQ(s.module[0], 8);
  // There is one unit per network-level instance (vis, aud and w), even for sensor populations.
  EXPECT_EQ(s.polarizationUnitCount, 3);
  EXPECT_EQ(s.polarizationEta, (Floats{0.15f, 0.15f, 0.15f}));
  EXPECT_EQ(s.polarizationMu, (Floats{0.0f, 0.0f, 0.0f}));
}

TEST_F(ModelLoad, SplitQualifiedNameAndConstantNumbers) {
  // The result is the text before the first '.' or '[', or the whole text when there is neither.
  EXPECT_EQ(splitQualifiedName("vis[3]"), "vis");
  EXPECT_EQ(splitQualifiedName("a.b[1]"), "a");
  EXPECT_EQ(splitQualifiedName("plain"), "plain");
  EXPECT_EQ(splitQualifiedName(""), "");

  // Wraps the text as an event's when condition, so the parser yields one expression to evaluate.
  const auto valueOf = [](const std::string& text) {
    Lexer lexer("event e when " + text + ";");
    Parser parser(lexer.tokenize());
    const Program program = parser.parseProgram();
    return evalConstantNumber(program.events.at(0).when.get());
  };
  // Only a numeric literal, its negation and a negated parenthesised literal give a number.
  // Products, identifiers and null all give 0.
  EXPECT_EQ(valueOf("0.5"), 0.5);
  EXPECT_EQ(valueOf("-0.5"), -0.5);
  EXPECT_EQ(valueOf("0.25 * 2"), 0.0);
  EXPECT_EQ(valueOf("-x"), 0.0);
  EXPECT_EQ(valueOf("-(2)"), -2.0);
  EXPECT_EQ(valueOf("x"), 0.0);
  EXPECT_EQ(evalConstantNumber(nullptr), 0.0);
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
