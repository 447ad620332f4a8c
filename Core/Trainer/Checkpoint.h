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

// The length of the checkpoint image of `state`: 72 bytes of header, a record of 8 + 8 *
// values bytes per tensor of its four sets, and the 8-byte checksum.
std::uint64_t checkpointImageBytes(const TransformerTrainingState& state);

// Reads a regular file once from start to end and restores it, with the same checks, texts
// and order as restoreCheckpoint. Only the first checkpointImageBytes(state) - 8 bytes are
// kept, so a file of any length is checked in memory bounded by the state's own image:
// the checksum is hashed as the file goes by (its holes without reading them, as the
// zeros they hold), and a longer file can only fail a check on
// those first bytes or end as trailing payload. Throws std::runtime_error(messages.cannotOpen)
// when the file cannot be opened or read or is not a regular file, otherwise as
// restoreCheckpoint; `state` then stays untouched.
void loadCheckpointFile(const std::filesystem::path& path, std::uint64_t specHash,
                        std::uint64_t configHash, TransformerTrainingState& state,
                        const CheckpointMessages& messages = cpuCheckpointMessages());

}  // namespace Pelorin::Core::Trainer
