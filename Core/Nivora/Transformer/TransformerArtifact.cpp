/*
 * Writes and reads the binary model artifact. The layout is a fixed header (magic, version,
 * byte-order mark, reserved word, manifest and payload sizes, and a whole-image checksum), then a
 * manifest listing each tensor's name, dtype, extents, payload range and checksum, then the raw
 * payload. serializeTransformerArtifact writes the weights in canonical tensor order.
 * loadTransformerModel validates the header, then the manifest, then the tensor directory against
 * an expected spec, and reads every tensor back in that same canonical order. Every check throws
 * std::invalid_argument, and the limits in ArtifactLimits bound sizes before anything large is
 * allocated.
 */
#include "Core/Nivora/Transformer/TransformerArtifact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Nivora {

namespace {

constexpr std::uint16_t kArtifactVersion = 1;
// Written as a u16 and compared on read, so a reader that decodes it in the other byte order sees
// a different value and rejects the file.
constexpr std::uint16_t kByteOrderMark = 19525;  // bytes 45 4C

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

void appendArtifactString(Bytes& out, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    reject("artifact string exceeds uint32 length");
  }
  appendString32(out, text);
}

// Only the three listed dtypes have a size; 0 marks any other dtype, and validateTensorDirectory
// rejects it.
std::size_t elementSize(std::uint8_t dtype) {
  switch (dtype) {
    case kArtifactDtypeF64: return 8;
    case kArtifactDtypeU32: return 4;
    case kArtifactDtypeU8: return 1;
    default: return 0;
  }
}

// Per-layer tensor names, in the same order as the pointer array in listTensors; both the writer
// and the loader depend on this pairing.
const char* const kLayerTensorNames[9] = {"attention_norm",   "query",    "key",      "value",
                                          "attention_output", "ffn_norm", "ffn_gate", "ffn_up",
                                          "ffn_down"};

template <typename Weights, typename Named>
std::vector<Named> listTensors(Weights& weights) {
  std::vector<Named> list;
  list.reserve(2 + 9 * weights.layers.size() + 1);
  list.push_back({"token_embedding", &weights.tokenEmbedding});
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    auto& layer = weights.layers[i];
    decltype(&layer.query) tensors[9] = {
        &layer.attentionNorm, &layer.query,   &layer.key,   &layer.value,  &layer.attentionOutput,
        &layer.ffnNorm,       &layer.ffnGate, &layer.ffnUp, &layer.ffnDown};
    const std::string prefix = "layers." + std::to_string(i) + ".";
    for (int k = 0; k < 9; ++k) list.push_back({prefix + kLayerTensorNames[k], tensors[k]});
  }
  list.push_back({"final_norm", &weights.finalNorm});
  if (!weights.outputEmbedding.values.empty()) {
    list.push_back({"output_embedding", &weights.outputEmbedding});
  }
  return list;
}

// n = parameters the spec implies plus the gate matrices that gelu models store too;
// empty when it does not fit in 64 bits.
std::optional<std::uint64_t> storedParameterCount(const TransformerSpec& spec) {
  // Example: a gelu model with 2 layers, ffnDim 8 and modelDim 4 adds 2*8*4 = 64 gate values to
  // the spec's count.
  std::optional<std::uint64_t> count = transformerParameterCount(spec);
  if (!count) return std::nullopt;
  if (spec.feedForward != FeedForwardKind::gelu) return count;
  std::uint64_t gates = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(std::uint64_t{spec.layers}, std::uint64_t{spec.ffnDim}, &gates) ||
      __builtin_mul_overflow(gates, std::uint64_t{spec.modelDim}, &gates) ||
      __builtin_add_overflow(*count, gates, &total)) {
    return std::nullopt;
  }
  return total;
}

}  // namespace

ArtifactLimits trainerArtifactLimits() {
  // Fixed limits for trainer use, in the field order of ArtifactLimits.
  return ArtifactLimits{1073741824ULL, 16777216ULL, 536870912ULL, 100000U, 8U};
}

std::vector<NamedTensor> canonicalTensorList(const TransformerWeights& weights) {
  return listTensors<const TransformerWeights, NamedTensor>(weights);
}

std::vector<MutableNamedTensor> canonicalTensorList(TransformerWeights& weights) {
  return listTensors<TransformerWeights, MutableNamedTensor>(weights);
}

