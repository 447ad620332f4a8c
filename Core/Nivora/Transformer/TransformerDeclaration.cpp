/*
 * Turns one named `transformer` construct of a parsed Nivora program into a validated
 * TransformerSpec, and works out which runtime a program asks for. Small helpers read the
 * construct's fields, and each one throws std::invalid_argument through fail, so the first
 * missing, repeated, unknown or malformed field stops the mapping. Required scalar fields are read
 * first. The optional position, normalization and precision blocks then override the spec's
 * defaults, ports are appended in declaration order, and validateTransformerSpec decides last.
 * loadTransformerDeclaration puts file reading, lexing and parsing in front of this.
 */
#include "Core/Nivora/Transformer/TransformerDeclaration.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/NumberText.h"
#include "Core/Nivora/Lexer.h"
#include "Core/Nivora/ModelFile.h"
#include "Core/Nivora/Parser.h"
#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Nivora {

namespace {

using Fields = std::vector<Runtime2Field>;

// Marked [[noreturn]], so requireDtype and parseRuntimeKind can end on a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// The first offending field in order decides: an unknown name, or a name that may not
// repeat and comes again later.
void checkFieldNames(const Fields& fields, std::initializer_list<std::string_view> allowed,
                     std::initializer_list<std::string_view> repeatable = {}) {
  // Counts are taken over all fields first, so the walk below flags a duplicate at its first
  // occurrence. For [layers, context, layers], the first `layers` already sees a count of 2 and
  // fails. For each field the unknown check runs before the repeat check, so an unknown name
  // earlier in the list wins over a later duplicate.
  std::map<std::string_view, int> counts;
  for (const Runtime2Field& field : fields) ++counts[field.name];
  for (const Runtime2Field& field : fields) {
    bool known = false;
    for (std::string_view name : allowed) known = known || name == field.name;
    if (!known) fail("transformer: unknown field '" + field.name + "'");
    bool repeats = false;
    for (std::string_view name : repeatable) repeats = repeats || name == field.name;
    if (!repeats && counts[field.name] > 1) {
      fail("transformer: duplicate field '" + field.name + "'");
    }
  }
}

// Returns the first field with that name, or null; callers run checkFieldNames first, so a
// non-repeatable name has only this one occurrence.
const Runtime2Field* findField(const Fields& fields, std::string_view name) {
  for (const Runtime2Field& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

const Runtime2Field& requireField(const Fields& fields, std::string_view name) {
  const Runtime2Field* field = findField(fields, name);
  if (!field) fail("transformer: missing field '" + std::string(name) + "'");
  return *field;
}

// A field with nested fields fails here even if it also carries exactly one value.
const std::string& singleValue(const Runtime2Field& field) {
  if (field.values.size() != 1 || !field.fields.empty()) {
    fail("transformer: field '" + field.name + "' requires one value");
  }
  return field.values.front();
}

const std::string& requireValue(const Fields& fields, std::string_view name) {
  return singleValue(requireField(fields, name));
}

std::uint32_t requirePositiveU32(const Fields& fields, std::string_view name) {
  const Runtime2Field& field = requireField(fields, name);
  const std::string& text = singleValue(field);
  std::size_t consumed = 0;
  const unsigned long long value = convertUnsigned64(text, &consumed);
  // Requiring the whole text to be consumed rejects trailing characters: "12x" stops after 2 of 3
  // characters and fails. "0" and "4294967296" fail the range test, and whatever convertUnsigned64
  // throws is not caught here.
  if (consumed != text.size() || value < 1 || value > 4294967295ULL) {
    fail("transformer: field '" + field.name + "' must be a positive uint32");
  }
  return static_cast<std::uint32_t>(value);
}

// Any fully consumed number is accepted, with no range check here; the finished spec still goes
// through validateTransformerSpec before it is returned.
double requireNumber(const Fields& fields, std::string_view name) {
  const Runtime2Field& field = requireField(fields, name);
  const std::string& text = singleValue(field);
  std::size_t consumed = 0;
  const double value = convertDouble(text, &consumed);
  if (consumed != text.size()) fail("transformer: invalid number in '" + field.name + "'");
  return value;
}

TransformerDtype requireDtype(const Fields& fields, std::string_view name) {
  const std::string& value = requireValue(fields, name);
  if (value == "fp32") return TransformerDtype::fp32;
  if (value == "fp16") return TransformerDtype::fp16;
  if (value == "bf16") return TransformerDtype::bf16;
  fail("transformer: unknown dtype '" + value + "'");
}

// Unknown or repeated port field names are rejected first. Values are then read in the order name,
// width, schema, kind, so when several fields are bad, the first in that order sets the message.
TransformerPort readPort(const Runtime2Field& field, PortDirection direction) {
  checkFieldNames(field.fields, {"name", "kind", "width", "schema"});
  TransformerPort port;
  port.direction = direction;
  port.name = requireValue(field.fields, "name");
  port.width = requirePositiveU32(field.fields, "width");
  port.schema = requireValue(field.fields, "schema");
  const std::string& kind = requireValue(field.fields, "kind");
  if (kind == "token_ids") {
    port.kind = PortKind::token_ids;
  } else if (kind == "embedding") {
    port.kind = PortKind::embedding;
  } else if (kind == "logits") {
    port.kind = PortKind::logits;
  } else {
    fail("transformer: unknown port kind '" + kind + "'");
  }
  return port;
}

}  // namespace

RuntimeKind parseRuntimeKind(std::string_view name) {
  if (name == "sync") return RuntimeKind::sync;
  if (name == "dpsh") return RuntimeKind::dpsh;
  if (name == "transformer") return RuntimeKind::transformer;
  fail("unknown runtime '" + std::string(name) + "' (expected sync, dpsh, or transformer)");
}

RuntimeKind resolveRuntimeKind(const Program& program, const std::optional<std::string>& name,
                               RuntimeKind fallback) {
  if (name) return parseRuntimeKind(*name);
  if (program.runtime) return parseRuntimeKind(*program.runtime);
  return fallback;
}

TransformerSpec mapTransformerDeclaration(const Program& program, std::string_view name) {
  if (!program.version || *program.version != "3.0") {
    fail("transformer declaration requires nivora \"3.0\"");
  }
  if (resolveRuntimeKind(program, std::nullopt, RuntimeKind::sync) != RuntimeKind::transformer) {
    fail("transformer declaration requires runtime \"transformer\"");
  }

  const Runtime2Construct* declaration = nullptr;
  // The loop keeps going after a match, so a second transformer construct with the same name is
  // reported instead of hidden. Constructs of other kinds that share the name are ignored.
  for (const Runtime2Construct& construct : program.runtime2Constructs) {
    if (construct.kind != "transformer" || construct.name != name) continue;
    if (declaration) fail("duplicate transformer declaration '" + std::string(name) + "'");
    declaration = &construct;
  }
  if (!declaration) fail("transformer declaration not found: " + std::string(name));
  const Fields& fields = declaration->fields;

  // Only input and output may repeat. Every other field, including the optional blocks, appears at
  // most once, so findField below sees its only occurrence.
  checkFieldNames(fields,
                  {"vocabulary", "context", "layers", "model_dim", "ffn_dim", "query_heads",
                   "kv_heads", "head_dim", "feed_forward", "tied_embeddings", "position",
                   "normalization", "precision", "input", "output"},
                  {"input", "output"});

  TransformerSpec spec;  // defaults: rope 10000, rmsnorm 1e-5, swiglu, fp32, tied, no ports
  // Required scalars are read in this fixed order, so the first missing or malformed one sets the
  // error message.
  spec.vocabulary = requirePositiveU32(fields, "vocabulary");
  spec.context = requirePositiveU32(fields, "context");
  spec.layers = requirePositiveU32(fields, "layers");
  spec.modelDim = requirePositiveU32(fields, "model_dim");
  spec.ffnDim = requirePositiveU32(fields, "ffn_dim");
  spec.queryHeads = requirePositiveU32(fields, "query_heads");
  spec.kvHeads = requirePositiveU32(fields, "kv_heads");
  spec.headDim = requirePositiveU32(fields, "head_dim");

  const std::string& feedForward = requireValue(fields, "feed_forward");
  if (feedForward == "swiglu") {
    spec.feedForward = FeedForwardKind::swiglu;
  } else if (feedForward == "gelu") {
    spec.feedForward = FeedForwardKind::gelu;
  } else {
    fail("transformer: unknown feed_forward '" + feedForward + "'");
  }

  const std::string& tied = requireValue(fields, "tied_embeddings");
  if (tied != "true" && tied != "false") {
    fail("transformer: tied_embeddings must be true or false");
  }
  spec.tiedEmbeddings = tied == "true";

  // When an optional block is absent, the spec keeps its default. A block that is present must
  // hold all of its inner fields: `position` without `base` fails, and so does a precision block
  // missing any of its three dtypes.
  if (const Runtime2Field* position = findField(fields, "position")) {
    checkFieldNames(position->fields, {"kind", "base"});
    if (requireValue(position->fields, "kind") != "rope") {
      fail("transformer: only rope position is supported");
    }
    spec.position.kind = PositionKind::rope;
    spec.position.ropeBase = requireNumber(position->fields, "base");
  }

  if (const Runtime2Field* normalization = findField(fields, "normalization")) {
    checkFieldNames(normalization->fields, {"kind", "epsilon"});
    if (requireValue(normalization->fields, "kind") != "rmsnorm") {
      fail("transformer: only rmsnorm is supported");
    }
    spec.normalization.kind = NormalizationKind::rmsnorm;
    spec.normalization.epsilon = requireNumber(normalization->fields, "epsilon");
  }

  if (const Runtime2Field* precision = findField(fields, "precision")) {
    checkFieldNames(precision->fields, {"weights", "activations", "kv_cache"});
    spec.precision.weights = requireDtype(precision->fields, "weights");
    spec.precision.activations = requireDtype(precision->fields, "activations");
    spec.precision.kvCache = requireDtype(precision->fields, "kv_cache");
  }

  // Inputs and outputs are appended in one pass over the fields, so ports keep the order in which
  // they were written, interleaved.
  for (const Runtime2Field& field : fields) {
    if (field.name == "input") spec.ports.push_back(readPort(field, PortDirection::input));
    if (field.name == "output") spec.ports.push_back(readPort(field, PortDirection::output));
  }

  // All issues go into one message of the form "invalid transformer 'name': path=message;
  // path=message;", and no spec is returned when there are any.
  const std::vector<TransformerSpecIssue> issues = validateTransformerSpec(spec);
  if (!issues.empty()) {
    std::string message = "invalid transformer '" + std::string(name) + "':";
    for (const TransformerSpecIssue& issue : issues) {
      message += " " + issue.path + "=" + issue.message + ";";
    }
    fail(message);
  }
  return spec;
}

TransformerSpec loadTransformerDeclaration(const std::filesystem::path& modelFile,
                                           std::string_view name) {
  std::string text;
  try {
    // Only FileReadError is caught: the TooLarge problem gets the size message, and every other
    // read problem gets the "cannot open" message.
    text = readModelFile(modelFile);
  } catch (const Platform::FileReadError& error) {
    if (error.problem() == Platform::FileReadProblem::TooLarge) {
      throw std::runtime_error("Nivora model exceeds size limit of " +
                               std::to_string(kMaxModelFileBytes) +
                               " bytes: " + modelFile.string());
    }
    throw std::runtime_error("cannot open Nivora model: " + modelFile.string());
  }
  Lexer lexer(std::move(text));
  Parser parser(lexer.tokenize());
  const Program program = parser.parseProgram();
  return mapTransformerDeclaration(program, name);
}

}  // namespace Pelorin::Core::Nivora
