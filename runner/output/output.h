// How a run's rows are written: an aligned table with totals per concept,
// CSV (the fixed interchange form), or JSON.
//
// A RowWriter receives the loans' results in loan order and writes them to
// the FILE it was made with; finish() writes what closes the output (the
// table's totals, the JSON's closing brackets). The table aligns its
// columns by the characters' widths on a terminal (text_width.h). Amounts
// are payroll items (runner/output/money.h), written with exactly the
// setting's number of decimals and totalled exactly in those units. With
// real money they are written as the shortest decimal text that reads back
// as the same real, and totalled in exact decimal (units of 1e-12) whenever
// every amount has at most 12 decimals, so that 0.1 + 0.2 totals 0.3;
// otherwise they fall
// back to a real sum, shown as such.
//
// Not thread-safe: one writer per run, used by one thread.
#ifndef TERVOK_RUNNER_OUTPUT_OUTPUT_H_
#define TERVOK_RUNNER_OUTPUT_OUTPUT_H_

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "runner/output/money.h"
#include "runner/store/loan_result.h"

namespace tervok::runner {

enum class Format { kTable, kCsv, kJson };

// Parses "table", "csv" or "json".
bool format_from_text(std::string_view text, Format* format);

// An exact running total of amounts.
class DecimalTotal {
 public:
  void add(double amount);
  // The total as shortest decimal text.
  std::string text() const;
  bool exact() const { return exact_; }

 private:
  Int128 units_ = 0;  // in 1e-12
  double real_ = 0;
  bool exact_ = true;
};

// The rows and the total of one concept.
struct ConceptTotal {
  long rows = 0;
  DecimalTotal total;  // with real money
  Int128 units = 0;    // otherwise: the sum of the items' units

  // Counts `row` and adds its item.
  void add(const PostedRow& row, const Money& money);
  // The total as the output writes it.
  std::string text(const Money& money) const;
  // False only for a real sum of amounts that exact decimal cannot hold.
  bool exact(const Money& money) const { return !money.real() || total.exact(); }
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual void loan(const LoanResult& result) = 0;
  virtual void finish() = 0;
};

// How the CSV format is written. The defaults give the fixed interchange
// form; the others are asked for by a user who opens the file in a
// spreadsheet. The table and JSON formats ignore them.
struct CsvOptions {
  bool crlf = false;             // lines end in CR LF (RFC 4180), not LF
  bool byte_order_mark = false;  // the file begins with UTF-8's byte order mark
  // A text field (EMPLEADO, N_PRESTAMO, CONCEPTO) that begins with '=', '+',
  // '-' or '@' gets a leading "'", so that a spreadsheet shows it as text
  // rather than run it as a formula; IMPORTE stays a number.
  bool guard_formulas = false;
};

// Makes the writer for `format` over `out` (not owned). `period` is named in
// the JSON output; `money` says how items are written.
std::unique_ptr<RowWriter> make_row_writer(Format format, std::FILE* out,
                                           const std::string& period, const Money& money,
                                           const CsvOptions& csv = {});

// Returns `field` with a "'" in front when it begins with '=', '+', '-' or
// '@' (see CsvOptions::guard_formulas); as it is otherwise.
std::string formula_guarded(std::string_view field);

// Returns `field` quoted the CSV way when it holds a comma, a quote or a
// line break; as it is otherwise.
std::string csv_field(std::string_view field);

// Returns `text` as a JSON string literal.
std::string json_string(std::string_view text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_OUTPUT_H_
