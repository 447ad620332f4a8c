/*
 * Runs the built Tokara program as a user would, each test in a fresh scratch working folder with
 * its streams captured in a second folder, and checks exit codes, exact stdout and stderr lines,
 * and which files are left behind. Expected error texts that come from the standard library (stoul
 * exceptions, filesystem_error, error_code messages) are produced at run time by the same calls,
 * so the checks do not depend on the platform's wording. Trained artifacts are loaded back through
 * SubwordTokenizer and hashed with hash64 to check the statistics line the program prints.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "tests/Support/RunProgram.h"
#include "tests/Support/ScratchFolder.h"

using namespace Pelorin::Core::Nivora;
namespace fs = std::filesystem;

namespace {

using RunResult = test_support::ProgramResult;
using test_support::readWholeFile;

// Binary mode keeps the bytes unchanged, with no newline translation; the stream is a temporary,
// so the file is closed and complete before the next statement runs the program.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TokaraTest : public ::testing::Test {
 protected:
  // Runs Tokara in the test folder; its output is captured outside that folder.
  RunResult run(const std::vector<std::string>& args) const {
    return test_support::runProgram(TOKARA_PATH, args, dir_, capture_.path());
  }

  ScratchFolder work_;
  // Initialized from work_, which must stay declared above it because members are initialized in
  // declaration order; capture_ lives outside this folder so directory listings here see only the
  // test's own files.
  const fs::path dir_ = work_.path();
  ScratchFolder capture_;
};

// Returns what() of the Error that action throws; if nothing is thrown it throws logic_error, so a
// row can never expect an empty message by mistake. Captureless lambdas convert to the function
// pointer.
template <typename Error>
std::string messageOf(void (*action)()) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  throw std::logic_error("no error");
}

// Default ostream formatting, six significant digits, for example 2.0 / 260.0 gives "0.00769231".
std::string doubleText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

TEST_F(TokaraTest, ArgumentAndCorpusErrors) {
  writeFile(dir_ / "corpus.txt", "abab abab");
  const std::string usage = "usage: Tokara CORPUS OUTPUT.ntok [VOCABULARY=2048]\n";
  const std::string noDigits =
      messageOf<std::invalid_argument>([] { (void)std::stoul("abc"); }) + "\n";
  const std::string tooLarge =
      messageOf<std::out_of_range>([] { (void)std::stoul("99999999999999999999999"); }) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // " +257" is accepted as the number 257, one below the lowest allowed vocabulary, and "-1" also
  // reaches the range check rather than a parse error, while "-4294967296" is out of range.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"corpus.txt"}, usage},
      {{"corpus.txt", "out.ntok", "abc"}, noDigits},
      {{"corpus.txt", "out.ntok", "4294967296"}, tooLarge},  // beyond 32 bits
      {{"corpus.txt", "out.ntok", "99999999999999999999999"}, tooLarge},
      {{"corpus.txt", "out.ntok", "-4294967296"}, tooLarge},
      {{"corpus.txt", "out.ntok", "-1"}, "BPE vocabulary must be in [258, 1048576]\n"},
      {{"corpus.txt", "out.ntok", " +257"}, "BPE vocabulary must be in [258, 1048576]\n"},
      // The vocabulary is parsed before the corpus is opened.
      {{"missing.txt", "out.ntok", "abc"}, noDigits},
      {{"missing.txt", "out.ntok"}, "cannot open corpus: missing.txt\n"},
  };
  // Each row is labelled by its arguments in brackets, so a failure names the case.
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    std::string row;
    for (const std::string& a : c.args) row += "[" + a + "]";
    EXPECT_EQ(r.exitCode, 1) << row;
    EXPECT_EQ(r.err, c.err) << row;
    EXPECT_EQ(r.out, "") << row;
  }
  // No failing case may leave the output or its temporary behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.ntok"));
  EXPECT_FALSE(fs::exists(dir_ / "out.ntok.tmp"));
}

TEST_F(TokaraTest, TrainsPublishesAndReportsStatistics) {
  writeFile(dir_ / "corpus.txt", "abab abab");
  fs::create_directories(dir_ / "old");
  writeFile(dir_ / "old" / "t.ntok", "previous artifact");

  // Extra arguments after the vocabulary are ignored; trailing text too.
  const RunResult first = run({"corpus.txt", "new/deeper/t.ntok", "2048x", "ignored"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string bytes = readWholeFile(dir_ / "new/deeper/t.ntok");
  EXPECT_FALSE(fs::exists(dir_ / "new/deeper/t.ntok.tmp"));

  // abab x2 learns (a,b) then (ab,ab); the corpus encodes as [abab, ' ', abab].
  const SubwordTokenizer loaded =
      SubwordTokenizer::load(std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             1u << 20);
  // The second merge joins id 256, the piece of the first merge, with itself.
  const std::vector<BpeMerge> expectedMerges = {{97, 98, "ab"}, {256, 256, "abab"}};
  EXPECT_EQ(loaded.merges(), expectedMerges);
  const std::string hash = Pelorin::Core::hashToHex16(Pelorin::Core::hash64(bytes));
  // vocabulary 260 is 258 plus the 2 merges; 9 corpus bytes in 3 tokens give bytes_per_token 3;
  // only abab and space are used, so utilization is 2 / 260.
  EXPECT_EQ(first.out, "tokenizer=bpe vocabulary=260 pieces=2 hash=" + hash +
                           " corpus_tokens=3 bytes_per_token=3 used_tokens=2 utilization=" +
                           doubleText(2.0 / 260.0) + " bytes=" + std::to_string(bytes.size()) +
                           " output=new/deeper/t.ntok\n");
  EXPECT_EQ(doubleText(2.0 / 260.0), "0.00769231");

  // A second run replaces an existing file and is byte-identical.
  const RunResult again = run({"corpus.txt", "old/t.ntok"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readWholeFile(dir_ / "old/t.ntok"), bytes);
  // The lines differ only in the output field, which is the last one.
  EXPECT_EQ(again.out, std::string(first.out).replace(first.out.find("output="), std::string::npos,
                                                      "output=old/t.ntok\n"));
}

TEST_F(TokaraTest, NoMergesAndEmptyCorpus) {
  writeFile(dir_ / "corpus.txt", "abab abab");
  // Vocabulary 258 leaves room for no merges.
  const RunResult plain = run({"corpus.txt", "plain.ntok", "258"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // Every byte is one token; a, b and space are used.
  const std::string plainHash =
      Pelorin::Core::hashToHex16(Pelorin::Core::hash64(readWholeFile(dir_ / "plain.ntok")));
  // 9 bytes give 9 tokens; 3 of 258 ids are used.
  EXPECT_EQ(plain.out, "tokenizer=bpe vocabulary=258 pieces=0 hash=" + plainHash +
                           " corpus_tokens=9 bytes_per_token=1 used_tokens=3 utilization=" +
                           doubleText(3.0 / 258.0) + " bytes=28 output=plain.ntok\n");

  writeFile(dir_ / "empty.txt", "");
  const RunResult empty = run({"empty.txt", "empty.ntok"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  // volatile keeps 0 / 0 a run-time NaN, so its text is formatted the way the program formats it;
  // the empty corpus yields the same artifact as the merge-free one, hence plainHash.
  volatile double zero = 0.0;
  EXPECT_EQ(empty.out, "tokenizer=bpe vocabulary=258 pieces=0 hash=" + plainHash +
                           " corpus_tokens=0 bytes_per_token=" + doubleText(zero / zero) +
                           " used_tokens=0 utilization=0 bytes=28 output=empty.ntok\n");
}

TEST_F(TokaraTest, OutputFailures) {
  writeFile(dir_ / "corpus.txt", "abab abab");

  // Above 64 MiB: read whole, rejected by training, nothing written.
  {
    std::ofstream big(dir_ / "big.txt", std::ios::binary);
    big << "ab";
  }
  // 67108865 is 64 MiB plus one byte; resize_file pads the file with zero bytes.
  fs::resize_file(dir_ / "big.txt", 67108865);
  RunResult r = run({"big.txt", "big.ntok"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "BPE training corpus exceeds configured size limit\n");
  EXPECT_FALSE(fs::exists(dir_ / "big.ntok"));
  EXPECT_FALSE(fs::exists(dir_ / "big.ntok.tmp"));
  fs::remove(dir_ / "big.txt");

  // A parent that is a file cannot become a folder.
  writeFile(dir_ / "file", "x");
  std::string expected;
  try {
    // The expected text is exactly what create_directories throws for this path.
    fs::create_directories(dir_ / "file" / "sub");
  } catch (const fs::filesystem_error& e) {
    expected = std::string(e.what());
  }
  ASSERT_FALSE(expected.empty());
  r = run({"corpus.txt", (dir_ / "file" / "sub" / "t.ntok").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, expected + "\n");

  // A stale folder at the old fixed temporary name no longer blocks publishing:
  // each publish writes a temporary of its own.
  fs::create_directories(dir_ / "blocked.ntok.tmp");
  r = run({"corpus.txt", "blocked.ntok"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "blocked.ntok"));
  // The stale folder is left untouched.
  EXPECT_TRUE(fs::is_directory(dir_ / "blocked.ntok.tmp"));

  // The output name fits, its temporary's longer name does not.
  const std::string longName(250, 'n');
  r = run({"corpus.txt", longName});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "cannot create tokenizer artifact\n");
  // Nothing is published under the final name either.
  EXPECT_FALSE(fs::exists(dir_ / longName));

  // The target is a folder: the move fails, the folder stays and the
  // temporary is removed.
  fs::create_directories(dir_ / "target.ntok" / "inside");
  r = run({"corpus.txt", "target.ntok"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "cannot publish tokenizer artifact: " +
                       std::make_error_code(std::errc::is_a_directory).message() + "\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "target.ntok" / "inside"));
  // Only the files the test itself made may remain; a leftover temporary would show up in this
  // set.
  std::set<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"corpus.txt", "file", "blocked.ntok", "blocked.ntok.tmp",
                                         "target.ntok"}));
  EXPECT_EQ(r.out, "");
}
