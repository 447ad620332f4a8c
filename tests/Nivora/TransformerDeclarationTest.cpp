#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/NivoraError.h"
#include "Core/Nivora/Parser.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "tests/Support/ScratchFolder.h"

namespace Pelorin::Core::Nivora {
namespace {

const std::string kHeader = "nivora \"3.0\";\nruntime \"transformer\";\n";

// A complete field list that MapsEveryField expects to load: every size, all three optional blocks
// and three ports. The stray semicolon after the last input block is therefore accepted. The
// epsilon value is quoted because the unquoted form is rejected as not one value, while the
// unquoted base 500.5 is accepted.
const std::string kFields = R"(
  vocabulary 258;
  context 64;
  layers 2;
  model_dim 32;
  ffn_dim 64;
  query_heads 4;
  kv_heads 2;
  head_dim 8;
  feed_forward gelu;
  tied_embeddings false;
  position { kind rope; base 500.5; }
  normalization { kind rmsnorm; epsilon "1e-6"; }
  precision { weights bf16; activations fp16; kv_cache fp32; }
  input { name tokens; kind token_ids; width 1; schema ""; }
  output { name logits; kind logits; width 258; schema "vocab"; }
  input { name memory; kind embedding; width 32; schema "mem"; };
)";

// Example: declaration("x;", "other") gives "transformer other {x;}\n". The default name matches
// load's default, so any other name hides the block from the lookup.
std::string declaration(const std::string& fields, const std::string& name = "tiny") {
  return "transformer " + name + " {" + fields + "}\n";
}

// Only the first occurrence is replaced, so each search text is chosen to hit the intended spot,
// such as "width 1;" in the tokens port. A missing text throws logic_error, so a row can never
// silently test the unchanged valid input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

class DeclarationFile : public ::testing::Test {
 protected:
  // Binary mode passes the bytes to the lexer unchanged. The temporary ofstream is destroyed at
  // the end of the statement, which flushes and closes the file before the loader opens it.
  TransformerSpec load(const std::string& text, std::string_view name = "tiny") {
    std::ofstream(path_, std::ios::binary) << text;
    return loadTransformerDeclaration(path_, name);
  }
  // Must stay declared before path_, because path_'s initializer calls scratch_.path() and members
  // are initialized in declaration order.
  ScratchFolder scratch_;
  const std::filesystem::path path_ = scratch_.path() / "model.nivora";
};

TEST_F(DeclarationFile, MapsEveryField) {
  const TransformerSpec spec = load(kHeader + declaration(kFields));
  TransformerSpec expected;
  expected.vocabulary = 258;
  expected.context = 64;
  expected.layers = 2;
  expected.modelDim = 32;
  expected.ffnDim = 64;
  expected.queryHeads = 4;
  expected.kvHeads = 2;
  expected.headDim = 8;
  expected.position.ropeBase = 500.5;
  expected.normalization.epsilon = 1e-6;
  expected.feedForward = FeedForwardKind::gelu;
  expected.precision = {TransformerDtype::bf16, TransformerDtype::fp16, TransformerDtype::fp32};
  expected.tiedEmbeddings = false;
  expected.ports = {{"tokens", PortDirection::input, PortKind::token_ids, 1, ""},
                    {"logits", PortDirection::output, PortKind::logits, 258, "vocab"},
                    {"memory", PortDirection::input, PortKind::embedding, 32, "mem"}};
  // Comparing canonical text checks every field in one assertion. The two direct comparisons also
  // require the parsed doubles to equal 500.5 and 1e-6 exactly, not only after formatting.
  EXPECT_EQ(canonicalSpecText(spec), canonicalSpecText(expected));
  EXPECT_EQ(spec.position.ropeBase, 500.5);
  EXPECT_EQ(spec.normalization.epsilon, 1e-6);
}

TEST_F(DeclarationFile, OptionalBlocksKeepTheirDefaults) {
  std::string fields = replaced(kFields, "position { kind rope; base 500.5; }", "");
  fields = replaced(fields, "normalization { kind rmsnorm; epsilon \"1e-6\"; }", "");
  fields = replaced(fields, "precision { weights bf16; activations fp16; kv_cache fp32; }", "");
  // Scalar fields also accept quoted text: "true" for the flag, and " +258" with a leading space
  // and plus sign must give 258, like the bare number.
  fields = replaced(fields, "tied_embeddings false", "tied_embeddings \"true\"");
  fields = replaced(fields, "vocabulary 258", "vocabulary \" +258\"");
  const TransformerSpec spec = load(kHeader + declaration(fields));
  EXPECT_EQ(spec.position.kind, PositionKind::rope);
  EXPECT_EQ(spec.position.ropeBase, 10000.0);
  EXPECT_EQ(spec.normalization.kind, NormalizationKind::rmsnorm);
  EXPECT_EQ(spec.normalization.epsilon, 1e-5);
  EXPECT_EQ(spec.precision.weights, TransformerDtype::fp32);
  EXPECT_EQ(spec.precision.activations, TransformerDtype::fp32);
  EXPECT_EQ(spec.precision.kvCache, TransformerDtype::fp32);
  EXPECT_TRUE(spec.tiedEmbeddings);
  EXPECT_EQ(spec.vocabulary, 258u);
}

// Other names and other construct kinds are parsed and ignored.
TEST_F(DeclarationFile, PicksTheNamedTransformer) {
  // The declaration named other holds a zero vocabulary and an unknown field 'bogus', either of
  // which would fail if mapped. The synapse also shares the name tiny, so getting 258 shows the
  // lookup matches on both kind and name.
  const std::string text = kHeader + declaration("vocabulary 0; bogus x;", "other") +
                           "synapse tiny { delay 1 ms; }\n" + declaration(kFields);
  EXPECT_EQ(load(text).vocabulary, 258u);
}

TEST_F(DeclarationFile, ErrorTable) {
  // Each row pairs an input with the exact dynamic exception type and message. The type is held by
  // reference to a type_info object, which lives for the whole program.
  struct Row {
    const char* name;
    std::string text;
    const std::type_info& type;
    std::string message;
  };
  const std::string body = declaration(kFields);
  // Edits one spot of the valid body and then prepends the header, so each row breaks exactly one
  // rule.
  auto field = [&body](const std::string& from, const std::string& to) {
    return kHeader + replaced(body, from, to);
  };
  // out_of_range is expected only where a quoted number overflows stoull or stod; every other
  // failure is invalid_argument.
  const std::type_info& invalid = typeid(std::invalid_argument);
  const std::type_info& range = typeid(std::out_of_range);
  // Several rows pin the checking order. Duplicate field names are caught before the repeated
  // field's value is read, and a port's width is validated before its kind. Quoted numbers go
  // through stoull and stod, so empty or huge strings surface those functions' own messages and
  // types. An unquoted 12ab fails as not one value, while a quoted "12ab" fails the uint32 check.
  // The final two rows show that semantic validation gathers every problem into one message,
  // naming each field and its reason.
  const std::vector<Row> rows = {
      {"no version", "runtime \"transformer\";\n" + body, invalid,
       "transformer declaration requires nivora \"3.0\""},
      {"version 2.0", "nivora \"2.0\";\nruntime \"transformer\";\n" + body, invalid,
       "transformer declaration requires nivora \"3.0\""},
      {"no runtime", "nivora \"3.0\";\n" + body, invalid,
       "transformer declaration requires runtime \"transformer\""},
      {"runtime sync", "nivora \"3.0\";\nruntime \"sync\";\n" + body, invalid,
       "transformer declaration requires runtime \"transformer\""},
      {"unknown runtime", "nivora \"3.0\";\nruntime \"gpu\";\n" + body, invalid,
       "unknown runtime 'gpu' (expected sync, dpsh, or transformer)"},
      {"not found", kHeader + declaration(kFields, "tiny2"), invalid,
       "transformer declaration not found: tiny"},
      {"duplicate declaration", kHeader + body + declaration("oops;"), invalid,
       "duplicate transformer declaration 'tiny'"},
      {"misspelled field", field("vocabulary 258;", "vocabulary 258; vocabluary 258;"), invalid,
       "transformer: unknown field 'vocabluary'"},
      {"repeated field before its value is read",
       field("head_dim 8;", "head_dim 8; vocabulary x y;"), invalid,
       "transformer: duplicate field 'vocabulary'"},
      {"missing size", field("context 64;", ""), invalid, "transformer: missing field 'context'"},
      {"zero", field("vocabulary 258", "vocabulary 0"), invalid,
       "transformer: field 'vocabulary' must be a positive uint32"},
      {"beyond uint32", field("vocabulary 258", "vocabulary 4294967296"), invalid,
       "transformer: field 'vocabulary' must be a positive uint32"},
      {"negative text", field("vocabulary 258", "vocabulary \"-1\""), invalid,
       "transformer: field 'vocabulary' must be a positive uint32"},
      {"letters after digits in a string", field("vocabulary 258", "vocabulary \"12ab\""), invalid,
       "transformer: field 'vocabulary' must be a positive uint32"},
      {"letters after digits", field("vocabulary 258", "vocabulary 12ab"), invalid,
       "transformer: field 'vocabulary' requires one value"},
      {"no value", field("vocabulary 258", "vocabulary"), invalid,
       "transformer: field 'vocabulary' requires one value"},
      {"block value", field("vocabulary 258;", "vocabulary 258 { x 1; }"), invalid,
       "transformer: field 'vocabulary' requires one value"},
      {"empty string", field("vocabulary 258", "vocabulary \"\""), invalid,
       "invalid stoull argument"},
      {"huge", field("vocabulary 258", "vocabulary \"99999999999999999999999\""), range,
       "stoull argument out of range"},
      {"feed forward", field("feed_forward gelu", "feed_forward relu"), invalid,
       "transformer: unknown feed_forward 'relu'"},
      {"tied", field("tied_embeddings false", "tied_embeddings yes"), invalid,
       "transformer: tied_embeddings must be true or false"},
      {"position kind", field("kind rope", "kind alibi"), invalid,
       "transformer: only rope position is supported"},
      {"position field", field("base 500.5;", "base 500.5; scale 2;"), invalid,
       "transformer: unknown field 'scale'"},
      {"position base missing", field("base 500.5;", ""), invalid,
       "transformer: missing field 'base'"},
      {"position without block", field("position { kind rope; base 500.5; }", "position rope;"),
       invalid, "transformer: missing field 'kind'"},
      {"base not a number", field("base 500.5", "base \"abc\""), invalid, "invalid stod argument"},
      {"base overflows", field("base 500.5", "base \"1e400\""), range,
       "stod argument out of range"},
      {"base with letters", field("base 500.5", "base \"5x\""), invalid,
       "transformer: invalid number in 'base'"},
      {"exponent without quotes", field("epsilon \"1e-6\"", "epsilon 1e-6"), invalid,
       "transformer: field 'epsilon' requires one value"},
      {"normalization kind", field("kind rmsnorm", "kind layernorm"), invalid,
       "transformer: only rmsnorm is supported"},
      {"epsilon missing", field("epsilon \"1e-6\";", ""), invalid,
       "transformer: missing field 'epsilon'"},
      {"precision repeated", field("kv_cache fp32;", "kv_cache fp32; weights fp32;"), invalid,
       "transformer: duplicate field 'weights'"},
      {"precision weights only", field("activations fp16; kv_cache fp32;", ""), invalid,
       "transformer: missing field 'activations'"},
      {"dtype", field("weights bf16", "weights int8"), invalid,
       "transformer: unknown dtype 'int8'"},
      {"port field repeated", field("name tokens;", "name tokens; name ids;"), invalid,
       "transformer: duplicate field 'name'"},
      {"port unknown field", field("name tokens;", "name tokens; shape 3;"), invalid,
       "transformer: unknown field 'shape'"},
      {"port name missing", field("name tokens;", ""), invalid,
       "transformer: missing field 'name'"},
      {"port width zero", field("width 1;", "width 0;"), invalid,
       "transformer: field 'width' must be a positive uint32"},
      {"port schema missing", field("schema \"\"; }\n  output", "}\n  output"), invalid,
       "transformer: missing field 'schema'"},
      {"port kind", field("kind token_ids", "kind pixels"), invalid,
       "transformer: unknown port kind 'pixels'"},
      {"port kind read last", field("kind token_ids; width 1;", "kind pixels; width 0;"), invalid,
       "transformer: field 'width' must be a positive uint32"},
      {"validation issues together",
       kHeader + replaced(replaced(replaced(replaced(body, "model_dim 32", "model_dim 30"),
                                            "kv_heads 2", "kv_heads 3"),
                                   "base 500.5", "base 0"),
                          "width 258", "width 100"),
       invalid,
       "invalid transformer 'tiny': model_dim=must equal query_heads * head_dim; "
       "kv_heads=must divide query_heads exactly; "
       "position.rope_base=must be finite and greater than zero; "
       "ports[1].width=logits width must equal vocabulary; "
       "ports[2].width=embedding width must equal model_dim;"},
      {"no ports",
       kHeader +
           declaration(replaced(replaced(replaced(kFields,
                                                  "input { name tokens; kind token_ids; width 1; "
                                                  "schema \"\"; }",
                                                  ""),
                                         "output { name logits; kind logits; width 258; "
                                         "schema \"vocab\"; }",
                                         ""),
                                "input { name memory; kind embedding; width 32; schema "
                                "\"mem\"; };",
                                "")),
       invalid,
       "invalid transformer 'tiny': ports=at least one input port is required; "
       "ports=at least one output port is required;"},
  };
  // A successful load fails the row. Catching std::exception means a wrong exception type is still
  // reported by the typeid check instead of escaping the test.
  for (const Row& row : rows) {
    try {
      load(row.text);
      ADD_FAILURE() << row.name << ": loaded, expected \"" << row.message << "\"";
    } catch (const std::exception& e) {
      // typeid on a polymorphic reference gives the dynamic type, so a subclass of the expected
      // exception also fails here.
      EXPECT_EQ(typeid(e), row.type) << row.name << ": " << e.what();
      EXPECT_EQ(e.what(), row.message) << row.name;
    }
  }
}

// File, then lexer and parser, then the mapping: the earliest stage reports.
TEST_F(DeclarationFile, FileAndFrontEndErrorsComeFirst) {
  // The name lies inside the scratch folder, and nothing in this test ever writes it.
  const std::filesystem::path missing = path_.string() + ".absent";
  try {
    loadTransformerDeclaration(missing, "tiny");
    ADD_FAILURE() << "loaded a missing file";
  } catch (const std::runtime_error& e) {
    // Requires exactly runtime_error, so a file-open failure thrown as any subclass of
    // runtime_error would fail this check.
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    EXPECT_EQ(e.what(), "cannot open Nivora model: " + missing.string());
  }
  // No version pragma (a mapping error) and a byte that starts no token.
  EXPECT_THROW(load("runtime \"transformer\";\n" + declaration(kFields) + "@"), NivoraError);
  EXPECT_THROW(load(kHeader + "transformer tiny { vocabulary 258;"), NivoraError);
}

// Runs only the lexer and the parser, giving a Program that the later tests pass straight to the
// resolution and mapping functions.
Program parse(const std::string& text) {
  Lexer lexer(text);
  Parser parser(lexer.tokenize());
  return parser.parseProgram();
}

TEST(RuntimeKindNames, ResolveAndParse) {
  const Program withPragma = parse("runtime \"dpsh\";\n");
  const Program without = parse("");
  EXPECT_EQ(resolveRuntimeKind(withPragma, std::nullopt, RuntimeKind::sync), RuntimeKind::dpsh);
  EXPECT_EQ(resolveRuntimeKind(withPragma, std::string("transformer"), RuntimeKind::sync),
            RuntimeKind::transformer);
  EXPECT_EQ(resolveRuntimeKind(without, std::nullopt, RuntimeKind::transformer),
            RuntimeKind::transformer);
  EXPECT_EQ(parseRuntimeKind("sync"), RuntimeKind::sync);
  // Matching is exact: a capital letter, a trailing space and the empty name are all rejected,
  // with the name quoted verbatim in the message.
  for (const char* bad : {"Sync", "sync ", ""}) {
    try {
      parseRuntimeKind(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(),
                "unknown runtime '" + std::string(bad) + "' (expected sync, dpsh, or transformer)");
    }
  }
}

// The mapping half works on a program parsed elsewhere.
TEST(TransformerDeclarationMapping, WorksOnAParsedProgram) {
  const Program program = parse(kHeader + declaration(kFields));
  // Mapping runs on a Program built by parse here, with no file or loader involved.
  EXPECT_EQ(mapTransformerDeclaration(program, "tiny").layers, 2u);
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
