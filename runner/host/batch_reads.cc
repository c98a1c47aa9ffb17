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

}  // namespace

void BatchReads::start(Database& db, std::span<const Loan> loans) {
  codes_.clear();
  index_.clear();
  balances_.clear();
  loans_read_.clear();
  ledger_shape_.clear();
  ledger_tried_ = false;
  ledger_rows_ = StoredRows();
  ledger_range_.clear();
  if (!on_) return;
  for (const Loan& loan : loans) {
    if (index_.emplace(std::pair(loan.empleado, loan.n_prestamo), codes_.size()).second) {
      codes_.emplace_back(loan.empleado, loan.n_prestamo);
    }
  }
  if (!codes_.empty()) read_balances(db);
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
    std::vector<std::string> loans;
    for (const auto& [empleado, n_prestamo] : codes_) loans.push_back(n_prestamo);
    auto rows = db.query_prepared(
        "SELECT k.n, b.CONCEPTO, b.SALDO FROM unnest($1::text[]) AS k(n)"
        " JOIN BALANCES b ON b.N_PRESTAMO = k.n",
        {text_array(loans)});
    std::map<std::pair<std::string, std::string>, std::optional<double>> read;
    while (rows->next()) {
      const Value concept_code = rows->value(1);
      if (concept_code.type != ValueType::kText) continue;  // NULL never matches
      const Value saldo = rows->value(2);
      std::optional<double> value;
      if (saldo.type == ValueType::kReal && std::isfinite(saldo.real)) value = saldo.real;
      auto [at, added] = read.emplace(
          std::pair(std::string(rows->value(0).text), std::string(concept_code.text)), value);
      // Two rows of one balance, or a value to be checked: the single
      // statement answers (or reports) it.
      if (!added || !value) at->second.reset();
    }
    balances_ = std::move(read);
    for (const std::string& loan : loans) loans_read_[loan] = true;
  } catch (const DatabaseError&) {
    on_ = false;
    balances_.clear();
    loans_read_.clear();
  }
}

std::optional<double> BatchReads::balance(const std::string& loan,
                                          const std::string& concept_code) const {
  const auto found = balances_.find({loan, concept_code});
  if (found != balances_.end()) return found->second;
  if (loans_read_.count(loan)) return 0.0;
  return std::nullopt;
}

std::unique_ptr<Rows> BatchReads::ledger(Database& db, const std::string& sql) {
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
// then off) when it fails.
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
  std::vector<std::string> empleados, prestamos;
  for (const auto& [empleado, n_prestamo] : codes_) {
    empleados.push_back(empleado);
    prestamos.push_back(n_prestamo);
  }
  ledger_range_.assign(codes_.size(), {0, 0});
  try {
    auto rows = db.query_prepared(sql, {text_array(empleados), text_array(prestamos)});
    // Columns: the loan's number in the batch (from 1), the row's number,
    // then the statement's own.
    for (int c = 2; c < rows->column_count(); ++c) ledger_rows_.names.push_back(rows->column_name(c));
    std::size_t count = 0;
    while (rows->next()) {
      const Value loan = rows->value(0);
      const std::size_t at = static_cast<std::size_t>(loan.integer - 1);
      if (loan.type != ValueType::kInteger || at >= codes_.size()) {
        throw DatabaseError("the batch's ledger rows are out of order", "");
      }
      if (ledger_range_[at].second == 0) ledger_range_[at] = {count, count};
      ledger_rows_.add(*rows, 2);
      ledger_range_[at].second = ++count;
    }
    return true;
  } catch (const DatabaseError&) {
    on_ = false;
    ledger_rows_ = StoredRows();
    ledger_range_.clear();
    return false;
  }
}

}  // namespace tervok::runner
