// The models of docs/nivora.md: every `nivora` block of the guide must load
// as it says, and the start-up lines it quotes for the example model must be
// what the Mind prints.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Mind/Mind.h"
#include "Core/Nivora/ModelLoad.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "MindTestSupport.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Mind {
namespace {

namespace fs = std::filesystem;

std::string readGuide() {
  std::ifstream in(fs::path(PELORIN_SOURCE_DIR) / "docs" / "nivora.md", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Block {
  int line = 0;  // the fence's line in the guide, for failure messages
  std::string text;
};

// The fenced blocks whose fence names `language` exactly.
std::vector<Block> fencedBlocks(const std::string& guide, const std::string& language) {
  std::vector<Block> blocks;
  const std::vector<std::string> all = lines(guide);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("```", 0) != 0) continue;
    Block block{static_cast<int>(i + 1), ""};
    const bool wanted = all[i] == "```" + language;
    for (++i; i < all.size() && all[i] != "```"; ++i) block.text += all[i] + "\n";
    if (wanted) blocks.push_back(block);
  }
  return blocks;
}

// The name after the first "transformer " that opens a declaration.
std::string transformerName(const std::string& model) {
  for (const std::string& line : lines(model)) {
    if (line.rfind("transformer ", 0) == 0) {
      const std::string rest = line.substr(12);
      return rest.substr(0, rest.find_first_of(" {"));
    }
  }
  return "";
}

TEST(NivoraGuide, EveryModelOfTheGuideLoadsCleanly) {
  const std::vector<Block> blocks = fencedBlocks(readGuide(), "nivora");
  ASSERT_FALSE(blocks.empty()) << "docs/nivora.md has no nivora blocks";
  ScratchFolder scratch;
  for (const Block& block : blocks) {
    SCOPED_TRACE("docs/nivora.md block at line " + std::to_string(block.line));
    const std::string path =
        scratch.write("guide-" + std::to_string(block.line) + ".nivora", block.text);
    if (block.text.find("runtime \"transformer\"") != std::string::npos) {
      const std::string name = transformerName(block.text);
      EXPECT_NO_THROW(Nivora::loadTransformerDeclaration(path, name)) << name;
      continue;
    }
    // The model load: accepted, and no builder note (a note means the guide
    // shows something the network does not build as written).
    const Nivora::NivoraSubstrate substrate = Nivora::lowerNivoraModel(path, "");
    std::string errors;
    for (const std::string& line : substrate.errors) errors += line + "\n";
    EXPECT_TRUE(substrate.ok) << errors;
    for (const std::string& line : substrate.errors) {
      EXPECT_NE(line.rfind("topo: ", 0), 0u) << line;
      EXPECT_NE(line.rfind("output ", 0), 0u) << line;
    }
    // The Mind builds from it and ticks.
    std::string printed;
    auto mind = quietMind(path, "", &printed);
    EXPECT_TRUE(mind->modelLoaded()) << printed;
    ticks(*mind, 2);
    EXPECT_EQ(mind->tickCount(), 2u);
  }
}

TEST(NivoraGuide, TheQuotedStartUpLinesOfTheExampleAreWhatTheMindPrints) {
  // The guide quotes them in the walk through the example, shortening the
  // model's path to ".../hierarchy.nivora".
  const std::string guide = readGuide();
  std::vector<std::string> quoted;
  for (const Block& block : fencedBlocks(guide, "")) {
    if (block.text.rfind("[Mind] workspace z Nivory", 0) == 0) quoted = lines(block.text);
  }
  ASSERT_FALSE(quoted.empty()) << "the guide no longer quotes the example's start-up lines";

  const fs::path example =
      fs::path(PELORIN_SOURCE_DIR) / "Nivora" / "examples" / "hierarchy" / "hierarchy.nivora";
  std::string printed;
  auto mind = quietMind(example.string(), "", &printed);
  ASSERT_TRUE(mind->modelLoaded()) << printed;
  std::string shortened = printed;
  const std::string full = example.string();
  for (std::size_t at; (at = shortened.find(full)) != std::string::npos;) {
    shortened.replace(at, full.size(), ".../hierarchy.nivora");
  }
  std::vector<std::string> actual = lines(shortened);
  // The first line is the training switch, which the guide leaves out.
  ASSERT_FALSE(actual.empty());
  actual.erase(actual.begin());
  EXPECT_EQ(quoted, actual);
}

}  // namespace
}  // namespace Pelorin::Core::Mind
