/*
 * Tests check TransformerSpec validation, parameter counting, canonical text and hashing, all
 * starting from the small spec that smallSpec() builds. The table-driven tests copy that spec,
 * apply a mutation lambda and compare the outcome with an expected value. Validation issues are
 * flattened into "path: message" lines by describe(), so a mismatch in order, count or wording
 * fails the comparison. The canonical-text tests pin exact length-prefixed entries and show that
 * every identity change (port order, one schema character, one ulp of a double, tying) moves both
 * the text and the hash.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/Nivora/Transformer/TransformerSpec.h"

namespace Pelorin::Core::Nivora {
namespace {

// vocabulary 16, model_dim 4, ffn_dim 8, 2 query heads sharing 1 kv head of width 2.
TransformerSpec smallSpec() {
  // The fields are mutually consistent, so the "valid" case reports nothing: queryHeads 2 *
  // headDim 2 = modelDim 4, kvHeads 1 divides 2, and the logits width 16 equals vocabulary.
  // Activations and kvCache get different dtypes so that codes 1 and 2 both appear in the
  // canonical text, next to the default weights code 0.
  TransformerSpec spec;
  spec.vocabulary = 16;
  spec.context = 8;
  spec.layers = 1;
  spec.modelDim = 4;
  spec.ffnDim = 8;
  spec.queryHeads = 2;
  spec.kvHeads = 1;
  spec.headDim = 2;
  spec.feedForward = FeedForwardKind::swiglu;
  spec.precision.activations = TransformerDtype::fp16;
  spec.precision.kvCache = TransformerDtype::bf16;
  spec.tiedEmbeddings = false;
  spec.ports = {{"tokens", PortDirection::input, PortKind::token_ids, 1, ""},
                {"logits", PortDirection::output, PortKind::logits, 16, "text.logits"}};
  return spec;
}

// Joining issues into one string lets a single EXPECT_EQ check order, duplicates and content
// together and print a readable diff.
std::string describe(const std::vector<TransformerSpecIssue>& issues) {
  std::string out;
  for (const auto& issue : issues) out += issue.path + ": " + issue.message + "\n";
  return out;
}

// Casting a raw int into an enum gives the validator a code that no named enumerator matches.
template <typename Code>
Code badCode(int value) {
  return static_cast<Code>(value);
}

struct ValidationCase {
  const char* name;
  void (*mutate)(TransformerSpec&);
  std::vector<TransformerSpecIssue> expected;
};

// Each case lists its issues in the exact order the validator must emit them, and each case starts
// again from a fresh smallSpec(), so mutations never leak between cases.
TEST(TransformerSpecTest, ValidationReportsIssuesInRuleOrder) {
  const std::vector<ValidationCase> cases = {
      {"valid", [](TransformerSpec&) {}, {}},
      {"all sizes zero, no ports",
       [](TransformerSpec& s) { s = TransformerSpec{}; },
       {{"vocabulary", "must be greater than zero"},
        {"context", "must be greater than zero"},
        {"layers", "must be greater than zero"},
        {"model_dim", "must be greater than zero"},
        {"ffn_dim", "must be greater than zero"},
        {"query_heads", "must be greater than zero"},
        {"kv_heads", "must be greater than zero"},
        {"head_dim", "must be greater than zero"},
        {"ports", "at least one input port is required"},
        {"ports", "at least one output port is required"}}},
      {"head_dim zero breaks model_dim",
       [](TransformerSpec& s) { s.headDim = 0; },
       {{"head_dim", "must be greater than zero"},
        {"model_dim", "must equal query_heads * head_dim"}}},
      {"kv_heads zero skips divisibility",
       [](TransformerSpec& s) { s.kvHeads = 0; },
       {{"kv_heads", "must be greater than zero"}}},
      {"kv_heads above query_heads",
       [](TransformerSpec& s) { s.kvHeads = 3; },
       {{"kv_heads", "must not exceed query_heads"},
        {"kv_heads", "must divide query_heads exactly"}}},
      {"kv_heads not a divisor",
       [](TransformerSpec& s) {
         // modelDim 8 keeps model_dim = 4 heads * 2, so the only rule that fails is divisibility:
         // 4 % 3 = 1.
         s.queryHeads = 4;
         s.kvHeads = 3;
         s.modelDim = 8;
       },
       {{"kv_heads", "must divide query_heads exactly"}}},
      {"odd head_dim with rope",
       [](TransformerSpec& s) {
         // modelDim 6 = 2 * 3 keeps the model_dim rule satisfied, so only the RoPE evenness rule
         // fires for head_dim 3.
         s.headDim = 3;
         s.modelDim = 6;
       },
       {{"head_dim", "must be even for RoPE"}}},
      {"unknown position kind hides odd head_dim",
       [](TransformerSpec& s) {
         s.headDim = 3;
         s.modelDim = 6;
         // Once the position kind is unknown, the RoPE-only even head_dim check is not reported,
         // even though head_dim is still 3.
         s.position.kind = badCode<PositionKind>(1);
       },
       {{"position.kind", "unknown position encoding"}}},
      {"rope_base NaN and epsilon zero",
       [](TransformerSpec& s) {
         // NaN and exact zero both fail the same "finite and greater than zero" test, and
         // rope_base is reported before epsilon.
         s.position.ropeBase = std::nan("");
         s.normalization.epsilon = 0.0;
       },
       {{"position.rope_base", "must be finite and greater than zero"},
        {"normalization.epsilon", "must be finite and greater than zero"}}},
      {"rope_base negative and epsilon infinite",
       [](TransformerSpec& s) {
         s.position.ropeBase = -1.0;
         s.normalization.epsilon = std::numeric_limits<double>::infinity();
       },
       {{"position.rope_base", "must be finite and greater than zero"},
        {"normalization.epsilon", "must be finite and greater than zero"}}},
      {"unknown codes",
       [](TransformerSpec& s) {
         // The expected issues show that the validator treats each of these codes as unknown. It
         // reports all five, in field order, rather than stopping at the first.
         s.normalization.kind = badCode<NormalizationKind>(1);
         s.feedForward = badCode<FeedForwardKind>(2);
         s.precision.weights = badCode<TransformerDtype>(3);
         s.precision.activations = badCode<TransformerDtype>(255);
         s.precision.kvCache = badCode<TransformerDtype>(3);
       },
       {{"normalization.kind", "unknown normalization"},
        {"feed_forward", "unknown feed-forward kind"},
        {"precision.weights", "unknown dtype"},
        {"precision.activations", "unknown dtype"},
        {"precision.kv_cache", "unknown dtype"}}},
      {"token_ids port as output with width 2",
       [](TransformerSpec& s) {
         // For a single port, the width rule is reported before the direction rule. This is the
         // third port, so its paths use index 2.
         s.ports.push_back({"ids_out", PortDirection::output, PortKind::token_ids, 2, ""});
       },
       {{"ports[2].width", "token_ids width must be one"},
        {"ports[2].direction", "token_ids must be an input"}}},
      {"token_ids port of width 0",
       [](TransformerSpec& s) { s.ports[0].width = 0; },
       {{"ports[0].width", "must be greater than zero"},
        {"ports[0].width", "token_ids width must be one"}}},
      {"duplicate name only flagged the second time",
       [](TransformerSpec& s) {
         // Only the later occurrence of "tokens" is flagged, so ports[0] stays clean.
         s.ports.push_back({"tokens", PortDirection::input, PortKind::token_ids, 1, ""});
       },
       {{"ports[2].name", "must be unique"}}},
      {"empty names are never duplicates",
       [](TransformerSpec& s) {
         // Empty names get "must not be empty" but are left out of the uniqueness check; otherwise
         // the second empty name would also be reported as a duplicate.
         s.ports[0].name = "";
         s.ports[1].name = "";
       },
       {{"ports[0].name", "must not be empty"}, {"ports[1].name", "must not be empty"}}},
      {"embedding port with wrong width and no schema",
       [](TransformerSpec& s) {
         // Width 5 differs from modelDim 4, and an empty schema is an issue of its own for
         // embedding ports.
         s.ports.push_back({"emb", PortDirection::output, PortKind::embedding, 5, ""});
       },
       {{"ports[2].width", "embedding width must equal model_dim"},
        {"ports[2].schema", "embedding ports require a schema"}}},
      {"embedding port valid",
       [](TransformerSpec& s) {
         // Width 4 equals modelDim and the schema is present, so this passes; the case also shows
         // that embedding ports may be inputs.
         s.ports.push_back({"emb", PortDirection::input, PortKind::embedding, 4, "vec.v1"});
       },
       {}},
      {"logits port as input with wrong width leaves no output",
       [](TransformerSpec& s) {
         // Port-level issues come first. The summary "no output port" follows because the only
         // output has now become an input.
         s.ports[1].direction = PortDirection::input;
         s.ports[1].width = 3;
       },
       {{"ports[1].width", "logits width must equal vocabulary"},
        {"ports[1].direction", "logits must be an output"},
        {"ports", "at least one output port is required"}}},
      {"unknown direction and kind count as neither",
       [](TransformerSpec& s) {
         // An unknown direction counts as neither input nor output. Port 0 therefore also fails
         // "token_ids must be an input", and both summary issues appear. Port 1 reports direction
         // before kind.
         s.ports[0].direction = badCode<PortDirection>(2);
         s.ports[1].kind = badCode<PortKind>(3);
         s.ports[1].direction = badCode<PortDirection>(7);
       },
       {{"ports[0].direction", "unknown direction"},
        {"ports[0].direction", "token_ids must be an input"},
        {"ports[1].direction", "unknown direction"},
        {"ports[1].kind", "unknown port kind"},
        {"ports", "at least one input port is required"},
        {"ports", "at least one output port is required"}}},
      {"parameter count overflow",
       [](TransformerSpec& s) {
         // These values keep every other rule satisfied: 1 * 4294967294 = modelDim, and the logits
         // width equals vocabulary. The product (2^32-1)(2^32-2) alone is just under 2^64, so the
         // untied second embedding and the attention terms push the sum past uint64, and overflow
         // is the single issue.
         s.vocabulary = 4294967295u;
         s.modelDim = 4294967294u;
         s.queryHeads = 1;
         s.kvHeads = 1;
         s.headDim = 4294967294u;
         s.ports[1].width = 4294967295u;
       },
       {{"dimensions", "parameter count overflows uint64"}}},
  };
  for (const ValidationCase& c : cases) {
    TransformerSpec spec = smallSpec();
    c.mutate(spec);
    const auto issues = validateTransformerSpec(spec);
    std::string expected = describe(c.expected);
    EXPECT_EQ(describe(issues), expected) << c.name;
  }
}

TEST(TransformerSpecTest, ParameterCounts) {
  struct Case {
    const char* name;
    void (*mutate)(TransformerSpec&);
    // nullopt means the count would overflow uint64. The totals read as embeddings + per-layer
    // (attention + FFN + two norms) + final norm. For the small spec, untied embeddings give 128 =
    // 2 * 64, swiglu gives 96 = 3 * 32 against gelu's 64 = 2 * 32, and the norms give 8 = 2 * 4
    // plus a final 4.
    std::optional<std::uint64_t> expected;
  };
  // E = 16*4 = 64; attention 4*(4+2+2+4) = 48; ffn 4*8 = 32 per matrix; norms 2*4.
  const std::vector<Case> cases = {
      {"swiglu untied", [](TransformerSpec&) {}, 128 + (48 + 96 + 8) + 4},
      {"swiglu tied", [](TransformerSpec& s) { s.tiedEmbeddings = true; }, 64 + (48 + 96 + 8) + 4},
      {"gelu has no gate", [](TransformerSpec& s) { s.feedForward = FeedForwardKind::gelu; },
       128 + (48 + 64 + 8) + 4},
      // E = 60; attention 6*(6+2+2+6) = 96; ffn 30*3 = 90; layer 96+90+12 = 198.
      {"three layers tied",
       [](TransformerSpec& s) {
         s.vocabulary = 10;
         // queryHeads 3 * headDim 2 keeps modelDim 6, which is the 6-wide query term in the
         // attention formula above.
         s.layers = 3;
         s.modelDim = 6;
         s.ffnDim = 5;
         s.queryHeads = 3;
         s.tiedEmbeddings = true;
       },
       60 + 3 * 198 + 6},
      {"embedding overflow",
       [](TransformerSpec& s) {
         // Here the embedding product fits in 64 bits only barely, and the remaining terms
         // overflow.
         s.vocabulary = 4294967295u;
         s.modelDim = 4294967294u;
       },
       std::nullopt},
      {"layers product overflow",
       [](TransformerSpec& s) {
         // Per layer, the FFN is about 3 * 4 * 2^32, which fits easily in 64 bits. Multiplying by
         // about 2^32 layers is what overflows.
         s.ffnDim = 4294967295u;
         s.layers = 4294967295u;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    TransformerSpec spec = smallSpec();
    c.mutate(spec);
    EXPECT_EQ(transformerParameterCount(spec), c.expected) << c.name;
  }
}

// The canonical text starts with a version header, followed by entries of the form "<key
// length>:<key>=<value length>:<value>;". Enums appear as numeric codes, port_count precedes the
// ports, and each port's five fields follow in port order.
TEST(TransformerSpecTest, CanonicalTextAndHash) {
  const TransformerSpec spec = smallSpec();
  const std::string expected =
      "nivora-transformer-spec-v1;10:vocabulary=2:16;7:context=1:8;6:layers=1:1;9:model_dim=1:4;"
      "7:ffn_dim=1:8;11:query_heads=1:2;8:kv_heads=1:1;8:head_dim=1:2;13:position_kind=1:0;"
      "9:rope_base=5:10000;18:normalization_kind=1:0;"
      "21:normalization_epsilon=22:1.0000000000000001e-05;12:feed_forward=1:1;"
      "13:weights_dtype=1:0;17:activations_dtype=1:1;14:kv_cache_dtype=1:2;"
      "15:tied_embeddings=1:0;10:port_count=1:2;9:port_name=6:tokens;14:port_direction=1:0;"
      "9:port_kind=1:0;10:port_width=1:1;11:port_schema=0:;9:port_name=6:logits;"
      "14:port_direction=1:1;9:port_kind=1:2;10:port_width=2:16;11:port_schema=11:text.logits;";
  EXPECT_EQ(canonicalSpecText(spec), expected);
  // FNV-1a of the text above from basis 0x14650fb0739d0383, computed outside this code.
  EXPECT_EQ(transformerSpecHash(spec), 0xd9087e91befcd11aULL);
}

// The expected strings follow printf %.17g: 17 significant digits with trailing zeros dropped,
// fixed notation while the decimal exponent is between -4 and 16, and exponent form outside that
// range (1e-5 and 1e17).
TEST(TransformerSpecTest, CanonicalDoublesUseSeventeenSignificantDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {10000.0, "10000"},
      {0.5, "0.5"},
      {0.0002, "0.00020000000000000001"},
      {1e-5, "1.0000000000000001e-05"},
      {0.0001, "0.0001"},
      {0.1, "0.10000000000000001"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {-3.0, "-3"},
  };
  for (const auto& [value, text] : cases) {
    TransformerSpec spec = smallSpec();
    spec.position.ropeBase = value;
    // Including the following key anchors the match to the whole rope_base value, so a longer
    // rendering whose prefix matches cannot pass.
    const std::string entry =
        "9:rope_base=" + std::to_string(text.size()) + ":" + text + ";18:normalization_kind=";
    EXPECT_NE(canonicalSpecText(spec).find(entry), std::string::npos) << text;
  }
}

TEST(TransformerSpecTest, HashFollowsEveryIdentityChange) {
  const TransformerSpec base = smallSpec();
  const std::uint64_t baseHash = transformerSpecHash(base);

  TransformerSpec swapped = base;
  // Port order is part of the identity, so swapping two valid ports must change the text.
  std::swap(swapped.ports[0], swapped.ports[1]);
  TransformerSpec schema = base;
  schema.ports[1].schema = "text.logitz";
  TransformerSpec ulp = base;
  // Seventeen significant digits are enough to tell adjacent doubles apart, so a one-ulp change
  // still alters the text.
  ulp.position.ropeBase = std::nextafter(ulp.position.ropeBase, 1e9);
  TransformerSpec tied = base;
  tied.tiedEmbeddings = true;

  for (const TransformerSpec* changed : {&swapped, &schema, &ulp, &tied}) {
    EXPECT_NE(canonicalSpecText(*changed), canonicalSpecText(base));
    EXPECT_NE(transformerSpecHash(*changed), baseHash);
  }
  EXPECT_NE(transformerParameterCount(tied), transformerParameterCount(base));
  // Tying removes one vocabulary * modelDim matrix: 16 * 4 = 64 parameters.
  EXPECT_EQ(*transformerParameterCount(base) - *transformerParameterCount(tied), 16u * 4u);

  // The hash depends only on the spec's contents, so a copy hashes the same as the original.
  TransformerSpec copy = base;
  EXPECT_EQ(transformerSpecHash(copy), baseHash);
}

// Because every value carries its length, delimiter characters inside it need no escaping:
// "a;b:c=d" is written as 7 raw bytes, and the schema "s;" produces ";;".
TEST(TransformerSpecTest, NamesAreWrittenUnescapedBehindTheirLength) {
  TransformerSpec spec = smallSpec();
  spec.ports[0].name = "a;b:c=d";
  spec.ports[0].schema = "s;";
  EXPECT_NE(canonicalSpecText(spec).find("9:port_name=7:a;b:c=d;"), std::string::npos);
  EXPECT_NE(canonicalSpecText(spec).find("11:port_schema=2:s;;"), std::string::npos);
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
