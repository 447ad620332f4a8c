#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Platform/FaultInjection.h"

namespace Pelorin::Core::Platform {

// A failed atomic write; `step` says which part failed, `systemError` the
// errno and `path` the file the step acted on (the temporary up to the close,
// for the link the name it was to get; the target for the rename, the folder
// for the folder sync), so callers can give their own texts without reading
// the message. Only a FolderSync failure comes after the target was replaced;
// the message says so.
class AtomicWriteError : public std::runtime_error {
 public:
  AtomicWriteError(FileStep step, int systemError, std::filesystem::path path,
                   const std::string& message)
      : std::runtime_error(message),
        step_(step),
        systemError_(systemError),
        path_(std::move(path)) {}
  FileStep step() const { return step_; }
  int systemError() const { return systemError_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileStep step_;
  int systemError_;
  std::filesystem::path path_;
};

// Writes `bytes` to `target` so that a crash never leaves a half-written file:
// the bytes go to a temporary of this write's own beside the target and are
// fsync'd through the descriptor that wrote them; the temporary is renamed
// over the target and the folder is fsync'd. Where the filesystem supports
// unnamed files (O_TMPFILE) the temporary has no name while it is written, so
// a writer killed then leaves nothing behind, and is linked just before the
// rename; elsewhere it is created under its name. The name, chosen when the
// temporary is opened (failures name it), is `target` + `tempSuffix` + "." +
// process id + "." + a random number, taken exclusively, so no file an earlier
// writer left can block a write. Writers of one target in several threads or
// processes never share a temporary; the last rename wins, and the target
// always holds one writer's complete bytes. Where the link through /proc is
// refused (EPERM, EACCES, ENOENT, EXDEV or ENOSYS, as some sandboxes,
// security profiles and syscall filters do), the unnamed file is dropped and
// the bytes are written again to a named temporary, as where /proc is
// missing; any other link failure throws AtomicWriteError with
// FileStep::Link, its message naming the target.
// Before the rename, any failure removes the temporary, leaves the old target
// as it was and throws AtomicWriteError with the step and the system's reason.
// A failed folder sync throws AtomicWriteError with FileStep::FolderSync: the
// target is then replaced but the replacement may not survive a power loss.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         std::string_view tempSuffix = ".tmp");

void writeFileAtomically(const std::filesystem::path& target, std::string_view text,
                         std::string_view tempSuffix = ".tmp");

}  // namespace Pelorin::Core::Platform
