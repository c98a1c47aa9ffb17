#include "runner/book/period_close.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/day_number.h"
#include "runner/book/book_reads.h"
#include "runner/book/book_updates.h"
#include "runner/book/book_values.h"
#include "runner/book/close_rules.h"
#include "runner/book/pay_calendar.h"
#include "runner/book/reopen_batches.h"
#include "runner/book/run_facts.h"
#include "runner/book/saved_batches.h"
#include "runner/explain/explain.h"
#include "runner/status/interruption.h"
#include "runner/store/change_log.h"
#include "runner/store/close_log.h"
#include "runner/store/payroll_data.h"
#include "runner/store/period_history.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {


// Returns the first column of the first row of `sql`, or nullopt when it
// yields no row.
std::optional<Logged> first_value(Database& db, std::string_view sql,
                                  const std::vector<Param>& params) {
  auto rows = db.query(sql, params);
  if (!rows->next()) return std::nullopt;
  return logged(rows->value(0));
}

// The transaction of one close or reopen: rolled back unless committed.
class Transaction {
 public:
  // `upgrade_log`: a CLOSE_LOG of the layout before is renamed out of the
  // way (a close, which writes rows of this layout).
  Transaction(Database& db, bool upgrade_log) : db_(db) {
    db_.execute(db_.begin_write());
    open_ = true;
    // A database made before the book kept its closes gets the tables
    // here, inside the transaction, so that a refusal leaves none behind.
    if (!db_.table_exists("CLOSED_PERIODS") || !db_.table_exists("CLOSES") ||
        !db_.table_exists("CLOSE_LOG") || !db_.table_exists("PERIOD_HISTORY") ||
        (upgrade_log && close_log_needs_upgrade(db_))) {
      create_book_tables(db_, upgrade_log);
    }
    // Closes and reopens of any payroll type go one at a time: the second
    // waits here and then reads what the first committed.
    if (!db_.write_excludes_writers()) {
      db_.execute("LOCK TABLE CLOSED_PERIODS IN EXCLUSIVE MODE");
    }
  }
  ~Transaction() {
    if (!open_) return;
    try {
      db_.execute("ROLLBACK");
    } catch (...) {
      // The transaction ends with the connection anyway.
    }
  }
  void commit() {
    db_.execute("COMMIT");
    open_ = false;
  }

 private:
  Database& db_;
  bool open_ = false;
};

struct PeriodRow {
  std::string tnm;
  int32_t f_fin = 0;
};

PeriodRow period_row(Database& db, const std::string& period) {
  auto rows = db.query("SELECT TNM, F_FIN FROM CPR WHERE CODIGO = $1", {period});
  if (!rows->next()) throw BookRefusal("period " + period + " is not in table CPR");
  PeriodRow row;
  row.tnm = logged(rows->value(0)).value_or("");
  const auto f_fin = stored_day(logged(rows->value(1)));
  if (!f_fin || *f_fin == 0) {
    throw BookRefusal("table CPR, period " + period + ", field F_FIN: no valid date");
  }
  row.f_fin = *f_fin;
  return row;
}

// The closed period of `tnm` that ends after `period` does, latest first;
// nullopt when there is none.
std::optional<std::string> later_closed(Database& db, const std::string& tnm,
                                        const std::string& period) {
  auto v = first_value(db,
                       "SELECT c.CODIGO FROM CPR c JOIN CLOSED_PERIODS k ON k.PERIODO = c.CODIGO "
                       "AND k.TNM = c.TNM WHERE c.TNM = $1 AND c.F_FIN > "
                       "(SELECT F_FIN FROM CPR WHERE CODIGO = $2) ORDER BY c.F_FIN DESC",
                       {tnm, period});
  if (!v) return std::nullopt;
  return v->value_or("");
}

// Writes the log rows of one close (store/close_log.h): one row a loan
// whose book the close changed, its fields in CAMBIOS, numbered from 1,
// many to a statement; flush() writes those still held. The close number
// is bound once a statement, as its first parameter, which each row names
// again; CIERRE and SECUENCIA are bound as the whole numbers their columns
// keep. A row's values are copied into parameters kept from statement to
// statement, whose texts keep their room. Each row is added to the close's
// digest as it is written. On a connection opened for a close
// (Workload::kClose) a failed insert ends the transaction: the close rolls
// back on any failure anyway, and SQLite then keeps no copy of the pages
// each statement changes. Where the database writes in bulk
// (Database::writes_in_bulk()), the rows held, many more, go by one COPY
// (a COPY cannot stay open while the close's UPDATEs run on the same
// connection).
class LogWriter {
  Database& db_;

