// The close's UPDATEs of MSP and BALANCES, many rows to a statement where
// the rows are found by their addresses (Database::row_address()): each
// row's new values with its address in a VALUES list joined to the table
// (`UPDATE ... FROM (VALUES ...)`), one statement for up to a few hundred
// rows, in place of one statement a row. Rows read without an address are
// updated one a statement, by their keys (CloseStatements). Where the
// database writes in bulk (Database::writes_in_bulk(), PostgreSQL), the
// rows are held, 2048 at a time, as columns of values, each column sent as
// one array parameter cast to its column's type and unnested into rows
// joined to the table by their keys (`UPDATE ... FROM unnest($1::text[],
// ...)`): one statement for MSP and one for BALANCES a flush.
//
// Who owns what: holds the rows given until flush(); writes on the
// connection it was made with. REQUIRES: no row is given twice between two
// flushes (UPDATE ... FROM updates a row once, by one of its matches).
//
// Thread-safety: one thread.
#ifndef TERVOK_RUNNER_BOOK_BOOK_UPDATES_H_
#define TERVOK_RUNNER_BOOK_BOOK_UPDATES_H_

#include <string>
#include <vector>

#include "runner/book/loan_close.h"
#include "runner/db/database.h"

namespace tervok::runner {

class BookUpdates {
 public:
  // REQUIRES: `db` outlives this.
  BookUpdates(Database& db, const BookAddresses& addresses);

  // Writes, or holds to write, the UPDATEs of `loan`'s close.
  void add(const StoredBook& book, const LoanClose& close);

  // Writes every UPDATE held.
  void flush();

 private:
  // The rows held where the database writes in bulk: a column's values
  // each, by row.
  struct Bulk {
    std::vector<Param> balance_loan, balance_concept, balance_saldo;
    // MSP's: the key, the fields changed (MspField bits) and each field's
    // new value (NULL where unchanged).
    std::vector<Param> msp_loan, msp_fields, msp_values[3];
    std::string balance_sql, msp_sql;  // made at their first write
  };
  // Holds `close`'s UPDATEs where the database writes in bulk.
  void hold_in_bulk(const LoanClose& close);
  // Writes the rows held in bulk, if any.
  void write_bulk();

  // The rows held for one statement's text: parameters in row order, in
  // room for a full statement's, kept from statement to statement so that
  // holding a row copies its values into texts that keep their room.
  struct Held {
    std::string table, set;  // the table and its SET list, over v.column2...
    std::size_t columns = 0;  // a row's parameters: its address, then its values
    std::vector<Param> params;
    std::size_t rows = 0;  // rows held
    std::string full;  // the statement of kRows rows, once made
  };
  // Holds in `held` the row at `address` with its `count` new `values`;
  // writes the held rows once there are a full statement's.
  void hold(Held& held, const Param& address, const Param* values, std::size_t count);
  // Writes the rows held in `held`, if any.
  void write(Held& held);

  Database& db_;
  const BookAddresses addresses_;
  const CloseStatements statements_;
  Held balances_;
  Held msp_[8];  // by LoanClose::msp_fields
  Bulk bulk_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_BOOK_UPDATES_H_
