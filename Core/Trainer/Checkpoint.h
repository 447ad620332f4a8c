#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "Core/Common/Binary.h"
#include "Core/Trainer/TrainingState.h"

// Training checkpoints (.ntt): the complete resumable state of a trainer, bound to the
// hash of its transformer spec and of its training configuration. Layout: the magic
// "NIVONTT1", spec hash, config hash, the six state words, then one record (u64 element
// count + f64 values) per parameter tensor for the weights, the first moments, the second
// moments and the gradient accumulator, each in canonical parameter order; last a hash64
// of every byte before it.
namespace Pelorin::Core::Trainer {

// The texts a build reports checkpoint failures with; both builds read and
// write the same bytes.
struct CheckpointMessages {
  const char* truncated;
  const char* checksum;
  const char* magic;
  const char* spec;
  const char* config;
  const char* tensorShape;
  const char* truncatedTensor;
  const char* trailing;
  const char* nonFiniteTensor;  // null: restored tensor values are not checked
  const char* nonFiniteLoss;
  const char* cannotOpen;
  const char* tooLarge;  // a file longer than this model's checkpoint, refused unread
  const char* createTemporary;
  const char* flushTemporary;
  const char* durableFlush;
  const char* replace;
};

// The CPU trainer's texts, and the device-resident trainer's.
const CheckpointMessages& cpuCheckpointMessages();
const CheckpointMessages& cudaCheckpointMessages();

// The file image of `state`. The four tensor sets are written as they are; they are
// expected to have the same structure. Never throws except std::bad_alloc.
Bytes serializeCheckpoint(const TransformerTrainingState& state, std::uint64_t specHash,
                          std::uint64_t configHash);

// Checks `image` against the hashes and against the tensor shapes already in `state`,
// then replaces every tensor value and state word of `state`. Throws
// std::invalid_argument on the first failing check and leaves `state` untouched. Every
// read is bounded by the image; nothing is allocated from a stored length.
void restoreCheckpoint(std::span<const std::uint8_t> image, std::uint64_t specHash,
                       std::uint64_t configHash, TransformerTrainingState& state,
                       const CheckpointMessages& messages = cpuCheckpointMessages());

// Writes the image durably and atomically (a temporary of its own beside `path`, named
// `path` + ".tmp" + a unique ending, fsync, rename, folder fsync). Throws
// std::runtime_error with the build's text for the failed step; the previous file at
// `path` is then untouched. Only a failed folder fsync comes after the replacement: it
// throws the writer's own AtomicWriteError, whose message says the checkpoint was already
// replaced and why the sync failed.
void saveCheckpoint(const std::filesystem::path& path, const TransformerTrainingState& state,
                    std::uint64_t specHash, std::uint64_t configHash,
                    const CheckpointMessages& messages = cpuCheckpointMessages());

// Writes an image made by serializeCheckpoint, as saveCheckpoint does.
void saveCheckpointImage(const std::filesystem::path& path, const Bytes& image,
                         const CheckpointMessages& messages);

// The length of the checkpoint image of a trainer whose four tensor sets have the
// structure of `weights`: 72 + 4 * (8 * tensors + 8 * values) + 8 bytes.
std::uint64_t checkpointImageBytes(const Nivora::TransformerWeights& weights);

// The whole file, read with the shared bounded reader. Throws
// std::runtime_error(messages.cannotOpen) when it cannot be opened or read, or is not a
// regular file, and std::invalid_argument(messages.tooLarge) for a file longer than
// `maxBytes`, before reading it.
Bytes readCheckpointFile(const std::filesystem::path& path, std::uint64_t maxBytes,
                         const CheckpointMessages& messages);

// Reads the whole file and restores it. A file longer than the image of `state` cannot be
// its checkpoint and is refused unread. Throws std::runtime_error when the file cannot be
// opened or read, otherwise as readCheckpointFile and restoreCheckpoint.
void loadCheckpointFile(const std::filesystem::path& path, std::uint64_t specHash,
                        std::uint64_t configHash, TransformerTrainingState& state,
                        const CheckpointMessages& messages = cpuCheckpointMessages());

}  // namespace Pelorin::Core::Trainer
