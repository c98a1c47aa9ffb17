// The CSV reader's bounds and its line numbers, whole and block by block.
#include "runner/import/csv_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tervok::runner {
namespace {

using ::testing::HasSubstr;

TEST(CsvLimitTest, ALineOrCellLongerThanTheLimitStopsTheReadingNamingItsLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // "" for none
    std::size_t rows;   // the rows read
  } cases[] = {
      {"at the limit", "A,B\n" + std::string(14, 'x') + ",y\n", "", 1},
      {"a cell past it", "A,B\n1,2\n" + std::string(17, 'x') + ",y\n3,4\n", "line 3: the line is longer than 16 bytes", 1},
      {"cells past it together", "A,B\n" + std::string(9, 'x') + "," + std::string(9, 'y') + "\n",
       "line 2: the line is longer than 16 bytes", 0},
      {"a quoted cell over lines", "A\n\"" + std::string(8, 'x') + "\n" + std::string(9, 'x') + "\"\n",
       "line 2: the line is longer than 16 bytes", 0},
      {"no line end at all", std::string(40, '\0'), "line 1: the line is longer than 16 bytes", 0},
  };
  for (const auto& c : cases) {
    const CsvFile file = parse_csv(c.text, 16);
    if (*c.error == '\0') {
      EXPECT_EQ(file.error, std::nullopt) << c.name;
    } else {
      EXPECT_THAT(file.error.value_or(""), HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(file.rows.size(), c.rows) << c.name;
  }
}

// A file read in blocks gives the lines a whole text gives, a CRLF split
// between two blocks included.
TEST(CsvLimitTest, BlocksKeepTheLineNumbers) {
  char name[] = "/tmp/tervok-csv.XXXXXX";
  const std::string dir = mkdtemp(name);
  const std::string path = dir + "/f.csv";
  std::string text = "A,B\r\n";
  while (text.size() < kReadBlock - 1) text += "1,2\r\n";
  text.resize(kReadBlock - 1);
  text += "\r\n3,\"4\"x\r\n";  // the CRLF across the blocks' bound, then bad quoting
  const long lines = std::count(text.begin(), text.end(), '\n');
  std::ofstream(path, std::ios::binary) << text;
  const CsvFile whole = parse_csv(text);
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(whole.error->substr(0, whole.error->find(':')), "line " + std::to_string(lines));
  EXPECT_EQ(read_csv_file(path, Encoding::kUtf8).error, whole.error);
  // A byte of no character, past the first block.
  std::ofstream(path, std::ios::binary) << text.substr(0, kReadBlock + 1) << "\x81\n";
  EXPECT_EQ(read_csv_file(path, Encoding::kWindows1252).error,
            "line " + std::to_string(lines) + ": the byte 0x81 is no character of WINDOWS-1252");
  EXPECT_THAT(read_csv_file(dir, Encoding::kUtf8).error.value_or(""), HasSubstr("is a folder, not a CSV file"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tervok::runner
