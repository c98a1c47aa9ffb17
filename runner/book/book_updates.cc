#include "runner/book/book_updates.h"

namespace tervok::runner {

namespace {

// Rows a statement updates at most: 256 rows of at most 4 parameters stay
// under the 999 parameters a statement may have on every SQLite build.
constexpr std::size_t kRows = 256;

}  // namespace

BookUpdates::BookUpdates(Database& db, const BookAddresses& addresses)
    : db_(db), addresses_(addresses), statements_(addresses) {
  if (addresses_.balances) {
    balances_ = {"BALANCES", "SALDO = v.column2", 2, {}, {}};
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
      balances_.params.push_back(close.balance_update[1]);
      balances_.params.push_back(close.balance_update[0]);
      if (balances_.params.size() == kRows * balances_.columns) write(balances_);
    } else {
      db_.execute(statements_.balance_update(false), close.balance_update);
    }
  }
  if (close.msp_fields) {
    if (book.msp_address && addresses_.msp) {
      Held& held = msp_[close.msp_fields & 7];
      held.params.push_back(close.msp_update.back());
      held.params.insert(held.params.end(), close.msp_update.begin(),
                         close.msp_update.end() - 1);
      if (held.params.size() == kRows * held.columns) write(held);
    } else {
      db_.execute(statements_.msp_update(close.msp_fields, false), close.msp_update);
    }
  }
}

void BookUpdates::flush() {
  write(balances_);
  for (unsigned fields = 1; fields < 8; ++fields) write(msp_[fields]);
}

void BookUpdates::write(Held& held) {
  if (held.params.empty()) return;
  const std::size_t rows = held.params.size() / held.columns;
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
      db_.execute(sql, held.params);
      held.params.clear();
      return;
    }
    held.full = std::move(sql);
  }
  db_.execute(held.full, held.params);
  held.params.clear();
}

}  // namespace tervok::runner
