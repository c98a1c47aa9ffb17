#include "runner/cli/report_command.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "runner/cli/command.h"
#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/store/payroll_data.h"
#include "runner/output/buffered_stdout.h"
#include "runner/output/html_rows.h"

namespace tervok::runner {

namespace {

// Saved texts are read whole; the bound only keeps a damaged row from
// filling memory.
constexpr std::size_t kLongestText = 1 << 20;

struct Totals {
  long loans = 0;
  long rows = 0;
  // Ordered by concept code, which is also the order of the summary.
  std::map<std::string, ConceptTotal> per_concept;
  // A copy, because the summary formats the totals after the scope that loaded the settings has
  // ended.
  Money money;
};

// One saved row's values, read and checked; `ref` names the row in a
// message. Throws DataError.
struct SavedRow {
  std::string empleado, n_prestamo;
  PostedRow row;
};
// `key` is ref.key_text(), made once for many rows.
void read_saved_row(std::span<const Value> v, const Money& money, const RowRef& ref,
                    const std::string& key, SavedRow* out) {
  out->n_prestamo = text_from_value(v[1], ref, "N_PRESTAMO", kLongestText);
  long_from_value(v[2], ref, "SECUENCIA");
  out->empleado = text_from_value(v[0], ref, "EMPLEADO", kLongestText);
  out->row = saved_item(text_from_value(v[3], ref, "CONCEPTO", kLongestText),
                        real_from_value(v[4], ref, "IMPORTE"), key, money);
}

// Thrown by write_saved_rows when the rows, read in the order they lie in
// the table, turn out not to be in the report's order.
struct NotInReportOrder {};

// Follows the rows read in the order they lie in the table, and tells
// whether each comes after the one before in the report's order: EMPLEADO
// and N_PRESTAMO texts in byte order, then SECUENCIA. A value of another
// type (which the database would order by its type first) counts as out of
// order.
class ReportOrder {
 public:
  // Whether the row of these EMPLEADO, N_PRESTAMO and SECUENCIA values
  // comes after the last row given.
  bool follows(const Value& empleado, const Value& n_prestamo, const Value& secuencia) {
    if (empleado.type != ValueType::kText || n_prestamo.type != ValueType::kText ||
        secuencia.type != ValueType::kInteger) {
      return false;
    }
    // std::string_view compares as memcmp does: bytes as unsigned, a text
    // before every longer text it begins.
    const int by_employee = empleado.text.compare(empleado_);
    const int by_loan = by_employee ? by_employee : n_prestamo.text.compare(n_prestamo_);
    const bool after = !started_ || by_loan > 0 || (by_loan == 0 && secuencia.integer > secuencia_);
    if (!after) return false;
    if (!started_ || by_employee != 0) empleado_.assign(empleado.text);
    if (!started_ || by_loan != 0) n_prestamo_.assign(n_prestamo.text);
    secuencia_ = secuencia.integer;
    started_ = true;
    return true;
  }

