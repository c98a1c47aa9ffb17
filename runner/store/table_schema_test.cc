// The table descriptions against what they must agree with: the tables
// init creates, the record fields' widths, and the README.
#include "runner/store/table_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/records.h"
#include "runner/db/open.h"
#include "runner/store/schema.h"

namespace tervok::runner {
namespace {

TEST(TableSchemaTest, EveryColumnInitCreatesIsDescribed) {
  auto db = open_database(":memory:", /*create=*/true);
  create_tables(*db);
  for (const TableLayout& t : payroll_tables()) {
    // An optional table may be missing from an older database.
    if (!db->table_exists(t.name)) {
      EXPECT_TRUE(t.optional) << t.name;
      continue;
    }
    const auto columns = db->table_columns(t.name);
    EXPECT_EQ(columns.size(), t.columns.size()) << t.name;
    for (const auto& c : columns) EXPECT_NE(find_column(t, c), nullptr) << t.name << "." << c;
  }
}

TEST(TableSchemaTest, WidthsAreTheRecordFields) {
  const TableLayout& msp = *find_table("msp");
  EXPECT_EQ(find_column(msp, "n_prestamo")->width, host::msp::N_PRESTAMO.width - 1);
  EXPECT_EQ(find_column(msp, "TP_CALENDARIO")->width, 1u);
  EXPECT_EQ(find_column(*find_table("LIB"), "REFERENCIA")->width, 20u);
  EXPECT_EQ(find_column(*find_table("CMP"), "CPT_CARGO")->width, 12u);
  EXPECT_EQ(find_table("MSPX"), nullptr);
}

TEST(TableSchemaTest, Utf8) {
  struct Case {
    const char* text;
    std::optional<std::size_t> bad_at;
  } cases[] = {
      {"Mu\xC3\xB1oz \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"Mu\xF1oz", 2},          // a Latin-1 byte
      {"\xC0\xAF", 0},          // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"ab\xE2\x82", 2},        // cut short
      // Past eight ASCII bytes, and a sequence across an eight-byte step.
      {"EMPLEADO-0001 \xC3\xB1", std::nullopt},
      {"0123456789abcdef\xFF", 16},
      {"0123456\xE2\x82\xAC" "89abcdef\xE2\x82", 18},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_utf8_at(c.text), c.bad_at) << c.text;
}

TEST(TableSchemaTest, ReadmeDescribesTheTablesAsTheRunnerDoes) {
  std::ifstream in(TERVOK_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const auto begin = readme.find(kSchemaBegin), end = readme.find(kSchemaEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const auto from = begin + std::string_view(kSchemaBegin).size();
  EXPECT_EQ(readme.substr(from, end - from), "\n\n" + schema_markdown())
      << "the README is out of date: run build/bin/schema_doc README.md";
}

TEST(BlankPostingCode, OnlyCodesBlankInTheirFirstFourCharacters) {
  EXPECT_TRUE(blank_posting_code("CMP", "CODIGO='A'", "CPT_CAPITAL", "    X"));
  for (const char* fine : {"", "    ", "   X", "PRES", "VEHIC"}) {
    EXPECT_FALSE(blank_posting_code("CMP", "CODIGO='A'", "CPT_CAPITAL", fine)) << fine;
  }
}

}  // namespace
}  // namespace tervok::runner
