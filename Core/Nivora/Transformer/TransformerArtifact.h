#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Transformer/ArtifactReader.h"
#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

// The model artifact: a little-endian image of a 40-byte header (magic, version, byte-order
// mark, reserved word, manifest length, payload length, checksum), the manifest (spec hash,
// tokenizer binding, tensor directory) and the payload of tensor bytes. The header and
// directory functions are generic; the magic is an argument.
namespace Pelorin::Core::Nivora {

inline constexpr std::string_view kModelArtifactMagic = "NIVONTM1";
inline constexpr std::size_t kArtifactHeaderBytes = 40;
inline constexpr std::size_t kArtifactChecksumOffset = 32;

// Element codes of a directory entry: 1 float64, 2 four-byte integers, 3 single bytes.
inline constexpr std::uint8_t kArtifactDtypeF64 = 1;
inline constexpr std::uint8_t kArtifactDtypeU32 = 2;
inline constexpr std::uint8_t kArtifactDtypeU8 = 3;

// Bounds the reader checks before it allocates anything.
struct ArtifactLimits {
  std::uint64_t maxFileBytes = 0;
  std::uint64_t maxManifestBytes = 0;
  std::uint64_t maxTensorBytes = 0;  // largest byte count of one tensor
  std::uint32_t maxTensorCount = 0;
  std::uint32_t maxTensorRank = 0;
};

// The limits the trainer applies to the artifacts it reads.
ArtifactLimits trainerArtifactLimits();

struct ArtifactTensorEntry {
  std::string name;
  std::uint8_t dtype = kArtifactDtypeF64;
  std::vector<std::uint64_t> extents;  // outermost first
  std::uint64_t offset = 0;            // relative to the start of the payload
  std::uint64_t byteCount = 0;
  std::uint64_t checksum = 0;  // hash64 of the tensor's bytes
};

struct ArtifactHeader {
  std::uint64_t manifestBytes = 0;
  std::uint64_t payloadBytes = 0;
  std::uint64_t payloadStart = 0;  // 40 + manifestBytes
};

struct ArtifactManifest {
  std::uint64_t specHash = 0;
  std::optional<std::string> binding;
  std::vector<ArtifactTensorEntry> entries;
};

struct NamedTensor {
  std::string name;
  const Tensor* tensor = nullptr;
};

struct MutableNamedTensor {
  std::string name;
  Tensor* tensor = nullptr;
};

// The names and order in which a model's tensors are stored: token_embedding, the nine
// tensors of every layer ("layers.<i>.attention_norm" .. "layers.<i>.ffn_down", the gate
// always included), final_norm, and output_embedding only when it holds values. The
// pointers refer into `weights`.
std::vector<NamedTensor> canonicalTensorList(const TransformerWeights& weights);
std::vector<MutableNamedTensor> canonicalTensorList(TransformerWeights& weights);

// The artifact image of a model. Deterministic. Throws std::invalid_argument when a
// text is longer than a 32-bit length allows or a tensor's values do not match its shape.
Bytes serializeTransformerArtifact(const TransformerSpec& spec, const TransformerWeights& weights,
                                   const std::optional<std::string>& binding);

// The entry of the tensor whose bytes run from `offset` to the end of `payload`.
ArtifactTensorEntry artifactTensorEntry(std::string name, std::uint8_t dtype,
                                        std::vector<std::uint64_t> extents, const Bytes& payload,
                                        std::size_t offset);

// The manifest bytes for these entries. Throws std::invalid_argument for a text longer
// than a 32-bit length allows.
Bytes encodeArtifactManifest(std::span<const ArtifactTensorEntry> entries, std::uint64_t specHash,
                             const std::optional<std::string>& binding);

// The header, manifest and payload, with the checksum patched in last. Throws
// std::invalid_argument unless the magic has exactly 8 bytes.
Bytes assembleArtifact(std::string_view magic, std::span<const std::uint8_t> manifest,
                       std::span<const std::uint8_t> payload);

// hash64 of the image with the eight bytes at offsets 32..39 taken as zero (an image
// shorter than that is hashed as it is).
std::uint64_t artifactChecksum(std::span<const std::uint8_t> image);

// Checks the header and returns the lengths. Throws std::invalid_argument with the
// failing check's message (size limit, truncation, magic, version, byte order, reserved
// word, manifest limit, offset overflow, lengths, checksum).
ArtifactHeader parseArtifactHeader(std::span<const std::uint8_t> image, std::string_view magic,
                                   const ArtifactLimits& limits);

// Reads the manifest from the reader (positioned at its start) up to the directory's last
// entry; the caller checks that the reader then stands at the window's end. Throws
// std::invalid_argument on a truncated window, a bad binding flag, or a tensor count or
// rank beyond the limits.
ArtifactManifest parseArtifactManifest(ArtifactReader& reader, const ArtifactLimits& limits);

// Checks names, dtypes, shapes against byte counts, the size limit and that the byte
// ranges fit the payload without overlapping. Throws std::invalid_argument.
void validateTensorDirectory(std::span<const ArtifactTensorEntry> entries,
                             std::uint64_t payloadBytes, const ArtifactLimits& limits);

// Reads a model artifact that must belong to `expectedSpec` and `expectedBinding` (both
// absent, or equal texts). Every check throws std::invalid_argument with its message;
// the model's own construction may throw the forward pass's exceptions. The returned
// model reports exactly `image` as its artifact.
std::shared_ptr<const TransformerModel> loadTransformerModel(
    std::span<const std::uint8_t> image, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedBinding, const ArtifactLimits& limits);

// Reads the whole file (after checking its size against the limit) and loads it. Throws
// std::filesystem::filesystem_error when the size cannot be queried (a FIFO or a device
// has none), std::invalid_argument("model file exceeds size limit"),
// std::runtime_error("cannot open NTM model") when it cannot be opened or read or is not
// a regular file, or what loadTransformerModel throws.
std::shared_ptr<const TransformerModel> loadTransformerModelFile(
    const std::filesystem::path& path, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedBinding, const ArtifactLimits& limits);

// Replaces the file at `path` with `bytes` so that a reader sees either the old or the
// new file, never a part: the bytes go to a temporary of this write's own beside it
// (path + ".tmp" + a unique ending), reach the disk, and the temporary is moved over
// the target. Throws std::runtime_error naming the failed step; the file at `path` is
// then untouched and no temporary is left. Only a failed folder sync comes after the
// replacement: it throws the writer's own Platform::AtomicWriteError, whose message says
// the file was already replaced and why the sync failed.
void writeArtifactFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace Pelorin::Core::Nivora