 private:
  bool started_ = false;
  std::string empleado_, n_prestamo_;
  int64_t secuencia_ = 0;
};

// The period's saved rows in the report's order, or, where the table's rows
// have addresses (SQLite's rowid) and `in_table_order`, in the order they
// lie in the table, between the period's first address and its last: one
// save of a whole period writes them in the report's order, and reading
// them so costs no sort of a million rows. Returns null when the period has
// no row in the table.
std::unique_ptr<Rows> saved_rows_query(Database& db, const std::string& period,
                                       bool in_table_order) {
  const std::string columns = "SELECT EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE FROM TAB_N ";
  if (in_table_order) {
    if (const auto address = db.row_address("TAB_N")) {
      // A table that holds this period alone (its least and greatest
      // PERIODO, two look-ups in the key's index) is read whole; otherwise
      // between the period's least and greatest address, which a read of
      // the period's entries in that index finds.
      auto periods =
          db.query("SELECT (SELECT MIN(PERIODO) FROM TAB_N), (SELECT MAX(PERIODO) FROM TAB_N)", {});
      if (periods->next() && periods->value(0).type == ValueType::kText &&
          periods->value(0).text == period && periods->value(1).type == ValueType::kText &&
          periods->value(1).text == period) {
        periods.reset();
        return db.query(columns + "WHERE +PERIODO = $1 ORDER BY " + *address, {period});
      }
      periods.reset();
      auto range = db.query("SELECT MIN(" + *address + "), MAX(" + *address +
                                ") FROM TAB_N WHERE PERIODO = $1",
                            {period});
      if (!range->next() || range->value(0).type != ValueType::kInteger) return nullptr;
      const std::string first = std::to_string(range->value(0).integer);
      const std::string last = std::to_string(range->value(1).integer);
      range.reset();
      // +PERIODO: the range of addresses is read, not the key's index.
      return db.query(columns + "WHERE " + *address + " >= " + first + " AND " + *address +
                          " <= " + last + " AND +PERIODO = $1 ORDER BY " + *address,
                      {period});
    }
  }
  return db.query(columns + "WHERE PERIODO = $1 ORDER BY " + db.byte_order("EMPLEADO") + ", " +
                      db.byte_order("N_PRESTAMO") + ", SECUENCIA",
                  {period});
}

// Reads the rows of a query on a thread of its own, a few thousand rows
// ahead of the caller, so that reading the database and writing the rows
// overlap: at 1M loans each is about half of a report's time.
// Who owns what: owns the rows, which only its thread reads until the last
// row, a failure or its destruction; the connection they come from is not
// to be used meanwhile. Thread-safety: next() on one thread.
class RowsAhead {
 public:
  static constexpr int kColumns = 5;

  explicit RowsAhead(std::unique_ptr<Rows> rows)
      : rows_(std::move(rows)), thread_([this] { read(); }) {}
  // Stops the reading thread and waits for it.
  ~RowsAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  RowsAhead(const RowsAhead&) = delete;
  RowsAhead& operator=(const RowsAhead&) = delete;

  // Sets `v` to the next row's values, valid until the next call; false
  // after the last row. Throws what reading the rows threw, after every
  // row read before it.
  bool next(Value (&v)[kColumns]) {
    if (at_ == current_.size()) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !ready_.empty() || done_; });
      if (ready_.empty()) {
        if (failure_) std::rethrow_exception(failure_);
        return false;
      }
      current_ = std::move(ready_.front());
      ready_.pop_front();
      at_ = 0;
      lock.unlock();
      changed_.notify_all();
    }
    for (int c = 0; c < kColumns; ++c) {
      const Held& h = current_[at_ + c];
      v[c] = Value{h.type, h.integer, h.real, h.text};
    }
    at_ += kColumns;
    return true;
  }

 private:
  static constexpr std::size_t kBatchRows = 4096, kBatchesAhead = 4;
  // A value held apart from the statement that read it.
  struct Held {
    ValueType type = ValueType::kNull;
    int64_t integer = 0;
    double real = 0;
    std::string text;
  };
  using Batch = std::vector<Held>;  // kColumns values a row

  // The reading thread: batches of rows, at most kBatchesAhead waiting.
  void read() {
    Batch batch;
    std::exception_ptr failure;
    bool more = true;
    while (more) {
      std::size_t held = 0;
      try {
        batch.resize(kBatchRows * kColumns);
        while (held < batch.size() && (more = rows_->next())) {
          for (int c = 0; c < kColumns; ++c, ++held) {
            const Value v = rows_->value(c);
            Held& h = batch[held];
            h.type = v.type;
            h.integer = v.integer;
            h.real = v.real;
            h.text.assign(v.text);
          }
        }
      } catch (...) {
        failure = std::current_exception();
        more = false;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || ready_.size() < kBatchesAhead; });
      if (stop_) return;
      if (held > 0) {
        batch.resize(held);
        ready_.push_back(std::exchange(batch, {}));
      }
      if (!more) {
        failure_ = failure;
        done_ = true;
      }
      lock.unlock();
      changed_.notify_all();
    }
  }

  std::unique_ptr<Rows> rows_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;  // read, not yet taken
  bool done_ = false;        // no batch will come after those ready
  bool stop_ = false;
  std::exception_ptr failure_;  // what ended the reading, once done
  Batch current_;  // the batch next() hands out, from at_
  std::size_t at_ = 0;
  std::thread thread_;  // last: starts once the rest is made
};

