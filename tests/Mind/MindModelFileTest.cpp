// The Mind built from model files: a small model end to end, the example
// model, models the constructor must refuse, and the fallback when a model
// cannot be loaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Mind/Mind.h"
#include "MindTestAccess.h"
#include "MindTestSupport.h"
#include "NeuralGraphTestAccess.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Mind {
namespace {

namespace fs = std::filesystem;

// Two sensor populations (12 and 7 neurons), a hidden layer of 8 and two
// hubs of 2 top neurons each; every projection is full.
//   neurons: eye 0..11, ear 12..18, cortex 19..26, a 27..28, b 29..30
//   synapses: 12*8 + 7*8 + 8*2 + 8*2 = 184 from the connects, then the
//   emergent competition of 4 one-neuron modules: each inhibits the 3 others
//   (no recurrence in a group of one), 12 more.
const char* const kSmallModel = R"(runtime "sync";
seed 7;

neuron Sensor { state { leak : float = 0.0; } input sum(weighted); }
neuron Hidden { state { leak : float = 0.3; gain : float = 1.5; } input sum(weighted); }
neuron Top { state { leak : float = 0.6; } input sum(weighted); }

chemistry {
  dopamine : level = 0.3;
  acetylcholine : level = 0.1;
}

population Eye { neurons { px : Sensor [12]; } }
population Ear { neurons { band : Sensor [7]; } }

module Cortex {
  neurons { h : Hidden [8]; }
}

module Hub {
  neurons { slot : Top [2]; }
  ignition { threshold = 0.2; }
  focus {
    until: settled(0.02);
    max_steps: 6;
    preempt when salience > 1.5;
    release after: 10;
  }
}

network small {
  use population Eye as eye;
  use population Ear as ear;
  use module Cortex as cortex;
  use module Hub as a;
  use module Hub as b;

  connect eye.px -> cortex.h { pattern: full; weight: 0.4; }
  connect ear.band -> cortex.h { pattern: full; weight: 0.4; }
  connect cortex.h -> a.slot { pattern: full; weight: 0.5; }
  connect cortex.h -> b.slot { pattern: full; weight: 0.5; }

  output signal from b.slot as motor;
  output classification from a.slot as intent { vocab: "ano", "ne"; }
}
)";

class ModelFiles : public testing::Test {
 protected:
  ScratchFolder scratch_;
};

// Mean absolute activation of `count` neurons from `first`.
float meanAbs(Mind& mind, std::int32_t first, std::int32_t count) {
  std::vector<float> values;
  mind.readActivations(first, count, values);
  float sum = 0.0f;
  for (float v : values) sum += v < 0.0f ? -v : v;
  return sum / static_cast<float>(count);
}

