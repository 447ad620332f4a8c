#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Core/Platform/AtomicFile.h"
#include "Core/Platform/Clock.h"
#include "Core/Platform/FaultInjection.h"
#include "Core/Platform/Process.h"
#include "tests/Support/ScratchFolder.h"

namespace fs = std::filesystem;
using namespace Pelorin::Core::Platform;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void TearDown() override { clearFileFaults(); }
  ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

}  // namespace

TEST_F(AtomicFileTest, WritesAndReplaces) {
  const fs::path target = dir_ / "model.ntm";
  writeFileAtomically(target, std::string_view("first"));
  EXPECT_EQ(readAll(target), "first");
  writeFileAtomically(target, std::string_view("second, longer"), ".part");
  EXPECT_EQ(readAll(target), "second, longer");
  EXPECT_FALSE(fs::exists(dir_ / "model.ntm.part"));
  EXPECT_FALSE(fs::exists(dir_ / "model.ntm.tmp"));
}

// Whatever step fails, the old file stays whole and no temporary is left.
TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  const FileStep steps[] = {FileStep::Open, FileStep::Write, FileStep::Sync, FileStep::Close,
                            FileStep::Rename};
  const fs::path target = dir_ / "network.bin";
  writeFileAtomically(target, std::string_view("old contents"));
  for (FileStep step : steps) {
    injectFileFault(step, ENOSPC);
    EXPECT_THROW(writeFileAtomically(target, std::string_view("new"), ".part"), std::runtime_error)
        << static_cast<int>(step);
    EXPECT_EQ(readAll(target), "old contents") << static_cast<int>(step);
    EXPECT_FALSE(fs::exists(dir_ / "network.bin.part")) << static_cast<int>(step);
  }
}

TEST_F(AtomicFileTest, MissingFolderFails) {
  EXPECT_THROW(writeFileAtomically(dir_ / "no" / "such" / "file", std::string_view("x")),
               std::runtime_error);
}

TEST(Process, ExecutablePathIsThisTest) {
  const fs::path exe = executablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(executableDirectory(), exe.parent_path());
  EXPECT_NE(exe.filename().string().find("AtomicFileTest"), std::string::npos);
}

TEST(Clock, MonotonicNeverGoesBack) {
  std::int64_t last = monotonicNanoseconds();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = monotonicNanoseconds();
    EXPECT_GE(now, last);
    last = now;
  }
}
