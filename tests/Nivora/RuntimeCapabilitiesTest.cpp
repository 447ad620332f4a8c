/*
 * Tests validateCapabilities and its helper tables: per-runtime capability masks, capability and
 * runtime names, the bit test, and the messages produced for parsed or hand-built programs.
 * validateCapabilities appends messages to a caller's vector, and check wraps it so each case
 * compares a fresh list. The cases show the checks running in a fixed order: missing capabilities
 * for construct uses, then the runtime-2 and runtime-3 version requirements, then the
 * reserved-name scan inside predictions, and last the experiment capability.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Program.h"
#include "Core/Nivora/RuntimeCapabilities.h"

using namespace Pelorin::Core::Nivora;

namespace {

using Messages = std::vector<std::string>;

// Lexes the whole text and parses it as one program; exceptions from either step reach the test.
Program parse(const std::string& text) { return Parser(Lexer(text).tokenize()).parseProgram(); }

Messages check(const Program& program, RuntimeKind kind) {
  Messages errors;
  validateCapabilities(program, kind, errors);
  return errors;
}

// kV2 and kV3 are the exact version-requirement messages; kReserved is only the tail, joined after
// a line prefix such as "radek 4".
const std::string kV2 = "jazykovy povrch runtime 2 vyzaduje 'nivora \"2.0\";'";
const std::string kV3 = "jazykovy povrch runtime 3 vyzaduje 'nivora \"3.0\";'";
const std::string kReserved =
    ": rezervovane jmeno 'global_error' je zakazane; predikcni chyba musi mit lokalni cile";

// Rebuilds the message expected when a construct asks for a capability its runtime lacks; runtime
// is the printed kind name, which is unknown for an out-of-range kind.
std::string missing(int line, const std::string& construct, const std::string& capability,
                    const std::string& runtime) {
  return "radek " + std::to_string(line) + ": konstrukt '" + construct + "' pozaduje capability '" +
         capability + "', kterou runtime '" + runtime + "' nema";
}

TEST(RuntimeCapabilities, MasksFollowTheTable) {
  // Capability bits of each runtime, as listed per row of the table.
  const std::vector<int> syncBits = {0, 2, 7, 8, 9};
  const std::vector<int> dpshBits = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13};
  const std::vector<int> transformerBits = {14, 15, 16, 17, 18};
  auto maskOf = [](const std::vector<int>& bits) {
    CapabilityMask mask = 0;
    for (int bit : bits) mask |= CapabilityMask{1} << bit;
    return mask;
  };
  EXPECT_EQ(runtimeCapabilities(RuntimeKind::sync), maskOf(syncBits));
  EXPECT_EQ(runtimeCapabilities(RuntimeKind::dpsh), maskOf(dpshBits));
  EXPECT_EQ(runtimeCapabilities(RuntimeKind::transformer), maskOf(transformerBits));
  // Worked values: sync is 1 + 4 + 128 + 256 + 512 = 901 = 0x385; dpsh is bits 1 to 6 (0x7E) plus
  // bits 10 to 13 (0x3C00); transformer is bits 14 to 18 (0x7C000). Only bit 2 appears in two
  // masks.
  EXPECT_EQ(runtimeCapabilities(RuntimeKind::sync), 0x385u);
  EXPECT_EQ(runtimeCapabilities(RuntimeKind::dpsh), 0x3C7Eu);
  EXPECT_EQ(runtimeCapabilities(RuntimeKind::transformer), 0x7C000u);
  // A kind value outside the three named ones gets an empty mask.
  EXPECT_EQ(runtimeCapabilities(static_cast<RuntimeKind>(3)), 0u);
}

TEST(RuntimeCapabilities, NamesAndBitTest) {
  const std::vector<std::string> names = {"rate_activation",
                                          "event_driven",
                                          "spiking",
                                          "oscillator",
                                          "realtime_delay",
                                          "stdp",
                                          "experiment",
                                          "low_rank_adapter",
                                          "softmax_readout",
                                          "construct_cmod",
                                          "prediction",
                                          "multimodal",
                                          "recorder",
                                          "realtime",
                                          "token_sequence",
                                          "embedding_io",
                                          "autoregressive",
                                          "kv_cache",
                                          "transformer_training"};
  // Names follow bit order 0 to 18; both 19 and 255 map to unknown.
  for (std::size_t bit = 0; bit < names.size(); ++bit) {
    EXPECT_EQ(capabilityName(static_cast<std::uint8_t>(bit)), names[bit]) << "bit " << bit;
  }
  EXPECT_EQ(capabilityName(19), "unknown");
  EXPECT_EQ(capabilityName(255), "unknown");

  EXPECT_EQ(runtimeKindName(RuntimeKind::sync), "sync");
  EXPECT_EQ(runtimeKindName(RuntimeKind::dpsh), "dpsh");
  EXPECT_EQ(runtimeKindName(RuntimeKind::transformer), "transformer");
  EXPECT_EQ(runtimeKindName(static_cast<RuntimeKind>(3)), "unknown");

  EXPECT_TRUE(hasCapability(0x385, 0));
  EXPECT_FALSE(hasCapability(0x385, 1));
  EXPECT_TRUE(hasCapability(0x385, 64));  // taken modulo 64
  // 127 mod 64 is 63, the only set bit, so this holds.
  EXPECT_TRUE(hasCapability(CapabilityMask{1} << 63, 127));
  EXPECT_FALSE(hasCapability(0, 255));
}

// One parsed case: a label printed on failure, the source, the runtime kind and the complete
// expected message list in order.
struct Row {
  const char* name;
  std::string text;
  RuntimeKind kind;
  Messages expected;
};

TEST(RuntimeCapabilities, ParsedModels) {
  const std::vector<Row> rows = {
      {"empty sync", "", RuntimeKind::sync, {}},
      {"synapse without pragma, sync",
       "\n\n\n\n\n\nsynapse S { delay 1; }\n",
       RuntimeKind::sync,
       {missing(7, "synapse", "realtime_delay", "sync"), kV2}},
      {"synapse with 2.0, dpsh",
       "nivora \"2.0\";\n\n\n\n\n\nsynapse S { delay 1; }\n",
       RuntimeKind::dpsh,
       {}},
      {"synapse with 2.0, transformer",
       "nivora \"2.0\";\nsynapse S { }\n",
       RuntimeKind::transformer,
       {missing(2, "synapse", "realtime_delay", "transformer")}},
      {"version 2", "nivora \"2\";\nrecorder R { }\n", RuntimeKind::dpsh, {kV2}},
      {"version 2.00", "nivora \"2.00\";\nrecorder R { }\n", RuntimeKind::dpsh, {kV2}},
      {"version with trailing blank",
       "nivora \"2.0 \";\nrecorder R { }\n",
       RuntimeKind::dpsh,
       {kV2}},
      {"transformer with 3.0",
       "nivora \"3.0\";\ntransformer T { layers 2; }\n",
       RuntimeKind::sync,
       {}},
      {"transformer with 2.0", "nivora \"2.0\";\ntransformer T { }\n", RuntimeKind::sync, {kV3}},
      {"transformer without pragma", "transformer T { }\n", RuntimeKind::dpsh, {kV3}},
      {"transformer and oscillator with 2.0",
       "nivora \"2.0\";\ntransformer T { }\noscillator O { }\n",
       RuntimeKind::dpsh,
       {kV3}},
      {"transformer and oscillator with 3.0",
       "nivora \"3.0\";\ntransformer T { }\noscillator O { }\n",
       RuntimeKind::dpsh,
       {kV2}},
      {"every runtime-2 kind under sync",
       "nivora \"2.0\";\n"
       "synapse A { }\noscillator B { }\nphase_modulation C { }\nlearning_gate D { }\n"
       "homeostasis E { }\nprediction F { }\nmodality G { }\nrecorder H { }\nactuator I { }\n",
       RuntimeKind::sync,
       {missing(2, "synapse", "realtime_delay", "sync"),
        missing(3, "oscillator", "oscillator", "sync"),
        missing(4, "phase_modulation", "oscillator", "sync"),
        missing(5, "learning_gate", "stdp", "sync"), missing(6, "homeostasis", "stdp", "sync"),
        missing(7, "prediction", "prediction", "sync"),
        missing(8, "modality", "multimodal", "sync"), missing(9, "recorder", "recorder", "sync"),
        missing(10, "actuator", "realtime", "sync")}},
      {"every runtime-2 kind under dpsh",
       "nivora \"2.0\";\n"
       "synapse A { }\noscillator B { }\nphase_modulation C { }\nlearning_gate D { }\n"
       "homeostasis E { }\nprediction F { }\nmodality G { }\nrecorder H { }\nactuator I { }\n",
       RuntimeKind::dpsh,
       {}},
      {"reserved value in a prediction",
       "nivora \"2.0\";\nprediction P {\n  target local;\n  loss\n global_error;\n}\n",
       RuntimeKind::dpsh,
       {"radek 4" + kReserved}},
      {"reserved name and value in one field",
       "nivora \"2.0\";\nprediction P {\n  global_error global_error;\n}\n",
       RuntimeKind::dpsh,
       {"radek 3" + kReserved}},
      {"reserved value in nested fields, depth first",
       "nivora \"2.0\";\nprediction P {\n  outer global_error {\n    inner global_error;\n  }\n"
       "  next { deep { global_error; } }\n  after global_error;\n}\n",
       RuntimeKind::dpsh,
       {"radek 3" + kReserved, "radek 4" + kReserved, "radek 6" + kReserved,
        "radek 7" + kReserved}},
      {"reserved value only checked in predictions",
       "nivora \"2.0\";\noscillator O { loss global_error; }\nrecorder R { global_error; }\n",
       RuntimeKind::dpsh,
       {}},
      {"prefix of the reserved word is fine",
       "nivora \"2.0\";\nprediction P { loss global_error_x; }\n",
       RuntimeKind::dpsh,
       {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(check(parse(row.text), row.kind), row.expected) << row.name;
  }
}

TEST(RuntimeCapabilities, CapabilityWordsAreMatchedExactly) {
  Program program;
  program.version = "2.0";
  const std::vector<CapabilityUse> uses = {
      {"x", "spiking", 1},           // in the table, but not a word a declaration may ask for
      {"y", "Stdp", 2},              // case matters
      {"z", "low_rank_adapter", 3},  // accepted word that sync has
      {"w", "experiment", 4},        // accepted word that sync lacks
      {"v", "", 5},
  };
  program.capabilityUses = uses;
  // Unknown words are reported under every runtime kind, each at its own line; known words only
  // where the runtime lacks the bit, so sync reports w, dpsh reports z and an out-of-range kind
  // reports both, named unknown.
  EXPECT_EQ(check(program, RuntimeKind::sync),
            (Messages{"radek 1: konstrukt 'x' pozaduje neznamou capability 'spiking'",
                      "radek 2: konstrukt 'y' pozaduje neznamou capability 'Stdp'",
                      missing(4, "w", "experiment", "sync"),
                      "radek 5: konstrukt 'v' pozaduje neznamou capability ''"}));
  EXPECT_EQ(check(program, RuntimeKind::dpsh),
            (Messages{"radek 1: konstrukt 'x' pozaduje neznamou capability 'spiking'",
                      "radek 2: konstrukt 'y' pozaduje neznamou capability 'Stdp'",
                      missing(3, "z", "low_rank_adapter", "dpsh"),
                      "radek 5: konstrukt 'v' pozaduje neznamou capability ''"}));
  EXPECT_EQ(check(program, static_cast<RuntimeKind>(7)),
            (Messages{"radek 1: konstrukt 'x' pozaduje neznamou capability 'spiking'",
                      "radek 2: konstrukt 'y' pozaduje neznamou capability 'Stdp'",
                      missing(3, "z", "low_rank_adapter", "unknown"),
                      missing(4, "w", "experiment", "unknown"),
                      "radek 5: konstrukt 'v' pozaduje neznamou capability ''"}));
}

TEST(RuntimeCapabilities, NeuronDynamicsAndPlasticityRulesUseTheRuntime2Surface) {
  {
    Program program;
    NeuronDecl neuron;
    neuron.name = "N";
    neuron.dynamics.push_back(Runtime2Field{"model", {"lif"}, {}, 9});
    program.neurons.push_back(std::move(neuron));
    program.capabilityUses.push_back({"neuron dynamics", "event_driven", 9});
    // A neuron with dynamics fields counts as runtime-2 language, so without a version it gets
    // both the missing capability and the version message; version 2.0 under dpsh, which has
    // event_driven, clears both.
    EXPECT_EQ(check(program, RuntimeKind::sync),
              (Messages{missing(9, "neuron dynamics", "event_driven", "sync"), kV2}));
    program.version = "2.0";
    EXPECT_EQ(check(program, RuntimeKind::dpsh), Messages{});
  }
  {
    Program program;
    PlasticityDecl plasticity;
    plasticity.ruleFields.push_back(Runtime2Field{"rule", {"stdp"}, {}, 3});
    program.plasticities.push_back(std::move(plasticity));
    // Rule fields alone need version 2.0, even with no capability use recorded.
    EXPECT_EQ(check(program, RuntimeKind::dpsh), Messages{kV2});
  }
  {
    // Declarations without dynamics or rule settings are not runtime-2 language.
    Program program;
    program.neurons.emplace_back();
    program.plasticities.emplace_back();
    EXPECT_EQ(check(program, RuntimeKind::sync), Messages{});
  }
}

TEST(RuntimeCapabilities, ErrorsAreAppended) {
  // The existing entry stays first and the new message follows it.
  Messages errors = {"earlier"};
  validateCapabilities(parse("transformer T { }"), RuntimeKind::sync, errors);
  EXPECT_EQ(errors, (Messages{"earlier", kV3}));
}

TEST(RuntimeCapabilities, ExperimentsNeedTheExperimentCapability) {
  // Two experiments give a single message with no line prefix; only dpsh has the experiment bit.
  const Program program = parse("experiment A { }\nexperiment B { }\n");
  EXPECT_EQ(
      check(program, RuntimeKind::sync),
      Messages{
          "konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'sync' nema"});
  EXPECT_EQ(check(program, RuntimeKind::dpsh), Messages{});
  EXPECT_EQ(check(program, RuntimeKind::transformer),
            Messages{"konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime "
                     "'transformer' nema"});
  // Stimuli alone need nothing.
  EXPECT_EQ(check(parse("stimulus S { a from 0 ms to 1 ms; }"), RuntimeKind::sync), Messages{});
}

TEST(RuntimeCapabilities, StepsRunInOrder) {
  const Program program = parse(
      "transformer T { }\n"
      "prediction P { loss global_error; }\n"
      "experiment E { }\n");
  // The transformer contributes kV3, the prediction a missing capability, kV2 and the
  // reserved-name message, and the experiment the last entry, so messages are grouped by check,
  // not by source line.
  EXPECT_EQ(
      check(program, RuntimeKind::sync),
      (Messages{missing(2, "prediction", "prediction", "sync"), kV2, kV3, "radek 2" + kReserved,
                "konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'sync' "
                "nema"}));
}

}  // namespace
