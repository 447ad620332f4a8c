/*
 * Adapts a TransformerSession to the IRuntime interface. The "tokens" channel runs one cached
 * decode step, and the "embedding" channel takes a dot product with the token embedding table;
 * each leaves float32 copies in logits_ and embedding_, which read returns. progress_ records the
 * time, and advance, inject and restore each set it. snapshot writes a 48-byte header, then the
 * session's own snapshot, then both regions. restore checks that header against this adapter's
 * configuration and the model's sizes, builds the new state in locals and only then moves it in.
 */
#include "Core/Nivora/Transformer/TransformerRuntimeAdapter.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Nivora {

namespace {

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

}  // namespace

// These are the snapshot reader's bounds for restore: 2^30-byte files, a 2^24-byte manifest, 2^29
// bytes per tensor and for the cache, up to 100000 tensors of rank at most 8, 2^20 tokens and 2^20
// bytes of tokenizer state.
TransformerSessionLimits transformerRuntimeSessionLimits() {
  TransformerSessionLimits limits;
  limits.maximumFileBytes = 1073741824;
  limits.maximumManifestBytes = 16777216;
  limits.maximumTensorBytes = 536870912;
  limits.maximumTensorCount = 100000;
  limits.maximumTensorRank = 8;
  limits.maximumTokens = 1048576;
  limits.maximumTokenizerStateBytes = 1048576;
  limits.maximumCacheBytes = 536870912;
  return limits;
}

TransformerRuntimeAdapter::TransformerRuntimeAdapter(std::shared_ptr<const TransformerModel> model,
                                                     std::uint64_t sessionParameter)
    : session_(std::move(model), sessionParameter) {}

// Joins the model hash, configuration code and text with colons, hashes the result and renders it
// in decimal. configurationHash hashes that decimal string again.
std::string TransformerRuntimeAdapter::configurationKey() const {
  const std::string text = std::to_string(session_.model()->modelHash()) + ":" +
                           std::to_string(configurationCode_) + ":" + configurationText_;
  return std::to_string(hash64(std::string_view(text)));
}

std::uint64_t TransformerRuntimeAdapter::configurationHash() const {
  return hash64(std::string_view(configurationKey()));
}

// Example: at position 0 a time of 7 is accepted and stored as 7. At position 5 a time of 3 is
// accepted but stored as 5, and 6 is rejected. Only progress_ changes here.
void TransformerRuntimeAdapter::advance(std::int64_t time) {
  const std::uint64_t position = session_.position();
  if (time < 0 || (position > 0 && static_cast<std::uint64_t>(time) > position)) {
    reject("transformer cannot advance token time without an explicit token batch");
  }
  progress_.time = position == 0 ? time : static_cast<std::int64_t>(position);
  progress_.advances += 1;
}

void TransformerRuntimeAdapter::inject(const std::string& channel, std::span<const float> values,
                                       std::int64_t time) {
  // Negative times are refused before dispatch, so the later cast of time to unsigned in
  // injectTokens cannot wrap.
  if (time < 0) reject("negative transformer model time");
  if (channel == "embedding") {
    injectEmbedding(values, time);
  } else if (channel == "tokens") {
    injectTokens(values, time);
  } else {
    reject("unknown transformer input channel");
  }
}

// Row i of the table (row-major, modelDim doubles per row) is narrowed to float and dotted with
// the vector, accumulating in float in index order. The session's position and cache are not
// touched, and the regions are assigned only after the width check and the loop.
void TransformerRuntimeAdapter::injectEmbedding(std::span<const float> values, std::int64_t time) {
  const TransformerSpec& spec = session_.model()->spec();
  const std::size_t modelDim = spec.modelDim;
  if (values.size() != modelDim) reject("transformer embedding width mismatch");
  std::vector<float> embedding(values.begin(), values.end());
  std::vector<float> logits(spec.vocabulary, 0.0f);
  const std::vector<double>& table = session_.model()->weights().tokenEmbedding.values;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    for (std::size_t j = 0; j < modelDim; ++j) {
      logits[i] = static_cast<float>(table[i * modelDim + j]) * embedding[j] + logits[i];
    }
  }
  embedding_ = std::move(embedding);
  logits_ = std::move(logits);
  progress_.time = time;
}

