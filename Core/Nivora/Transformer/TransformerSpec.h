#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Pelorin::Core::Nivora {

// Codes are stored as bytes in artifacts and hashed through the canonical text, so a
// field may hold an out-of-range value; validateTransformerSpec reports it.
enum class FeedForwardKind : std::uint8_t { gelu = 0, swiglu = 1 };
enum class TransformerDtype : std::uint8_t { fp32 = 0, fp16 = 1, bf16 = 2 };
enum class PositionKind : std::uint8_t { rope = 0 };
enum class NormalizationKind : std::uint8_t { rmsnorm = 0 };
enum class PortDirection : std::uint8_t { input = 0, output = 1 };
enum class PortKind : std::uint8_t { token_ids = 0, embedding = 1, logits = 2 };

struct TransformerPort {
  std::string name;
  PortDirection direction = PortDirection::input;
  PortKind kind = PortKind::token_ids;
  std::uint32_t width = 0;  // values per position
  std::string schema;       // may be empty except for embedding ports
};

struct TransformerPosition {
  PositionKind kind = PositionKind::rope;
  double ropeBase = 10000.0;
};

struct TransformerNormalization {
  NormalizationKind kind = NormalizationKind::rmsnorm;
  double epsilon = 1e-5;
};

// Declared storage precisions; carried and hashed, the CPU model computes in f64.
struct TransformerPrecision {
  TransformerDtype weights = TransformerDtype::fp32;
  TransformerDtype activations = TransformerDtype::fp32;
  TransformerDtype kvCache = TransformerDtype::fp32;
};

// A causal transformer language model: sizes, encodings, precisions and ports.
// Plain value type; the defaults are those of an empty declaration (all sizes 0).
struct TransformerSpec {
  std::uint32_t vocabulary = 0;
  std::uint32_t context = 0;
  std::uint32_t layers = 0;
  std::uint32_t modelDim = 0;
  std::uint32_t ffnDim = 0;
  std::uint32_t queryHeads = 0;
  std::uint32_t kvHeads = 0;
  std::uint32_t headDim = 0;
  TransformerPosition position;
  TransformerNormalization normalization;
  FeedForwardKind feedForward = FeedForwardKind::swiglu;
  TransformerPrecision precision;
  bool tiedEmbeddings = true;
  std::vector<TransformerPort> ports;  // declaration order
};

struct TransformerSpecIssue {
  std::string path;  // e.g. "kv_heads", "ports[2].width"
  std::string message;
};

// Every finding in rule order; empty means valid. Never throws for a bad spec.
std::vector<TransformerSpecIssue> validateTransformerSpec(const TransformerSpec& spec);

// Trainable parameters implied by the spec, or nothing when the count overflows u64.
// Any spec is accepted; a feed-forward kind other than swiglu counts as gelu (no gate).
std::optional<std::uint64_t> transformerParameterCount(const TransformerSpec& spec);

// The versioned key/value text that identifies the spec; accepts any spec.
std::string canonicalSpecText(const TransformerSpec& spec);

// hash64 of canonicalSpecText(spec).
std::uint64_t transformerSpecHash(const TransformerSpec& spec);

}  // namespace Pelorin::Core::Nivora
