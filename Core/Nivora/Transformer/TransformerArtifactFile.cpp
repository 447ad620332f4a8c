#include <fstream>
#include <stdexcept>
#include <string>

#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Platform/AtomicFile.h"

namespace Pelorin::Core::Nivora {

std::shared_ptr<const TransformerModel> loadTransformerModelFile(
    const std::filesystem::path& path, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedBinding, const ArtifactLimits& limits) {
  const std::uintmax_t size = std::filesystem::file_size(path);
  if (size > limits.maxFileBytes) throw std::invalid_argument("model file exceeds size limit");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open NTM model");
  Bytes image(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // A file that shrank since the size query is cut to what was read; the header's
  // length check then rejects it.
  image.resize(static_cast<std::size_t>(in.gcount()));
  return loadTransformerModel(image, expectedSpec, expectedBinding, limits);
}

void writeArtifactFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  try {
    Platform::writeFileAtomically(path, bytes, ".tmp");
  } catch (const Platform::AtomicWriteError& error) {
    switch (error.step()) {
      case Platform::FileStep::Open:
        throw std::runtime_error("cannot create artifact temporary file");
      case Platform::FileStep::Write:
      case Platform::FileStep::Close:
        throw std::runtime_error("cannot write artifact temporary file");
      case Platform::FileStep::Sync: throw std::runtime_error("cannot flush artifact");
      case Platform::FileStep::Rename:
        throw std::runtime_error("cannot atomically replace artifact");
      case Platform::FileStep::FolderSync:
        // The artifact is already replaced; the writer's message says so.
        throw std::runtime_error(std::string("cannot flush artifact: ") + error.what());
    }
    throw;
  }
}

}  // namespace Pelorin::Core::Nivora
