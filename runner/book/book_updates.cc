#include "runner/book/book_updates.h"

#include <algorithm>
#include <utility>

#include "runner/db/bulk_text.h"

namespace tervok::runner {

namespace {

// Rows a statement updates at most: 249 rows of at most 4 parameters (an
// address and up to three values) stay under the 999 parameters a
// statement may have on every SQLite build (before 3.32). (More rows to a
// statement of fewer parameters cost more to prepare than they save.)
constexpr std::size_t kRows = 249;

// Rows a bulk UPDATE writes at most. The server's planner sees how many
// rows the arrays unnest into: with many, against a table of a million
// rows, it reads the whole table to join them (a hash join), which at 1M
// loans took 380 ms for 16384 balances; with this many it looks each row
// up by its key, as it should, and a million loans still take only about
// a thousand statements.
constexpr std::size_t kBulkRows = 2048;

// MSP's fields a close changes, in MspField order.
constexpr std::pair<MspField, const char*> kMspFields[] = {
    {kFUltDscto, "F_ULT_DSCTO"}, {kFUltInt, "F_ULT_INT"}, {kPerI, "PER_I"}};

// Returns the term that unnests parameter $`n` as `column` of `table`'s
// values, each of the column's type.
std::string array_of(Database& db, int n, const char* table, const char* column) {
  return "$" + std::to_string(n) + "::" + db.column_type(table, column) + "[]";
}

}  // namespace

BookUpdates::BookUpdates(Database& db, const BookAddresses& addresses)
    : db_(db), addresses_(addresses), statements_(addresses) {
  if (addresses_.balances) {
    balances_ = {"BALANCES", "SALDO = v.column2", 2, {}, 0, {}};
  }
  if (addresses_.msp) {
    for (unsigned fields = 1; fields < 8; ++fields) {
      Held& held = msp_[fields];
      held.table = "MSP";
      held.columns = 1;
      for (const auto& [bit, name] : {std::pair{kFUltDscto, "F_ULT_DSCTO"},
                                      std::pair{kFUltInt, "F_ULT_INT"}, std::pair{kPerI, "PER_I"}}) {
        if (!(fields & bit)) continue;
        held.set += (held.set.empty() ? "" : ", ") + std::string(name) + " = v.column" +
                    std::to_string(++held.columns);
      }
    }
  }
}

void BookUpdates::add(const StoredBook& book, const LoanClose& close) {
  if (db_.writes_in_bulk()) {
    hold_in_bulk(close);
    return;
  }
  if (!close.balance_update.empty()) {
    if (book.balance_address && addresses_.balances) {
      // The address first, then the new SALDO.
      hold(balances_, close.balance_update.back(), close.balance_update.data(), 1);
    } else {
      db_.execute(statements_.balance_update(false), close.balance_update);
    }
  }
  if (close.msp_fields) {
    if (book.msp_address && addresses_.msp) {
      hold(msp_[close.msp_fields & 7], close.msp_update.back(), close.msp_update.data(),
           close.msp_update.size() - 1);
    } else {
      db_.execute(statements_.msp_update(close.msp_fields, false), close.msp_update);
    }
  }
}

void BookUpdates::hold(Held& held, const Param& address, const Param* values,
                       std::size_t count) {
  if (held.params.empty()) held.params.resize(kRows * held.columns, Param::null());
  Param* row = &held.params[held.rows * held.columns];
  row[0] = address;
  std::copy(values, values + count, row + 1);
  if (++held.rows == kRows) write(held);
}

void BookUpdates::hold_in_bulk(const LoanClose& close) {
  Bulk& b = bulk_;
  if (!close.balance_update.empty()) {
    // The new SALDO, then the loan and the concept (no address is read
    // where the database writes in bulk).
    b.balance_saldo.push_back(close.balance_update[0]);
    b.balance_loan.push_back(close.balance_update[1]);
    b.balance_concept.push_back(close.balance_update[2]);
  }
  if (close.msp_fields) {
    std::size_t next = 0;
    for (std::size_t f = 0; f < 3; ++f) {
      b.msp_values[f].push_back(close.msp_fields & kMspFields[f].first ? close.msp_update[next++]
                                                                       : Param::null());
    }
    b.msp_fields.push_back(Param::integer(close.msp_fields & 7));
    b.msp_loan.push_back(close.msp_update.back());
  }
  if (b.balance_loan.size() == kBulkRows || b.msp_loan.size() == kBulkRows) write_bulk();
}

void BookUpdates::write_bulk() {
  Bulk& b = bulk_;
  if (!b.balance_loan.empty()) {
    if (b.balance_sql.empty()) {
      b.balance_sql = "UPDATE BALANCES SET SALDO = v.saldo FROM unnest(" +
                      array_of(db_, 1, "BALANCES", "N_PRESTAMO") + ", " +
                      array_of(db_, 2, "BALANCES", "CONCEPTO") + ", " +
                      array_of(db_, 3, "BALANCES", "SALDO") +
                      ") AS v (n_prestamo, concepto, saldo) WHERE BALANCES.N_PRESTAMO = "
                      "v.n_prestamo AND BALANCES.CONCEPTO = v.concepto";
    }
    db_.execute(b.balance_sql, {array_literal(b.balance_loan), array_literal(b.balance_concept),
                                array_literal(b.balance_saldo)});
    b.balance_loan.clear();
    b.balance_concept.clear();
    b.balance_saldo.clear();
  }
  if (!b.msp_loan.empty()) {
    if (b.msp_sql.empty()) {
      // A field the row's close does not change keeps its value.
      std::string set, arrays = array_of(db_, 1, "MSP", "N_PRESTAMO") + ", $2::integer[]";
      for (std::size_t f = 0; f < 3; ++f) {
        const auto& [bit, name] = kMspFields[f];
        const std::string value = "v.value" + std::to_string(f + 1);
        set += std::string(f ? ", " : "") + name + " = CASE WHEN v.fields & " +
               std::to_string(bit) + " <> 0 THEN " + value + " ELSE MSP." + name + " END";
        arrays += ", " + array_of(db_, static_cast<int>(f) + 3, "MSP", name);
      }
      b.msp_sql = "UPDATE MSP SET " + set + " FROM unnest(" + arrays +
                  ") AS v (n_prestamo, fields, value1, value2, value3) "
                  "WHERE MSP.N_PRESTAMO = v.n_prestamo";
    }
    std::vector<Param> params{array_literal(b.msp_loan), array_literal(b.msp_fields)};
    for (auto& values : b.msp_values) {
      params.emplace_back(array_literal(values));
      values.clear();
    }
    db_.execute(b.msp_sql, params);
    b.msp_loan.clear();
    b.msp_fields.clear();
  }
}

void BookUpdates::flush() {
  write_bulk();
  write(balances_);
  for (unsigned fields = 1; fields < 8; ++fields) write(msp_[fields]);
}

void BookUpdates::write(Held& held) {
  if (held.rows == 0) return;
  const std::size_t rows = held.rows;
  held.rows = 0;
  if (rows != kRows || held.full.empty()) {
    const std::string address =
        held.table == "MSP" ? *addresses_.msp : *addresses_.balances;
    std::string sql = "UPDATE " + held.table + " SET " + held.set + " FROM (VALUES ";
    int n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      sql += r ? ", (" : "(";
      for (std::size_t c = 0; c < held.columns; ++c) sql += (c ? ", $" : "$") + std::to_string(++n);
      sql += ")";
    }
    sql += ") AS v WHERE " + held.table + "." + address + " = v.column1";
    if (rows != kRows) {
      // The last rows of a source: a statement of their own.
      const std::vector<Param> params(held.params.begin(),
                                      held.params.begin() + rows * held.columns);
      db_.execute(sql, params);
      return;
    }
    held.full = std::move(sql);
  }
  db_.execute(held.full, held.params);
}

}  // namespace tervok::runner
