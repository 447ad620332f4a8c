#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Core/Nivora/Tokenizer/TokenizerArtifactFile.h"
#include "Core/Platform/FaultInjection.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Support/UnnamedFiles.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class TokenizerArtifactFileTest : public ::testing::Test {
 protected:
  void TearDown() override { Platform::clearFileFaults(); }
  ScratchFolder scratch_;
};

}  // namespace

TEST_F(TokenizerArtifactFileTest, CreatesTheFolderChainAndReplacesTheOldFile) {
  const std::string output = scratch_.file("a/b/t.ntok");
  publishTokenizerArtifact(output, bytesOf("first"));
  EXPECT_EQ(readAll(output), "first");
  publishTokenizerArtifact(output, bytesOf("second"));
  EXPECT_EQ(readAll(output), "second");
  EXPECT_EQ(scratch_.entries("a/b"), std::set<std::string>{"t.ntok"});
}

// Each failed step keeps its message, with the system's reason where the text
// ends in one; before the move the old file stays, and no temporary is left in
// any case.
TEST_F(TokenizerArtifactFileTest, FailedStepsKeepTheirMessages) {
  const std::string output = scratch_.file("t.ntok");
  publishTokenizerArtifact(output, bytesOf("old"));
  struct Row {
    Platform::FileStep step;
    std::string message;
    std::string after;
  };
  const std::string replaced = "folder sync failed for '" + scratch_.folder() + "' after '" +
                               output + "' was already replaced: " + std::strerror(EIO);
  const std::vector<Row> rows = {
      {Platform::FileStep::Open, "cannot create tokenizer artifact", "old"},
      {Platform::FileStep::Link, "cannot create tokenizer artifact", "old"},
      {Platform::FileStep::Write, "cannot write tokenizer artifact", "old"},
      // The flush to disk is this writer's own step: its text says why.
      {Platform::FileStep::Sync,
       std::string("cannot flush tokenizer artifact to disk: ") + std::strerror(EIO), "old"},
      {Platform::FileStep::Close, "cannot write tokenizer artifact", "old"},
      {Platform::FileStep::Rename,
       "cannot publish tokenizer artifact: " + std::make_error_code(std::errc::io_error).message(),
       "old"},
      // After the move the artifact is published: the text says so, not "cannot publish".
      {Platform::FileStep::FolderSync, replaced, "new"},
  };
  for (const Row& row : rows) {
    // Only a write through an unnamed temporary has a link step.
    if (row.step == Platform::FileStep::Link && !linksUnnamedTemporaries(scratch_.path())) continue;
    Platform::injectFileFault(row.step, EIO);
    try {
      publishTokenizerArtifact(output, bytesOf("new"));
      ADD_FAILURE() << row.message << ": published";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    Platform::clearFileFaults();
    EXPECT_EQ(readAll(output), row.after) << row.message;
    EXPECT_EQ(scratch_.entries(), std::set<std::string>{"t.ntok"}) << row.message;
  }
}