TEST_F(ModelFiles, ASmallModelRunsEndToEnd) {
  const std::string path = scratch_.write("small.nivora", kSmallModel);
  std::string printed;
  auto mind = quietMind(path, "small", &printed);
  EXPECT_EQ(printed,
            kTrainingLine +
                "[Mind] workspace z Nivory: prah=0.20 gain=0.40 suppress=0.00 winner=max "
                "selector=emergent (12 hran kompetice)\n"
                "[Mind] focus z Nivory: max_steps=6 until=0.020 preempt=1.50 release_after=10\n"
                "[Mind] vystup z Nivory: 'motor' typ=signal oblast [29,31)\n"
                "[Mind] vystup z Nivory: 'intent' typ=classification oblast [27,29)\n"
                "[Mind] z Nivora '" +
                path +
                "' (sit 'small'): 31 neuronu, 19 senzoru v 2 oblastech, 4 workspace modulu (top "
                "4), 196 synapsi, 2 neuromodulatoru\n");

  MindTestAccess access{*mind};
  EXPECT_TRUE(mind->modelLoaded());
  EXPECT_EQ(mind->networkName(), "small");
  EXPECT_EQ(mind->random().masterSeed(), 7u);
  EXPECT_EQ(mind->graph().neuronCount(), 31);
  EXPECT_EQ(mind->graph().inputNeuronCount(), 19);
  EXPECT_EQ(mind->topLayerBegin(), 27);
  EXPECT_EQ(mind->topLayerCount(), 4);
  EXPECT_EQ(access.topModule(), (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(mind->workspace().modules(), 4);
  EXPECT_TRUE(mind->workspace().emergentSelector());
  EXPECT_EQ(access.dopamineIndex(), 0);
  EXPECT_EQ(access.acetylcholineIndex(), 1);
  EXPECT_EQ(mind->graph().chemicalLevels(), (std::vector<float>{0.3f, 0.1f}));
  ASSERT_EQ(mind->regions().size(), 2u);
  EXPECT_EQ(mind->regions()[0].begin, 0);
  EXPECT_EQ(mind->regions()[0].width, 4);
  EXPECT_EQ(mind->regions()[0].height, 3);
  EXPECT_EQ(mind->regions()[1].begin, 12);
  EXPECT_EQ(mind->regions()[1].width, 7);
  EXPECT_EQ(mind->regions()[1].height, 1);
  ASSERT_EQ(mind->outputs().size(), 2u);
  EXPECT_EQ(mind->outputs()[1].vocabulary, (std::vector<std::string>{"ano", "ne"}));
  EXPECT_EQ(mind->outputs()[1].loss, "softmax_cross_entropy");
  NeuralGraphTestAccess g{access.graph()};
  ASSERT_EQ(g.softmaxGroups().size(), 1u);
  EXPECT_EQ(g.softmaxGroups()[0].begin, 27);
  EXPECT_EQ(g.softmaxGroups()[0].count, 2);
  EXPECT_EQ(g.edgeLabels()[0], "eye.px[0]->cortex.h[0]#0");
  EXPECT_EQ(g.edgeLabels()[184], "competition#185");

  // A quiet twin as the baseline: the same model, ticked without input.
  auto quiet = quietMind(path, "small");
  DeviceBuffer<float> field(12 * 12);
  NeuralGraphTestAccess::write(field, std::vector<float>(12 * 12, 1.0f));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) {
    mind->inject(0, field.data(), 12, 12);
    mind->tick();
    quiet->tick();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mind->tickCount(), 10u);
  std::vector<float> pooled = NeuralGraphTestAccess::read(access.pooled(), 19);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pooled[i], 1.0f) << i;
  for (int i = 12; i < 19; ++i) EXPECT_EQ(pooled[i], 0.0f) << i;
  // The vision field reaches the hidden layer and the outputs.
  EXPECT_GT(meanAbs(*mind, 19, 8), meanAbs(*quiet, 19, 8) + 0.1f);
  EXPECT_GT(meanAbs(*mind, 29, 2), meanAbs(*quiet, 29, 2) + 0.05f);
}

