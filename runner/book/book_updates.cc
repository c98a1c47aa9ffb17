#include "runner/book/book_updates.h"

#include <algorithm>

namespace tervok::runner {

namespace {

// Rows a statement updates at most: 249 rows of at most 4 parameters (an
// address and up to three values) stay under the 999 parameters a
// statement may have on every SQLite build (before 3.32). (More rows to a
// statement of fewer parameters cost more to prepare than they save.)
constexpr std::size_t kRows = 249;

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

void BookUpdates::flush() {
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
