// The run's output forms: CSV fields, exact totals, JSON texts, and the
// writers over a FILE.
#include "runner/output/output.h"
#include "runner/output/text_width.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tervok::runner {
namespace {

TEST(CsvFieldTest, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(csv_field("E001"), "E001");
  EXPECT_EQ(csv_field(""), "");
  EXPECT_EQ(csv_field("O'Neil"), "O'Neil");  // a single quote is no CSV quote
  EXPECT_EQ(csv_field("a;b"), "a;b");
  EXPECT_EQ(csv_field("Ruiz, Ana"), "\"Ruiz, Ana\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("\""), "\"\"\"\"");
  EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(csv_field("cr\r"), "\"cr\r\"");
}

TEST(DecimalTotalTest, SumsExactly) {
  const struct {
    std::vector<double> amounts;
    const char* total;
  } cases[] = {
      {{}, "0"},
      {{0.1, 0.2}, "0.3"},  // a real sum gives 0.30000000000000004
      {{491, 9}, "500"},
      {{15.6, 22.4}, "38"},
      {{4.125, -0.125}, "4"},
      {{-0.1, -0.2}, "-0.3"},
      {{0.1, -0.3}, "-0.2"},
      {{0.000001, 1}, "1.000001"},
      {{0.123456789012, 0.000001}, "0.123457789012"},
      {{123456789012.25, 0.5}, "123456789012.75"},
  };
  for (const auto& c : cases) {
    DecimalTotal t;
    for (double a : c.amounts) t.add(a);
    EXPECT_EQ(t.text(), c.total);
    EXPECT_TRUE(t.exact());
  }
  // Ten times 0.1 is 1, not 0.9999999999999999.
  DecimalTotal tenths;
  for (int i = 0; i < 10; ++i) tenths.add(0.1);
  EXPECT_EQ(tenths.text(), "1");
}

TEST(DecimalTotalTest, FallsBackToARealSumBeyondTheScale) {
  DecimalTotal t;
  t.add(1e-13);  // more decimals than the scale keeps
  t.add(1);
  EXPECT_FALSE(t.exact());
  EXPECT_EQ(t.text(), "1.0000000000001");

  DecimalTotal big;
  big.add(1e30);  // written with an exponent
  EXPECT_FALSE(big.exact());
  EXPECT_EQ(big.text(), "1e+30");
}

TEST(JsonStringTest, Escapes) {
  EXPECT_EQ(json_string("E001"), "\"E001\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string("\n\r\t"), "\"\\n\\r\\t\"");
  EXPECT_EQ(json_string(std::string_view("\x01\x1f\0", 3)), "\"\\u0001\\u001f\\u0000\"");
  EXPECT_EQ(json_string("O'Neil; --"), "\"O'Neil; --\"");
  EXPECT_EQ(json_string("\xC3\xB1"), "\"\xC3\xB1\"");  // UTF-8 passes as it is
}

// Returns what was written to `f`, and closes it.
std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// Writes `results` with a writer of `format` and returns what it wrote.
std::string written(Format format, const std::vector<LoanResult>& results,
                    const Money& money = Money{Money::kReal}, const CsvOptions& csv = {}) {
  std::FILE* f = std::tmpfile();
  auto writer = make_row_writer(format, f, "2027-01-1", money, csv);
  for (const auto& r : results) writer->loan(r);
  writer->finish();
  writer.reset();
  return read_back(f);
}

std::vector<LoanResult> two_loans() {
  LoanResult a;
  a.empleado = "Ruiz, \"Ana\"";
  a.n_prestamo = "P-1";
  a.rows = {{"INTP", 0.1}, {"PRES", 491}};
  LoanResult none;  // a loan that posted nothing writes no line
  none.empleado = "E002";
  none.n_prestamo = "P-2";
  LoanResult b;
  b.empleado = "E003";
  b.n_prestamo = "P\\3";
  b.rows = {{"INTP", 0.2}, {"CARG", 15.6}};
  return {a, none, b};
}