TEST_F(ModelFiles, TheExampleModelLoadsAndTicks) {
  const fs::path example =
      fs::path(PELORIN_SOURCE_DIR) / "Nivora" / "examples" / "hierarchy" / "hierarchy.nivora";
  std::string printed;
  auto mind = quietMind(example.string(), "", &printed);
  ASSERT_TRUE(mind->modelLoaded()) << printed;
  EXPECT_EQ(mind->networkName(), "hierarchy");
  // Sensors 384 + 128 + 64; cortexes 64 + 32, 32 + 16, 64 + 16; four hubs
  // of 8 at the top (the highest leak).
  EXPECT_EQ(mind->graph().neuronCount(), 576 + 224 + 32);
  EXPECT_EQ(mind->graph().inputNeuronCount(), 576);
  EXPECT_EQ(mind->topLayerCount(), 32);
  EXPECT_EQ(mind->topLayerBegin(), 800);
  ASSERT_EQ(mind->regions().size(), 3u);
  const std::int32_t grids[3][4] = {{0, 384, 24, 16}, {384, 128, 16, 8}, {512, 64, 8, 8}};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(mind->regions()[r].begin, grids[r][0]) << r;
    EXPECT_EQ(mind->regions()[r].count, grids[r][1]) << r;
    EXPECT_EQ(mind->regions()[r].width, grids[r][2]) << r;
    EXPECT_EQ(mind->regions()[r].height, grids[r][3]) << r;
  }
  // Workspace: ignition 0.3, boost 0.5, suppress others 0.3; 8 modules of 4
  // neurons, each sending 2 recurrent and 7 x 2 inhibitory synapses: 512.
  // Ten polarization units, one per top-level use. The topology's own
  // synapse count comes from its random and local patterns.
  EXPECT_EQ(printed,
            kTrainingLine +
                "[Mind] workspace z Nivory: prah=0.30 gain=0.50 suppress=0.30 winner=max "
                "selector=emergent (512 hran kompetice)\n"
                "[Mind] polarizace: 10 jednotek, alpha!=0 aktivni\n"
                "[Mind] focus z Nivory: max_steps=12 until=0.010 preempt=2.00 release_after=40\n"
                "[Mind] vystup z Nivory: 'attention' typ=signal oblast [800,808)\n"
                "[Mind] vystup z Nivory: 'words' typ=text oblast [816,824)\n"
                "[Mind] vystup z Nivory: 'intent' typ=classification oblast [824,832)\n"
                "[Mind] z Nivora '" +
                example.string() +
                "' (sit 'hierarchy'): 832 neuronu, 576 senzoru v 3 oblastech, 8 workspace modulu "
                "(top 32), " +
                std::to_string(mind->graph().edgeCount()) + " synapsi, 3 neuromodulatoru\n");

  // Fields on all three regions reach the hubs and their outputs through
  // growth ticks 0, 15 and 30; an untouched twin stays silent.
  auto quiet = quietMind(example.string(), "");
  DeviceBuffer<float> field(32 * 24);
  NeuralGraphTestAccess::write(field, std::vector<float>(32 * 24, 0.5f));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 31; ++i) {
    for (std::int32_t modality = 0; modality < 3; ++modality) {
      mind->inject(modality, field.data(), 32, 24);
    }
    mind->tick();
    quiet->tick();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mind->tickCount(), 31u);
  for (const Nivora::SubstrateOutput& output : mind->outputs()) {
    EXPECT_GT(meanAbs(*mind, output.first, output.count),
              meanAbs(*quiet, output.first, output.count) + 0.05f)
        << output.name;
  }

  // Its snapshot restores into a fresh mind of the same model byte for byte.
  const std::string saved = scratch_.file("a.bin");
  const std::string again = scratch_.file("b.bin");
  auto restored = quietMind(example.string(), "");
  testing::internal::CaptureStdout();
  const bool savedOk = mind->save(saved);
  const bool loadedOk = restored->load(saved);
  const bool againOk = restored->save(again);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(savedOk && loadedOk && againOk);
  EXPECT_EQ(restored->tickCount(), 31u);
  EXPECT_EQ(readFile(again), readFile(saved));
}

TEST_F(ModelFiles, ModelsWithReadoutGroupsTheGraphWouldRefuseGiveTheBuiltinNetwork) {
  // Each passes analysis, but its outputs ask for readout groups the graph
  // refuses; the load stops on them and the Mind falls back instead of its
  // constructor throwing.
  struct Row {
    const char* name;
    std::string declarations;  // before the network
    std::string body;          // inside the network
    std::string stop;
  };
  const std::vector<Row> rows = {
      {"box regression over two neurons", "",
       "output signal from b.slot as box { loss: smooth_l1_iou; }",
       "output 'box': smooth_l1_iou musi mit presne 4 neurony"},
      {"box regression below the top layer", "",
       "output signal from cortex.h as box { loss: smooth_l1_iou; }",
       "output 'box': smooth_l1_iou musi mit presne 4 neurony"},
      {"four-neuron box regression below the top layer",
       "module Quad { neurons { q : Hidden [4]; } }\n",
       "use module Quad as quad;\n  output signal from quad.q as box { loss: smooth_l1_iou; }",
       "output 'box': smooth_l1_iou musi lezet v top/clamp vrstve"},
      {"two classifications over the same neurons", "",
       "output classification from a.slot as again { vocab: \"x\", \"y\"; }",
       "output 'again': classification se prekryva s vystupem 'intent'"},
      {"classification over one neuron", "module Solo { neurons { x : Top [1]; } }\n",
       "use module Solo as solo;\n  output classification from solo.x as one { vocab: \"x\"; }",
       "output 'one': classification musi mit alespon 2 neurony"},
  };
  for (const Row& row : rows) {
    std::string model = kSmallModel;
    model.insert(model.rfind('}'), "  " + row.body + "\n");
    model.insert(model.find("network small"), row.declarations);
    const std::string path = scratch_.write("bad.nivora", model);
    std::string printed;
    std::unique_ptr<Mind> mind;
    ASSERT_NO_THROW(mind = quietMind(path, "small", &printed)) << row.name;
    EXPECT_FALSE(mind->modelLoaded()) << row.name;
    const std::string head = kTrainingLine + "[Mind] Nivora substrat nedostupny (" + path + "):\n";
    EXPECT_EQ(printed.substr(0, head.size()), head) << row.name;
    EXPECT_NE(printed.find("        " + row.stop + "\n" + kBuiltinLine), std::string::npos)
        << row.name << "\n"
        << printed;
    testing::internal::CaptureStdout();
    mind->tick();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mind->tickCount(), 1u) << row.name;
  }
}

