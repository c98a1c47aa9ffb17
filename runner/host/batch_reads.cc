#include "runner/host/batch_reads.h"

#include <cmath>

#include "runner/db/statement_shape.h"

namespace tervok::runner {

namespace {

// `values` as a PostgreSQL array literal of texts, each element quoted, so
// that no value can end an element or the array.
std::string text_array(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const std::string& v : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

bool is_plain_text_type(std::string_view type) {
  return type == "text" || type == "character varying";
}

// The pairs of codes (employee, loan) of `loans`, each once, in order, and
// where each is in that list.
void codes_of(std::span<const Loan> loans, std::vector<std::pair<std::string, std::string>>* codes,
              std::map<std::pair<std::string, std::string>, std::size_t>* index) {
  for (const Loan& loan : loans) {
    if (index->emplace(std::pair(loan.empleado, loan.n_prestamo), codes->size()).second) {
      codes->emplace_back(loan.empleado, loan.n_prestamo);
    }
  }
}

constexpr const char* kBalancesSql =
    "SELECT k.n, b.CONCEPTO, b.SALDO FROM unnest($1::text[]) AS k(n)"
    " JOIN BALANCES b ON b.N_PRESTAMO = k.n";

// The parameters of kBalancesSql for the loans of `codes`.
std::vector<Param> balances_params(const std::vector<std::pair<std::string, std::string>>& codes) {
  std::vector<std::string> loans;
  for (const auto& [empleado, n_prestamo] : codes) loans.push_back(n_prestamo);
  return {text_array(loans)};
}

// The parameters of a batch's ledger statement for `codes`.
std::vector<Param> ledger_params(const std::vector<std::pair<std::string, std::string>>& codes) {
  std::vector<std::string> empleados, prestamos;
  for (const auto& [empleado, n_prestamo] : codes) {
    empleados.push_back(empleado);
    prestamos.push_back(n_prestamo);
  }
  return {text_array(empleados), text_array(prestamos)};
}

}  // namespace

void BatchReads::start(Database& db, std::span<const Loan> loans, std::span<const Loan> next) {
  codes_.clear();
  index_.clear();
  balances_.clear();
  loans_read_.clear();
  ledger_shape_.clear();
  ledger_tried_ = false;
  ledger_rows_ = StoredRows();
  ledger_range_.clear();
  if (on_) codes_of(loans, &codes_, &index_);
  // What was sent ahead is taken, and used when it was this batch's.
  const bool ahead = ahead_balances_ || ahead_ledger_;
  const bool mine = ahead && on_ && ahead_codes_ == codes_;
  if (ahead) take_ahead(db, mine);
  if (!on_) return;
  if (!mine && !codes_.empty()) read_balances(db);
  if (on_ && !next.empty()) send_ahead(db, next);
}

void BatchReads::take_ahead(Database& db, bool use) {
  const bool balances = std::exchange(ahead_balances_, false);
  const bool ledger = std::exchange(ahead_ledger_, false);
  const std::string shape = std::exchange(ahead_shape_, std::string());
  ahead_codes_.clear();
  // Each statement sent ahead is taken, even after one failed.
  bool failed = false;
  std::unique_ptr<Rows> balance_rows, ledger_rows;
  for (auto [sent, rows] : {std::pair(balances, &balance_rows), std::pair(ledger, &ledger_rows)}) {
    if (!sent) continue;
    try {
      *rows = db.take_ahead();
    } catch (const DatabaseError& e) {
      failed = true;
      if (e.gave_up_waiting() && !gave_up_) gave_up_ = e;
    }
  }
  if (!use) return;
  try {
    if (failed) throw DatabaseError("a batch statement sent ahead failed", "");
    if (balance_rows) store_balances(*balance_rows);
    if (ledger_rows) {
      ledger_tried_ = true;
      store_ledger(*ledger_rows);
      ledger_shape_ = shape;
    }
  } catch (const DatabaseError&) {
    off();
  }
}

void BatchReads::send_ahead(Database& db, std::span<const Loan> next) {
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  codes_of(next, &ahead_codes_, &index);
  try {
    if (plain_balance_keys_ && *plain_balance_keys_) {
      db.send_ahead(kBalancesSql, balances_params(ahead_codes_));
      ahead_balances_ = true;
    }
    if (!ledger_sql_.empty()) {
      db.send_ahead(ledger_sql_, ledger_params(ahead_codes_));
      ahead_ledger_ = true;
      ahead_shape_ = ledger_sql_shape_;
    }
  } catch (const DatabaseError&) {
    // Not sent: that batch reads its own, as without this.
  }
  if (!ahead_balances_ && !ahead_ledger_) ahead_codes_.clear();
}

void BatchReads::off() {
  on_ = false;
  balances_.clear();
  loans_read_.clear();
  ledger_rows_ = StoredRows();
  ledger_range_.clear();
  ledger_shape_.clear();
}

void BatchReads::read_balances(Database& db) {
  try {
    if (!plain_balance_keys_) {
      // A missing row means a zero balance only where the key columns
      // compare as texts, byte for byte, as the single statement's do.
      auto types = db.query(
          "SELECT pg_typeof(N_PRESTAMO)::text, pg_typeof(CONCEPTO)::text FROM BALANCES LIMIT 1");
      plain_balance_keys_ = types->next() && is_plain_text_type(types->value(0).text) &&
                            is_plain_text_type(types->value(1).text);
    }
    if (!*plain_balance_keys_) return;
    auto rows = db.query_prepared(kBalancesSql, balances_params(codes_));
    store_balances(*rows);
  } catch (const DatabaseError&) {
    off();
  }
}

// Keeps `rows` (of kBalancesSql for this batch's loans) as the batch's
// balances. Throws DatabaseError.
void BatchReads::store_balances(Rows& rows) {
  std::map<std::pair<std::string, std::string>, std::optional<double>> read;
  while (rows.next()) {
    const Value concept_code = rows.value(1);
    if (concept_code.type != ValueType::kText) continue;  // NULL never matches
    const Value saldo = rows.value(2);
    std::optional<double> value;
    if (saldo.type == ValueType::kReal && std::isfinite(saldo.real)) value = saldo.real;
    auto [at, added] = read.emplace(
        std::pair(std::string(rows.value(0).text), std::string(concept_code.text)), value);
    // Two rows of one balance, or a value to be checked: the single
    // statement answers (or reports) it.
    if (!added || !value) at->second.reset();
  }
  balances_ = std::move(read);
  for (const auto& [empleado, n_prestamo] : codes_) loans_read_[n_prestamo] = true;
}

std::optional<double> BatchReads::balance(const std::string& loan,
                                          const std::string& concept_code) const {
  const auto found = balances_.find({loan, concept_code});
  if (found != balances_.end()) return found->second;
  if (loans_read_.count(loan)) return 0.0;
  return std::nullopt;
}

std::unique_ptr<Rows> BatchReads::ledger(Database& db, const std::string& sql) {
  if (gave_up_) {
    const DatabaseError e = *gave_up_;
    gave_up_.reset();
    throw e;
  }
  if (!on_) return nullptr;
  StatementShape shape;
  if (!shape_of_select(sql, &shape) || shape.literals.size() != 2) return nullptr;
  const auto loan = index_.find({shape.literals[0], shape.literals[1]});
  if (loan == index_.end()) return nullptr;
  if (!ledger_tried_) {
    ledger_tried_ = true;
    if (read_ledger(db, shape.text, shape.slots)) ledger_shape_ = shape.text;
  }
  if (ledger_shape_.empty() || ledger_shape_ != shape.text) return nullptr;
  const auto [begin, end] = ledger_range_[loan->second];
  return std::make_unique<StoredRowsCursor>(ledger_rows_, begin, end);
}

// Reads the ledger statement of shape `shape_text` for every loan of the
// batch in one statement: the statement runs once for each pair of codes,
// its rows numbered in the order it returns them. Returns false (batching
// then off) when it fails. The statement is kept, to send the next
// batches' ahead.
bool BatchReads::read_ledger(Database& db, const std::string& shape_text,
                             const std::vector<std::size_t>& slots) {
  std::string inner;
  std::size_t copied = 0;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    inner.append(shape_text, copied, slots[s] - copied);
    inner += s == 0 ? "tervok_keys.tervok_empleado" : "tervok_keys.tervok_prestamo";
    copied = slots[s] + 1 + std::to_string(s + 1).size();
  }
  inner.append(shape_text, copied);
  const std::string sql =
      "SELECT tervok_keys.tervok_loan, tervok_rows.* FROM unnest($1::text[], $2::text[])"
      " WITH ORDINALITY AS tervok_keys(tervok_empleado, tervok_prestamo, tervok_loan)"
      " CROSS JOIN LATERAL (SELECT row_number() OVER () AS tervok_row, tervok_one.*"
      " FROM (" + inner + ") AS tervok_one) AS tervok_rows"
      " ORDER BY tervok_keys.tervok_loan, tervok_rows.tervok_row";
  try {
    auto rows = db.query_prepared(sql, ledger_params(codes_));
    store_ledger(*rows);
    ledger_sql_ = sql;
    ledger_sql_shape_ = shape_text;
    return true;
  } catch (const DatabaseError& e) {
    off();
    // Waiting as long again for each loan's own statement is no way out.
    if (e.gave_up_waiting()) throw;
    return false;
  }
}

// Keeps `rows` (of the batch's ledger statement for this batch's loans) as
// the batch's ledger rows. Throws DatabaseError.
void BatchReads::store_ledger(Rows& rows) {
  ledger_range_.assign(codes_.size(), {0, 0});
  // Columns: the loan's number in the batch (from 1), the row's number,
  // then the statement's own.
  for (int c = 2; c < rows.column_count(); ++c) ledger_rows_.names.push_back(rows.column_name(c));
  std::size_t count = 0;
  while (rows.next()) {
    const Value loan = rows.value(0);
    const std::size_t at = static_cast<std::size_t>(loan.integer - 1);
    if (loan.type != ValueType::kInteger || at >= codes_.size()) {
      throw DatabaseError("the batch's ledger rows are out of order", "");
    }
    if (ledger_range_[at].second == 0) ledger_range_[at] = {count, count};
    ledger_rows_.add(rows, 2);
    ledger_range_[at].second = ++count;
  }
}

}  // namespace tervok::runner