// Writes `results` formatted in batches of `batch` loans (as a run's
// workers format them), each batch written whole, and returns what it wrote.
std::string written_in_batches(Format format, const std::vector<LoanResult>& results,
                               std::size_t batch, const Money& money) {
  std::FILE* f = std::tmpfile();
  auto writer = make_row_writer(format, f, "2027-01-1", money);
  for (std::size_t first = 0; first < results.size(); first += batch) {
    FormattedRows rows;
    for (std::size_t i = first; i < std::min(results.size(), first + batch); ++i) {
      writer->format(results[i], rows);
    }
    writer->write(rows);
  }
  writer->finish();
  writer.reset();
  return read_back(f);
}

// Batches formatted apart and written in order give the bytes and the
// totals of one loan at a time: a first batch without rows, the JSON's
// separators, and real sums whose order matters once an amount has too many
// decimals for the exact total.
TEST(RowWriterTest, BatchesFormattedApartWriteTheSameBytes) {
  auto loans = two_loans();
  std::swap(loans[0], loans[1]);  // the first loan posts nothing
  LoanResult c;
  c.empleado = "E004";
  c.n_prestamo = "P-4";
  c.rows = {{"INTP", 1e-13}, {"CARG", 0.7}, {"INTP", 1e16}};
  LoanResult d;  // 1e16 + 1 + 1 is not 1e16 + (1 + 1)
  d.empleado = "E005";
  d.n_prestamo = "P-5";
  d.rows = {{"INTP", 1.0}, {"INTP", 1.0}};
  loans.push_back(c);
  loans.push_back(d);
  loans.push_back(loans[1]);
  for (const Format format : {Format::kCsv, Format::kTable, Format::kJson}) {
    for (const Money money : {Money{Money::kReal}, Money{2}}) {
      auto items = loans;
      for (auto& loan : items) {
        for (auto& row : loan.rows) ASSERT_TRUE(make_item(row, money));
      }
      const std::string whole = written(format, items, money);
      for (const std::size_t batch : {1, 2, 3}) {
        EXPECT_EQ(written_in_batches(format, items, batch, money), whole)
            << static_cast<int>(format) << " " << batch;
      }
    }
  }
  EXPECT_NE(written(Format::kTable, loans).find("(real sum)"), std::string::npos);
}

TEST(RowWriterTest, Csv) {
  EXPECT_EQ(written(Format::kCsv, two_loans()),
            "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n"
            "\"Ruiz, \"\"Ana\"\"\",P-1,INTP,0.1\n"
            "\"Ruiz, \"\"Ana\"\"\",P-1,PRES,491\n"
            "E003,P\\3,INTP,0.2\n"
            "E003,P\\3,CARG,15.6\n");
  EXPECT_EQ(written(Format::kCsv, {}), "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n");
}

TEST(RowWriterTest, JsonWithExactTotals) {
  EXPECT_EQ(written(Format::kJson, two_loans()),
            "{\"period\":\"2027-01-1\",\"rows\":[\n"
            "{\"EMPLEADO\":\"Ruiz, \\\"Ana\\\"\",\"N_PRESTAMO\":\"P-1\",\"CONCEPTO\":\"INTP\","
            "\"IMPORTE\":0.1},\n"
            "{\"EMPLEADO\":\"Ruiz, \\\"Ana\\\"\",\"N_PRESTAMO\":\"P-1\",\"CONCEPTO\":\"PRES\","
            "\"IMPORTE\":491},\n"
            "{\"EMPLEADO\":\"E003\",\"N_PRESTAMO\":\"P\\\\3\",\"CONCEPTO\":\"INTP\","
            "\"IMPORTE\":0.2},\n"
            "{\"EMPLEADO\":\"E003\",\"N_PRESTAMO\":\"P\\\\3\",\"CONCEPTO\":\"CARG\","
            "\"IMPORTE\":15.6}\n"
            "],\"totals\":[\n"
            "{\"CONCEPTO\":\"CARG\",\"rows\":1,\"total\":15.6},\n"
            "{\"CONCEPTO\":\"INTP\",\"rows\":2,\"total\":0.3},\n"
            "{\"CONCEPTO\":\"PRES\",\"rows\":1,\"total\":491}\n"
            "]}\n");
}

