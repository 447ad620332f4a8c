/*
 * Checks the composite example end to end. The built system spec must validate with no problems
 * and hash to a fixed value. The tiny transformer's weights must follow a deterministic sine fill.
 * Each runtime creator must return the runtime type that matches the engine spec it is given. The
 * spiking runtime must hold an injected input without spiking. runWasComplete must demand all four
 * of its conditions. Each test builds its own objects, so no state is shared between them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Dpsh/DpshRuntimeAdapter.h"
#include "Core/Nivora/Transformer/TransformerRuntimeAdapter.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SystemValidation.h"
#include "apps/composite_example/ExampleRuntimes.h"
#include "apps/composite_example/ExampleSystem.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace Pelorin::Apps::CompositeExample;

TEST(ExampleSystem, IsValidAndHashesToTheIndependentlyBuiltIr) {
  const SystemSpec system = buildCompositeSystemSpec();
  // validate returns a collection of problems, and an empty one is what counts as a valid system.
  EXPECT_TRUE(validate(system).empty());
  // FNV-1a 64 of the orchestration IR that a python3 script assembled field by
  // field from the example's engines, ports, adapter and connections.
  EXPECT_EQ(hashSystemSpec(system), 14390287863771800756ull);
  // The weight hash of w1 = [0.5, 0.5] (hash64 of the two doubles' bytes).
  EXPECT_EQ(makeIntentToScalarAdapter().weightHash, "16494645320637267363");
}

TEST(ExampleSystem, TinyModelWeightsFollowTheSineFill) {
  const auto model = makeTinyTransformerModel();
  const Nivora::TransformerWeights& w = model->weights();
  // sin(i * 0.7 + offset) * 0.1 in python3; norms add 1.
  const std::vector<double> down = {-0.05440211108893698, -0.0956635016270188,
                                    -0.09193285256646758, -0.04496474645346015,
                                    0.023150982510153895, 0.0803784426551621,
                                    0.09980266527163617,  0.07228813495119772};
  // A single layer is expected; its ffnDown shape of 2 x 4 gives the 8 values listed above.
  ASSERT_EQ(w.layers.size(), 1u);
  EXPECT_EQ(w.layers[0].ffnDown.shape, (std::vector<std::uint64_t>{2, 4}));
  ASSERT_EQ(w.layers[0].ffnDown.values.size(), down.size());
  for (std::size_t i = 0; i < down.size(); ++i) {
    EXPECT_DOUBLE_EQ(w.layers[0].ffnDown.values[i], down[i]) << i;
  }
  ASSERT_EQ(w.layers[0].attentionNorm.values.size(), 2u);
  // Each norm value is 1 plus a sine-fill value, so both sit just above 1.
  EXPECT_DOUBLE_EQ(w.layers[0].attentionNorm.values[0], 1.0909297426825681);
  EXPECT_DOUBLE_EQ(w.layers[0].attentionNorm.values[1], 1.042737988023383);
  // The tiny model carries no separate output embedding.
  EXPECT_TRUE(w.outputEmbedding.values.empty());
  EXPECT_EQ(model->tokenizerBinding(), std::optional<std::string>("composite-byte-tokenizer"));
}

TEST(ExampleSystem, CreatorsPickTheRuntimeByEngine) {
  const SystemSpec system = buildCompositeSystemSpec();
  // Looks up an engine by id and throws out_of_range carrying the id, so a renamed engine fails
  // the test by name rather than handing back a bad reference.
  const auto engine = [&](const std::string& id) -> const EngineSpec& {
    for (const EngineSpec& e : system.engines) {
      if (e.id == id) return e;
    }
    throw std::out_of_range(id);
  };
  const std::shared_ptr<MemoryEngine> memory = makeExampleMemoryEngine();
  // Two calls with the same MemoryEngine must give two runtimes that both point at that one shared
  // engine, as checked by the EXPECT_EQ lines below.
  const auto first = createSyncOrMemoryRuntime(memory, engine("memory-engine"));
  const auto second = createSyncOrMemoryRuntime(memory, engine("memory-engine"));
  const auto* a = dynamic_cast<const MemoryRuntime*>(first.get());
  const auto* b = dynamic_cast<const MemoryRuntime*>(second.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->engine(), memory);
  EXPECT_EQ(b->engine(), memory);
  // The same creator yields a PelorinSyncRuntime for the "pelorin-sync" spec, so the type it
  // returns depends on the engine spec.
  EXPECT_NE(dynamic_cast<const PelorinSyncRuntime*>(
                createSyncOrMemoryRuntime(memory, engine("pelorin-sync")).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<const Nivora::TransformerRuntimeAdapter*>(
                createTransformerRuntime(makeTinyTransformerModel(),
                                         engine("intuition-transformer"))
                    .get()),
            nullptr);
}

TEST(ExampleSystem, SpikingRuntimeHoldsItsInputAndDoesNotFire) {
  auto runtime = makeExampleDpshRuntime(EngineSpec{});
  EXPECT_EQ(runtime->capabilities(), 0x1856u);
  const float drive[1] = {0.6f};
  runtime->inject("top_down", drive, 2);
  // Four steps later committedTime reads 4.
  runtime->advance(4);
  // Both neurons took the input with gain 1 and keep it (holdV); a spike
  // would have reset v and raised w.
  std::array<float, 2> salience{};
  runtime->read("salience", salience);
  EXPECT_EQ(salience, (std::array<float, 2>{0.6f, 0.6f}));
  const auto& adapter = dynamic_cast<const Dpsh::DpshRuntimeAdapter&>(*runtime);
  EXPECT_EQ(adapter.runtime().committedTime(), 4);
  // Every neuron's w is still 0, which a spike would have raised.
  for (const Dpsh::NeuronState& s : adapter.runtime().neuronStates()) EXPECT_EQ(s.w, 0.0);
}

TEST(ExampleSystem, ARunIsCompleteOnlyWhenAllFourConditionsHold) {
  RunSummary good;
  good.commits = 9;
  good.traceEvents = 9;
  good.traceComplete = true;
  // Each entry pairs an engine id with its stats; the memory engine's entry is the one whose
  // inputs field is cleared below.
  good.engines = {{"pelorin-sync", {}}, {"memory-engine", {0, 1, 1, 1}}};
  EXPECT_TRUE(runWasComplete(good));

  // Each copy of the good summary breaks one condition and must be rejected.
  RunSummary lostEvent = good;
  lostEvent.traceComplete = false;
  RunSummary fewEvents = good;
  fewEvents.traceEvents = 8;
  RunSummary shortRun = good;
  shortRun.commits = 8;
  // Matching counts are not enough on their own: 8 commits with 8 trace events still fails.
  shortRun.traceEvents = 8;
  RunSummary noMemoryInput = good;
  noMemoryInput.engines[1].stats.inputs = 0;
  for (const RunSummary* r : {&lostEvent, &fewEvents, &shortRun, &noMemoryInput}) {
    EXPECT_FALSE(runWasComplete(*r));
  }
}
