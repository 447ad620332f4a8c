#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Output/LiteralOutput.h"
#include "Core/Output/OutputBinding.h"
#include "Core/Output/SignalOutput.h"

using namespace Pelorin::Core::Output;

namespace {

// The lines printed by one update.
std::string updateLines(IOutput& output, const std::vector<float>& values) {
  testing::internal::CaptureStdout();
  output.update(values.data(), static_cast<int>(values.size()));
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(SignalOutput, HysteresisBetweenOnAndOffLevels) {
  // Each reading is a range whose mean absolute value is the level.
  const struct {
    std::vector<float> values;
    std::string line;
  } steps[] = {
      {{0.2f}, "[Signal:go] OFF (uroven 0.200)\n"},  // first update always reports
      {{0.35f}, "[Signal:go] ON (uroven 0.350)\n"},
      {{0.2f}, ""},  // between the levels: holds
      {{0.3f}, ""},  // at the ON level while ON
      {{0.15f}, ""},  // exactly the OFF level does not switch OFF
      {{0.1f}, "[Signal:go] OFF (uroven 0.100)\n"},
      {{0.3f}, ""},  // exactly the ON level does not switch ON
      {{-0.5f, 0.3f}, "[Signal:go] ON (uroven 0.400)\n"},  // absolute values
      {{}, "[Signal:go] OFF (uroven 0.000)\n"},  // an empty range is level 0
      {{}, ""},
  };
  SignalOutput signal("go", 0.3f, 0.15f);
  EXPECT_EQ(signal.name(), "go");
  EXPECT_EQ(signal.kind(), 0);
  int step = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(updateLines(signal, s.values), s.line) << "step " << step;
    ++step;
  }
}

TEST(SignalOutput, FirstUpdateAboveOnReportsOn) {
  SignalOutput signal("awareness", 0.3f, 0.15f);
  EXPECT_EQ(updateLines(signal, {0.9f, 0.9f, 0.0f, 0.0f}),
            "[Signal:awareness] ON (uroven 0.450)\n");
  EXPECT_TRUE(signal.isOn());
  signal.update(nullptr, 0);
  EXPECT_FALSE(signal.isOn());
}

TEST(LiteralOutput, ReportsTheStrongestWordOnlyWhenItChanges) {
  LiteralOutput out("slovo", {"ano", "ne", "mozna"}, 0.05f);
  EXPECT_EQ(out.name(), "slovo");
  EXPECT_EQ(out.kind(), 1);
  const struct {
    std::vector<float> values;
    std::string line;
  } steps[] = {
      {{0.1f, 0.6f, 0.2f}, "[Text:slovo] 'ne' (jistota 0.600, index 1)\n"},
      {{0.1f, 0.7f, 0.2f}, ""},  // same word, other value
      {{0.4f, 0.4f, 0.1f}, "[Text:slovo] 'ano' (jistota 0.400, index 0)\n"},  // tie: lower index
      // Below the minimum confidence: one line with an empty word and the real index.
      {{0.01f, 0.02f, 0.04f}, "[Text:slovo] '' (jistota 0.040, index 2)\n"},
      {{0.0f, 0.03f, 0.0f}, ""},
      // Exactly the minimum confidence names the word.
      {{0.0f, 0.0f, 0.05f}, "[Text:slovo] 'mozna' (jistota 0.050, index 2)\n"},
      // A range longer than the vocabulary: values past it are not looked at.
      {{0.0f, 0.2f, 0.1f, 0.9f, 0.9f}, "[Text:slovo] 'ne' (jistota 0.200, index 1)\n"},
      // A shorter range only has its own values.
      {{0.3f}, "[Text:slovo] 'ano' (jistota 0.300, index 0)\n"},
      {{}, "[Text:slovo] '' (jistota 0.000, index -1)\n"},
  };
  int step = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(updateLines(out, s.values), s.line) << "step " << step;
    ++step;
  }
}

TEST(LiteralOutput, EmptyVocabularyPrintsItsEmptyWordOnce) {
  LiteralOutput out("nic", {}, 0.05f);
  EXPECT_EQ(updateLines(out, {0.9f, 0.8f}), "[Text:nic] '' (jistota 0.000, index -1)\n");
  EXPECT_EQ(updateLines(out, {0.9f, 0.8f}), "");
  EXPECT_EQ(out.lastWord(), "");
}

TEST(OutputBinding, OwnsItsOutputWithTheRange) {
  std::vector<OutputBinding> bindings;
  bindings.push_back({std::make_unique<SignalOutput>("a", 0.3f, 0.15f), 1216, 64});
  bindings.push_back({std::make_unique<LiteralOutput>("b", std::vector<std::string>{"x"}, 0.05f), 5, 1});
  EXPECT_EQ(bindings[0].output->kind(), 0);
  EXPECT_EQ(bindings[0].first, 1216);
  EXPECT_EQ(bindings[0].count, 64);
  EXPECT_EQ(bindings[1].output->name(), "b");
}
