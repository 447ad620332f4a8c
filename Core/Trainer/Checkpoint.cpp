#include "Core/Trainer/Checkpoint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Platform/AtomicFile.h"
#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Trainer {
namespace {

constexpr std::string_view kMagic = "NIVONTT1";
constexpr std::size_t kChecksumBytes = 8;
constexpr std::size_t kMinimumBytes = 32;

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

constexpr CheckpointMessages kCpuMessages{
    "truncated NTT checkpoint",
    "NTT checksum mismatch",
    "unknown NTT checkpoint format",
    "NTT model spec mismatch",
    "NTT training config mismatch",
    "NTT tensor shape mismatch",
    "truncated NTT tensor",
    "NTT checkpoint has trailing payload",
    "NTT contains non-finite tensor state",
    "NTT contains non-finite loss",
    "cannot open NTT checkpoint",
    "cannot create temporary NTT checkpoint",
    "cannot flush temporary NTT checkpoint",
    "cannot durably flush temporary NTT checkpoint",
    "cannot atomically replace NTT checkpoint",
};

constexpr CheckpointMessages kCudaMessages{
    "truncated CUDA NTT checkpoint",
    "CUDA NTT checksum mismatch",
    "unknown CUDA NTT format",
    "CUDA NTT model spec mismatch",
    "CUDA NTT training config mismatch",
    "CUDA NTT tensor shape mismatch",
    "truncated CUDA NTT tensor",
    "CUDA NTT trailing payload",
    nullptr,
    "CUDA NTT non-finite loss",
    "cannot open CUDA NTT checkpoint",
    "cannot create CUDA NTT temporary",
    "cannot flush CUDA NTT temporary",
    "cannot atomically replace CUDA NTT",
    "cannot atomically replace CUDA NTT",
};

std::array<const Nivora::TransformerWeights*, 4> groupsOf(const TransformerTrainingState& s) {
  return {&s.weights, &s.firstMoments, &s.secondMoments, &s.gradientAccumulator};
}

std::array<Nivora::TransformerWeights*, 4> groupsOf(TransformerTrainingState& s) {
  return {&s.weights, &s.firstMoments, &s.secondMoments, &s.gradientAccumulator};
}

void readTensor(ByteReader& reader, Nivora::Tensor& tensor, const CheckpointMessages& messages) {
  std::uint64_t count = 0;
  if (!reader.readU64(count)) reject(messages.truncated);
  if (count != tensor.values.size()) reject(messages.tensorShape);
  // The count now equals an existing tensor's size, so the byte length cannot overflow.
  const std::size_t bytes = tensor.values.size() * sizeof(double);
  std::span<const std::uint8_t> view;
  if (!reader.readView(bytes, view)) reject(messages.truncatedTensor);
  ByteReader values(view);
  for (double& value : tensor.values) values.readF64(value);
}

// The checks after the checksum, on the first bytes of a payload whose checksum matched:
// all of them, or, when `payloadGoesOn`, at least the state's own payload length of them.
// Those are all a matching image has, so every read below stays within them, and a longer
// payload fails here just as it would whole: at the first check its bytes fail, or, when
// every record fits, as trailing payload.
void restoreCheckedPayload(std::span<const std::uint8_t> payload, bool payloadGoesOn,
                           std::uint64_t specHash, std::uint64_t configHash,
                           TransformerTrainingState& state, const CheckpointMessages& messages) {
  ByteReader reader(payload);
  if (!reader.expectText(kMagic)) reject(messages.magic);
  std::uint64_t fileSpecHash = 0;
  std::uint64_t fileConfigHash = 0;
  if (!reader.readU64(fileSpecHash)) reject(messages.truncated);
  if (fileSpecHash != specHash) reject(messages.spec);
  if (!reader.readU64(fileConfigHash)) reject(messages.truncated);
  if (fileConfigHash != configHash) reject(messages.config);

  // Everything is read into a copy; the caller's state changes only at the end.
  TransformerTrainingState next = state;
  if (!reader.readU64(next.step) || !reader.readU64(next.sequenceCount) ||
      !reader.readU64(next.rngState) || !reader.readU64(next.accumulatedExamples) ||
      !reader.readF64(next.accumulatedLoss) || !reader.readU64(next.windowStartSequenceCount)) {
    reject(messages.truncated);
  }
  for (Nivora::TransformerWeights* group : groupsOf(next)) {
    for (const ParameterEntry& entry : parameterTensors(*group))
      readTensor(reader, *entry.tensor, messages);
  }
  if (payloadGoesOn || !reader.atEnd()) reject(messages.trailing);

  if (messages.nonFiniteTensor != nullptr) {
    for (const Nivora::TransformerWeights* group : groupsOf(std::as_const(next))) {
      for (const ConstParameterEntry& entry : parameterTensors(*group)) {
        for (double value : entry.tensor->values) {
          if (!std::isfinite(value)) reject(messages.nonFiniteTensor);
        }
      }
    }
  }
  if (!std::isfinite(next.accumulatedLoss)) reject(messages.nonFiniteLoss);
  state = std::move(next);
}

// hash64 of every byte fed to it but the last eight, which it keeps: the checksum of a
// file whose end shows only when it comes.
class HashBeforeLastEight {
 public:
  void feed(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= kChecksumBytes) {
      hash_ = hash64Update(hash_, last_.data(), lastCount_);
      hash_ = hash64Update(hash_, bytes.data(), bytes.size() - kChecksumBytes);
      std::copy(bytes.end() - kChecksumBytes, bytes.end(), last_.begin());
      lastCount_ = kChecksumBytes;
      return;
    }
    // The kept bytes that are no longer among the last eight go into the hash first.
    const std::size_t spill =
        lastCount_ + bytes.size() > kChecksumBytes ? lastCount_ + bytes.size() - kChecksumBytes : 0;
    hash_ = hash64Update(hash_, last_.data(), spill);
    std::copy(last_.begin() + spill, last_.begin() + lastCount_, last_.begin());
    lastCount_ -= spill;
    std::copy(bytes.begin(), bytes.end(), last_.begin() + lastCount_);
    lastCount_ += bytes.size();
  }