Bytes serializeTransformerArtifact(const TransformerSpec& spec, const TransformerWeights& weights,
                                   const std::optional<std::string>& binding) {
  const std::vector<NamedTensor> list = canonicalTensorList(weights);
  std::vector<ArtifactTensorEntry> entries;
  entries.reserve(list.size());
  Bytes payload;
  for (const NamedTensor& item : list) {
    const Tensor& tensor = *item.tensor;
    // A tensor whose values disagree with its shape would give a file no reader accepts.
    if (tensor.values.size() != Tensor::elementCount(tensor.shape)) {
      throw std::invalid_argument("artifact tensor " + item.name +
                                  " values do not match its shape");
    }
    // Each tensor's bytes follow the previous tensor's, so offsets rise in canonical order and the
    // ranges never overlap.
    const std::size_t offset = payload.size();
    for (double v : tensor.values) appendF64(payload, v);
    entries.push_back(
        artifactTensorEntry(item.name, kArtifactDtypeF64, tensor.shape, payload, offset));
  }
  const Bytes manifest = encodeArtifactManifest(entries, transformerSpecHash(spec), binding);
  return assembleArtifact(kModelArtifactMagic, manifest, payload);
}

ArtifactTensorEntry artifactTensorEntry(std::string name, std::uint8_t dtype,
                                        std::vector<std::uint64_t> extents, const Bytes& payload,
                                        std::size_t offset) {
  ArtifactTensorEntry entry;
  entry.name = std::move(name);
  entry.dtype = dtype;
  entry.extents = std::move(extents);
  entry.offset = offset;
  // The range runs from offset to the current end of payload, and the checksum covers exactly
  // those bytes.
  entry.byteCount = payload.size() - offset;
  entry.checksum = hash64(payload.data() + offset, entry.byteCount);
  return entry;
}

Bytes encodeArtifactManifest(std::span<const ArtifactTensorEntry> entries, std::uint64_t specHash,
                             const std::optional<std::string>& binding) {
  Bytes out;
  appendU64(out, specHash);
  // The one-byte flag (0 or 1) tells the parser whether a length-prefixed binding string follows.
  appendU8(out, binding ? 1 : 0);
  if (binding) appendArtifactString(out, *binding);
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    reject("artifact tensor count exceeds uint32");
  }
  appendU32(out, static_cast<std::uint32_t>(entries.size()));
  for (const ArtifactTensorEntry& entry : entries) {
    appendArtifactString(out, entry.name);
    appendU8(out, entry.dtype);
    if (entry.extents.size() > std::numeric_limits<std::uint32_t>::max()) {
      reject("artifact tensor rank exceeds uint32");
    }
    appendU32(out, static_cast<std::uint32_t>(entry.extents.size()));
    for (std::uint64_t extent : entry.extents) appendU64(out, extent);
    appendU64(out, entry.offset);
    appendU64(out, entry.byteCount);
    appendU64(out, entry.checksum);
  }
  return out;
}

Bytes assembleArtifact(std::string_view magic, std::span<const std::uint8_t> manifest,
                       std::span<const std::uint8_t> payload) {
  if (magic.size() != 8) reject("artifact magic must have 8 bytes");
  Bytes image;
  // The header fields appended below take 40 bytes: 8 of magic, 2+2+4 of version, mark and
  // reserved word, then three u64 values.
  image.reserve(kArtifactHeaderBytes + manifest.size() + payload.size());
  appendText(image, magic);
  appendU16(image, kArtifactVersion);
  appendU16(image, kByteOrderMark);
  appendU32(image, 0);
  appendU64(image, manifest.size());
  appendU64(image, payload.size());
  // Zero is written first because artifactChecksum treats these 8 bytes as zero anyway; the real
  // value is patched in afterwards.
  appendU64(image, 0);  // checksum, patched once the image is complete
  appendBytes(image, manifest);
  appendBytes(image, payload);
  patchLe(image, kArtifactChecksumOffset, artifactChecksum(image), 8);
  return image;
}

std::uint64_t artifactChecksum(std::span<const std::uint8_t> image) {
  // The checksum field is hashed as 8 zero bytes, so the value stored there never affects its own
  // hash and writer and reader compute the same result. An image too short to hold the field is
  // hashed whole.
  if (image.size() < kArtifactChecksumOffset + 8) return hash64(image);
  static constexpr std::uint8_t kZeros[8] = {};
  std::uint64_t h = hash64(image.data(), kArtifactChecksumOffset);
  h = hash64Update(h, kZeros, 8);
  const std::size_t rest = kArtifactChecksumOffset + 8;
  return hash64Update(h, image.data() + rest, image.size() - rest);
}

