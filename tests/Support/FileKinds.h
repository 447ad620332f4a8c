#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/Support/FifoWriter.h"

// What a user may name where a program expects a plain file: an endless device, a FIFO
// whose writer closes without writing, a folder, a huge file and an empty one.
namespace test_support {

enum class FileKind { EndlessDevice, FifoClosedUnwritten, Folder, HugeSparseFile, EmptyFile };

inline constexpr std::array<FileKind, 5> kFileKinds = {
    FileKind::EndlessDevice, FileKind::FifoClosedUnwritten, FileKind::Folder,
    FileKind::HugeSparseFile, FileKind::EmptyFile};

inline const char* fileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::EndlessDevice: return "/dev/zero";
    case FileKind::FifoClosedUnwritten: return "FIFO whose writer closes without writing";
    case FileKind::Folder: return "folder";
    case FileKind::HugeSparseFile: return "2 GiB sparse file";
    case FileKind::EmptyFile: return "empty file";
  }
  return "?";
}

// Puts a file of `kind` at `path`, creating its folder: the device as a link to /dev/zero
// (so every program sees the same name), the huge file as 2 GiB of holes. The FIFO comes
// with its writer, which opens it as soon as a reader has and closes it again; keep it
// until the reader is done.
[[nodiscard]] inline std::unique_ptr<FifoWriter> placeFileKind(FileKind kind,
                                                               const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case FileKind::EndlessDevice: std::filesystem::create_symlink("/dev/zero", path); break;
    case FileKind::FifoClosedUnwritten:
      makeFifo(path);
      return std::make_unique<FifoWriter>(path, "", std::chrono::milliseconds(0));
    case FileKind::Folder: std::filesystem::create_directory(path); break;
    case FileKind::HugeSparseFile:
      std::ofstream(path).close();
      std::filesystem::resize_file(path, std::uintmax_t{2} << 30);
      break;
    case FileKind::EmptyFile: std::ofstream(path).close(); break;
  }
  return nullptr;
}

}  // namespace test_support
