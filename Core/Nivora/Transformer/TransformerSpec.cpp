/*
 * Checks, sizes and identifies a TransformerSpec. validateTransformerSpec collects every rule
 * violation as a path and message pair rather than throwing. It also reports a spec whose
 * parameter count, computed by transformerParameterCount with overflow-checked arithmetic, does
 * not fit in u64. canonicalSpecText serializes every field as length-prefixed key/value entries:
 * sizes, raw enum codes, doubles in locale-independent form, and ports in declaration order.
 * transformerSpecHash hashes that text, and the session snapshot uses the hash as both the model
 * spec identity and the numeric policy.
 */
#include "Core/Nivora/Transformer/TransformerSpec.h"

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Nivora {

namespace {

// False for NaN, for either infinity, for zero and for any negative value.
bool positiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

// An empty operand passes straight through, so a chain of checkedMul and checkedAdd yields nothing
// once any step has overflowed.
std::optional<std::uint64_t> checkedMul(std::optional<std::uint64_t> a,
                                        std::optional<std::uint64_t> b) {
  std::uint64_t out = 0;
  if (!a || !b || __builtin_mul_overflow(*a, *b, &out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> checkedAdd(std::optional<std::uint64_t> a,
                                        std::optional<std::uint64_t> b) {
  std::uint64_t out = 0;
  if (!a || !b || __builtin_add_overflow(*a, *b, &out)) return std::nullopt;
  return out;
}

// General notation, 17 significant digits, independent of the process locale.
std::string formatDouble(double value) {
  char buffer[64];
  // 17 significant digits are enough to round-trip any double, so two different values never
  // format alike. std::to_chars does not consult the locale.
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  return std::string(buffer, result.ptr);
}

// Writes <key length>:<key>=<value length>:<value>; so that ':', '=' or ';' inside a key or value
// cannot blur entry boundaries. For example, key "layers" with value "4" becomes "6:layers=1:4;".
void appendEntry(std::string& out, std::string_view key, std::string_view value) {
  out += std::to_string(key.size());
  out += ':';
  out += key;
  out += '=';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += ';';
}

void appendEntry(std::string& out, std::string_view key, std::uint64_t value) {
  appendEntry(out, key, std::to_string(value));
}

// Gives an enum's raw number, so out-of-range codes are checked and hashed exactly as stored.
template <typename Code>
std::uint64_t code(Code value) {
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Each rule is checked independently, even after an earlier one fails, so one spec can yield
// several issues, including several for the same path.
std::vector<TransformerSpecIssue> validateTransformerSpec(const TransformerSpec& spec) {
  std::vector<TransformerSpecIssue> issues;
  auto report = [&issues](std::string path, std::string message) {
    issues.push_back({std::move(path), std::move(message)});
  };

  const std::pair<const char*, std::uint32_t> sizes[] = {
      {"vocabulary", spec.vocabulary}, {"context", spec.context}, {"layers", spec.layers},
      {"model_dim", spec.modelDim},    {"ffn_dim", spec.ffnDim},  {"query_heads", spec.queryHeads},
      {"kv_heads", spec.kvHeads},      {"head_dim", spec.headDim}};
  for (const auto& [name, value] : sizes) {
    if (value == 0) report(name, "must be greater than zero");
  }
  // The product is taken in u64 so two u32 fields cannot wrap. For example, 32 heads times 128
  // requires model_dim 4096.
  if (std::uint64_t{spec.queryHeads} * spec.headDim != spec.modelDim) {
    report("model_dim", "must equal query_heads * head_dim");
  }
  if (spec.kvHeads > spec.queryHeads) report("kv_heads", "must not exceed query_heads");
  // The nonzero guard avoids division by zero; a zero kv_heads has already been reported above.
  if (spec.kvHeads != 0 && spec.queryHeads % spec.kvHeads != 0) {
    report("kv_heads", "must divide query_heads exactly");
  }
  // RoPE rotates components in pairs, so head_dim must be even.
  if (spec.position.kind != PositionKind::rope) {
    report("position.kind", "unknown position encoding");
  } else if (spec.headDim % 2 != 0) {
    report("head_dim", "must be even for RoPE");
  }
  if (!positiveFinite(spec.position.ropeBase)) {
    report("position.rope_base", "must be finite and greater than zero");
  }
  if (spec.normalization.kind != NormalizationKind::rmsnorm) {
    report("normalization.kind", "unknown normalization");
  }
  if (!positiveFinite(spec.normalization.epsilon)) {
    report("normalization.epsilon", "must be finite and greater than zero");
  }
  // Codes past the last declared enumerator are reported: feed-forward accepts 0 to 1, dtypes
  // accept 0 to 2.
  if (code(spec.feedForward) >= 2) report("feed_forward", "unknown feed-forward kind");
  if (code(spec.precision.weights) >= 3) report("precision.weights", "unknown dtype");
  if (code(spec.precision.activations) >= 3) report("precision.activations", "unknown dtype");
  if (code(spec.precision.kvCache) >= 3) report("precision.kv_cache", "unknown dtype");

  bool hasInput = false;
  bool hasOutput = false;
  std::set<std::string> seenNames;
  for (std::size_t i = 0; i < spec.ports.size(); ++i) {
    const TransformerPort& port = spec.ports[i];
    const std::string p = "ports[" + std::to_string(i) + "]";
    if (port.name.empty()) {
      report(p + ".name", "must not be empty");
    } else if (!seenNames.insert(port.name).second) {
      report(p + ".name", "must be unique");
    }
    if (code(port.direction) >= 2) report(p + ".direction", "unknown direction");
    if (code(port.kind) >= 3) report(p + ".kind", "unknown port kind");
    if (port.width == 0) report(p + ".width", "must be greater than zero");
    // Width rules do not stop each other, so a port can collect more than one width issue.
    if (port.kind == PortKind::token_ids && port.width != 1) {
      report(p + ".width", "token_ids width must be one");
    }
    if (port.kind == PortKind::embedding && port.width != spec.modelDim) {
      report(p + ".width", "embedding width must equal model_dim");
    }
    if (port.kind == PortKind::embedding && port.schema.empty()) {
      report(p + ".schema", "embedding ports require a schema");
    }
    if (port.kind == PortKind::logits && port.width != spec.vocabulary) {
      report(p + ".width", "logits width must equal vocabulary");
    }
    if (port.kind == PortKind::token_ids && port.direction != PortDirection::input) {
      report(p + ".direction", "token_ids must be an input");
    }
    if (port.kind == PortKind::logits && port.direction != PortDirection::output) {
      report(p + ".direction", "logits must be an output");
    }
    hasInput = hasInput || port.direction == PortDirection::input;
    hasOutput = hasOutput || port.direction == PortDirection::output;
  }
  if (!hasInput) report("ports", "at least one input port is required");
  if (!hasOutput) report("ports", "at least one output port is required");
  // A spec that passes validation therefore has a parameter count that fits in u64.
  if (!transformerParameterCount(spec)) {
    report("dimensions", "parameter count overflows uint64");
  }
  return issues;
}

// Per layer: attention is model_dim times (query width + 2 kv widths + model_dim), covering the Q,
// K, V and output matrices. Feed-forward is model_dim times ffn_dim times 3 for swiglu, or times 2
// otherwise. Norm gains add 2 times model_dim. Example with vocabulary 10, model_dim 4, head_dim
// 2, 2 query heads, 1 kv head, ffn 8, swiglu, 1 layer, tied: 40 + (48 + 96 + 8) + 4 = 196.
std::optional<std::uint64_t> transformerParameterCount(const TransformerSpec& spec) {
  using U = std::optional<std::uint64_t>;
  // Wrapping the u32 fields in optional lets them enter checkedMul and checkedAdd, so an overflow
  // anywhere empties the final result.
  const U modelDim = spec.modelDim;
  const U headDim = spec.headDim;
  const U embedding = checkedMul(spec.vocabulary, modelDim);
  U total = embedding;
  // Untied embeddings count a second vocabulary by model_dim matrix for the output projection.
  if (!spec.tiedEmbeddings) total = checkedAdd(total, embedding);

  const U queryWidth = checkedMul(spec.queryHeads, headDim);
  const U kvWidth = checkedMul(spec.kvHeads, headDim);
  const U attentionInner =
      checkedAdd(checkedAdd(checkedAdd(queryWidth, kvWidth), kvWidth), modelDim);
  const U attention = checkedMul(modelDim, attentionInner);
  // Any kind other than swiglu counts as two matrices.
  const U ffnMatrices = spec.feedForward == FeedForwardKind::swiglu ? 3 : 2;
  const U ffn = checkedMul(checkedMul(modelDim, spec.ffnDim), ffnMatrices);
  const U layer = checkedAdd(checkedAdd(attention, ffn), checkedMul(2, modelDim));

  total = checkedAdd(total, checkedMul(layer, spec.layers));
  // The trailing model_dim is the final norm's gain.
  return checkedAdd(total, modelDim);
}

// Key order and format are fixed. Changing either changes every spec hash, and load() then rejects
// existing snapshots as a model mismatch.
std::string canonicalSpecText(const TransformerSpec& spec) {
  std::string out = "nivora-transformer-spec-v1;";
  appendEntry(out, "vocabulary", spec.vocabulary);
  appendEntry(out, "context", spec.context);
  appendEntry(out, "layers", spec.layers);
  appendEntry(out, "model_dim", spec.modelDim);
  appendEntry(out, "ffn_dim", spec.ffnDim);
  appendEntry(out, "query_heads", spec.queryHeads);
  appendEntry(out, "kv_heads", spec.kvHeads);
  appendEntry(out, "head_dim", spec.headDim);
  appendEntry(out, "position_kind", code(spec.position.kind));
  // Doubles go through formatDouble, so the text does not depend on the process locale.
  appendEntry(out, "rope_base", formatDouble(spec.position.ropeBase));
  appendEntry(out, "normalization_kind", code(spec.normalization.kind));
  appendEntry(out, "normalization_epsilon", formatDouble(spec.normalization.epsilon));
  appendEntry(out, "feed_forward", code(spec.feedForward));
  appendEntry(out, "weights_dtype", code(spec.precision.weights));
  appendEntry(out, "activations_dtype", code(spec.precision.activations));
  appendEntry(out, "kv_cache_dtype", code(spec.precision.kvCache));
  // The boolean is written as the text "1" or "0".
  appendEntry(out, "tied_embeddings", spec.tiedEmbeddings ? "1" : "0");
  // The port count comes before the ports, so lists of different lengths cannot produce the same
  // text.
  appendEntry(out, "port_count", spec.ports.size());
  for (const TransformerPort& port : spec.ports) {
    appendEntry(out, "port_name", port.name);
    appendEntry(out, "port_direction", code(port.direction));
    appendEntry(out, "port_kind", code(port.kind));
    appendEntry(out, "port_width", port.width);
    appendEntry(out, "port_schema", port.schema);
  }
  return out;
}

// Equal canonical texts give equal hashes. Both save() and load() of a session compare against
// this value.
std::uint64_t transformerSpecHash(const TransformerSpec& spec) {
  return hash64(std::string_view(canonicalSpecText(spec)));
}

}  // namespace Pelorin::Core::Nivora
