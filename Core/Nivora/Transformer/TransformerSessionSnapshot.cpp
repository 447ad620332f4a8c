// The session snapshot: the model artifact container with the magic "NIVONTS1", tensors
// "input_tokens" (u32), "tokenizer_state" (bytes) and "kv.<i>" (f64), and after the tensor
// directory the trailer: model hash, numeric policy hash, position, session parameter,
// reserved counter, token count, tokenizer state bytes (u64 each), cache tensor count (u32).

#include <cmath>
#include <string>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/ArtifactReader.h"
#include "Core/Nivora/Transformer/TransformerSession.h"

namespace Pelorin::Core::Nivora {

namespace {

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

std::string cacheEntryName(std::size_t index) { return "kv." + std::to_string(index); }

}  // namespace

// Writes the payload in a fixed order: token ids as u32, then the tokenizer state bytes, then each
// cache tensor as f64. Each entry's offset is taken before its bytes are appended, so the ranges
// are contiguous from zero, which is the layout load() insists on. The trailer follows the tensor
// directory in the order load() reads it.
Bytes TransformerSession::save() const {
  std::vector<ArtifactTensorEntry> entries;
  entries.reserve(2 + cache_.size());
  Bytes payload;

  // The payload is still empty here, so input_tokens always starts at offset 0.
  std::size_t offset = payload.size();
  for (std::uint32_t token : tokens_) appendU32(payload, token);
  entries.push_back(
      artifactTensorEntry("input_tokens", kArtifactDtypeU32, {tokens_.size()}, payload, offset));

  offset = payload.size();
  appendBytes(payload, tokenizerState_);
  entries.push_back(artifactTensorEntry("tokenizer_state", kArtifactDtypeU8,
                                        {tokenizerState_.size()}, payload, offset));

  // Cache tensors are named by index (kv.0, kv.1, ...), and load() requires these names in this
  // order.
  for (std::size_t i = 0; i < cache_.size(); ++i) {
    const Tensor& tensor = cache_[i];
    // Such a tensor would give a snapshot that no reader accepts.
    if (tensor.values.size() != Tensor::elementCount(tensor.shape)) {
      throw std::invalid_argument("session cache tensor values do not match its shape");
    }
    offset = payload.size();
    for (double value : tensor.values) appendF64(payload, value);
    entries.push_back(
        artifactTensorEntry(cacheEntryName(i), kArtifactDtypeF64, tensor.shape, payload, offset));
  }

  // The spec hash goes into the manifest and again into the trailer as the numeric policy hash.
  // load() requires both to equal the current model's spec hash.
  const std::uint64_t specHash = transformerSpecHash(model_->spec());
  Bytes manifest = encodeArtifactManifest(entries, specHash, model_->tokenizerBinding());
  appendU64(manifest, model_->modelHash());
  appendU64(manifest, specHash);  // numeric policy: the canonical spec text decides it
  appendU64(manifest, position_);
  appendU64(manifest, sessionParameter_);
  appendU64(manifest, reservedCounter_);
  appendU64(manifest, tokens_.size());
  appendU64(manifest, tokenizerState_.size());
  // The cache count is the only trailer field written as u32, to match the readU32 in load().
  appendU32(manifest, static_cast<std::uint32_t>(cache_.size()));
  return assembleArtifact(kSessionSnapshotMagic, manifest, payload);
}

// Parses and checks everything into locals and assigns the members only at the very end, so any
// rejection (a std::invalid_argument) leaves the session as it was. The checks run in this order:
// header and manifest, trailer fields, model identity, limits, tensor directory, exact layout,
// per-entry names and types, checksums, then the decoded values.
void TransformerSession::load(std::span<const std::uint8_t> bytes,
                              const TransformerSessionLimits& limits) {
  const TransformerSpec& spec = model_->spec();
  const ArtifactLimits artifactLimits = limits.artifactLimits();
  const ArtifactHeader header = parseArtifactHeader(bytes, kSessionSnapshotMagic, artifactLimits);
  ArtifactReader reader(bytes, kArtifactHeaderBytes, header.payloadStart);
  const ArtifactManifest manifest = parseArtifactManifest(reader, artifactLimits);

  const std::uint64_t modelHash = reader.readU64();
  const std::uint64_t policyHash = reader.readU64();
  const std::uint64_t position = reader.readU64();
  const std::uint64_t sessionParameter = reader.readU64();
  const std::uint64_t reservedCounter = reader.readU64();
  const std::uint64_t tokenCount = reader.readU64();
  const std::uint64_t stateBytes = reader.readU64();
  const std::uint32_t cacheCount = reader.readU32();
  // The reader is bounded by header.payloadStart, so the trailer must end exactly where the
  // payload begins.
  if (!reader.atEnd()) reject("session manifest has trailing bytes");

  const std::uint64_t specHash = transformerSpecHash(spec);
  if (manifest.specHash != specHash || modelHash != model_->modelHash()) {
    reject("session model mismatch");
  }
  if (manifest.binding != model_->tokenizerBinding()) reject("session tokenizer mismatch");
  if (policyHash != specHash) reject("session numeric policy mismatch");
  // Both the position and the token count are capped by spec.context. For example, context 2048
  // accepts position 2048 but rejects 2049.
  if (tokenCount > limits.maximumTokens || tokenCount > spec.context || position > spec.context ||
      stateBytes > limits.maximumTokenizerStateBytes || cacheCount > limits.maximumTensorCount) {
    reject("session state exceeds configured limit");
  }
  if (stateBytes != 0 && !model_->tokenizerBinding()) {
    reject("unbound session contains tokenizer state");
  }
  validateTensorDirectory(manifest.entries, header.payloadBytes, artifactLimits);

  const std::vector<ArtifactTensorEntry>& entries = manifest.entries;
  // cacheCount is widened before the 2 is added, so the maximum u32 count cannot wrap. The
  // expected entries are input_tokens, then tokenizer_state, then one entry per cache tensor.
  if (entries.size() != std::uint64_t{cacheCount} + 2) reject("session input manifest mismatch");
  // Laid out as save() writes them, so that what loads saves back byte for byte.
  std::uint64_t laidOut = 0;
  // Offsets must follow each other from zero. For example, 3 tokens (12 bytes) and 5 state bytes
  // require offsets 0, 12 and 17; a gap or overlap is rejected.
  for (const ArtifactTensorEntry& entry : entries) {
    if (entry.offset != laidOut) reject("session payload layout mismatch");
    laidOut += entry.byteCount;  // the ranges fit the payload (checked above)
  }
  // The last range must end exactly at the payload end, so no unaccounted bytes may follow it.
  if (laidOut != header.payloadBytes) reject("session payload layout mismatch");
  const ArtifactTensorEntry& input = entries[0];
  // byteCount must be 4 per token, because save() writes each token as a u32.
  if (input.name != "input_tokens" || input.dtype != kArtifactDtypeU32 ||
      input.extents != std::vector<std::uint64_t>{tokenCount} ||
      input.byteCount != 4 * tokenCount) {
    reject("session input manifest mismatch");
  }
  const ArtifactTensorEntry& state = entries[1];
  if (state.name != "tokenizer_state" || state.dtype != kArtifactDtypeU8 ||
      state.extents != std::vector<std::uint64_t>{stateBytes} || state.byteCount != stateBytes) {
    reject("session tokenizer state manifest mismatch");
  }

  // Every range lies within the payload (checked above), so these views are in bounds.
  auto entryBytes = [&](const ArtifactTensorEntry& entry) {
    return bytes.subspan(header.payloadStart + entry.offset, entry.byteCount);
  };

  const std::span<const std::uint8_t> tokenBytes = entryBytes(input);
  // The checksum covers the raw bytes and is verified before any value is decoded.
  if (hash64(tokenBytes) != input.checksum) reject("session input checksum mismatch");
  std::vector<std::uint32_t> tokens(tokenCount);
  ByteReader tokenReader(tokenBytes);
  for (std::uint32_t& token : tokens) {
    tokenReader.readU32(token);
    // Every token must be below spec.vocabulary. With vocabulary 32000, token 31999 loads but
    // 32000 is rejected.
    if (token >= spec.vocabulary) reject("session token exceeds vocabulary");
  }

  const std::span<const std::uint8_t> stateView = entryBytes(state);
  if (hash64(stateView) != state.checksum) reject("session tokenizer state checksum mismatch");
  std::vector<std::uint8_t> tokenizerState(stateView.begin(), stateView.end());

  std::vector<Tensor> cache;
  cache.reserve(cacheCount);
  std::uint64_t cacheBytes = 0;
  for (std::size_t i = 2; i < entries.size(); ++i) {
    const ArtifactTensorEntry& entry = entries[i];
    // The index is offset by 2 because the first two entries are the input and the state, so entry
    // 2 must be named kv.0.
    if (entry.name != cacheEntryName(i - 2) || entry.dtype != kArtifactDtypeF64) {
      reject("session cache identity mismatch");
    }
    // This is a running total over all cache tensors. A u64 overflow of the sum is rejected the
    // same way as exceeding maximumCacheBytes.
    if (__builtin_add_overflow(cacheBytes, entry.byteCount, &cacheBytes) ||
        cacheBytes > limits.maximumCacheBytes) {
      reject("session cache exceeds limit");
    }
    const std::span<const std::uint8_t> view = entryBytes(entry);
    if (hash64(view) != entry.checksum) reject("session cache checksum mismatch");
    // The tensor is shaped from the entry's extents and filled by reading f64 values in order.
    // Every value must be finite.
    Tensor tensor(entry.extents, 0.0, kPrecisionFloat64);
    ByteReader values(view);
    for (double& value : tensor.values) {
      values.readF64(value);
      if (!std::isfinite(value)) reject("session cache contains NaN/Inf");
    }
    cache.push_back(std::move(tensor));
  }

  // Members change only here, after every check has passed.
  position_ = position;
  // A stored session parameter of 0 is restored as 1.
  sessionParameter_ = sessionParameter == 0 ? 1 : sessionParameter;
  reservedCounter_ = reservedCounter;
  tokens_ = std::move(tokens);
  tokenizerState_ = std::move(tokenizerState);
  cache_ = std::move(cache);
}

}  // namespace Pelorin::Core::Nivora
