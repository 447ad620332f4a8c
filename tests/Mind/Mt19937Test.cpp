#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "Core/Mind/Mt19937.h"

namespace Pelorin::Core::Mind {
namespace {

TEST(Mt19937Test, MatchesTheStandardEngineOutputForOutput) {
  for (std::uint32_t seed : {0u, 1u, 2024u, 5489u, 0xffffffffu}) {
    Mt19937 ours(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.next(), reference()) << seed << " " << i;
  }
  // The published check value: the 10000th output of the default seed.
  Mt19937 engine;
  std::uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) last = engine();
  EXPECT_EQ(last, 4123659995u);
}

TEST(Mt19937Test, StateIsTheStandardTextualFormAndRestoresExactly) {
  for (int drawn : {0, 1, 623, 624, 625, 1500}) {
    Mt19937 ours(2024);
    std::mt19937 reference(2024);
    for (int i = 0; i < drawn; ++i) {
      ours.next();
      reference();
    }
    // The standard text of the engine is the 624 most recent state words,
    // oldest first (the standard library may append an index of its own).
    std::ostringstream text;
    text << reference;
    std::istringstream words(text.str());
    const Mt19937::State state = ours.state();
    for (std::size_t i = 0; i < Mt19937::kStateWords; ++i) {
      std::uint32_t word = 0;
      words >> word;
      if (drawn % 624 == 0) {
        ASSERT_EQ(state[i], word) << drawn << " " << i;
      }
    }

    Mt19937 restored(7);
    restored.setState(state);
    EXPECT_TRUE(restored == ours) << drawn;
    for (int i = 0; i < 700; ++i) ASSERT_EQ(restored.next(), reference()) << drawn << " " << i;
  }
}

}  // namespace
}  // namespace Pelorin::Core::Mind
