#include "runner/store/tab_n_store.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/store/payroll_data.h"
#include "runner/store/change_log.h"
#include "runner/store/period_history.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {

// Puts a SQLite file in WAL mode, so that readers go on reading the loans
// while this connection writes. SQLite refuses that switch at once, without
// waiting, while another connection holds the write lock; so the lock is
// waited for as every other statement waits: BEGIN IMMEDIATE waits up to
// the busy timeout and fails ("database is locked") if it is still held.
void use_write_ahead_log(Database& db) {
  for (int attempt = 1;; ++attempt) {
    try {
      db.execute("PRAGMA journal_mode = WAL");
      return;
    } catch (const DatabaseError& e) {
      if (attempt == 4 || e.backend_message().find("locked") == std::string::npos) throw;
    }
    db.execute("BEGIN IMMEDIATE");
    db.execute("ROLLBACK");
  }
}

// Takes the transaction's lock on what this save replaces (the period, one
// loan of it, or one shard of it), so that a second saver of the same rows
// is refused at its start, once the busy timeout has passed, rather than
// after its whole run on TAB_N's key. A database whose write transaction
// lets one writer in (SQLite) needs none. Throws DatabaseError.
void lock_rows_replaced(Database& db, const std::string& period,
                        const std::optional<std::string>& loan, const std::optional<Shard>& shard) {
  if (db.write_excludes_writers()) return;
  std::string what = "period '" + period + "'";
  if (loan) what += ", loan '" + *loan + "'";
  if (shard) what += ", shard " + std::to_string(shard->index) + "/" + std::to_string(shard->count);
  try {
    db.lock_for_transaction(employee_hash("TAB_N " + what));
  } catch (const DatabaseError& e) {
    throw DatabaseError("another run is saving the rows of " + what + " in table TAB_N: " +
                            e.what(),
                        e.backend_message());
  }
}

// Refuses to replace the saved rows of a closed period: they are what the
// close applied to the book, and a save would put in their place rows
// worked out from the book the close has moved on. Where other writers may
// run meanwhile (PostgreSQL), a close in progress is waited for first (its
// lock on CLOSED_PERIODS), so that its outcome is seen. Throws DataError.
void refuse_closed_period(Database& db, const std::string& period) {
  if (!db.table_exists("CLOSED_PERIODS")) return;
  if (!db.write_excludes_writers()) db.execute("LOCK TABLE CLOSED_PERIODS IN ROW SHARE MODE");
  auto rows = db.query("SELECT CIERRE, CUANDO FROM CLOSED_PERIODS WHERE PERIODO = $1", {period});
  if (!rows->next()) return;
  const Value cierre = rows->value(0), cuando = rows->value(1);
  const std::string number =
      cierre.type == ValueType::kInteger ? std::to_string(cierre.integer) : std::string(cierre.text);
  throw DataError("period " + period + " is closed (close " + number + " of " +
                  std::string(cuando.text) +
                  ", table CLOSED_PERIODS): its saved rows are what the book applied; reopen it "
                  "first (tervok reopen --period " + period +
                  ") to save it again; nothing was saved");
}

constexpr std::size_t kRowColumns = TabNRows::kRowColumns;

// Explanations without rows held at most before they are copied: each
// copy ends TAB_N's and starts it again, two statements.
constexpr std::size_t kExplanationsHeld = 4096;

constexpr std::string_view kRowsColumns[] = {"PERIODO",    "EMPLEADO", "N_PRESTAMO",
                                             "SECUENCIA",  "CONCEPTO", "IMPORTE",
                                             "EXPLICACION", "HASH_EMPLEADO"};
constexpr std::string_view kExplanationColumns[] = {"PERIODO", "EMPLEADO", "N_PRESTAMO",
                                                    "EXPLICACION", "HASH_EMPLEADO"};
constexpr std::size_t kRowsPerInsert = TabNRows::kRowsPerInsert;

// The statement that inserts `rows` rows of TAB_N: the period is $1 in
// every row, so that it is bound once; each row's other columns follow. On
// the save's connection (Workload::kSave) a failed insert ends the save's
// transaction: the save rolls back on any failure, so that nothing need
// undo one statement alone, which on SQLite costs a copy of each page a
// statement changes.
std::string insert_statement(std::size_t rows) {
  std::string sql =
      "INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, "
      "EXPLICACION, HASH_EMPLEADO) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "($1" : ", ($1";
    for (std::size_t c = 0; c < kRowColumns; ++c) {
      sql += ", $" + std::to_string(2 + r * kRowColumns + c);
    }
    sql += ")";
  }
  return sql;
}

// Returns true when every row of `table` (TAB_N or SAVED_EXPLANATIONS) is
// of `period`, or it has none: the key's first column is PERIODO, so that
// its least and its greatest value are each read at once. (Inside the
// save's write transaction: no other writer adds a row meanwhile.)
bool only_period_in(Database& db, const char* table, const std::string& period) {
  const std::string from = std::string(" FROM ") + table + ")";
  auto rows = db.query("SELECT (SELECT min(PERIODO)" + from + ", (SELECT max(PERIODO)" + from);
  if (!rows->next()) return false;
  const Value low = rows->value(0), high = rows->value(1);
  if (low.type == ValueType::kNull && high.type == ValueType::kNull) return true;
  return low.type == ValueType::kText && high.type == ValueType::kText && low.text == period &&
         high.text == period;
}

}  // namespace

