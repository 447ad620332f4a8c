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

// The file image of `state`. The four tensor sets are written as they are; they are
// expected to have the same structure. Never throws except std::bad_alloc.
Bytes serializeCheckpoint(const TransformerTrainingState& state, std::uint64_t specHash,
                          std::uint64_t configHash);

// Checks `image` against the hashes and against the tensor shapes already in `state`,
// then replaces every tensor value and state word of `state`. Throws
// std::invalid_argument on the first failing check and leaves `state` untouched. Every
// read is bounded by the image; nothing is allocated from a stored length.
void restoreCheckpoint(std::span<const std::uint8_t> image, std::uint64_t specHash,
                       std::uint64_t configHash, TransformerTrainingState& state);

// Writes the image durably and atomically (a temporary of its own beside `path`, named
// `path` + ".tmp" + a unique ending, fsync, rename, folder fsync). Throws
// std::runtime_error on failure; the previous file at `path` is then untouched, except
// after a failed folder fsync, whose message says the checkpoint is already replaced.
void saveCheckpoint(const std::filesystem::path& path, const TransformerTrainingState& state,
                    std::uint64_t specHash, std::uint64_t configHash);

// Reads the whole file and restores it. Throws std::runtime_error when the file cannot be
// opened or read, otherwise as restoreCheckpoint.
void loadCheckpointFile(const std::filesystem::path& path, std::uint64_t specHash,
                        std::uint64_t configHash, TransformerTrainingState& state);

}  // namespace Pelorin::Core::Trainer
