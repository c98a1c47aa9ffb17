/*
 * Flattens result rows into one cell array and one text arena, then rebuilds values by row and
 * column, directly or through a cursor.
 */
#include "runner/db/stored_rows.h"

namespace tervok::runner {

void StoredRows::add(const Rows& rows, int first) {
  // Set while no cell is stored, since value() finds a cell at row * columns_ + column.
  if (cells_.empty()) columns_ = rows.column_count() - first;
  for (int c = first; c < first + columns_; ++c) {
    const Value v = rows.value(c);
    // The offset is taken before the append: "ab" then "cde" give (0, 2) and (2, 3).
    cells_.push_back({v.type, v.integer, v.real, texts_.size(), v.text.size()});
    texts_.append(v.text);
  }
}

void StoredRows::reserve(std::size_t rows, int columns) {
  cells_.reserve(rows * static_cast<std::size_t>(columns));
}

Value StoredRows::value(std::size_t row, int column) const {
  const Cell& c = cells_[row * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column)];
  Value v;
  v.type = c.type;
  v.integer = c.integer;
  v.real = c.real;
  v.text = std::string_view(texts_).substr(c.offset, c.size);
  return v;
}

StoredRowsCursor StoredRowsCursor::at(const StoredRows& rows, std::size_t row) {
  StoredRowsCursor cursor(rows, row, row + 1);
  // Uses up the one-row range, so the caller's next() returns false.
  cursor.next();
  return cursor;
}

bool StoredRowsCursor::next() {
  if (next_ >= end_) return false;
  current_ = next_++;
  return true;
}

std::string StoredRowsCursor::column_name(int column) const {
  return column < static_cast<int>(rows_.names.size()) ? rows_.names[static_cast<std::size_t>(column)]
                                                       : std::string();
}

}  // namespace tervok::runner