 public:
  LogWriter(Database& db, int64_t cierre, std::string period, std::string when)
      : db_(db),
        cierre(cierre),
        period(std::move(period)),
        when(std::move(when)),
        rows_(db.writes_in_bulk() ? kRowsACopy : kRowsAStatement) {
    params_.assign(kShared + rows_ * kColumns, Param::null());
    params_[0] = Param::integer(cierre);
  }
  // Holds `change` of `loan`: a loan's changes come one after another, and
  // make one row.
  void write(const std::string& loan, const FieldChange& change) {
    if (!changes_.empty() && loan != loan_) end_row();
    loan_ = loan;
    CloseLogChange& c = changes_.emplace_back();
    c.table = change.table;
    if (!change.concepto.is_null) c.concepto = change.concepto.text;
    c.field = change.field;
    if (!change.before.is_null) c.before = change.before.text;
    if (!change.after.is_null) c.after = change.after.text;
    c.written_off = change.action != nullptr;
  }

  // Writes every held row.
  void flush() {
    end_row();
    if (held_ == 0) return;
    if (db_.writes_in_bulk()) {
      copy();
    } else if (held_ == kRowsAStatement) {
      if (full_statement_.empty()) full_statement_ = insert_statement(held_);
      db_.execute(full_statement_, params_);
    } else {
      // The last rows: a statement of their own, once a close.
      const std::vector<Param> params(params_.begin(),
                                      params_.begin() + kShared + held_ * kColumns);
      db_.execute(insert_statement(held_), params);
    }
    held_ = 0;
  }

  // The close's row of CLOSES. REQUIRES: flush() since the last write().
  CloseHeader header(const std::string& tnm) const {
    return {cierre, "close", tnm, period, when, secuencia_ - 1, digest_.hex()};
  }

  const int64_t cierre;
  const std::string period, when;

 private:
  static constexpr std::size_t kShared = 1;   // $1 CIERRE
  static constexpr std::size_t kColumns = 3;  // the columns of each row's own
  // 1 + 256 rows of 3 parameters stay under the 999 parameters a statement
  // may have on every SQLite build.
  static constexpr std::size_t kRowsAStatement = 256;
  // Rows held for one COPY: a few MB.
  static constexpr std::size_t kRowsACopy = 16384;
  // The shared column, then each row's own, in the order of params_.
  static constexpr std::string_view kColumnNames[] = {"CIERRE", "SECUENCIA", "N_PRESTAMO",
                                                      "CAMBIOS"};

  // Makes `p` the text `text`, in the room its text has.
  static void set_text(Param& p, std::string_view text) {
    p.text.assign(text);
    p.is_bytes = p.is_real = p.is_null = p.is_integer = false;
  }

  // Holds the row of the changes held, when there are some.
  void end_row() {
    if (changes_.empty()) return;
    Param* row = &params_[kShared + held_ * kColumns];
    const int64_t secuencia = secuencia_++;
    row[0] = Param::integer(secuencia);
    set_text(row[1], loan_);
    set_text(row[2], encode_changes(changes_));
    digest_.add(cierre, secuencia, row[1].text, row[2].text);
    changes_.clear();
    if (++held_ == rows_) flush();
  }

  // Copies the rows held, each its shared values then its own.
  void copy() {
    std::unique_ptr<RowCopy> rows = db_.copy_into("CLOSE_LOG", kColumnNames);
    for (std::size_t r = 0; r < held_; ++r) {
      for (std::size_t c = 0; c < kShared; ++c) rows->value(params_[c]);
      for (std::size_t c = 0; c < kColumns; ++c) {
        rows->value(params_[kShared + r * kColumns + c]);
      }
      rows->end_row();
    }
    rows->finish();
  }

