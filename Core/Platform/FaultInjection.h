#pragma once

// Test hooks that make one step of a file write fail, so that tests can show
// what a failed write leaves behind. Per thread; off unless a test arms them.
namespace Pelorin::Core::Platform {

enum class FileStep { Open, Write, Sync, Close, Rename };

// The next `step` of a file write on this thread fails with errno `error`.
void injectFileFault(FileStep step, int error);
void clearFileFaults();

// Returns the armed errno for `step` and disarms it, or 0.
int takeInjectedFileFault(FileStep step);

}  // namespace Pelorin::Core::Platform
