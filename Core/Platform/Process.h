#pragma once

#include <filesystem>

namespace Pelorin::Core::Platform {

// The running executable's full path (from /proc/self/exe). Throws
// std::runtime_error when the system cannot tell.
std::filesystem::path executablePath();

// The folder that holds the running executable.
std::filesystem::path executableDirectory();

}  // namespace Pelorin::Core::Platform
