#include <stdexcept>
#include <string>

#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Platform/AtomicFile.h"
#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Nivora {

std::shared_ptr<const TransformerModel> loadTransformerModelFile(
    const std::filesystem::path& path, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedBinding, const ArtifactLimits& limits) {
  const std::uintmax_t size = std::filesystem::file_size(path);
  if (size > limits.maxFileBytes) throw std::invalid_argument("model file exceeds size limit");
  // The read checks again: the path may name another file by now. A file that shrank
  // since the size query is read as it is; the header's length check then rejects it.
  Bytes image;
  try {
    image =
        Platform::readFileBytesWithin(path, limits.maxFileBytes, Platform::NonRegularFile::Refuse);
  } catch (const Platform::FileReadError& error) {
    if (error.problem() == Platform::FileReadProblem::TooLarge) {
      throw std::invalid_argument("model file exceeds size limit");
    }
    throw std::runtime_error("cannot open NTM model");
  }
  return loadTransformerModel(image, expectedSpec, expectedBinding, limits);
}

void writeArtifactFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  try {
    Platform::writeFileAtomically(path, bytes, ".tmp");
  } catch (const Platform::AtomicWriteError& error) {
    switch (error.step()) {
      // A temporary that cannot get its name was not created either.
      case Platform::FileStep::Open:
      case Platform::FileStep::Link:
        throw std::runtime_error("cannot create artifact temporary file");
      case Platform::FileStep::Write:
      case Platform::FileStep::Close:
        throw std::runtime_error("cannot write artifact temporary file");
      case Platform::FileStep::Sync: throw std::runtime_error("cannot flush artifact");
      case Platform::FileStep::Rename:
        throw std::runtime_error("cannot atomically replace artifact");
      case Platform::FileStep::FolderSync:
        // No step's text fits: the artifact is already replaced, and the writer's message
        // says so and why the sync failed.
        throw;
    }
    throw;
  }
}

}  // namespace Pelorin::Core::Nivora