// Reads the period's saved rows in loan order and hands each loan's rows to
// `writer`. The rows go by without a message's key being made for each: a
// row refused is read again under the key that names it (its period, loan
// and sequence), which the message then shows. With `in_table_order`, reads
// them in the order they lie in the table where it can (saved_rows_query)
// and throws NotInReportOrder at the first row out of the report's order.
// Throws DatabaseError or DataError.
Totals write_saved_rows(Database& db, const std::string& period, const Money& money,
                        RowWriter& writer, bool in_table_order) {
  auto query = saved_rows_query(db, period, in_table_order);
  Totals totals;
  totals.money = money;
  if (!query) return totals;
  RowsAhead rows(std::move(query));
  ReportOrder order;
  LoanResult loan;
  bool open = false;
  SavedRow saved;
  const RowRef quick{"TAB_N", "", "PERIODO", period};
  const std::string quick_key = quick.key_text();
  // The totals of the concept of the rows before, found again only when the
  // concept changes.
  ConceptTotal* concept_total = nullptr;
  Value v[RowsAhead::kColumns];
  while (rows.next(v)) {
    if (in_table_order && !order.follows(v[0], v[1], v[2])) throw NotInReportOrder{};
    try {
      read_saved_row(v, money, quick, quick_key, &saved);
    } catch (const DataError&) {
      const RowRef period_ref{"TAB_N", "PERIODO=" + shown(period)};
      const std::string n_prestamo =
          text_from_value(v[1], period_ref, "N_PRESTAMO", kLongestText);
      const int32_t secuencia = long_from_value(v[2], period_ref, "SECUENCIA");
      const RowRef ref{"TAB_N", period_ref.key + " N_PRESTAMO=" + shown(n_prestamo) +
                                    " SECUENCIA=" + std::to_string(secuencia)};
      read_saved_row(v, money, ref, ref.key_text(), &saved);
    }
    if (!open || saved.empleado != loan.empleado || saved.n_prestamo != loan.n_prestamo) {
      if (open) writer.loan(loan);
      loan.rows.clear();
      loan.empleado.swap(saved.empleado);
      loan.n_prestamo.swap(saved.n_prestamo);
      open = true;
      ++totals.loans;
    }
    ++totals.rows;
    if (concept_total == nullptr || loan.rows.empty() ||
        loan.rows.back().concepto != saved.row.concepto) {
      concept_total = &totals.per_concept[saved.row.concepto];
    }
    concept_total->add(saved.row, money);
    loan.rows.push_back(std::move(saved.row));
  }
  if (open) writer.loan(loan);
  return totals;
}

// What the page of a period shows under its title: its payroll type and
// days, and whether it is closed.
std::vector<std::pair<std::string, std::string>> period_facts(Database& db,
                                                              const std::string& period) {
  std::vector<std::pair<std::string, std::string>> facts = {{"Period", period}};
  if (db.table_exists("CPR")) {
    auto rows = db.query("SELECT TNM, F_INI, F_FIN FROM CPR WHERE CODIGO = $1", {period});
    if (rows->next()) {
      const RowRef ref{"CPR", "CODIGO=" + shown(period)};
      facts.push_back({"Payroll type", text_from_value(rows->value(0), ref, "TNM", kLongestText)});
      facts.push_back({"Days", text_from_value(rows->value(1), ref, "F_INI", kLongestText) +
                                   " to " +
                                   text_from_value(rows->value(2), ref, "F_FIN", kLongestText)});
    }
  }
  if (db.table_exists("CLOSED_PERIODS")) {
    auto rows = db.query("SELECT CIERRE FROM CLOSED_PERIODS WHERE PERIODO = $1", {period});
    facts.push_back({"State", rows->next() ? "closed" : "saved, not closed"});
  }
  return facts;
}

