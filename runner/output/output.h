// How a run's rows are written: an aligned table with totals per concept,
// CSV (the fixed interchange form), or JSON.
//
// A RowWriter receives the loans' results in loan order and writes them to
// the FILE it was made with; finish() writes what closes the output (the
// table's totals, the JSON's closing brackets). A run on several threads
// has its workers format the rows of each batch of loans (format(), into a
// FormattedRows), and the writer only writes the batches' bytes in loan
// order and adds up their totals (write()): the same bytes and totals as
// loan() by loan(). The table aligns its
// columns by the characters' widths on a terminal (text_width.h). Amounts
// are payroll items (runner/store/money.h), written with exactly the
// setting's number of decimals and totalled exactly in those units. With
// real money they are written as the shortest decimal text that reads back
// as the same real, and totalled in exact decimal (units of 1e-12) whenever
// every amount has at most 12 decimals, so that 0.1 + 0.2 totals 0.3;
// otherwise they fall
// back to a real sum, shown as such.
//
// Thread-safety: format() is const and may run on any number of threads at
// once; every other call comes from one thread.
#ifndef TERVOK_RUNNER_OUTPUT_OUTPUT_H_
#define TERVOK_RUNNER_OUTPUT_OUTPUT_H_

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/store/money.h"
#include "runner/store/loan_result.h"

namespace tervok::runner {

// kHtml: a self-contained page (runner/output/html.h), for the commands
// that offer one.
enum class Format { kTable, kCsv, kJson, kHtml };

// Parses "table", "csv", "json" or "html".
bool format_from_text(std::string_view text, Format* format);

// An exact running total of amounts.
class DecimalTotal {
 public:
  void add(double amount);
  // Adds amounts that all come after those added so far: their count of
  // 1e-12 units `units` when `exact`, and each of them in order, so that
  // the real sum is the one adding them one by one would give.
  void add(Int128 units, bool exact, const std::vector<double>& amounts);
  // The total as shortest decimal text.
  std::string text() const;
  bool exact() const { return exact_; }

 private:
  Int128 units_ = 0;  // in 1e-12
  double real_ = 0;
  bool exact_ = true;
};

// The rows and the total of one concept in one batch of loans, worked out
// beside their formatting, for ConceptTotal::add(const ConceptPart&).
struct ConceptPart {
  long rows = 0;
  // The items' units; with real money the amounts' units of 1e-12 while
  // `exact` (every amount so far had at most 12 decimals).
  Int128 units = 0;
  bool exact = true;
  std::vector<double> amounts;  // with real money: each amount, in loan order

  // Counts `row` and adds its item.
  void add(const PostedRow& row, const Money& money);
};

// The concepts of one batch and their parts, in the order first met.
using ConceptParts = std::vector<std::pair<std::string, ConceptPart>>;

// Adds `row` to the part of its concept in `parts` (a new part, at the end,
// for a concept not there yet).
void add_to_parts(ConceptParts& parts, const PostedRow& row, const Money& money);

// The rows and the total of one concept.
struct ConceptTotal {
  long rows = 0;
  DecimalTotal total;  // with real money
  Int128 units = 0;    // otherwise: the sum of the items' units

  // Counts `row` and adds its item.
  void add(const PostedRow& row, const Money& money);
  // Adds the rows of a later batch: the same total as adding them one by
  // one.
  void add(const ConceptPart& part, const Money& money);
  // The total as the output writes it.
  std::string text(const Money& money) const;
  // False only for a real sum of amounts that exact decimal cannot hold.
  bool exact(const Money& money) const { return !money.real() || total.exact(); }
};

// The totals per concept, in the concepts' byte order.
using ConceptTotals = std::map<std::string, ConceptTotal, std::less<>>;

// The rows of a batch of loans as a writer writes them: their bytes, and
// their totals per concept.
struct FormattedRows {
  std::string bytes;
  ConceptParts totals;
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Appends the rows of `result` to `rows`, formatted as this writer writes
  // them, and adds them to its totals. Thread-safe.
  virtual void format(const LoanResult& result, FormattedRows& rows) const = 0;
  // Writes rows that format() made, batch after batch in loan order, and
  // adds their totals.
  void write(const FormattedRows& rows);
  // Formats and writes the rows of `result`.
  void loan(const LoanResult& result);
  // Writes what closes the output.
  virtual void finish() = 0;
  // The totals per concept of every row written so far.
  const ConceptTotals& totals() const { return totals_; }

 protected:
  RowWriter(std::FILE* out, const Money& money, std::size_t lead)
      : out_(out), money_(money), lead_(lead) {}
  std::FILE* out_;
  Money money_;
  ConceptTotals totals_;

 private:
  // Bytes that begin each formatted row but the output's first (the JSON
  // rows' separator), left out of the first row written.
  std::size_t lead_;
  bool wrote_a_row_ = false;
  FormattedRows one_loan_;  // loan()'s buffer, kept for its memory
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
// line break; as it is otherwise. append_csv_field appends the same to
// `out`, guarded first with `guard` (formula_guarded).
std::string csv_field(std::string_view field);
void append_csv_field(std::string& out, std::string_view field, bool guard = false);

// Returns `text` as a JSON string literal; append_json_string appends it to
// `out`.
std::string json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_OUTPUT_H_
