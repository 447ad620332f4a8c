/*
 * Picks the folder for the program's data files from the environment, falling back to the
 * executable's folder, and makes sure that folder exists before returning the joined path.
 */
#include "Core/Mind/DataFilePath.h"

#include <cstdlib>
#include <system_error>

#include "Core/Platform/Process.h"

namespace Pelorin::Core::Mind {

std::filesystem::path dataFilePath(const std::filesystem::path& fileName) {
  const char* localAppData = std::getenv("LOCALAPPDATA");
  std::filesystem::path folder;
  if (localAppData != nullptr && localAppData[0] != '\0') {
    folder = std::filesystem::path(localAppData) / "Pelorin";
  } else {
    folder = Platform::executableDirectory();
  }
  // The error_code overload keeps create_directories from throwing; an existing folder is not an
  // error.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // lexically_normal collapses "." and ".." parts of a relative `fileName` without touching the
  // filesystem.
  return (folder / fileName).lexically_normal();
}

}  // namespace Pelorin::Core::Mind