  // Returns the INSERT of `rows` log rows, their own parameters numbered in
  // order after the shared one.
  std::string insert_statement(std::size_t rows) const {
    std::string sql = "INSERT INTO CLOSE_LOG (CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS) VALUES ";
    std::size_t n = kShared;
    for (std::size_t r = 0; r < rows; ++r) {
      sql += r ? ", ($1" : "($1";
      for (std::size_t c = 0; c < kColumns; ++c) sql += ", $" + std::to_string(++n);
      sql += ")";
    }
    return sql;
  }

  const std::size_t rows_;  // rows a statement
  // The shared parameters, then room for rows_ rows.
  std::vector<Param> params_;
  std::size_t held_ = 0;  // rows held
  std::string full_statement_;
  std::string loan_;                     // the loan of changes_
  std::vector<CloseLogChange> changes_;  // its changes not yet in a row
  int64_t secuencia_ = 1;
  CloseDigest digest_;
};

// Writes the close of one loan, as its decoding worked it out: each changed
// field (through `updates`) and its log row. Returns the number of fields
// changed.
int64_t close_loan(BookUpdates& updates, const SavedLoan& saved, LogWriter& log,
                   BookSummary& summary) {
  if (saved.refusal) {
    // What the loans before it write fails first, as when each is written
    // at once.
    updates.flush();
    throw BookRefusal(*saved.refusal);
  }
  const LoanClose& close = saved.close;
  updates.add(saved.book, close);
  int64_t fields = 0;
  for (const FieldChange& change : close.changes) {
    log.write(saved.n_prestamo, change);
    fields += change.action == nullptr;
  }
  if (close.written_off) {
    ++summary.written_off;
    summary.written_off_total = summary.written_off_total + *close.written_off;
  }
  return fields;
}

// Reads the settings the close applies: the decimals of the saved items and
// the limit of the residues it writes off. Throws BookRefusal for a bad
// value, naming the setting.
CloseTerms close_terms(Database& db) {
  try {
    const std::map<std::string, std::string> settings =
        db.table_exists("SETTINGS") ? load_settings(db) : std::map<std::string, std::string>{};
    return {money_from_settings(settings), residue_limit_from_settings(settings)};
  } catch (const DataError& e) {
    throw BookRefusal(e.what());
  }
}

// Where the database lets other writers in during a write transaction,
// takes share locks on `names` (those that exist), to the transaction's
// end: other sessions still read them, and none writes them before this
// one commits. Where a write transaction keeps other writers out (SQLite),
// it does that already.
// Takes share locks (lock_in_share_mode()) on every table a loan's run
// reads and on the saved rows: the data the check reads on its own
// connections, and the saved rows the close reads, cannot change before the
// close commits (other sessions still read them). Where a write transaction
// keeps other writers out (SQLite), the close's own does that already.
void lock_in_share_mode(Database& db, std::initializer_list<const char*> names) {
  if (db.write_excludes_writers()) return;
  std::string tables;
  for (const char* table : names) {
    if (!db.table_exists(table)) continue;
    tables += (tables.empty() ? "" : ", ") + std::string(table);
  }
  if (!tables.empty()) db.execute("LOCK TABLE " + tables + " IN SHARE MODE");
}

void lock_what_the_check_reads(Database& db) {
  lock_in_share_mode(db, {"TNM", "CPR", "CMP", "MSP", "LIB", "BALANCES", "SETTINGS", "EMPLEADOS",
                          "CONCEPT_SETTINGS", "TAB_N", "SAVED_EXPLANATIONS"});
}

// True when the saved loans may be read on a connection of their own while
// this one writes: always where a write transaction keeps only other
// writers out; on a database that is switched to a write-ahead log for long
// writes (SQLite), only once it is in one, since otherwise a write spilled
// before the commit would lock the readers out.
bool reads_apart(Database& db) {
  if (!db.needs_write_ahead_log()) return true;
  auto rows = db.query("PRAGMA journal_mode", {});
  return rows->next() && logged(rows->value(0)).value_or("") == "wal";
}

