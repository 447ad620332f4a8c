#include "Core/Trainer/Checkpoint.h"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Platform/AtomicFile.h"

namespace Pelorin::Core::Trainer {
namespace {

constexpr std::string_view kMagic = "NIVONTT1";
constexpr std::size_t kChecksumBytes = 8;
constexpr std::size_t kMinimumBytes = 32;

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

std::array<const Nivora::TransformerWeights*, 4> groupsOf(const TransformerTrainingState& s) {
  return {&s.weights, &s.firstMoments, &s.secondMoments, &s.gradientAccumulator};
}

std::array<Nivora::TransformerWeights*, 4> groupsOf(TransformerTrainingState& s) {
  return {&s.weights, &s.firstMoments, &s.secondMoments, &s.gradientAccumulator};
}

void readTensor(ByteReader& reader, Nivora::Tensor& tensor) {
  std::uint64_t count = 0;
  if (!reader.readU64(count)) reject("truncated NTT checkpoint");
  if (count != tensor.values.size()) reject("NTT tensor shape mismatch");
  // The count now equals an existing tensor's size, so the byte length cannot overflow.
  const std::size_t bytes = tensor.values.size() * sizeof(double);
  std::span<const std::uint8_t> view;
  if (!reader.readView(bytes, view)) reject("truncated NTT tensor");
  ByteReader values(view);
  for (double& value : tensor.values) values.readF64(value);
}

}  // namespace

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
                       std::uint64_t configHash, TransformerTrainingState& state) {
  if (image.size() < kMinimumBytes) reject("truncated NTT checkpoint");
  const std::size_t n = image.size() - kChecksumBytes;
  const std::span<const std::uint8_t> payload = image.first(n);
  std::uint64_t stored = 0;
  ByteReader(image.subspan(n)).readU64(stored);
  if (stored != hash64(payload)) reject("NTT checksum mismatch");

  ByteReader reader(payload);
  if (!reader.expectText(kMagic)) reject("unknown NTT checkpoint format");
  std::uint64_t fileSpecHash = 0;
  std::uint64_t fileConfigHash = 0;
  if (!reader.readU64(fileSpecHash)) reject("truncated NTT checkpoint");
  if (fileSpecHash != specHash) reject("NTT model spec mismatch");
  if (!reader.readU64(fileConfigHash)) reject("truncated NTT checkpoint");
  if (fileConfigHash != configHash) reject("NTT training config mismatch");

  // Everything is read into a copy; the caller's state changes only at the end.
  TransformerTrainingState next = state;
  if (!reader.readU64(next.step) || !reader.readU64(next.sequenceCount) ||
      !reader.readU64(next.rngState) || !reader.readU64(next.accumulatedExamples) ||
      !reader.readF64(next.accumulatedLoss) || !reader.readU64(next.windowStartSequenceCount)) {
    reject("truncated NTT checkpoint");
  }
  for (Nivora::TransformerWeights* group : groupsOf(next)) {
    for (const ParameterEntry& entry : parameterTensors(*group)) readTensor(reader, *entry.tensor);
  }
  if (!reader.atEnd()) reject("NTT checkpoint has trailing payload");

  for (const Nivora::TransformerWeights* group : groupsOf(std::as_const(next))) {
    for (const ConstParameterEntry& entry : parameterTensors(*group)) {
      for (double value : entry.tensor->values) {
        if (!std::isfinite(value)) reject("NTT contains non-finite tensor state");
      }
    }
  }
  if (!std::isfinite(next.accumulatedLoss)) reject("NTT contains non-finite loss");
  state = std::move(next);
}

void saveCheckpoint(const std::filesystem::path& path, const TransformerTrainingState& state,
                    std::uint64_t specHash, std::uint64_t configHash) {
  const Bytes image = serializeCheckpoint(state, specHash, configHash);
  try {
    Platform::writeFileAtomically(path, image, ".tmp");
  } catch (const Platform::AtomicWriteError& error) {
    switch (error.step()) {
      case Platform::FileStep::Open:
        throw std::runtime_error("cannot create temporary NTT checkpoint");
      case Platform::FileStep::Write:
      case Platform::FileStep::Close:
        throw std::runtime_error("cannot flush temporary NTT checkpoint");
      case Platform::FileStep::Sync:
        throw std::runtime_error("cannot durably flush temporary NTT checkpoint");
      case Platform::FileStep::Rename:
        throw std::runtime_error("cannot atomically replace NTT checkpoint");
      case Platform::FileStep::FolderSync:
        // The checkpoint is already replaced; the writer's message says so.
        throw std::runtime_error(std::string("cannot durably flush temporary NTT checkpoint: ") +
                                 error.what());
    }
    throw;
  }
}

void loadCheckpointFile(const std::filesystem::path& path, std::uint64_t specHash,
                        std::uint64_t configHash, TransformerTrainingState& state) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open NTT checkpoint");
  const Bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot open NTT checkpoint");
  restoreCheckpoint(image, specHash, configHash, state);
}

}  // namespace Pelorin::Core::Trainer