  // As feed over `count` zero bytes, without them at hand.
  void feedZeros(std::uint64_t count) {
    if (count < kChecksumBytes) {
      const std::array<std::uint8_t, kChecksumBytes> zeros{};
      feed(std::span(zeros).first(static_cast<std::size_t>(count)));
      return;
    }
    hash_ = hash64Update(hash_, last_.data(), lastCount_);
    hash_ = hash64UpdateZeros(hash_, count - kChecksumBytes);
    last_.fill(0);
    lastCount_ = kChecksumBytes;
  }

  std::uint64_t hash() const { return hash_; }

  // The last eight bytes as the stored checksum; only once eight came.
  std::uint64_t lastEight() const {
    std::uint64_t value = 0;
    ByteReader(last_).readU64(value);
    return value;
  }

 private:
  std::uint64_t hash_ = kHash64Basis;
  std::array<std::uint8_t, kChecksumBytes> last_{};
  std::size_t lastCount_ = 0;
};

}  // namespace

const CheckpointMessages& cpuCheckpointMessages() { return kCpuMessages; }
const CheckpointMessages& cudaCheckpointMessages() { return kCudaMessages; }

Bytes serializeCheckpoint(const TransformerTrainingState& state, std::uint64_t specHash,
                          std::uint64_t configHash) {
  Bytes out;
  appendText(out, kMagic);
  appendU64(out, specHash);
  appendU64(out, configHash);
  appendU64(out, state.step);
  appendU64(out, state.sequenceCount);
  appendU64(out, state.rngState);
  appendU64(out, state.accumulatedExamples);
  appendF64(out, state.accumulatedLoss);
  appendU64(out, state.windowStartSequenceCount);
  for (const Nivora::TransformerWeights* group : groupsOf(state)) {
    for (const ConstParameterEntry& entry : parameterTensors(*group)) {
      appendU64(out, entry.tensor->values.size());
      for (double value : entry.tensor->values) appendF64(out, value);
    }
  }
  appendU64(out, hash64(std::span<const std::uint8_t>(out)));
  return out;
}

