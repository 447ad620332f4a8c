#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// What a user may name where a program expects a plain file: an endless device, a FIFO
// nobody writes to, a folder, a huge file and an empty one.
namespace test_support {

enum class FileKind { EndlessDevice, FifoWithoutWriter, Folder, HugeSparseFile, EmptyFile };

inline constexpr std::array<FileKind, 5> kFileKinds = {
    FileKind::EndlessDevice, FileKind::FifoWithoutWriter, FileKind::Folder,
    FileKind::HugeSparseFile, FileKind::EmptyFile};

inline const char* fileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::EndlessDevice: return "/dev/zero";
    case FileKind::FifoWithoutWriter: return "FIFO without a writer";
    case FileKind::Folder: return "folder";
    case FileKind::HugeSparseFile: return "2 GiB sparse file";
    case FileKind::EmptyFile: return "empty file";
  }
  return "?";
}

// Puts a file of `kind` at `path`, creating its folder: the device as a link to /dev/zero
// (so every program sees the same name), the huge file as 2 GiB of holes.
inline void placeFileKind(FileKind kind, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case FileKind::EndlessDevice: std::filesystem::create_symlink("/dev/zero", path); return;
    case FileKind::FifoWithoutWriter:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
      return;
    case FileKind::Folder: std::filesystem::create_directory(path); return;
    case FileKind::HugeSparseFile:
      std::ofstream(path).close();
      std::filesystem::resize_file(path, std::uintmax_t{2} << 30);
      return;
    case FileKind::EmptyFile: std::ofstream(path).close(); return;
  }
}

}  // namespace test_support