TabNStore::TabNStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}

TabNStore::~TabNStore() { rollback(); }

void TabNStore::delete_shard(const std::string& period, const Shard& shard) {
  // Rows saved before TAB_N kept the hash have none: this shard's go by
  // their employee code.
  std::vector<std::string> unhashed;
  {
    auto rows = db_->query(
        "SELECT DISTINCT EMPLEADO FROM TAB_N WHERE PERIODO = $1 AND HASH_EMPLEADO IS NULL",
        {period});
    while (rows->next()) {
      const Value v = rows->value(0);
      if (v.type == ValueType::kText && in_shard(v.text, shard)) unhashed.emplace_back(v.text);
    }
  }
  for (const std::string& empleado : unhashed) {
    db_->execute(
        "DELETE FROM TAB_N WHERE PERIODO = $1 AND HASH_EMPLEADO IS NULL AND EMPLEADO = $2",
        {period, empleado});
  }
  // The shard's numbers are whole numbers of ours, written as literals: a
  // bound text would compare as text, not as a number, on SQLite.
  for (const char* table : {"TAB_N", "SAVED_EXPLANATIONS"}) {
    db_->execute(std::string("DELETE FROM ") + table + " WHERE PERIODO = $1 AND HASH_EMPLEADO % " +
                     std::to_string(shard.count) + " = " + std::to_string(shard.index - 1),
                 {period});
  }
}

void TabNStore::begin(const std::string& period, const std::optional<std::string>& loan,
                      const std::optional<Shard>& shard) {
  period_ = period;
  scope_ = loan    ? std::optional<std::string>("loan " + *loan)
           : shard ? std::optional<std::string>("shard " + std::to_string(shard->index) + "/" +
                                                std::to_string(shard->count))
                   : std::nullopt;
  pending_.clear();
  pending_rows_ = 0;
  copied_rows_ = 0;
  held_explanations_.clear();
  try {
    if (db_->needs_write_ahead_log()) use_write_ahead_log(*db_);
    create_saved_rows_table(*db_);
    explanation_as_bytes_ = db_->keeps_bytes_in("TAB_N", "EXPLICACION") &&
                            db_->keeps_bytes_in("SAVED_EXPLANATIONS", "EXPLICACION");
    // Take the write lock now, so that a database locked by another writer
    // fails here, before any loan has run.
    db_->execute(db_->begin_write());
  } catch (const DatabaseError& e) {
    if (e.gave_up_waiting()) {
      throw DatabaseError("cannot start saving the rows in table TAB_N: " + std::string(e.what()),
                          e.backend_message(), true);
    }
    throw DatabaseError("cannot start saving the rows in table TAB_N: " + e.backend_message(),
                        e.backend_message());
  }
  open_ = true;
  lock_rows_replaced(*db_, period, loan, shard);
  refuse_closed_period(*db_, period);
  try {
    if (shard) {
      delete_shard(period, *shard);
    } else {
      for (const char* table : {"TAB_N", "SAVED_EXPLANATIONS"}) {
        if (loan) {
          db_->execute(std::string("DELETE FROM ") + table +
                           " WHERE PERIODO = $1 AND N_PRESTAMO = $2",
                       {period, *loan});
        } else if (only_period_in(*db_, table, period)) {
          // Every row goes: the whole table is emptied at once.
          db_->execute(db_->empty_table_statement(table));
        } else {
          db_->execute(std::string("DELETE FROM ") + table + " WHERE PERIODO = $1", {period});
        }
      }
    }
  } catch (const DatabaseError& e) {
    if (!e.gave_up_waiting()) throw;
    throw DatabaseError("cannot replace the saved rows of period '" + period +
                            "' in table TAB_N, which another session holds: " + e.what(),
                        e.backend_message(), true);
  }
}

void TabNStore::copy(TabNRows&& rows) {
  for (std::vector<Param>& explained : rows.explained_only()) {
    explained.insert(explained.begin(), Param(period_));
    held_explanations_.push_back(std::move(explained));
  }
  rows.explained_only().clear();
  if (held_explanations_.size() >= kExplanationsHeld) copy_held();
  const Param period(period_);
  for (std::vector<Param>& params : rows.statements()) {
    if (rows_copy_ == nullptr) rows_copy_ = db_->copy_into("TAB_N", kRowsColumns);
    for (std::size_t row = 1; row < params.size(); row += kRowColumns) {
      rows_copy_->value(period);
      for (std::size_t c = row; c < row + kRowColumns; ++c) rows_copy_->value(params[c]);
      rows_copy_->end_row();
      ++copied_rows_;
    }
    spent_.push_back(std::move(params));
  }
  rows.statements().clear();
}

