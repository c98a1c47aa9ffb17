#include "runner/output/buffered_stdout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tervok::runner {
namespace {

// Points TMPDIR at `dir` for the test's life, and back.
class TmpdirIs {
 public:
  explicit TmpdirIs(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirIs() {
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// Rows beyond the memory bound wait in a temporary file under TMPDIR, which
// is gone at once; publishing copies memory and file, in order, whole.
TEST(BufferedStdoutTest, RowsBeyondTheBoundWaitUnderTmpdirAndComeOutWhole) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tervok-buffer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const TmpdirIs tmpdir(dir.string());
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "row " + std::to_string(i) + "\n";
  const std::string out_path = (dir / "out.txt").string();
  {
    BufferedStdout out(/*memory_bound=*/64);
    for (std::size_t at = 0; at < expected.size(); at += 1000) {
      out.write(std::string_view(expected).substr(at, 1000));
    }
    EXPECT_FALSE(out.check());
    // Only the output file of the test is in the folder: the temporary file
    // was unlinked when made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              0);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    const auto failed = out.publish();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_FALSE(failed) << failed->message;
  }
  std::ifstream in(out_path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), expected);
  std::filesystem::remove_all(dir);
}

// A TMPDIR where no file can be made: the failure names it, and publishing
// prints nothing.
TEST(BufferedStdoutTest, TmpdirThatCannotHoldTheRowsIsAFailure) {
  const TmpdirIs tmpdir("/nonexistent/tervok");
  BufferedStdout out(/*memory_bound=*/16);
  out.write("a row that is longer than the bound\n");
  const auto failed = out.check();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, ExitStatus::kOutputFailed);
  EXPECT_EQ(failed->message,
            "cannot make a temporary file for the output in /nonexistent/tervok (TMPDIR): No such "
            "file or directory");
  EXPECT_TRUE(out.publish());
}

}  // namespace
}  // namespace tervok::runner
