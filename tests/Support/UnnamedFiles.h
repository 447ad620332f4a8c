#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

// Whether an atomic write into `folder` writes an unnamed temporary (O_TMPFILE)
// and links it in through /proc, so that it has a link step at all; elsewhere
// the temporary is named from the start.
inline bool linksUnnamedTemporaries(const std::filesystem::path& folder) {
  if (::access("/proc/self/fd", X_OK) != 0) return false;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