// Refuses the first close of payroll type `tnm` when periods of that type
// end before `period`: once the book starts, they could never be closed.
// Names them (the first ten), saying which were saved.
void refuse_leaving_periods_behind(Database& db, const std::string& tnm,
                                   const std::string& period) {
  if (first_value(db, "SELECT PERIODO FROM CLOSED_PERIODS WHERE TNM = $1", {tnm})) return;
  const bool tab_n = db.table_exists("TAB_N");
  const bool explanations = db.table_exists("SAVED_EXPLANATIONS");
  std::string saved = "NULL";
  if (tab_n || explanations) {
    saved = "CASE WHEN ";
    if (tab_n) saved += "EXISTS (SELECT 1 FROM TAB_N t WHERE t.PERIODO = c.CODIGO)";
    if (tab_n && explanations) saved += " OR ";
    if (explanations) {
      saved += "EXISTS (SELECT 1 FROM SAVED_EXPLANATIONS s WHERE s.PERIODO = c.CODIGO)";
    }
    saved += " THEN 1 ELSE 0 END";
  }
  auto rows = db.query("SELECT c.CODIGO, " + saved +
                           " FROM CPR c WHERE c.TNM = $1 AND c.F_FIN < "
                           "(SELECT F_FIN FROM CPR WHERE CODIGO = $2) ORDER BY c.F_FIN, c.CODIGO",
                       {tnm, period});
  std::string names;
  int count = 0;
  while (rows->next()) {
    if (++count > 10) continue;
    names += (count > 1 ? ", " : "") + logged(rows->value(0)).value_or("");
    const Value was_saved = rows->value(1);
    if (was_saved.type == ValueType::kInteger && was_saved.integer == 1) names += " (saved)";
  }
  if (count == 0) return;
  if (count > 10) names += " and " + std::to_string(count - 10) + " more";
  throw BookRefusal("period " + period + " would be the first close of payroll type " + tnm +
                    ", and the earlier " + (count == 1 ? "period " : "periods ") + names +
                    (count == 1 ? " of that type, which is" : " of that type, which are") +
                    " not closed, could never be closed after it; close the earliest first, or "
                    "give --start-book to start the book at " + period);
}

// Writes the close's or reopen's own row of the change log (its fields
// are the close's rows of CLOSE_LOG, which the row names by the close's
// number), so that a loan's history sees it in order with the loan's
// other changes.
void log_book_action(Database& db, const char* command, const std::string& period, int64_t cierre,
                     const std::string& when) {
  LoggedAction action;
  action.command = command;
  action.period = period;
  action.close_number = cierre;
  write_logged_action(db, action, when);
}

}  // namespace

