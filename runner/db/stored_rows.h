// Rows copied out of a statement's result, to be read back later, after the
// statement (or its connection) has moved on: a batch of loan rows handed
// from the reader to a worker, the ledger rows of a batch of loans.
//
// Every value keeps the type the database gave it; texts live in one arena.
// A StoredRows is a plain value, owned by whoever holds it; a cursor over it
// must not outlive it. Not thread-safe: one thread at a time.
#ifndef TERVOK_RUNNER_DB_STORED_ROWS_H_
#define TERVOK_RUNNER_DB_STORED_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

class StoredRows {
 public:
  // Copies the current row of `rows`, from column `first` on. Every row
  // copied must have as many columns as the first. Throws DatabaseError as
  // rows.value() does.
  void add(const Rows& rows, int first = 0);

  // Makes room for `rows` rows of `columns` columns.
  void reserve(std::size_t rows, int columns);

  // The number of columns of each row (0 before the first add()).
  int columns() const { return columns_; }
  // The number of rows copied.
  std::size_t size() const { return columns_ ? cells_.size() / static_cast<std::size_t>(columns_) : 0; }

  // The value of `column` in row `row`; its text is valid while this lives
  // unchanged. REQUIRES: row < size(), 0 <= column < columns().
  Value value(std::size_t row, int column) const;

  // The columns' names, when the filler keeps them (column_name() of a
  // cursor is "" otherwise).
  std::vector<std::string> names;

 private:
  struct Cell {
    ValueType type;
    int64_t integer;
    double real;
    std::size_t offset, size;  // of a text, in the arena
  };
  int columns_ = 0;
  std::vector<Cell> cells_;  // row by row
  std::string texts_;
};

// Rows [begin, end) of a StoredRows, read as a statement's rows: next()
// moves to the first. REQUIRES: begin <= end <= rows.size().
class StoredRowsCursor final : public Rows {
 public:
  StoredRowsCursor(const StoredRows& rows, std::size_t begin, std::size_t end)
      : rows_(rows), next_(begin), end_(end) {}

  // Row `row` of `rows`, already the current one (for a reader that takes
  // a single row, as the loans' checks do).
  static StoredRowsCursor at(const StoredRows& rows, std::size_t row);

  bool next() override;
  // The columns named when names are kept (so even with no row copied),
  // else those of the rows.
  int column_count() const override {
    return rows_.names.empty() ? rows_.columns() : static_cast<int>(rows_.names.size());
  }
  std::string column_name(int column) const override;
  Value value(int column) const override { return rows_.value(current_, column); }

 private:
  const StoredRows& rows_;
  std::size_t next_, end_;
  std::size_t current_ = 0;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_STORED_ROWS_H_