TEST(RowWriterTest, TableTotalsPerConcept) {
  const std::string out = written(Format::kTable, two_loans());
  EXPECT_NE(out.find("\nTotal per concept\n"), std::string::npos) << out;
  // INTP totals 0.1 + 0.2 exactly.
  EXPECT_NE(out.find("INTP             2                 0.3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CARG             1                15.6\n"), std::string::npos) << out;
}

TEST(RowWriterTest, CsvForASpreadsheetOnRequest) {
  LoanResult a;
  a.empleado = "=HYPERLINK(\"x\")";
  a.n_prestamo = "+1";
  a.rows = {{"-ANT", -12.5}, {"@SUM", 3}, {"PRES", 1}};
  CsvOptions csv;
  csv.crlf = true;
  csv.byte_order_mark = true;
  csv.guard_formulas = true;
  EXPECT_EQ(written(Format::kCsv, {a}, Money{Money::kReal}, csv),
            "\xEF\xBB\xBF" "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",'+1,'-ANT,-12.5\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",'+1,'@SUM,3\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",'+1,PRES,1\r\n");
  // By default the fields are kept as they are.
  EXPECT_EQ(written(Format::kCsv, {a}).substr(37, 34), "\"=HYPERLINK(\"\"x\"\")\",+1,-ANT,-12.5\n");
}

TEST(TextWidthTest, CountsColumnsNotBytes) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"Perez, J", 8},
      {"P\xC3\xA9rez, J", 8},          // é, precomposed
      {"Pe\xCC\x81rez, J", 8},         // e and a combining acute accent
      {"\xE5\xB1\xB1\xE7\x94\xB0", 4},  // two CJK ideographs, two columns each
      {"\xFF\xC3", 2},                  // no UTF-8: a column a byte
      {"\xE0\x80\xAF", 3},              // an overlong form is no character
      {"", 0},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(text_width(text), width) << text;
  EXPECT_EQ(padded_right("P\xC3\xA9rez", 7), "P\xC3\xA9rez  ");
  EXPECT_EQ(padded_right("toolong", 3), "toolong");
}

TEST(RowWriterTest, TableAlignsAccentedNames) {
  LoanResult a, b;
  a.empleado = "P\xC3\xA9rez, J";
  a.n_prestamo = "P-1";
  a.rows = {{"PRES", 1}};
  b.empleado = "Perez, J";
  b.n_prestamo = "P-2";
  b.rows = {{"PRES", 2}};
  const std::string out = written(Format::kTable, {a, b});
  const std::size_t first = out.find("P-1"), second = out.find("P-2");
  const std::size_t line1 = out.rfind('\n', first), line2 = out.rfind('\n', second);
  // One byte more on the accented line, the same columns.
  EXPECT_EQ(first - line1, second - line2 + 1) << out;
}

}  // namespace
}  // namespace tervok::runner

namespace tervok::runner {
namespace {

// The same loans taken as items of two decimals.
std::vector<LoanResult> two_loans_in_cents() {
  auto loans = two_loans();
  loans[0].rows[0].importe = 0.104999999;  // 0.10
  loans[2].rows[1].importe = 15.6049999999999999;  // 15.605 as decimal: 15.61
  for (auto& loan : loans) {
    for (auto& row : loan.rows) EXPECT_TRUE(make_item(row, Money{2}));
  }
  return loans;
}

TEST(RowWriterTest, ItemsHaveExactlyTheDecimalsAndExactTotals) {
  EXPECT_EQ(written(Format::kCsv, two_loans_in_cents(), Money{2}),
            "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n"
            "\"Ruiz, \"\"Ana\"\"\",P-1,INTP,0.10\n"
            "\"Ruiz, \"\"Ana\"\"\",P-1,PRES,491.00\n"
            "E003,P\\3,INTP,0.20\n"
            "E003,P\\3,CARG,15.61\n");
  const std::string json = written(Format::kJson, two_loans_in_cents(), Money{2});
  EXPECT_NE(json.find("\"CONCEPTO\":\"INTP\",\"rows\":2,\"total\":0.30}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"IMPORTE\":491.00}"), std::string::npos) << json;
  const std::string table = written(Format::kTable, two_loans_in_cents(), Money{2});
  EXPECT_NE(table.find("INTP             2                0.30\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("real sum"), std::string::npos) << table;
}

}  // namespace
}  // namespace tervok::runner
