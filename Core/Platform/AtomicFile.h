#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Core/Platform/FaultInjection.h"

namespace Pelorin::Core::Platform {

// A failed atomic write; `step` says which part failed, so callers can give
// their own texts without reading the message.
class AtomicWriteError : public std::runtime_error {
 public:
  AtomicWriteError(FileStep step, const std::string& message)
      : std::runtime_error(message), step_(step) {}
  FileStep step() const { return step_; }

 private:
  FileStep step_;
};

// Writes `bytes` to `target` so that a crash never leaves a half-written file:
// the bytes go to `target` + `tempSuffix` beside it, are flushed and fsync'd,
// the temporary is renamed over the target and the folder is fsync'd. On any
// failure the temporary is removed, the old target is left as it was, and
// AtomicWriteError is thrown with the step and the system's reason.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         std::string_view tempSuffix = ".tmp");

void writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string_view tempSuffix = ".tmp");

}  // namespace Pelorin::Core::Platform