void restoreCheckpoint(std::span<const std::uint8_t> image, std::uint64_t specHash,
                       std::uint64_t configHash, TransformerTrainingState& state,
                       const CheckpointMessages& messages) {
  if (image.size() < kMinimumBytes) reject(messages.truncated);
  const std::size_t n = image.size() - kChecksumBytes;
  const std::span<const std::uint8_t> payload = image.first(n);
  std::uint64_t stored = 0;
  ByteReader(image.subspan(n)).readU64(stored);
  if (stored != hash64(payload)) reject(messages.checksum);
  restoreCheckedPayload(payload, false, specHash, configHash, state, messages);
}

void saveCheckpoint(const std::filesystem::path& path, const TransformerTrainingState& state,
                    std::uint64_t specHash, std::uint64_t configHash,
                    const CheckpointMessages& messages) {
  saveCheckpointImage(path, serializeCheckpoint(state, specHash, configHash), messages);
}

void saveCheckpointImage(const std::filesystem::path& path, const Bytes& image,
                         const CheckpointMessages& messages) {
  try {
    Platform::writeFileAtomically(path, image, ".tmp");
  } catch (const Platform::AtomicWriteError& error) {
    switch (error.step()) {
      // A temporary that cannot get its name was not created either.
      case Platform::FileStep::Open:
      case Platform::FileStep::Link: throw std::runtime_error(messages.createTemporary);
      case Platform::FileStep::Write:
      case Platform::FileStep::Close: throw std::runtime_error(messages.flushTemporary);
      case Platform::FileStep::Sync: throw std::runtime_error(messages.durableFlush);
      case Platform::FileStep::Rename: throw std::runtime_error(messages.replace);
      case Platform::FileStep::FolderSync:
        // No step's text fits: the checkpoint is already replaced, and the writer's
        // message says so and why the sync failed.
        throw;
    }
    throw;
  }
}

std::uint64_t checkpointImageBytes(const TransformerTrainingState& state) {
  std::uint64_t records = 0;
  for (const Nivora::TransformerWeights* group : groupsOf(state)) {
    for (const ConstParameterEntry& entry : parameterTensors(*group)) {
      records += 8 + 8 * static_cast<std::uint64_t>(entry.tensor->values.size());
    }
  }
  return 72 + records + kChecksumBytes;
}

void loadCheckpointFile(const std::filesystem::path& path, std::uint64_t specHash,
                        std::uint64_t configHash, TransformerTrainingState& state,
                        const CheckpointMessages& messages) {
  // Of the payload only what a checkpoint of `state` can hold is kept.
  const std::uint64_t kept = checkpointImageBytes(state) - kChecksumBytes;
  Bytes head;
  HashBeforeLastEight checksum;
  std::uint64_t size = 0;
  try {
    Platform::RegularFileStream file(path);
    head.reserve(static_cast<std::size_t>(std::min(kept, file.sizeAtOpen())));
    // Appends the next `count` bytes of the file to `head` as far as it keeps them.
    const auto keep = [&](std::uint64_t count, const std::uint8_t* bytes) {
      const auto taken = static_cast<std::size_t>(std::min(count, kept - head.size()));
      if (head.size() + taken > head.capacity()) {
        // The file grew since its size was taken: grow, but never past `kept`.
        head.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(kept, std::max(2 * head.capacity(), head.size() + taken))));
      }
      if (bytes == nullptr) {
        head.resize(head.size() + taken, 0);
      } else {
        head.insert(head.end(), bytes, bytes + taken);
      }
    };
    for (Platform::FilePiece piece = file.next(); !piece.atEnd(); piece = file.next()) {
      if (piece.zeros != 0) {
        keep(piece.zeros, nullptr);
        checksum.feedZeros(piece.zeros);
        size += piece.zeros;
      } else {
        keep(piece.bytes.size(), piece.bytes.data());
        checksum.feed(piece.bytes);
        size += piece.bytes.size();
      }
    }
  } catch (const Platform::FileReadError&) {
    throw std::runtime_error(messages.cannotOpen);
  }

  if (size < kMinimumBytes) reject(messages.truncated);
  if (checksum.lastEight() != checksum.hash()) reject(messages.checksum);
  const std::uint64_t n = size - kChecksumBytes;
  const std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(n, head.size()));
  restoreCheckedPayload(std::span<const std::uint8_t>(head).first(known), n > known, specHash,
                        configHash, state, messages);
}

}  // namespace Pelorin::Core::Trainer