BookSummary close_period(Database& db, const std::string& period, const BookOptions& options) {
  Transaction transaction(db, /*upgrade_log=*/true);
  const PeriodRow row = period_row(db, period);
  BookSummary summary{period, row.tnm, 0, 0, 0, {}};
  const std::string of_type = "payroll type " + row.tnm;

  if (first_value(db, "SELECT PERIODO FROM CLOSED_PERIODS WHERE PERIODO = $1", {period})) {
    throw BookRefusal("period " + period + " is closed already; reopen it first to close it again");
  }
  if (const auto later = later_closed(db, row.tnm, period)) {
    throw BookRefusal("period " + period + " is earlier than " + *later +
                      ", the last closed period of " + of_type);
  }
  // The open periods of the payroll type between its last closed period
  // and this one.
  if (const auto open = first_value(
          db,
          "SELECT c.CODIGO FROM CPR c WHERE c.TNM = $1 AND c.F_FIN < "
          "(SELECT F_FIN FROM CPR WHERE CODIGO = $2) AND c.F_FIN > COALESCE((SELECT MAX(p.F_FIN) "
          "FROM CPR p JOIN CLOSED_PERIODS k ON k.PERIODO = p.CODIGO AND k.TNM = p.TNM "
          "WHERE p.TNM = $1), c.F_FIN) ORDER BY c.F_FIN",
          {row.tnm, period})) {
    throw BookRefusal("period " + period + " comes after " + open->value_or("") + " of " +
                      of_type + ", which is not closed yet; close it first");
  }
  if (!options.start_book) refuse_leaving_periods_behind(db, row.tnm, period);
  const bool without_rows = db.table_exists("SAVED_EXPLANATIONS");
  const bool saved =
      (db.table_exists("TAB_N") &&
       first_value(db, "SELECT PERIODO FROM TAB_N WHERE PERIODO = $1 LIMIT 1", {period})) ||
      (without_rows &&
       first_value(db, "SELECT PERIODO FROM SAVED_EXPLANATIONS WHERE PERIODO = $1 LIMIT 1",
                   {period}));
  if (!saved) {
    throw BookRefusal("period " + period +
                      " was not saved (no row in table TAB_N); run it with --save first");
  }
  lock_what_the_check_reads(db);
  const CloseTerms terms = close_terms(db);
  std::vector<SavedIn> sources;
  if (db.table_exists("TAB_N")) sources.push_back(SavedIn::kRows);
  if (without_rows) sources.push_back(SavedIn::kExplanationsOnly);
  // The saved loans are read ahead on connections of their own, one a
  // reading thread: four read and decode well ahead of the one thread that
  // writes, and each more holds a page cache of its own. Those connections
  // are opened, and the saved loans' keys cut into ranges on the first, on
  // a thread of their own while the check runs: what the check reads, and
  // the saved rows, cannot change meanwhile (the write lock, or the share
  // locks just taken). What that thread throws comes after the check's
  // refusal, as when it ran after the check.
  struct Apart {
    std::vector<std::unique_ptr<Database>> readers;
    std::vector<SavedRange> ranges;
  };
  const bool beside = reads_apart(db);
  std::future<Apart> apart;
  if (options.open_reader && beside) {
    apart = std::async(std::launch::async, [&options, &sources, &period] {
      Apart a;
      for (int t = 0; t < std::clamp(options.threads, 1, 4); ++t) {
        a.readers.push_back(options.open_reader());
      }
      a.ranges = cut_saved_ranges(*a.readers.front(), sources, period, options.batch_rows);
      return a;
    });
  }
  // The check runs beside the writes where other connections may read
  // meanwhile: they do not see the writes before the commit, and it waits
  // for nothing the close holds. Its outcome is taken before the commit, or
  // as soon as the writes fail or it is ready; a refusal, or what it threw,
  // comes before whatever the writes found, as when it ran before them.
  std::future<std::optional<std::string>> check;
  auto take_check = [&check] {
    if (!check.valid()) return;
    if (const std::optional<std::string> refusal = check.get()) throw BookRefusal(*refusal);
  };
  if (options.saved_check) {
    check = std::async(beside ? std::launch::async : std::launch::deferred,
                       [&options, &period] { return options.saved_check(period); });
    if (!beside) take_check();
  }
  auto check_if_ready = [&] {
    if (check.valid() && check.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      take_check();
    }
  };
  try {
    LogWriter log(db, highest_close_number(db) + 1, period,
                  options.when.empty() ? utc_now() : options.when);
    {
      Apart read;
      if (apart.valid()) {
        read = apart.get();
      } else {
        read.ranges = cut_saved_ranges(db, sources, period, options.batch_rows);
      }
      // Where the rows have addresses (SQLite's rowid), the UPDATEs find them
      // by those, read with the loans, not by a look-up of their keys: no
      // one else can write meanwhile, and the close changes no address.
      const BookAddresses addresses{db.row_address("MSP"), db.row_address("BALANCES")};
      BookUpdates updates(db, addresses);
      SavedBatches batches(db, std::move(read.readers), period, row.f_fin, terms, addresses,
                           std::move(read.ranges), options);
      // A source holds each of its loans once; the next source may hold one
      // of them again (saved in both), which its own UPDATE then writes. The
      // UPDATEs held stay held from batch to batch of one source, so that
      // each statement is one of its full size, prepared once, and are
      // written before the next source's first batch is read. What reading a
      // batch threw comes after what the UPDATEs held before it throw, as
      // when they were written batch by batch.
      bool flush_failed = false;
      const std::function<void()> new_source = [&] {
        try {
          updates.flush();
        } catch (...) {
          flush_failed = true;
          throw;
        }
      };
      auto next = [&] {
        try {
          return batches.next(new_source);
        } catch (...) {
          if (!flush_failed) updates.flush();
          throw;
        }
      };
      for (auto batch = next(); !batch.empty(); batch = next()) {
        // SIGINT or SIGTERM ends the close here: the transaction rolls back.
        throw_if_interrupted();
        for (const SavedLoan& loan : batch) {
          const int64_t changes = close_loan(updates, loan, log, summary);
          summary.changes += changes;
          summary.loans += changes > 0;
        }
        batches.release(std::move(batch));
        // A refusal of the check ends the writes it makes pointless.
        check_if_ready();
      }
      updates.flush();
      // The reading connection is closed here, before the commit, so that the
      // commit's checkpoint is not held back by its snapshot.
    }
    take_check();
    log.flush();
    write_close_header(db, log.header(row.tnm));
    db.execute("INSERT INTO CLOSED_PERIODS (TNM, PERIODO, CIERRE, CUANDO) VALUES ($1, $2, $3, $4)",
               {row.tnm, period, std::to_string(log.cierre), log.when});
    add_period_event(db, period, "close", std::nullopt, log.cierre, log.when);
    log_book_action(db, "close", period, log.cierre, log.when);
  } catch (...) {
    take_check();
    throw;
  }
  // The last moment a signal undoes the close.
  throw_if_interrupted();
  transaction.commit();
  return summary;
}

