#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace Pelorin::Core::Platform {

// Writes `bytes` to `target` so that a crash never leaves a half-written file:
// the bytes go to `target` + `tempSuffix` beside it, are flushed and fsync'd,
// the temporary is renamed over the target and the folder is fsync'd. On any
// failure the temporary is removed, the old target is left as it was, and
// std::runtime_error is thrown with the step and the system's reason.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         std::string_view tempSuffix = ".tmp");

void writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string_view tempSuffix = ".tmp");

}  // namespace Pelorin::Core::Platform