ArtifactHeader parseArtifactHeader(std::span<const std::uint8_t> image, std::string_view magic,
                                   const ArtifactLimits& limits) {
  // The size limit is checked before anything else, so an oversized file is rejected without being
  // hashed.
  if (image.size() > limits.maxFileBytes) reject("artifact exceeds file size limit");
  if (image.size() < kArtifactHeaderBytes) reject("truncated artifact header");
  if (magic.size() != 8 || std::memcmp(image.data(), magic.data(), 8) != 0) {
    reject("artifact magic mismatch");
  }
  // The reader starts after the 8 magic bytes and ends at the header end, so every header read is
  // bounds-checked.
  ArtifactReader reader(image, 8, kArtifactHeaderBytes);
  if (reader.readU16() != kArtifactVersion) reject("unknown artifact version");
  if (reader.readU16() != kByteOrderMark) reject("artifact endian mismatch");
  if (reader.readU32() != 0) reject("artifact reserved header is nonzero");
  ArtifactHeader header;
  header.manifestBytes = reader.readU64();
  header.payloadBytes = reader.readU64();
  const std::uint64_t storedChecksum = reader.readU64();
  if (header.manifestBytes > limits.maxManifestBytes) reject("artifact manifest exceeds limit");
  std::uint64_t total = 0;
  // payloadStart is the header size plus manifest size. The total must equal the file size
  // exactly, so trailing bytes are rejected as well as missing ones.
  if (__builtin_add_overflow(std::uint64_t{kArtifactHeaderBytes}, header.manifestBytes,
                             &header.payloadStart) ||
      __builtin_add_overflow(header.payloadStart, header.payloadBytes, &total)) {
    reject("artifact offset overflows");
  }
  if (total != image.size()) reject("artifact lengths do not match file");
  // The whole-image checksum is checked last, after the lengths have been shown to fit the file.
  if (storedChecksum != artifactChecksum(image)) reject("artifact global checksum mismatch");
  return header;
}

ArtifactManifest parseArtifactManifest(ArtifactReader& reader, const ArtifactLimits& limits) {
  ArtifactManifest manifest;
  manifest.specHash = reader.readU64();
  const std::uint8_t flag = reader.readU8();
  // Only 0 and 1 are valid flags; 1 means a binding string follows.
  if (flag > 1) reject("invalid tokenizer binding flag");
  if (flag == 1) manifest.binding = reader.readString32();
  const std::uint32_t count = reader.readU32();
  if (count > limits.maxTensorCount) reject("artifact tensor count exceeds limit");
  // The smallest entry (empty name, rank 1) takes 41 bytes; reserve no more than fit.
  const std::size_t fitting = (reader.end() - reader.position()) / 41;
  manifest.entries.reserve(std::min<std::size_t>(count, fitting));
  for (std::uint32_t i = 0; i < count; ++i) {
    ArtifactTensorEntry entry;
    entry.name = reader.readString32();
    entry.dtype = reader.readU8();
    const std::uint32_t rank = reader.readU32();
    if (rank == 0 || rank > limits.maxTensorRank) reject("artifact tensor rank exceeds limit");
    // Each extent takes 8 bytes, so this rejects an impossible rank before the reserve below
    // allocates for it.
    if (rank > (reader.end() - reader.position()) / 8) {
      reject("truncated transformer artifact");
    }
    entry.extents.reserve(rank);
    for (std::uint32_t r = 0; r < rank; ++r) entry.extents.push_back(reader.readU64());
    entry.offset = reader.readU64();
    entry.byteCount = reader.readU64();
    entry.checksum = reader.readU64();
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

void validateTensorDirectory(std::span<const ArtifactTensorEntry> entries,
                             std::uint64_t payloadBytes, const ArtifactLimits& limits) {
  // The set holds views into entries' names, which stay alive for the whole call.
  std::unordered_set<std::string_view> names;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(entries.size());
  for (const ArtifactTensorEntry& entry : entries) {
    if (entry.name.empty()) reject("artifact tensor has empty name");
    if (!names.insert(entry.name).second) reject("artifact tensor name is duplicated");
    const std::size_t size = elementSize(entry.dtype);
    if (size == 0) reject("artifact has unknown dtype");
    std::uint64_t elements = 0;
    // A zero extent leaves the element count at 0, so such a tensor must declare a byteCount of 0.
    if (std::find(entry.extents.begin(), entry.extents.end(), 0) == entry.extents.end()) {
      elements = 1;
      for (std::uint64_t extent : entry.extents) {
        if (__builtin_mul_overflow(elements, extent, &elements)) {
          reject("artifact tensor shape overflows");
        }
      }
    }
    std::uint64_t expectedBytes = 0;
    // The declared byteCount must equal the dtype size times the element count. For example, an
    // f64 tensor of shape {3, 4} must declare 96 bytes.
    if (__builtin_mul_overflow(std::uint64_t{size}, elements, &expectedBytes) ||
        expectedBytes != entry.byteCount) {
      reject("artifact tensor byte count mismatch");
    }
    if (entry.byteCount > limits.maxTensorBytes) reject("artifact tensor exceeds size limit");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(entry.offset, entry.byteCount, &end)) {
      reject("artifact offset overflows");
    }
    if (end > payloadBytes) reject("artifact tensor range exceeds payload");
    ranges.emplace_back(entry.offset, end);
  }
  // After sorting by offset, each range must start at or after the previous range's end; ranges
  // that only touch are allowed.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) reject("artifact tensor ranges overlap");
  }
}