namespace {

// Why `before`, logged as field `field` of table `table` before a close,
// is not a value of that field as the close writes it (a balance's real,
// a date YYYY-MM-DD, a whole number of days), or none.
std::optional<std::string> logged_value_problem(const std::string& table, const std::string& field,
                                                const Logged& before) {
  if (!before) return std::nullopt;
  Value v;
  v.type = ValueType::kText;
  v.text = *before;
  const RowRef none{"", ""};
  try {
    if (table == "BALANCES") {
      real_from_value(v, none, field);
    } else if (field == "PER_I") {
      long_from_value(v, none, field);
    } else {
      date_from_value(v, none, field);
    }
  } catch (const DataError&) {
    const char* what = table == "BALANCES" ? "an amount" : field == "PER_I" ? "a whole number of days"
                                                                            : "a date YYYY-MM-DD";
    return shown(*before) + " is not " + what + " that the close writes";
  }
  return std::nullopt;
}

}  // namespace

BookSummary reopen_period(Database& db, const std::string& period, const BookOptions& options) {
  Transaction transaction(db, /*upgrade_log=*/false);
  const PeriodRow row = period_row(db, period);
  BookSummary summary{period, row.tnm, 0, 0, 0, {}};

  const auto cierre = first_value(
      db, "SELECT CIERRE FROM CLOSED_PERIODS WHERE PERIODO = $1 AND TNM = $2", {period, row.tnm});
  if (!cierre) throw BookRefusal("period " + period + " is not closed");
  if (const auto later = later_closed(db, row.tnm, period)) {
    throw BookRefusal("period " + period + " is not the last closed period of payroll type " +
                      row.tnm + "; reopen " + *later + " first");
  }

  // The close's log rows are read back a batch at a time, latest first;
  // each batch's fields are read together, checked against what the close
  // left, and written back as they were before it, many rows a statement.
  // Each row read is added to a digest, which must be the one the close
  // kept of its rows.
  const std::string close_number = cierre->value_or("0");
  const int64_t cierre_n = std::strtoll(close_number.c_str(), nullptr, 10);
  const std::string when = options.when.empty() ? utc_now() : options.when;
  // What the reopen reads and checks, the log and the book, cannot change
  // before it commits (SQLite: the write lock; PostgreSQL: share locks), so
  // that connections of its own may read them while this one writes.
  lock_in_share_mode(db, {"CLOSES", "CLOSE_LOG", "CLOSE_LOG_V1", "MSP", "BALANCES"});
  // The close numbered its log rows 1 to their count: the reopen reads
  // them back a range of SECUENCIA at a time, which its key finds whatever
  // the planner knows of the table.
  const CloseRows where = close_rows(db, cierre_n);
  std::vector<std::unique_ptr<Database>> readers;
  if (options.open_reader && where.highest > 0 && reads_apart(db)) {
    for (int r = 0; r < std::clamp(options.threads, 1, 4); ++r) {
      readers.push_back(options.open_reader());
    }
  }
  BookUpdates updates(db, BookAddresses{});
  std::string last_loan;
  auto batches = std::make_unique<ReopenBatches>(db, std::move(readers), where, cierre_n,
                                                 std::max(options.batch_rows, 4));
  // The UPDATEs held stay held from batch to batch, so that each statement
  // is one of its full size, and are written before anything is read on
  // this connection.
  const std::function<void()> flush = [&updates] { updates.flush(); };
  for (auto batch = batches->next(flush); batch; batch = batches->next(flush)) {
    // SIGINT or SIGTERM ends the reopen here: the transaction rolls back.
    throw_if_interrupted();
    std::vector<BookField>& fields = batch->fields;
    // What each field holds now, then, as the batch's changes are undone,
    // what it is left holding.
    BookFields& now = batch->now;
    for (const ReopenChange& c : batch->changes) {
      const BookField& f = c.field;
      if (!reopen_sets_back(f)) {
        throw BookRefusal(c.row + ": unknown field " + f.table + "." + f.field);
      }
      StoredField& value = now[f];
      // What the reopen would write back is a value of its field, as the
      // close wrote it: a logged text edited by hand ('abc' for a balance, a
      // date that does not exist) is refused, never written.
      if (const auto why = logged_value_problem(f.table, f.field, c.before)) {
        throw BookRefusal(c.row + " (loan " + f.loan + ", table " + f.table + ", field " +
                          f.field + "), " + c.before_field + ": " + *why + "; nothing reopened");
      }
      if (!value || *value != c.after) {
        throw BookRefusal("loan " + f.loan + ", table " + f.table + ", field " + f.field +
                          ": changed since period " + period + " was closed (it is " +
                          (value && *value ? **value : std::string("NULL")) +
                          ", the close left " + c.after.value_or("NULL") + "); nothing reopened");
      }
      value = c.before;
      ++summary.changes;
      summary.loans += f.loan != last_loan;
      last_loan = f.loan;
    }
    // Each field changed goes back to what it held before the close: a
    // loan's MSP fields in one UPDATE, its balance in another.
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    std::map<std::string, LoanClose> msp;
    for (const BookField& f : fields) {
      const Logged& before = *now[f];
      if (f.table == "BALANCES") {
        LoanClose balance;
        balance.balance_update = {before ? Param(std::strtod(before->c_str(), nullptr))
                                         : param_of(before),
                                  f.loan, f.concepto};
        updates.add(StoredBook{}, balance);
        continue;
      }
      const unsigned bit = f.field == "F_ULT_DSCTO" ? kFUltDscto
                           : f.field == "F_ULT_INT" ? kFUltInt
                                                    : kPerI;
      msp[f.loan].msp_fields |= bit;
    }
    for (auto& [loan, close] : msp) {
      for (const auto& [bit, name] : {std::pair{kFUltDscto, "F_ULT_DSCTO"},
                                      std::pair{kFUltInt, "F_ULT_INT"}, std::pair{kPerI, "PER_I"}}) {
        if (close.msp_fields & bit) close.msp_update.push_back(param_of(*now[{"MSP", loan, "", name}]));
      }
      close.msp_update.emplace_back(loan);
      updates.add(StoredBook{}, close);
    }
  }
  updates.flush();
  // The rows read are those the close wrote, unchanged, all of them (a
  // close kept before its log had a digest is checked field by field only).
  const CloseDigest digest = batches->digest();
  // The reading connections are closed before the commit, so that none
  // holds back what the commit's checkpoint may write.
  batches.reset();
  if (!where.v1) {
    const auto kept = close_header(db, cierre_n, "close");
    if (!kept || !kept->resumen || kept->filas != digest.rows() || *kept->resumen != digest.hex()) {
      throw BookRefusal(
          "table CLOSE_LOG, close " + close_number + " of period " + period + ": its rows are not " +
          "those the close wrote (" + std::to_string(digest.rows()) + " rows of digest " +
          digest.hex() + "; table CLOSES row CIERRE=" + close_number + " ACCION='close' " +
          (kept ? "holds " + std::to_string(kept->filas) + " rows of digest " +
                      kept->resumen.value_or("NULL")
                : std::string("is missing")) +
          "): changed by hand since the close; nothing reopened");
    }
  }
  write_close_header(db, {cierre_n, "reopen", row.tnm, period, when, 0, std::nullopt});
  db.execute("DELETE FROM CLOSED_PERIODS WHERE PERIODO = $1 AND TNM = $2", {period, row.tnm});
  add_period_event(db, period, "reopen", std::nullopt, cierre_n, when);
  log_book_action(db, "reopen", period, cierre_n, when);
  throw_if_interrupted();
  transaction.commit();
  return summary;
}

}  // namespace tervok::runner
