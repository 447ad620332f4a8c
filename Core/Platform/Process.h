#pragma once

#include <filesystem>

namespace Pelorin::Core::Platform {

// The running executable's full path (from /proc/self/exe). Throws
// std::runtime_error when the system cannot tell.
std::filesystem::path executablePath();

// The folder that holds the running executable; the current working folder
// when the system cannot tell (empty when that is unknown too). Never throws.
std::filesystem::path executableDirectory();

}  // namespace Pelorin::Core::Platform