// The message for a period with no saved rows.
std::string nothing_saved(Database& db, const std::string& period) {
  // CPR only decides the wording, telling an unknown period code from a known one without saved
  // rows.
  if (db.table_exists("CPR")) {
    auto rows = db.query("SELECT 1 FROM CPR WHERE CODIGO = $1", {period});
    if (!rows->next()) {
      return "the period " + shown(period) +
             " is not in table CPR, and table TAB_N holds no saved rows of it";
    }
  }
  return "table TAB_N holds no saved rows of the period " + shown(period) +
         " (tervok run --save saves them)";
}

}  // namespace

ExitStatus report_period(const ReportOptions& options) {
  // The output is made whole before any of it is shown: a failure halfway
  // prints nothing. Made again when the rows read in the table's order turn
  // out not to be in the report's, and read again sorted.
  std::optional<BufferedStdout> out;
  out.emplace();
  if (!out->file()) return print_failure(*out->failure());
  Totals totals;
  try {
    auto db = open_database_to_read(options.db);
    if (!db->table_exists("TAB_N")) {
      std::cerr << "tervok: " << redacted(options.db)
                << " has no table TAB_N: no period has been saved there (tervok run --save "
                   "saves one)\n";
      return ExitStatus::kBadData;
    }
    // Saved items are shown with the decimals the payroll uses now.
    const Money money = money_of_database(*db);
    const auto facts = options.format == Format::kHtml
                           ? period_facts(*db, options.period)
                           : std::vector<std::pair<std::string, std::string>>{};
    for (const bool in_table_order : {true, false}) {
      if (!in_table_order) {
        out.emplace();
        if (!out->file()) return print_failure(*out->failure());
      }
      auto writer = options.format == Format::kHtml
                        ? make_html_row_writer(out->file(), "Payroll period " + options.period,
                                               facts, money)
                        : make_row_writer(options.format, out->file(), options.period, money,
                                          options.csv);
      try {
        totals = write_saved_rows(*db, options.period, money, *writer, in_table_order);
      } catch (const NotInReportOrder&) {
        continue;
      }
      if (totals.rows == 0) {
        std::cerr << "tervok: " << nothing_saved(*db, options.period) << "\n";
        return ExitStatus::kBadData;
      }
      writer->finish();
      break;
    }
  } catch (const std::exception& e) {
    return print_failure(failure_of(e));
  }
  if (const auto failed = publish_or_report(*out)) return *failed;
  if (options.quiet) return ExitStatus::kOk;
  std::cerr << "tervok: period " << options.period << ": " << totals.rows
            << " saved rows of " << totals.loans << " loans";
  for (const auto& [concepto, t] : totals.per_concept) {
    std::cerr << "; " << concepto << " " << t.rows << " rows, total " << t.text(totals.money);
  }
  std::cerr << "\n";
  return ExitStatus::kOk;
}

namespace {

// Adds report's options to `report`; the function returned carries the command out.
RunCommand add_report_options(CLI::App* report) {
  auto options = std::make_shared<ReportOptions>();
  auto format = std::make_shared<std::string>("table");
  add_db_option(report, &options->db);
  report->add_option("--period", options->period, "The period's code (CPR.CODIGO)")->required();
  report->add_option("--format", *format,
                     "Output: table (aligned, totals per concept), csv, json or html (a page:\n"
                     "the totals per concept, then the rows)")
      ->check(CLI::IsMember({"table", "csv", "json", "html"}))
      ->capture_default_str();
  report->add_flag("--quiet,-q", options->quiet, "No summary on standard error");
  add_csv_flags(report, &options->csv);
  return [options, format] {
    format_from_text(*format, &options->format);
    return exit_code(report_period(*options));
  };
}

}  // namespace

CommandEntry report_entry() {
  CommandEntry entry;
  entry.name = "report";
  entry.summary =
      "Print the rows saved by run --save for a period, whichever runs or shards saved them,\n"
      "in loan order and in the forms of run.";
  entry.options = add_report_options;
  entry.exit_statuses = {
      {"0", "rows printed"},
      {"1", "standard output cannot be written to its end"},
      {"2", "the database cannot be used or holds no saved row of the period (nothing printed)"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