TEST_F(ModelFiles, ControllerSelectPortsBecomeSelectGroups) {
  std::string model = kSmallModel;
  const std::string controller = R"(controller Router {
  interface { observe seen; control select pick[4] top 1; }
  neurons { h : Hidden [4]; }
  expose { h -> seen; h -> pick; }
  training { target: Label[4]; }
}

)";
  model.insert(model.find("network small"), controller);
  model.insert(model.find("  connect eye.px"), "  use controller Router as router;\n");
  const std::string path = scratch_.write("router.nivora", model);
  std::string printed;
  auto mind = quietMind(path, "small", &printed);
  ASSERT_TRUE(mind->modelLoaded()) << printed;
  MindTestAccess access{*mind};
  NeuralGraphTestAccess g{access.graph()};
  // The router is used after the hubs, so its four neurons come last
  // (31..34): the layers are not sorted beyond the sensors moving first.
  ASSERT_EQ(g.selectGroups().size(), 1u);
  EXPECT_EQ(g.selectGroups()[0].begin, 31);
  EXPECT_EQ(g.selectGroups()[0].count, 4);
  EXPECT_EQ(g.selectGroups()[0].k, 1);
}

TEST_F(ModelFiles, AModelThatCannotBeLoadedGivesTheBuiltinNetwork) {
  const std::string missing = scratch_.file("missing.nivora");
  std::string printed;
  auto mind = quietMind(missing, "x", &printed);
  EXPECT_EQ(printed, kTrainingLine + "[Mind] Nivora substrat nedostupny (" + missing +
                         "):\n        nelze otevrit " + missing + "\n" + kBuiltinLine);
  EXPECT_FALSE(mind->modelLoaded());
  EXPECT_EQ(mind->networkName(), "x");

  // A model without a network stops the load with "zadna sit".
  const std::string empty = scratch_.write("empty.nivora", "runtime \"sync\";\n");
  mind = quietMind(empty, "", &printed);
  EXPECT_EQ(printed, kTrainingLine + "[Mind] Nivora substrat nedostupny (" + empty +
                         "):\n        zadna sit\n" + kBuiltinLine);

  // A syntax error: one "parse: " line.
  const std::string broken = scratch_.write("broken.nivora", "network {\n");
  mind = quietMind(broken, "", &printed);
  const std::string head =
      kTrainingLine + "[Mind] Nivora substrat nedostupny (" + broken + "):\n        parse: ";
  EXPECT_EQ(printed.substr(0, head.size()), head);
  EXPECT_EQ(printed.substr(printed.size() - kBuiltinLine.size()), kBuiltinLine);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 4) << printed;

  // Ticking the fallback works.
  testing::internal::CaptureStdout();
  mind->tick();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mind->tickCount(), 1u);
}

TEST_F(ModelFiles, AnUnknownNetworkFallsBackToTheFirstWithANote) {
  const std::string path = scratch_.write("small.nivora", kSmallModel);
  std::string printed;
  auto mind = quietMind(path, "other", &printed);
  EXPECT_TRUE(mind->modelLoaded());
  EXPECT_EQ(mind->networkName(), "small");
}

}  // namespace
}  // namespace Pelorin::Core::Mind
