/*
 * Tests that a TransformerModel built from a fixture spec and weights carries an artifact whose
 * stored checksum is its model hash, and that this hash separates models that differ in any single
 * respect. It also tests that construction runs a forward smoke test over token 0 only, and that
 * bad specs or weights surface the forward pass's own exception and message. Every model goes
 * through build: fixture weights first, then an optional edit, then the constructor, so each
 * failure a test provokes is raised by construction itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "TransformerModelFixture.h"

namespace Pelorin::Core::Nivora {
namespace {

using testing::fixtureWeights;
using testing::geluTiedSpec;
using testing::storedU64;
using testing::untiedSpec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The change runs on the filled weights before the constructor sees them, so one edit is the only
// difference from the unchanged fixture model.
TransformerModel build(const TransformerSpec& spec, std::optional<std::string> binding,
                       const std::function<void(TransformerWeights&)>& change = {}) {
  TransformerWeights weights = fixtureWeights(spec);
  if (change) change(weights);
  return TransformerModel(spec, std::move(weights), std::move(binding));
}

TEST(TransformerModel, HashIsTheStoredChecksumAndTracksContent) {
  const TransformerModel a = build(untiedSpec(), "byte:v1");
  const TransformerModel b = build(untiedSpec(), "byte:v1");
  EXPECT_EQ(a.artifact(), b.artifact());
  EXPECT_EQ(a.modelHash(), b.modelHash());
  // storedU64 reads the eight bytes at offset 32 with the last one most significant. The hash must
  // equal that stored field and also a fresh artifactChecksum over the whole image.
  EXPECT_EQ(a.modelHash(), storedU64(a.artifact(), 32));
  EXPECT_EQ(a.modelHash(), artifactChecksum(a.artifact()));
  EXPECT_EQ(a.tokenizerBinding(), std::optional<std::string>("byte:v1"));
  EXPECT_EQ(canonicalSpecText(a.spec()), canonicalSpecText(untiedSpec()));

  TransformerSpec swapped = untiedSpec();
  std::swap(swapped.ports[0], swapped.ports[1]);
  // Each variant changes one thing from a. "no binding" and "empty binding" must still hash apart,
  // so an absent binding is stored differently from an empty one.
  const std::vector<std::pair<const char*, TransformerModel>> variants = {
      {"binding text", build(untiedSpec(), "byte:v2")},
      {"no binding", build(untiedSpec(), std::nullopt)},
      {"empty binding", build(untiedSpec(), "")},
      {"one weight bit", build(untiedSpec(), "byte:v1",
                               [](TransformerWeights& w) {
                                 double& v = w.layers[0].ffnDown.values[4];
                                 // nextafter moves the value by a single ulp, the smallest
                                 // possible weight change.
                                 v = std::nextafter(v, 1.0);
                               })},
      {"port order", build(swapped, "byte:v1")},
  };
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_NE(variants[i].second.modelHash(), a.modelHash()) << variants[i].first;
    EXPECT_EQ(variants[i].second.modelHash(), storedU64(variants[i].second.artifact(), 32));
    // Comparing each variant with every earlier one covers all ten pairs of the five variants, not
    // just each against a.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(variants[i].second.modelHash(), variants[j].second.modelHash())
          << variants[i].first << " vs " << variants[j].first;
    }
  }
}

// The smoke test runs token 0 only: what it never reads cannot stop construction.
TEST(TransformerModel, SmokeTestSeesOnlyWhatTokenZeroReaches) {
  EXPECT_NO_THROW(build(untiedSpec(), std::nullopt, [](TransformerWeights& w) {
    // Untied and run on token 0 only, embedding row 2 is never read, so even infinity there lets
    // construction finish.
    w.tokenEmbedding.at({2, 1}) = kInf;
  }));
  EXPECT_NO_THROW(build(geluTiedSpec(), std::nullopt, [](TransformerWeights& w) {
    // A gelu feed-forward never reads its gate, so an infinite gate in layer 1 goes unseen.
    w.layers[1].ffnGate.at({0, 0}) = kInf;
  }));
  try {
    // Tied: every embedding row enters the logits.
    build(geluTiedSpec(), std::nullopt, [](TransformerWeights& w) {
      w.tokenEmbedding.at({2, 1}) = kInf;
    });
    ADD_FAILURE() << "built with an infinite tied embedding";
  } catch (const std::domain_error& e) {
    // The failure is reported from the forward site, not the operator site, unlike the "norm
    // infinity" row below.
    EXPECT_STREQ(e.what(), "transformer forward produced NaN/Inf");
  }
}

TEST(TransformerModel, ConstructionFailsWithTheForwardPassMessage) {
  struct Row {
    const char* name;
    std::function<void(TransformerSpec&, TransformerWeights&)> change;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"context 0", [](TransformerSpec& s, TransformerWeights&) { s.context = 0; },
       "transformer forward received invalid spec"},
      {"up shape",
       [](TransformerSpec&, TransformerWeights& w) {
         // Six values under the transposed shape {2, 3}, so only the shape check can catch it, not
         // the value count.
         w.layers[0].ffnUp.shape = {2, 3};
       },
       "feed-forward up weight has an invalid shape"},
      {"layer count", [](TransformerSpec&, TransformerWeights& w) { w.layers.pop_back(); },
       "weight layer count mismatch"},
      {"untied without output embedding",
       [](TransformerSpec&, TransformerWeights& w) { w.outputEmbedding = Tensor(); },
       "output embedding has an invalid shape"},
      {"norm infinity",
       [](TransformerSpec&, TransformerWeights& w) { w.layers[0].attentionNorm.values[0] = kInf; },
       "transformer operator produced NaN/Inf"},
  };
  for (const Row& row : rows) {
    TransformerSpec spec = untiedSpec();
    TransformerWeights weights = fixtureWeights(spec);
    row.change(spec, weights);
    try {
      // The spec is moved in as edited, so "context 0" reaches the constructor's own validation.
      TransformerModel model(std::move(spec), std::move(weights), std::nullopt);
      ADD_FAILURE() << row.name << ": built";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), row.message) << row.name;
    }
  }
}

// A gelu gate is never read by the smoke test, so a gate whose values disagree with its
// shape would otherwise be written into an artifact that no reader accepts.
TEST(TransformerModel, RefusesTensorsWhoseValuesDisagreeWithTheirShape) {
  // Popping one value leaves the gate with fewer values than its shape counts. Construction must
  // refuse it with invalid_argument even though the smoke test never reads the gate.
  EXPECT_THROW(build(geluTiedSpec(), std::nullopt,
                     [](TransformerWeights& w) { w.layers[0].ffnGate.values.pop_back(); }),
               std::invalid_argument);
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
