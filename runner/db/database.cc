#include "runner/db/database.h"

namespace tervok::runner {

bool Rows::columns_named(const std::vector<std::string>& names) const {
  if (static_cast<std::size_t>(column_count()) != names.size()) return false;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (column_name(static_cast<int>(c)) != names[c]) return false;
  }
  return true;
}

void Database::each_row(std::span<const std::string_view> columns, std::string_view from,
                        const std::vector<Param>& params,
                        const std::function<void(std::span<const Value>)>& row) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
  sql += ' ';
  sql += from;
  auto rows = query(sql, params);
  std::vector<Value> values(columns.size());
  while (rows->next()) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = rows->value(static_cast<int>(i));
    row(values);
  }
}

std::string Database::lock_holders(std::string_view) { return ""; }

std::unique_ptr<RowCopy> Database::copy_into(std::string_view,
                                             std::span<const std::string_view>) {
  throw DatabaseError("this database copies no rows", "");
}

std::string Database::column_type(std::string_view, std::string_view) {
  throw DatabaseError("this database names no column types for arrays", "");
}

void Database::send_ahead(std::string_view, const std::vector<Param>&) {
  throw DatabaseError("this database sends no statement ahead", "");
}

std::unique_ptr<Rows> Database::take_ahead() {
  throw DatabaseError("this database sends no statement ahead", "");
}

bool Database::first_value(std::string_view sql, std::span<const std::string_view> texts,
                           Value* value, std::string* text) {
  std::vector<Param> params;
  params.reserve(texts.size());
  for (const std::string_view t : texts) params.emplace_back(std::string(t));
  auto rows = query(sql, params);
  if (!rows->next()) return false;
  keep_value(rows->value(0), value, text);
  return true;
}

void keep_value(const Value& from, Value* to, std::string* text) {
  *to = from;
  if (to->type == ValueType::kText) {
    text->assign(from.text);
    to->text = *text;
  }
}

WorkerReads::WorkerReads(Database& db) : db_(db.holds_read_snapshot() ? &db : nullptr) {
  if (db_) db_->execute("BEGIN");
}

WorkerReads::~WorkerReads() {
  try {
    if (db_) db_->execute("COMMIT");
  } catch (const std::exception&) {
  }
}

}  // namespace tervok::runner
