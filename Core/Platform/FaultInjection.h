#pragma once

// Test hooks that make one step of a file write fail, so that tests can show
// what a failed write leaves behind. Per thread; off unless a test arms them.
namespace Pelorin::Core::Platform {

// The steps of an atomic file write, in the order they run. Link gives an
// unnamed temporary its name and runs only for one. FolderSync comes after the
// rename: when it fails the target already holds the new bytes.
enum class FileStep { Open, Write, Sync, Link, Close, Rename, FolderSync };

// The next `step` of a file write on this thread fails with errno `error`.
void injectFileFault(FileStep step, int error);
void clearFileFaults();

// Returns the armed errno for `step` and disarms it, or 0.
int takeInjectedFileFault(FileStep step);

}  // namespace Pelorin::Core::Platform