void TransformerRuntimeAdapter::injectTokens(std::span<const float> values, std::int64_t time) {
  const TransformerSpec& spec = session_.model()->spec();
  if (static_cast<std::uint64_t>(time) != session_.position() || values.empty()) {
    reject("token batch time/size mismatch");
  }
  TokenBatch batch;
  batch.batch = 1;
  batch.width = values.size();
  batch.tokens.reserve(values.size());
  // Each value must be an exact non-negative integer below the vocabulary. 3.0 becomes id 3, while
  // 2.5, -1, NaN or the vocabulary size itself is rejected before the session is touched.
  for (float value : values) {
    // -0.0 passes as id 0.
    if (!std::isfinite(value) || value < 0.0f || std::floor(value) != value ||
        static_cast<double>(value) >= static_cast<double>(spec.vocabulary)) {
      reject("token id is not an integer in vocabulary");
    }
    batch.tokens.push_back(static_cast<std::uint32_t>(value));
  }

  // Allocated before the step, so nothing can fail once the session has moved.
  const std::size_t modelDim = spec.modelDim;
  std::vector<float> logits(spec.vocabulary, 0.0f);
  std::vector<float> embedding(modelDim, 0.0f);

  KvDecodeOptions options;
  options.float64Activations = 0;
  options.maximumCacheBytes = kTransformerRuntimeCacheBytes;
  // With float64Activations 0, every computed value is rounded through float32. If decode throws,
  // session_ is unchanged and the regions and time keep their old values, since they are assigned
  // only below.
  const KvDecodeResult result = decode(batch, session_, options);

  const std::size_t n = batch.tokens.size();
  // result.logits is {1, n, vocabulary} stored row after row, so the last token's row starts at (n
  // - 1) * vocabulary. With n = 3 and a vocabulary of 10 that is offset 20.
  const double* last = result.logits.values.data() + (n - 1) * logits.size();
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(last[i]);
  const std::vector<double>& table = session_.model()->weights().tokenEmbedding.values;
  // Computes the mean of the batch's token rows. Each entry is divided by n in double, narrowed to
  // float and summed in batch order, so tokens 4 and 9 give row4/2 + row9/2.
  for (std::uint32_t token : batch.tokens) {
    for (std::size_t i = 0; i < modelDim; ++i) {
      embedding[i] =
          static_cast<float>(table[token * modelDim + i] / static_cast<double>(n)) + embedding[i];
    }
  }
  logits_ = std::move(logits);
  embedding_ = std::move(embedding);
  progress_.time = static_cast<std::int64_t>(session_.position());
}

// If neither name matches, buffer stays null and the call is rejected. Before any input both
// regions are empty, so only a zero-length read succeeds.
void TransformerRuntimeAdapter::read(const std::string& region, std::span<float> values) {
  const std::vector<float>* buffer = nullptr;
  if (region == "logits") buffer = &logits_;
  if (region == "embedding") buffer = &embedding_;
  if (buffer == nullptr || buffer->size() != values.size()) {
    reject("unknown transformer region or output width mismatch");
  }
  std::copy(buffer->begin(), buffer->end(), values.begin());
}

// The header is the 8 magic bytes plus five u64 fields, 48 bytes in total, matching
// kTransformerRuntimeHeaderBytes. Each region value then adds 4 bytes.
Bytes TransformerRuntimeAdapter::snapshot() {
  const Bytes sessionBytes = session_.save();
  Bytes out;
  out.reserve(kTransformerRuntimeHeaderBytes + sessionBytes.size() +
              4 * (logits_.size() + embedding_.size()));
  appendText(out, kTransformerRuntimeSnapshotMagic);
  appendU64(out, sessionBytes.size());
  appendU64(out, logits_.size());
  appendU64(out, embedding_.size());
  appendU64(out, configurationCode_);
  appendU64(out, configurationHash());
  appendBytes(out, sessionBytes);
  for (float v : logits_) appendF32(out, v);
  for (float v : embedding_) appendF32(out, v);
  return out;
}

void TransformerRuntimeAdapter::restore(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTransformerRuntimeHeaderBytes ||
      std::memcmp(bytes.data(), kTransformerRuntimeSnapshotMagic.data(), 8) != 0) {
    reject("invalid transformer runtime snapshot");
  }
  // The size check above guarantees that the five header fields after the magic are present.
  ByteReader reader(bytes.subspan(8));
  std::uint64_t sessionLength = 0, logitCount = 0, embeddingCount = 0, code = 0, hash = 0;
  reader.readU64(sessionLength);
  reader.readU64(logitCount);
  reader.readU64(embeddingCount);
  reader.readU64(code);
  reader.readU64(hash);

  const TransformerSpec& spec = session_.model()->spec();
  // The body must be exactly the session snapshot followed by 4 bytes per region value. With 100
  // session bytes, 10 logits and 4 embedding values, it must be 156.
  const std::uint64_t body = bytes.size() - kTransformerRuntimeHeaderBytes;
  // Both counts are at most 2^32 - 1 once the first two checks pass, so the sums below
  // cannot overflow.
  if (logitCount > spec.vocabulary || embeddingCount > spec.modelDim ||
      code != configurationCode_ || hash != configurationHash() || sessionLength > body ||
      logitCount + embeddingCount > (body - sessionLength) / 4 ||
      sessionLength + 4 * (logitCount + embeddingCount) != body) {
    reject("transformer runtime snapshot shape/config mismatch");
  }

  // The replacement session is loaded on its own; if load throws, session_ and both regions are
  // still the old ones.
  TransformerSession session(session_.model(), session_.sessionParameter());
  session.load(bytes.subspan(kTransformerRuntimeHeaderBytes, sessionLength),
               transformerRuntimeSessionLimits());

  ByteReader values(bytes.subspan(kTransformerRuntimeHeaderBytes + sessionLength));
  std::vector<float> logits(logitCount);
  for (float& v : logits) values.readF32(v);
  std::vector<float> embedding(embeddingCount);
  for (float& v : embedding) values.readF32(v);

  // Only moves remain from here, so the new state takes over at once; progress_.advances is kept.
  session_ = std::move(session);
  logits_ = std::move(logits);
  embedding_ = std::move(embedding);
  progress_.time = static_cast<std::int64_t>(session_.position());
}

}  // namespace Pelorin::Core::Nivora
