/*
 * Reads a model file through the platform's bounded reader, capped at kMaxModelFileBytes.
 */
#include "Core/Nivora/ModelFile.h"

#include "Core/Platform/FileRead.h"

namespace Pelorin::Core::Nivora {

std::string readModelFile(const std::filesystem::path& path) {
  return Platform::readFileWithin(path, kMaxModelFileBytes, Platform::NonRegularFile::ReadToLimit);
}

}  // namespace Pelorin::Core::Nivora