void TabNStore::copy_held() {
  if (rows_copy_ != nullptr) {
    // Taken out first, so that a failed end leaves nothing open.
    std::unique_ptr<RowCopy> open = std::move(rows_copy_);
    open->finish();
  }
  if (held_explanations_.empty()) return;
  std::vector<std::vector<Param>> held = std::exchange(held_explanations_, {});
  std::unique_ptr<RowCopy> explanations = db_->copy_into("SAVED_EXPLANATIONS", kExplanationColumns);
  for (const std::vector<Param>& explained : held) {
    for (const Param& p : explained) explanations->value(p);
    explanations->end_row();
    ++copied_rows_;
  }
  explanations->finish();
  for (auto& params : held) spent_.push_back(std::move(params));
}

void TabNStore::add(TabNRows&& rows) {
  if (db_->writes_in_bulk()) {
    copy(std::move(rows));
    return;
  }
  for (std::vector<Param>& explained : rows.explained_only()) {
    explained.insert(explained.begin(), Param(period_));
    db_->execute(
        "INSERT INTO SAVED_EXPLANATIONS (PERIODO, EMPLEADO, N_PRESTAMO, EXPLICACION, "
        "HASH_EMPLEADO) VALUES ($1, $2, $3, $4, $5)",
        explained);
  }
  rows.explained_only().clear();
  for (std::vector<Param>& params : rows.statements()) {
    if (params.size() == TabNRows::kStatementParams) {
      // A whole statement's rows are bound as they came, after the rows
      // kept before them.
      flush();
      params.front() = Param(period_);
      insert(std::move(params), kRowsPerInsert);
      continue;
    }
    // A part of one waits with the rows kept, until they fill a statement.
    for (std::size_t next = 1; next < params.size();) {
      if (pending_.empty()) {
        pending_.reserve(TabNRows::kStatementParams);
        pending_.emplace_back(period_);
      }
      const std::size_t take =
          std::min(params.size() - next, (kRowsPerInsert - pending_rows_) * kRowColumns);
      for (std::size_t i = next; i < next + take; ++i) pending_.push_back(std::move(params[i]));
      next += take;
      pending_rows_ += take / kRowColumns;
      if (pending_rows_ == kRowsPerInsert) flush();
    }
    spent_.push_back(std::move(params));
  }
  rows.statements().clear();
}

void TabNStore::add(const LoanResult& result) {
  TabNRows rows;
  rows.add(result, explanation_as_bytes());
  add(std::move(rows));
}

void TabNStore::flush() {
  if (db_->writes_in_bulk()) {
    copy_held();
    return;
  }
  if (pending_rows_ == 0) return;
  const std::size_t count = pending_rows_;
  pending_rows_ = 0;
  // Taken out first, so that a failed insert leaves nothing pending.
  insert(std::exchange(pending_, {}), count);
}

void TabNStore::insert(std::vector<Param> params, std::size_t rows) {
  if (inserts_.empty()) inserts_.resize(kRowsPerInsert + 1);
  std::string& sql = inserts_[rows];
  if (sql.empty()) sql = insert_statement(rows);
  db_->execute(sql, params);
  spent_.push_back(std::move(params));
}

std::vector<std::vector<Param>> TabNStore::take_spent() { return std::exchange(spent_, {}); }

void TabNStore::commit() {
  flush();
  // A save of a whole period, or of many rows, changes what the planner
  // should know of the saved tables: told nothing, PostgreSQL's planner
  // takes a period of a million rows for a few thousand, and the close
  // that follows reads its loans' keys sorted on disk (1.8 s at 1M loans)
  // where the key's index gives them in order (0.4 s). A small save leaves
  // the figures to the server's own upkeep. A wait for another session's
  // hold on the figures (another save's, the server's own upkeep) that
  // gives up costs the save nothing but the figures: undone to a
  // savepoint, and the rows are committed all the same.
  if (!scope_ || copied_rows_ >= kRowsThatRefreshStatistics) {
    for (const char* table : {"TAB_N", "SAVED_EXPLANATIONS"}) {
      const std::string sql = db_->statistics_statement(table);
      if (sql.empty()) continue;
      db_->execute("SAVEPOINT tervok_statistics");
      try {
        db_->execute(sql);
        db_->execute("RELEASE SAVEPOINT tervok_statistics");
      } catch (const DatabaseError& e) {
        if (!e.gave_up_waiting()) throw;
        db_->execute("ROLLBACK TO SAVEPOINT tervok_statistics");
      }
    }
  }
  add_period_event(*db_, period_, "save", scope_, std::nullopt, utc_now());
  db_->execute("COMMIT");
  open_ = false;
  spent_.clear();
}

void TabNStore::rollback() noexcept {
  pending_.clear();
  pending_rows_ = 0;
  spent_.clear();
  held_explanations_.clear();
  rows_copy_.reset();  // a copy still open is cancelled
  if (!open_) return;
  open_ = false;
  try {
    db_->execute("ROLLBACK");
  } catch (...) {
    // The transaction ends with the connection anyway: nothing is saved.
  }
}

}  // namespace tervok::runner
