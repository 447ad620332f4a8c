#include "Core/Nivora/Tokenizer/TokenizerArtifactFile.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Core/Platform/AtomicFile.h"

namespace Pelorin::Core::Nivora {

void publishTokenizerArtifact(const std::string& output, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target(output);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());

  // rename replaces the old file in one step, which is why it is not deleted
  // beforehand: a failed publish keeps it. The temporary sits beside the
  // target, so the rename never crosses volumes.
  try {
    Platform::writeFileAtomically(target, bytes, ".tmp");
  } catch (const Platform::AtomicWriteError& error) {
    const std::string reason =
        std::error_code(error.systemError(), std::generic_category()).message();
    switch (error.step()) {
      // A temporary that cannot get its name was not created either.
      case Platform::FileStep::Open:
      case Platform::FileStep::Link: throw std::runtime_error("cannot create tokenizer artifact");
      case Platform::FileStep::Write:
      case Platform::FileStep::Close: throw std::runtime_error("cannot write tokenizer artifact");
      // The flush to disk and the folder sync are this writer's own steps, so their texts
      // say why they failed.
      case Platform::FileStep::Sync:
        throw std::runtime_error("cannot flush tokenizer artifact to disk: " + reason);
      case Platform::FileStep::Rename:
        throw std::runtime_error("cannot publish tokenizer artifact: " + reason);
      case Platform::FileStep::FolderSync:
        // The artifact is already published; the writer's message says so.
        throw;
    }
    throw;
  }
}

}  // namespace Pelorin::Core::Nivora