std::shared_ptr<const TransformerModel> loadTransformerModel(
    std::span<const std::uint8_t> image, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedBinding, const ArtifactLimits& limits) {
  // Spec validity and the stored size (8 bytes per f64 value) are checked before any weights are
  // allocated.
  if (!validateTransformerSpec(expectedSpec).empty()) reject("expected model spec is invalid");
  const std::optional<std::uint64_t> stored = storedParameterCount(expectedSpec);
  if (!stored || *stored > limits.maxFileBytes / 8) {
    reject("expected model exceeds configured allocation limit");
  }

  const ArtifactHeader header = parseArtifactHeader(image, kModelArtifactMagic, limits);
  // The manifest is read from the header end up to the payload start, and it must consume that
  // window exactly.
  ArtifactReader reader(image, kArtifactHeaderBytes, header.payloadStart);
  const ArtifactManifest manifest = parseArtifactManifest(reader, limits);
  if (!reader.atEnd()) reject("model manifest has trailing bytes");
  if (manifest.specHash != transformerSpecHash(expectedSpec)) reject("model spec hash mismatch");
  // A binding present on only one side, or two bindings with different text, counts as a mismatch.
  if (manifest.binding != expectedBinding) reject("model tokenizer binding mismatch");
  validateTensorDirectory(manifest.entries, header.payloadBytes, limits);

  TransformerWeights weights = allocateTransformerWeights(expectedSpec);
  const std::vector<MutableNamedTensor> list = canonicalTensorList(weights);
  // Entries are matched to the canonical list by position, so the file must list the tensors in
  // the same order as canonicalTensorList, with the same names.
  if (manifest.entries.size() != list.size()) reject("model tensor directory is incomplete");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ArtifactTensorEntry& entry = manifest.entries[i];
    Tensor& tensor = *list[i].tensor;
    if (entry.name != list[i].name || entry.dtype != kArtifactDtypeF64) {
      reject("model tensor identity mismatch");
    }
    if (entry.extents != tensor.shape) reject("model tensor shape mismatch");
    // validateTensorDirectory has already placed this range inside the payload. Because byteCount
    // equals 8 bytes per element of extents that match the tensor's shape, the reads below stay
    // within the entry's bytes.
    const std::uint8_t* bytes = image.data() + header.payloadStart + entry.offset;
    // Each tensor's checksum is verified before its values are decoded.
    if (hash64(bytes, entry.byteCount) != entry.checksum) reject("model tensor checksum mismatch");
    ByteReader values(bytes, entry.byteCount);
    for (double& value : tensor.values) {
      values.readF64(value);
      // A single NaN or infinity rejects the whole model.
      if (!std::isfinite(value)) reject("model tensor contains NaN/Inf");
    }
  }

  // The model is built from a byte vector constructed from the whole image, alongside the expected
  // spec and binding.
  return std::make_shared<const TransformerModel>(
      expectedSpec, std::move(weights), expectedBinding,
      TransformerModel::LoadedImage(Bytes(image.begin(), image.end())));
}

}  // namespace Pelorin::Core::Nivora
