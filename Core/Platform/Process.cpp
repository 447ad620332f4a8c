/*
 * Both functions read the /proc/self/exe link: executablePath throws when it cannot, while
 * executableDirectory falls back instead.
 */
#include "Core/Platform/Process.h"

#include <stdexcept>
#include <system_error>

namespace Pelorin::Core::Platform {

std::filesystem::path executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot read the executable path: " + error.message());
  return path;
}

std::filesystem::path executableDirectory() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return path.parent_path();
  // When this also fails, the error_code overload returns an empty path instead of throwing.
  return std::filesystem::current_path(error);
}

}  // namespace Pelorin::Core::Platform
