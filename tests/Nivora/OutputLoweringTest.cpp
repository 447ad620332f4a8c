/*
 * Tests lowerOutputs, which turns output declarations into SubstrateOutput entries. It resolves
 * each endpoint path to a contiguous range of named topology nodes and attaches a vocabulary and a
 * loss. Along the way it appends notes to substrate.errors and returns false with a stop line when
 * an output cannot be built. The helpers build OutputDecl values, node lists where only the names
 * are set, and a substrate with a chosen top-layer range and one prior "earlier" line, which every
 * check expects to stay at the front. The cases cover region matching and notes, top-layer and
 * readout-group limits, and vocabulary files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/Nivora/OutputLowering.h"
#include "Core/Nivora/VocabularyFile.h"
#include "tests/Support/ScratchFolder.h"

namespace {

using namespace Pelorin::Core::Nivora;
using Strings = std::vector<std::string>;

// Builds one declaration. Vocabulary, file and loss default to empty.
OutputDecl output(const std::string& type, Strings from, const std::string& name,
                  Strings vocab = {}, const std::string& vocabFile = "",
                  const std::string& loss = "") {
  OutputDecl decl;
  decl.type = type;
  decl.from = std::move(from);
  decl.name = name;
  decl.vocab = std::move(vocab);
  decl.vocabFile = vocabFile;
  decl.loss = loss;
  return decl;
}

std::vector<TopologyNode> nodesNamed(const Strings& names) {
  // A node's index is its position in names, and every other node field keeps its default.
  std::vector<TopologyNode> nodes(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) nodes[i].name = names[i];
  return nodes;
}

// in[0..1], top[0..9], topX[0], m.out[0..1], m.out.deep[0], m.outer[0], solo,
// split[0], gap, split[1]
std::vector<TopologyNode> sampleNodes() {
  // Indices: in 0..1, top 2..11, topX 12, m.out 13..14, m.out.deep 15, m.outer 16, solo 17, split
  // 18, gap 19, split 20.
  Strings names{"in[0]", "in[1]"};
  for (int i = 0; i < 10; ++i) names.push_back("top[" + std::to_string(i) + "]");
  for (const char* name : {"topX[0]", "m.out[0]", "m.out[1]", "m.out.deep[0]", "m.outer[0]", "solo",
                           "split[0]", "gap", "split[1]"}) {
    names.push_back(name);
  }
  return nodesNamed(names);
}

NivoraSubstrate substrateWithTopLayer(std::int32_t begin, std::int32_t count) {
  NivoraSubstrate substrate;
  substrate.topLayerBegin = begin;
  substrate.topLayerCount = count;
  // A line already present, to show that lowerOutputs appends and never clears.
  substrate.errors = {"earlier"};
  return substrate;
}

TEST(OutputLowering, RegionsAndNotes) {
  const std::vector<TopologyNode> nodes = sampleNodes();
  // The top layer range reaches over m.out too (neurons 2..16).
  NivoraSubstrate substrate = substrateWithTopLayer(2, 15);
  const std::vector<OutputDecl> outputs{
      output("signal", {"top"}, "probs"),
      output("signal", {"m", "out"}, "nested"),
      output("signal", {"solo"}, "one"),
      output("signal", {"none"}, "missing"),
      output("signal", {"split"}, "holes"),
      output("text", {"m", "out"}, "words", {"a", "b"}),
      output("text", {"top"}, "short", {"a", "b", "c"}),
      output("signal", {"top"}, "anyvocab", {"a"}, "", "mse"),
      output("classification", {"top"}, "cls", {}, "", ""),
      output("classification", {"m", "out"}, "explicit", {}, "", "softmax_cross_entropy"),
      output("classification", {"top"}, "iou", {}, "", "smooth_l1_iou"),
      output("", {}, "empty"),
  };
  // Every problem in this list is only a note, so the call returns true.
  ASSERT_TRUE(lowerOutputs(substrate, outputs, nodes, ""));

  const struct {
    const char* name;
    const char* type;
    int first, count;
    Strings vocabulary;
    const char* loss;
  } expected[] = {
      {"probs", "signal", 2, 10, {}, ""},
      {"nested", "signal", 13, 3, {}, ""},  // m.out.deep[0] matches, m.outer[0] not
      {"one", "signal", 17, 1, {}, ""},
      {"words", "text", 13, 3, {"a", "b"}, ""},
      {"short", "text", 2, 10, {"a", "b", "c"}, ""},
      {"anyvocab", "signal", 2, 10, {"a"}, "mse"},
      {"cls", "classification", 2, 10, {}, "softmax_cross_entropy"},
      {"explicit", "classification", 13, 3, {}, "softmax_cross_entropy"},
  };
  // Twelve are declared and eight are kept: missing, holes, iou and empty are dropped. topX[0] is
  // not part of top because a path segment must match a whole name segment.
  ASSERT_EQ(substrate.outputs.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const SubstrateOutput& got = substrate.outputs[i];
    EXPECT_EQ(got.name, expected[i].name);
    EXPECT_EQ(got.type, expected[i].type) << got.name;
    EXPECT_EQ(got.first, expected[i].first) << got.name;
    EXPECT_EQ(got.count, expected[i].count) << got.name;
    EXPECT_EQ(got.vocabulary, expected[i].vocabulary) << got.name;
    EXPECT_EQ(got.loss, expected[i].loss) << got.name;
  }
  // Notes come in declaration order. Size notes are given for text and classification outputs but
  // not for signal, which is why anyvocab, with 1 word over 10 neurons, has none. iou gets a size
  // note before its unsupported-loss note.
  EXPECT_EQ(
      substrate.errors,
      (Strings{
          "earlier",
          "output 'missing': endpoint 'none' bez neuronu",
          "output 'holes': oblast 'split' neni souvisla",
          "output 'words': vocab (2) != velikost oblasti (3) - argmax pobezi jen pres prunik",
          "output 'short': vocab (3) != velikost oblasti (10) - argmax pobezi jen pres prunik",
          "output 'cls': vocab (0) != velikost oblasti (10) - argmax pobezi jen pres prunik",
          "output 'explicit': vocab (0) != velikost oblasti (3) - argmax pobezi jen pres "
          "prunik",
          "output 'iou': vocab (0) != velikost oblasti (10) - argmax pobezi jen pres prunik",
          "output 'iou': nepodporovana loss 'smooth_l1_iou'",
          "output 'empty': endpoint '' bez neuronu",
      }));
}

TEST(OutputLowering, ClassificationOutsideTheTopLayerStopsTheLoad) {
  const std::vector<TopologyNode> nodes = sampleNodes();
  // The top layer range covers only top[1..9].
  NivoraSubstrate substrate = substrateWithTopLayer(3, 9);
  const std::vector<OutputDecl> outputs{
      output("signal", {"top"}, "before"),
      output("classification", {"top"}, "cls"),
      output("signal", {"top"}, "after"),
  };
  EXPECT_FALSE(lowerOutputs(substrate, outputs, nodes, ""));
  // The output before the stop is kept, and the one after it is never lowered.
  ASSERT_EQ(substrate.outputs.size(), 1u);
  EXPECT_EQ(substrate.outputs[0].name, "before");
  EXPECT_EQ(substrate.errors,
            (Strings{"earlier", "output 'cls': classification musi lezet v top/clamp vrstve"}));

  // Leaving the range at its end stops the load too.
  NivoraSubstrate shorter = substrateWithTopLayer(2, 9);
  EXPECT_FALSE(lowerOutputs(shorter, {output("classification", {"top"}, "cls")}, nodes, ""));
}

// Outputs the Mind turns into readout groups must be groups it can build:
// each bad one stops the load with its own line, after the outputs before it.
TEST(OutputLowering, ReadoutGroupsTheMindCannotBuildStopTheLoad) {
  // in[0..1]; top layer 2..14: cls[0..2], box[0..3], wide[0..4], one;
  // below it low[0..3].
  Strings names{"in[0]", "in[1]"};
  // Appends base[0..count-1] to names.
  auto add = [&names](const std::string& base, int count) {
    for (int i = 0; i < count; ++i) names.push_back(base + "[" + std::to_string(i) + "]");
  };
  add("cls", 3);
  add("box", 4);
  add("wide", 5);
  names.push_back("one");
  add("low", 4);
  // Indices: in 0..1, cls 2..4, box 5..8, wide 9..13, one 14, low 15..18. Top layer 2..14 is count
  // 13.
  const std::vector<TopologyNode> nodes = nodesNamed(names);

  const struct {
    const char* name;
    std::vector<OutputDecl> outputs;
    const char* stop;
  } rows[] = {
      {"one-neuron classification",
       {output("classification", {"one"}, "c1")},
       "output 'c1': classification musi mit alespon 2 neurony"},
      {"overlapping classifications",
       {output("classification", {"cls"}, "a"), output("classification", {"cls"}, "b")},
       "output 'b': classification se prekryva s vystupem 'a'"},
      {"classification inside another",
       {output("classification", {"cls"}, "a"), output("signal", {"box"}, "s"),
        output("classification", {"cls"}, "b")},
       "output 'b': classification se prekryva s vystupem 'a'"},
      {"box of five neurons",
       {output("signal", {"wide"}, "w", {}, "", "smooth_l1_iou")},
       "output 'w': smooth_l1_iou musi mit presne 4 neurony"},
      {"box of one neuron",
       {output("signal", {"one"}, "o", {}, "", "smooth_l1_iou")},
       "output 'o': smooth_l1_iou musi mit presne 4 neurony"},
      {"box below the top layer",
       {output("signal", {"low"}, "l", {}, "", "smooth_l1_iou")},
       "output 'l': smooth_l1_iou musi lezet v top/clamp vrstve"},
  };
  // Each row ends in its one bad output. That output gives the last line, and only the outputs
  // before it are kept.
  for (const auto& row : rows) {
    NivoraSubstrate substrate = substrateWithTopLayer(2, 13);
    EXPECT_FALSE(lowerOutputs(substrate, row.outputs, nodes, "")) << row.name;
    ASSERT_FALSE(substrate.errors.empty()) << row.name;
    EXPECT_EQ(substrate.errors.back(), row.stop) << row.name;
    EXPECT_EQ(substrate.outputs.size(), row.outputs.size() - 1) << row.name;
  }

  // Groups the Mind can build: neighbouring classifications, a box of four
  // top-layer neurons (also over a classification), and a classification
  // that is skipped for its loss overlaps nothing.
  NivoraSubstrate substrate = substrateWithTopLayer(2, 13);
  // a (2..4) and b (5..8) only touch, so they do not overlap. skipped has loss mse, so it is
  // dropped and never clashes with a. bbox lies over b but is a signal, not a classification.
  const std::vector<OutputDecl> good{
      output("classification", {"cls"}, "a"),
      output("classification", {"box"}, "b"),
      output("classification", {"cls"}, "skipped", {}, "", "mse"),
      output("signal", {"box"}, "bbox", {}, "", "smooth_l1_iou"),
  };
  ASSERT_TRUE(lowerOutputs(substrate, good, nodes, ""));
  ASSERT_EQ(substrate.outputs.size(), 3u);
  EXPECT_EQ(substrate.outputs[2].name, "bbox");
  // box starts at neuron 5.
  EXPECT_EQ(substrate.outputs[2].first, 5);
  EXPECT_EQ(substrate.outputs[2].count, 4);
  EXPECT_EQ(substrate.outputs[2].loss, "smooth_l1_iou");
}

TEST(OutputLowering, VocabularyFiles) {
  ScratchFolder scratch;
  // The folder that relative vocab_file names are resolved against.
  const std::string models = (scratch.path() / "models").string();
  scratch.write("models/words.txt", "w0\nw1\nw2\nw3\n");
  const std::vector<TopologyNode> nodes =
      nodesNamed({"probs[0]", "probs[1]", "probs[2]", "probs[3]"});

  NivoraSubstrate substrate = substrateWithTopLayer(0, 4);
  const std::vector<OutputDecl> outputs{
      output("text", {"probs"}, "fromfile", {"inline"}, "words.txt"),
      output("text", {"probs"}, "lost", {"inline"}, "gone.txt"),
  };
  ASSERT_TRUE(lowerOutputs(substrate, outputs, nodes, models));
  ASSERT_EQ(substrate.outputs.size(), 2u);
  // The file replaces the inline list, also when it cannot be read.
  EXPECT_EQ(substrate.outputs[0].vocabulary, (Strings{"w0", "w1", "w2", "w3"}));
  EXPECT_TRUE(substrate.outputs[1].vocabulary.empty());
  EXPECT_EQ(substrate.errors,
            (Strings{
                "earlier",
                "output 'fromfile': vocab_file 'words.txt' -> 4 tokenu",
                "vocab_file nelze otevrit: " + models + "/gone.txt",
                "output 'lost': vocab_file 'gone.txt' -> 0 tokenu",
                "output 'lost': vocab (0) != velikost oblasti (4) - argmax pobezi jen pres prunik",
            }));

  // A file over the vocabulary limits stops the load.
  const std::string big = scratch.write("models/big.txt", "");
  // One byte over kMaxVocabularyFileBytes, with no content needed.
  std::filesystem::resize_file(big, kMaxVocabularyFileBytes + 1);
  NivoraSubstrate refused = substrateWithTopLayer(0, 4);
  EXPECT_FALSE(lowerOutputs(
      refused,
      {output("text", {"probs"}, "big", {}, "big.txt"), output("signal", {"probs"}, "after")},
      nodes, models));
  // The stop happens before anything is added. Even the later signal output is missing, and no
  // token-count line is written.
  EXPECT_TRUE(refused.outputs.empty());
  EXPECT_EQ(refused.errors,
            (Strings{"earlier", "vocab_file je prilis velky (limit 268435456 B): " + big}));
}

}  // namespace
