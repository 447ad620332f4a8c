#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace Pelorin::Core::Nivora {

// Largest model file (.nivora) that is read: 16 MiB, far beyond any written
// model, and small enough that a wrong path (a device, a huge file) costs
// nothing before it is refused.
inline constexpr std::uint64_t kMaxModelFileBytes = 16777216;

// The whole model file, bytes unchanged, read with the shared bounded reader:
// a pipe is read to its end and a FIFO without a writer reads as empty. Throws
// Platform::FileReadError: a file above kMaxModelFileBytes (TooLarge) is
// refused before it is read; callers give their own texts.
std::string readModelFile(const std::filesystem::path& path);

}  // namespace Pelorin::Core::Nivora
