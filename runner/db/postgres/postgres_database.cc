// The PostgreSQL backend of Database, over libpq.
//
// One PostgresDatabase owns one PGconn. The session is set up right after
// connecting so that values read the same on every server and the same as
// on SQLite: UTF-8 texts, ISO dates (YYYY-MM-DD), floats printed with every
// digit needed to read back the same double (then parsed with from_chars),
// UTC times; a statement waits for another session's lock no longer than
// busy_timeout_ms() (lock_timeout), then fails saying so. Server notices
// (NOTICE, WARNING) are dropped rather than printed on standard error.
// Opened to create (init), a connection whose database is missing creates
// it through the server's maintenance database "postgres", as SQLite
// creates a missing file.
//
// Rows are streamed in libpq's single-row mode: the client holds one row at
// a time, however large the result, and no cursor or transaction is needed.
// While the rows of a statement are being read the connection is busy: a
// new statement on it throws DatabaseError until the rows have been read to
// the end or dropped. Dropping rows before their end reads (and discards)
// the rest of the result, so that the connection is left ready and an open
// transaction is not disturbed.
//
// REQUIRES: every Rows of a connection is destroyed before its Database.
// Thread-safety: one thread at a time per Database; distinct Databases may
// be used from distinct threads (libpq is thread-safe per connection).
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "runner/db/bulk_text.h"
#include "runner/db/postgres/postgres_database.h"

namespace tervok::runner {

namespace {

// Type OIDs of the built-in types that read as numbers; fixed by the server
// catalog since long before PostgreSQL 12.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;
constexpr Oid kByteaOid = 17;

// The session settings every connection starts with; a statement waits for
// another session's lock no longer than the runner's busy timeout.
std::string session_setup() {
  return "SET client_encoding = 'UTF8'; "
         "SET datestyle = 'ISO, YMD'; "
         "SET extra_float_digits = 3; "
         "SET TimeZone = 'UTC'; "
         "SET intervalstyle = 'postgres'; "
         "SET bytea_output = 'hex'; "
         "SET lock_timeout = " + std::to_string(std::max(1, busy_timeout_ms()));
}

// The SQLSTATE of a lock not granted within lock_timeout.
constexpr const char* kLockNotAvailable = "55P03";

// The relation kinds that a statement can select from.
constexpr const char* kSelectableKinds = "('r', 'p', 'v', 'm', 'f')";

enum class ColumnKind { kInteger, kReal, kText, kBytes };

ColumnKind kind_of(Oid type) {
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      return ColumnKind::kInteger;
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid:
      return ColumnKind::kReal;
    case kByteaOid:
      return ColumnKind::kBytes;
    default:
      return ColumnKind::kText;
  }
}

// Returns `text` without its trailing newlines and blanks (libpq's messages
// end with a newline).
std::string trimmed(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Returns the server's own message for failed `result`: its primary message,
// or libpq's whole message when the server sent none (a lost connection, a
// statement that could not be sent).
std::string server_message(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr && *primary != '\0') return primary;
    std::string whole = trimmed(PQresultErrorMessage(result));
    if (!whole.empty()) return whole;
  }
  return trimmed(PQerrorMessage(conn));
}

// Builds the DatabaseError for failed `result` (which may be null): the
// runner's `message` and the server's own text.
// A statement that gave up waiting for a lock (lock_timeout) says so, with
// the wait, in place of `message`.
DatabaseError result_error(const char* message, const PGresult* result, PGconn* conn) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr && std::strcmp(state, kLockNotAvailable) == 0) {
    return DatabaseError("gave up after waiting " + std::to_string(busy_timeout_ms()) +
                             " ms (TERVOK_BUSY_TIMEOUT_MS) for a lock that another session holds",
                         server_message(result, conn), /*gave_up_waiting=*/true);
  }
  return DatabaseError(message, server_message(result, conn));
}

constexpr const char* kRefused = "the database refused a statement";
constexpr const char* kReadFailed = "the database could not read the rows";

// Reads and discards the rest of the results of the statement in progress
// on `conn`. Returns the first error among them, empty when there is none.
std::unique_ptr<DatabaseError> drain(PGconn* conn) {
  std::unique_ptr<DatabaseError> error;
  while (PGresult* result = PQgetResult(conn)) {
    const ExecStatusType status = PQresultStatus(result);
    if (error == nullptr && status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
        status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
      error = std::make_unique<DatabaseError>(result_error(kReadFailed, result, conn));
    }
    PQclear(result);
  }
  return error;
}

// Decodes the hex form of a bytea ("\\x" then two hex digits a byte) into
// `*bytes`. Returns false when `text` is not one.
bool decode_bytea(std::string_view text, std::string* bytes) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  bytes->resize((text.size() - 2) / 2);
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const int high = digit(text[2 + 2 * i]), low = digit(text[3 + 2 * i]);
    if (high < 0 || low < 0) return false;
    (*bytes)[i] = static_cast<char>(high * 16 + low);
  }
  return true;
}

// The value in row `row`, column `column` of `result`, whose columns are of
// `kinds`, named `names`; a bytea's bytes are decoded into `*bytes`, which
// the value then views. Throws DatabaseError when an integer or real column
// holds anything else.
Value column_value(const PGresult* result, int row, int column,
                   const std::vector<ColumnKind>& kinds, const std::vector<std::string>& names,
                   std::string* bytes) {
  Value v;
  if (PQgetisnull(result, row, column)) return v;
  const char* text = PQgetvalue(result, row, column);
  const char* end = text + PQgetlength(result, row, column);
  auto malformed = [&](const char* what) {
    return DatabaseError("column " + names[column] + " holds \"" + text + "\", not a " +
                             (std::strcmp(what, "bytea") == 0 ? "" : "64-bit ") + what,
                         "");
  };
  switch (kinds[column]) {
    case ColumnKind::kInteger: {
      const auto [stop, ec] = std::from_chars(text, end, v.integer);
      if (ec != std::errc() || stop != end) throw malformed("integer");
      v.type = ValueType::kInteger;
      break;
    }
    case ColumnKind::kReal: {
      const auto [stop, ec] = std::from_chars(text, end, v.real);
      if (ec == std::errc::result_out_of_range && stop == end) {
        // A NUMERIC beyond a real's range: its digits, for the reader to
        // refuse naming its table, row and field.
        v.type = ValueType::kText;
        v.text = std::string_view(text, end - text);
        break;
      }
      if (ec != std::errc() || stop != end) throw malformed("real");
      v.type = ValueType::kReal;
      break;
    }
    case ColumnKind::kText:
      v.type = ValueType::kText;
      v.text = std::string_view(text, end - text);
      break;
    case ColumnKind::kBytes:
      if (!decode_bytea(std::string_view(text, end - text), bytes)) throw malformed("bytea");
      v.type = ValueType::kText;
      v.text = *bytes;
      break;
  }
  return v;
}

// The columns of `result`: their names and kinds.
void read_columns(const PGresult* result, std::vector<std::string>* names,
                  std::vector<ColumnKind>* kinds) {
  const int count = PQnfields(result);
  for (int c = 0; c < count; ++c) {
    names->emplace_back(PQfname(result, c));
    kinds->push_back(kind_of(PQftype(result, c)));
  }
}

// The rows of one statement sent in single-row mode, read one at a time.
class PostgresRows final : public Rows {
 public:
  // Takes over the statement just sent on `conn` and reads its first
  // result, to learn the columns and report an error at once. `*busy` is
  // true until the statement's results have all been read.
  // Throws DatabaseError when the statement failed.
  PostgresRows(PGconn* conn, bool* busy) : conn_(conn), busy_(busy) {
    PGresult* first = PQgetResult(conn_);
    if (first == nullptr) {
      finish();
      return;
    }
    const ExecStatusType status = PQresultStatus(first);
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      read_columns(first, &names_, &kinds_);
      bytes_.resize(names_.size());
    }
    if (status == PGRES_SINGLE_TUPLE) {
      ahead_ = first;
      return;
    }
    std::unique_ptr<DatabaseError> error;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
      error = std::make_unique<DatabaseError>(result_error(kRefused, first, conn_));
    }
    PQclear(first);
    std::unique_ptr<DatabaseError> later = finish();
    if (error == nullptr) error = std::move(later);
    if (error != nullptr) throw *error;
  }

  ~PostgresRows() override {
    PQclear(row_);
    PQclear(ahead_);
    if (!done_) finish();
  }

  PostgresRows(const PostgresRows&) = delete;
  PostgresRows& operator=(const PostgresRows&) = delete;

  bool next() override {
    PQclear(row_);
    row_ = nullptr;
    if (done_) return false;
    PGresult* result = ahead_ != nullptr ? std::exchange(ahead_, nullptr) : PQgetResult(conn_);
    if (result == nullptr) {
      finish();
      return false;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE) {
      row_ = result;
      return true;
    }
    std::unique_ptr<DatabaseError> error;
    if (status != PGRES_TUPLES_OK) {
      error = std::make_unique<DatabaseError>(result_error(kReadFailed, result, conn_));
    }
    PQclear(result);
    std::unique_ptr<DatabaseError> later = finish();
    if (error == nullptr) error = std::move(later);
    if (error != nullptr) throw *error;
    return false;
  }

  int column_count() const override { return static_cast<int>(names_.size()); }

  std::string column_name(int column) const override { return names_.at(column); }

  Value value(int column) const override {
    if (row_ == nullptr || column < 0 || column >= column_count()) {
      throw DatabaseError("no such column or row", "");
    }
    return column_value(row_, 0, column, kinds_, names_, &bytes_[column]);
  }

 private:

  // Reads the rest of the results and frees the connection. Returns the
  // first error among them.
  std::unique_ptr<DatabaseError> finish() {
    done_ = true;
    std::unique_ptr<DatabaseError> error = drain(conn_);
    *busy_ = false;
    return error;
  }

  PGconn* conn_;
  bool* busy_;
  PGresult* row_ = nullptr;    // the current row
  PGresult* ahead_ = nullptr;  // the first row, read when the statement ran
  bool done_ = false;
  std::vector<std::string> names_;
  std::vector<ColumnKind> kinds_;
  mutable std::vector<std::string> bytes_;  // a bytea column's bytes, decoded
};

// Owns a PGresult of a statement run to completion.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The rows of a statement read whole: its results, each of some rows
// (one a row in single-row mode, then none; or all in one).
class ResultRows final : public Rows {
 public:
  // REQUIRES: `parts` is not empty, each PGRES_SINGLE_TUPLE or
  // PGRES_TUPLES_OK.
  explicit ResultRows(std::vector<Result> parts) : parts_(std::move(parts)) {
    read_columns(parts_.front().get(), &names_, &kinds_);
    bytes_.resize(names_.size());
  }

  bool next() override {
    if (part_ >= parts_.size()) return false;
    ++row_;
    while (row_ >= PQntuples(parts_[part_].get())) {
      row_ = 0;
      if (++part_ == parts_.size()) return false;
    }
    return true;
  }
  int column_count() const override { return static_cast<int>(names_.size()); }
  std::string column_name(int column) const override { return names_.at(column); }
  Value value(int column) const override {
    if (part_ >= parts_.size() || column < 0 || column >= column_count()) {
      throw DatabaseError("no such column or row", "");
    }
    return column_value(parts_[part_].get(), row_, column, kinds_, names_, &bytes_[column]);
  }

 private:
  std::vector<Result> parts_;
  std::size_t part_ = 0;
  int row_ = -1;  // in parts_[part_]
  std::vector<std::string> names_;
  std::vector<ColumnKind> kinds_;
  mutable std::vector<std::string> bytes_;  // a bytea column's bytes, decoded
};

// How a column's values go in COPY's binary format: the types of the
// runner's own tables. A column of any other type makes the copy go in the
// text format.
enum class BinaryKind { kText, kInt4, kInt8, kFloat8, kBytea };

// Returns the kind of a column of type `type` (format_type()), none when
// the binary format is not used for it.
std::optional<BinaryKind> binary_kind(const std::string& type) {
  if (type == "text") return BinaryKind::kText;
  if (type == "integer") return BinaryKind::kInt4;
  if (type == "bigint") return BinaryKind::kInt8;
  if (type == "double precision") return BinaryKind::kFloat8;
  if (type == "bytea") return BinaryKind::kBytea;
  return std::nullopt;
}

// Appends `n` in network byte order.
template <typename T>
void append_be(std::string* out, T n) {
  using U = std::make_unsigned_t<T>;
  const auto u = static_cast<U>(n);
  for (int b = static_cast<int>(sizeof(T)) - 1; b >= 0; --b) {
    out->push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
  }
}

// Appends `value` as one field of COPY's binary format for a column of
// `kind`: its length, then its bytes as the type's binary input reads
// them. A number given as text is read as the server reads that text (a
// real exactly, to the nearest double). Throws DatabaseError for a value
// the column cannot take (which the text format would send for the server
// to refuse).
void append_binary_field(std::string* out, const Param& value, BinaryKind kind,
                         std::string_view column) {
  if (value.is_null) {
    append_be<int32_t>(out, -1);
    return;
  }
  auto refuse = [&] {
    return DatabaseError("column " + std::string(column) + " cannot hold \"" + value.text + "\"",
                         "");
  };
  auto whole = [&]() -> int64_t {
    if (value.is_integer) return value.whole;
    int64_t n = 0;
    const char* end = value.text.data() + value.text.size();
    const auto [stop, ec] = std::from_chars(value.text.data(), end, n);
    if (value.is_real || ec != std::errc() || stop != end) throw refuse();
    return n;
  };
  switch (kind) {
    case BinaryKind::kText:
    case BinaryKind::kBytea: {
      if (kind == BinaryKind::kText && value.is_bytes) {
        throw DatabaseError("column " + std::string(column) + " holds text, not bytes", "");
      }
      if (kind == BinaryKind::kText && value.text.find('\0') != std::string::npos) {
        throw DatabaseError("a text value cannot hold a NUL byte", "");
      }
      std::string text;
      const std::string* bytes = &value.text;
      if (value.is_real) {
        append_copy_field(&text, value);  // the shortest text of the real
        bytes = &text;
      }
      append_be<int32_t>(out, static_cast<int32_t>(bytes->size()));
      out->append(*bytes);
      break;
    }
    case BinaryKind::kInt4: {
      const int64_t n = whole();
      if (n < INT32_MIN || n > INT32_MAX) throw refuse();
      append_be<int32_t>(out, 4);
      append_be<int32_t>(out, static_cast<int32_t>(n));
      break;
    }
    case BinaryKind::kInt8:
      append_be<int32_t>(out, 8);
      append_be<int64_t>(out, whole());
      break;
    case BinaryKind::kFloat8: {
      double x = value.real;
      if (value.is_integer) {
        x = static_cast<double>(value.whole);
      } else if (!value.is_real) {
        const char* end = value.text.data() + value.text.size();
        const auto [stop, ec] = std::from_chars(value.text.data(), end, x);
        if (ec != std::errc() || stop != end) throw refuse();
      }
      append_be<int32_t>(out, 8);
      append_be<uint64_t>(out, std::bit_cast<uint64_t>(x));
      break;
    }
  }
}

// Rows copied, gathered into pieces of kPiece bytes before each is handed
// to libpq: one call, and at most one write to the server, a piece. In
// COPY's binary format where every column is of a type of the runner's own
// tables (`kinds`; measured at 1M saved rows, the server takes them in
// about a fifth less time than the text format, and a bytea's bytes go as
// they are, not as twice as many hex digits), otherwise in the text format
// (bulk_text.h), which the server reads as each column's type does.
class PostgresCopy final : public RowCopy {
 public:
  // Takes over the COPY ... FROM STDIN just started on `conn`; `*busy` is
  // true until it ends. `kinds` (empty: the text format) and `columns`,
  // the columns' names, in order.
  PostgresCopy(PGconn* conn, bool* busy, std::vector<BinaryKind> kinds,
               std::vector<std::string> columns)
      : conn_(conn), busy_(busy), kinds_(std::move(kinds)), columns_(std::move(columns)) {
    *busy_ = true;
    buffer_.reserve(kPiece + 4096);
    if (!kinds_.empty()) {
      // The binary format's header: its signature, no flags, no extension.
      buffer_.append("PGCOPY\n\377\r\n\0", 11);
      append_be<int32_t>(&buffer_, 0);
      append_be<int32_t>(&buffer_, 0);
    }
  }
  ~PostgresCopy() override {
    if (done_) return;
    // Cancelled: the server fails the COPY, and the transaction with it.
    PQputCopyEnd(conn_, "the rows being copied were cancelled");
    drain(conn_);
    *busy_ = false;
  }
  PostgresCopy(const PostgresCopy&) = delete;
  PostgresCopy& operator=(const PostgresCopy&) = delete;

  void value(const Param& value) override {
    if (kinds_.empty()) {
      if (field_ > 0) buffer_.push_back('\t');
      append_copy_field(&buffer_, value);
    } else {
      if (field_ >= kinds_.size()) throw DatabaseError("more values than columns in a row", "");
      if (field_ == 0) append_be<int16_t>(&buffer_, static_cast<int16_t>(kinds_.size()));
      append_binary_field(&buffer_, value, kinds_[field_], columns_[field_]);
    }
    ++field_;
  }

  void end_row() override {
    if (kinds_.empty()) {
      buffer_.push_back('\n');
    } else if (field_ != kinds_.size()) {
      throw DatabaseError("a row of fewer values than columns", "");
    }
    field_ = 0;
    if (buffer_.size() >= kPiece) send();
  }

  void finish() override {
    if (!kinds_.empty()) append_be<int16_t>(&buffer_, -1);  // the trailer
    send();
    done_ = true;
    *busy_ = false;
    if (PQputCopyEnd(conn_, nullptr) != 1) {
      const DatabaseError error = result_error(kRefused, nullptr, conn_);
      drain(conn_);
      throw error;
    }
    std::unique_ptr<DatabaseError> error;
    while (PGresult* result = PQgetResult(conn_)) {
      if (error == nullptr && PQresultStatus(result) != PGRES_COMMAND_OK) {
        error = std::make_unique<DatabaseError>(result_error(kRefused, result, conn_));
      }
      PQclear(result);
    }
    if (error != nullptr) throw *error;
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;

  void send() {
    if (buffer_.empty()) return;
    if (PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      throw result_error(kRefused, nullptr, conn_);
    }
    buffer_.clear();
  }

  PGconn* conn_;
  bool* busy_;
  const std::vector<BinaryKind> kinds_;
  const std::vector<std::string> columns_;
  std::string buffer_;
  std::size_t field_ = 0;  // values of the current row so far
  bool done_ = false;
};

void ignore_notice(void*, const char*) {}

// Returns `name` with ASCII letters in lower case: how the server folds an
// unquoted identifier.
std::string folded(std::string_view name) { return ascii_lower(name); }

// The parameters of one statement in libpq's form. Texts go as text, their
// type left for the server to infer; a null goes as SQL NULL; reals go as
// binary float8 (8 bytes in network order), so that the server gets the
// double bit for bit.
class BoundParams {
 public:
  explicit BoundParams(const std::vector<Param>& params) : reals_(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      // Bytes would be cut at their first zero byte as a text parameter.
      if (p.is_bytes) {
        throw DatabaseError("bytes cannot be bound as a PostgreSQL text parameter",
                            "keeps_bytes_in_text() is false");
      }
      if (p.is_null) {
        values_.push_back(nullptr);
        types_.push_back(0);
        lengths_.push_back(0);
        formats_.push_back(0);
      } else if (p.is_real) {
        const auto bits = std::bit_cast<uint64_t>(p.real);
        for (int b = 0; b < 8; ++b) reals_[i][b] = static_cast<char>(bits >> (56 - 8 * b));
        values_.push_back(reals_[i].data());
        types_.push_back(kFloat8Oid);
        lengths_.push_back(8);
        formats_.push_back(1);
      } else {
        values_.push_back(p.text.c_str());
        types_.push_back(0);
        lengths_.push_back(0);
        formats_.push_back(0);
      }
    }
  }

  int count() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<std::array<char, 8>> reals_;
  std::vector<const char*> values_;
  std::vector<Oid> types_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

class PostgresDatabase final : public Database {
 public:
  // Takes ownership of connected `conn`.
  explicit PostgresDatabase(PGconn* conn) : conn_(conn) {}
  ~PostgresDatabase() override { PQfinish(conn_); }

  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  bool holds_read_snapshot() const override { return false; }
  bool batches_reads() const override { return true; }
  std::string_view begin_write() const override { return "BEGIN"; }
  bool write_excludes_writers() const override { return false; }
  std::string lock_holders(std::string_view name) override {
    try {
      // Every lock of another session on the table but the plain read
      // lock, which keeps no reader waiting.
      auto rows = query(
          "SELECT l.pid, a.usename, a.application_name, COALESCE(host(a.client_addr), 'local'), "
          "a.state, EXTRACT(EPOCH FROM now() - a.xact_start)::bigint, l.mode "
          "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
          "WHERE l.granted AND l.relation = to_regclass($1) AND l.pid <> pg_backend_pid() "
          "AND l.mode <> 'AccessShareLock' ORDER BY l.pid",
          {std::string(name)});
      std::string holders;
      auto text = [&](int c) {
        const Value v = rows->value(c);
        return v.type == ValueType::kText ? std::string(v.text)
               : v.type == ValueType::kInteger ? std::to_string(v.integer)
                                               : std::string();
      };
      while (rows->next()) {
        holders += (holders.empty() ? "" : "; ") + std::string("session ") + text(0) + " (user '" +
                   text(1) + "', application '" + text(2) + "', from " + text(3) + ", " + text(4) +
                   (text(5).empty() ? "" : " in a transaction of " + text(5) + " s") + ") holds " +
                   text(6);
      }
      return holders;
    } catch (const std::exception&) {
      return "";
    }
  }
  void lock_for_transaction(int64_t key) override {
    execute("SELECT pg_advisory_xact_lock($1::bigint)", {std::to_string(key)});
  }
  bool needs_write_ahead_log() const override { return false; }
  bool keeps_bytes_in_text() const override { return false; }
  std::optional<std::string> row_address(std::string_view) override { return std::nullopt; }
  std::optional<int64_t> change_version() override { return std::nullopt; }
  bool writes_in_bulk() const override { return true; }
  std::string_view bytes_column_type() const override { return "BYTEA"; }
  std::string statistics_statement(std::string_view table) const override {
    return "ANALYZE " + std::string(table);
  }
  std::string empty_table_statement(std::string_view table) const override {
    return "TRUNCATE " + std::string(table);
  }

  std::unique_ptr<RowCopy> copy_into(std::string_view table,
                                     std::span<const std::string_view> columns) override {
    std::vector<BinaryKind> kinds;
    std::vector<std::string> names;
    std::string sql = "COPY " + std::string(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? ", " : "") + std::string(columns[i]);
      names.emplace_back(columns[i]);
      if (const auto kind = binary_kind(column_type(table, columns[i]))) kinds.push_back(*kind);
    }
    if (kinds.size() != columns.size()) kinds.clear();  // the text format
    sql += kinds.empty() ? ") FROM STDIN" : ") FROM STDIN (FORMAT binary)";
    Result started = run(sql);
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
      throw result_error(kRefused, started.get(), conn_);
    }
    return std::make_unique<PostgresCopy>(conn_, &busy_, std::move(kinds), std::move(names));
  }

  std::string column_type(std::string_view table, std::string_view column) override {
    const std::string key = folded(table) + "." + folded(column);
    if (const auto found = column_types_.find(key); found != column_types_.end()) {
      return found->second;
    }
    Result result = run(
        "SELECT pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a"
        " WHERE a.attrelid = pg_catalog.to_regclass(pg_catalog.quote_ident($1))"
        " AND a.attname = $2 AND a.attnum > 0 AND NOT a.attisdropped",
        {folded(table), folded(column)});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      throw result_error(kRefused, result.get(), conn_);
    }
    if (PQntuples(result.get()) == 0) {
      throw DatabaseError("table " + std::string(table) + " has no column " + std::string(column),
                          "");
    }
    return column_types_[key] = PQgetvalue(result.get(), 0, 0);
  }

  bool keeps_bytes_in(std::string_view table, std::string_view column) override {
    return column_type(table, column) == "bytea";
  }
  std::string_view run_order_index_terms() const override {
    return kPostgresqlRunOrderTerms;
  }
  std::string_view rewritten_table_options() const override {
    return kPostgresqlRewrittenTableOptions;
  }

  void execute(std::string_view sql, const std::vector<Param>& params) override {
    // Without parameters the simple protocol runs the text, which may hold
    // several statements (a schema script).
    Result result = params.empty() ? run(sql) : run(sql, params);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      throw result_error(kRefused, result.get(), conn_);
    }
  }

  std::unique_ptr<Rows> query(std::string_view sql, const std::vector<Param>& params) override {
    check_idle();
    const std::string text(sql);
    const BoundParams bound(params);
    if (PQsendQueryParams(conn_, text.c_str(), bound.count(), bound.types(), bound.values(),
                          bound.lengths(), bound.formats(), 0) == 0) {
      throw result_error(kRefused, nullptr, conn_);
    }
    return stream();
  }

  std::unique_ptr<Rows> query_prepared(std::string_view sql,
                                       const std::vector<Param>& params) override {
    check_idle();
    const BoundParams bound(params);
    const std::string& name = prepared_name(sql, bound);
    if (PQsendQueryPrepared(conn_, name.c_str(), bound.count(), bound.values(), bound.lengths(),
                            bound.formats(), 0) == 0) {
      throw result_error(kRefused, nullptr, conn_);
    }
    return stream();
  }

  // In libpq's pipeline mode, each statement followed by a sync point of
  // its own, so that one that fails leaves the next to run. Its rows are
  // read whole, not as they come: a batch's reads are small.
  void send_ahead(std::string_view sql, const std::vector<Param>& params) override {
    check_not_streaming();
    const BoundParams bound(params);
    // A statement is prepared outside pipeline mode (PQprepare waits), so
    // the first one sent of its text takes in what is ahead first.
    if (!prepared_.count(std::string(sql))) settle_ahead();
    const std::string& name = prepared_name(sql, bound);
    if (!pipelined_) {
      if (PQenterPipelineMode(conn_) == 0) throw result_error(kRefused, nullptr, conn_);
      pipelined_ = true;
    }
    if (PQsendQueryPrepared(conn_, name.c_str(), bound.count(), bound.values(), bound.lengths(),
                            bound.formats(), 0) == 0 ||
        PQpipelineSync(conn_) == 0) {
      const DatabaseError error = result_error(kRefused, nullptr, conn_);
      settle_ahead();
      throw error;
    }
    ++ahead_sent_;
  }

  std::unique_ptr<Rows> take_ahead() override {
    std::vector<Result> parts;
    if (!ahead_read_.empty()) {
      parts = std::move(ahead_read_.front());
      ahead_read_.pop_front();
    } else if (ahead_sent_ > 0) {
      parts = read_ahead();
      if (ahead_sent_ == 0) leave_pipeline();
    } else {
      throw DatabaseError("no statement was sent ahead on this connection", "");
    }
    if (parts.empty()) throw result_error(kRefused, nullptr, conn_);
    for (const Result& part : parts) {
      const ExecStatusType status = PQresultStatus(part.get());
      if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE) {
        throw result_error(kRefused, part.get(), conn_);
      }
    }
    return std::make_unique<ResultRows>(std::move(parts));
  }

  std::unique_ptr<Rows> query_text(const std::string& sql) override {
    check_idle();
    if (PQsendQuery(conn_, sql.c_str()) == 0) throw result_error(kRefused, nullptr, conn_);
    return stream();
  }

  std::string quote_literal(std::string_view value) override {
    // libpq stops at a NUL byte, which no server text can hold anyway: a
    // literal of the part before it would be another value.
    if (value.find('\0') != std::string_view::npos) {
      throw DatabaseError("a text literal cannot hold a NUL byte", "");
    }
    char* quoted = PQescapeLiteral(conn_, value.data(), value.size());
    if (quoted == nullptr) {
      const std::string backend = trimmed(PQerrorMessage(conn_));
      throw DatabaseError("cannot quote a text literal: " + backend, backend);
    }
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
  }

  bool table_exists(std::string_view name) override {
    const std::string sql = std::string(
                                "SELECT 1 FROM pg_catalog.pg_class c"
                                " WHERE c.oid = pg_catalog.to_regclass(pg_catalog.quote_ident($1))"
                                " AND c.relkind IN ") +
                            kSelectableKinds;
    Result result = run(sql, {folded(name)});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      throw result_error(kRefused, result.get(), conn_);
    return PQntuples(result.get()) > 0;
  }

  bool index_exists(std::string_view name) override {
    auto rows = query("SELECT 1 FROM pg_indexes WHERE indexname = $1 AND schemaname = current_schema()",
                      {folded(name)});
    return rows->next();
  }

  std::vector<std::string> table_columns(std::string_view name) override {
    const std::string sql = std::string(
                                "SELECT a.attname FROM pg_catalog.pg_attribute a"
                                " JOIN pg_catalog.pg_class c ON c.oid = a.attrelid"
                                " WHERE c.oid = pg_catalog.to_regclass(pg_catalog.quote_ident($1))"
                                " AND c.relkind IN ") +
                            kSelectableKinds +
                            " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
    Result result = run(sql, {folded(name)});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      throw result_error(kRefused, result.get(), conn_);
    std::vector<std::string> columns;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      columns.push_back(ascii_upper(PQgetvalue(result.get(), r, 0)));
    }
    return columns;
  }

  bool has_unique_key(std::string_view name, const std::vector<std::string>& columns) override {
    std::string list = "{";
    for (const std::string& c : columns) list += (list.size() > 1 ? "," : "") + folded(c);
    list += "}";
    // Each unique index without expressions or a condition, and how many
    // of its columns are not among `columns`.
    const std::string sql =
        "SELECT count(*) FILTER (WHERE NOT (a.attname = ANY ($2::text[])))"
        " FROM pg_catalog.pg_index i"
        " JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)"
        " WHERE i.indrelid = pg_catalog.to_regclass(pg_catalog.quote_ident($1))"
        " AND i.indisunique AND i.indexprs IS NULL AND i.indpred IS NULL"
        " GROUP BY i.indexrelid";
    Result result = run(sql, {folded(name), list});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      throw result_error(kRefused, result.get(), conn_);
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      if (std::string_view(PQgetvalue(result.get(), r, 0)) == "0") return true;
    }
    return false;
  }

  std::string byte_order(std::string_view column) const override {
    return std::string(column) + " COLLATE \"C\"";
  }

 private:
  // Throws when the rows of an earlier statement are still being read:
  // libpq would otherwise discard them silently. Takes in the results of
  // the statements sent ahead, for another statement to run.
  void check_idle() {
    check_not_streaming();
    settle_ahead();
  }
  void check_not_streaming() const {
    if (busy_) {
      throw DatabaseError("the rows of the previous statement are still open on this connection",
                          "");
    }
  }

  // The name of the prepared statement of `sql` with parameters `bound`,
  // prepared on its first use. Throws DatabaseError.
  const std::string& prepared_name(std::string_view sql, const BoundParams& bound) {
    std::string text(sql);
    auto found = prepared_.find(text);
    if (found == prepared_.end()) {
      // Named for the order prepared: each name is this connection's own.
      std::string name = "tervok_" + std::to_string(prepared_.size() + 1);
      Result made(PQprepare(conn_, name.c_str(), text.c_str(), bound.count(), bound.types()));
      if (made == nullptr || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
        throw result_error(kRefused, made.get(), conn_);
      }
      found = prepared_.emplace(std::move(text), std::move(name)).first;
    }
    return found->second;
  }

  // Reads the results of the oldest statement sent ahead (none when the
  // connection failed), to their end, then its sync point. They may come a
  // row at a time: libpq keeps single-row mode from the statement before.
  std::vector<Result> read_ahead() {
    std::vector<Result> parts;
    while (PGresult* part = PQgetResult(conn_)) parts.emplace_back(part);
    Result sync(PQgetResult(conn_));
    --ahead_sent_;
    return parts;
  }

  // Reads the results of every statement still ahead, keeping them for
  // take_ahead(), and leaves pipeline mode.
  void settle_ahead() {
    while (ahead_sent_ > 0) ahead_read_.push_back(read_ahead());
    leave_pipeline();
  }

  void leave_pipeline() {
    if (pipelined_) {
      PQexitPipelineMode(conn_);
      pipelined_ = false;
    }
  }

  // Runs `sql` (one or more statements) to completion.
  Result run(std::string_view sql) {
    check_idle();
    Result result(PQexec(conn_, std::string(sql).c_str()));
    if (result == nullptr) throw result_error(kRefused, nullptr, conn_);
    return result;
  }

  // Runs the one statement `sql` with text parameters to completion.
  Result run(std::string_view sql, const std::vector<Param>& params) {
    check_idle();
    const BoundParams bound(params);
    Result result(PQexecParams(conn_, std::string(sql).c_str(), bound.count(), bound.types(),
                               bound.values(), bound.lengths(), bound.formats(), 0));
    if (result == nullptr) throw result_error(kRefused, nullptr, conn_);
    return result;
  }

  // Switches the statement just sent to single-row mode and hands its
  // results to a PostgresRows.
  std::unique_ptr<Rows> stream() {
    if (PQsetSingleRowMode(conn_) == 0) {
      // Cannot happen right after sending; rows would come all at once.
      drain(conn_);
      throw DatabaseError(kRefused, "cannot read the rows one at a time");
    }
    busy_ = true;
    return std::make_unique<PostgresRows>(conn_, &busy_);
  }

  PGconn* conn_;
  bool busy_ = false;  // a PostgresRows is reading a statement's results
  std::map<std::string, std::string> prepared_;  // statement text -> its name
  // column_type() of "table.column" as first read: a statement cast to a
  // type that changed since fails, as one prepared before the change.
  std::map<std::string, std::string> column_types_;
  bool pipelined_ = false;    // in libpq's pipeline mode
  int ahead_sent_ = 0;        // statements sent ahead whose results are unread
  std::deque<std::vector<Result>> ahead_read_;  // results read, not yet taken
};

}  // namespace

namespace {

// Connects to `target`; with `maintenance`, to the server's maintenance
// database "postgres" in place of the one `target` names. Returns the
// connection, good or failed (never null).
PGconn* connect(const std::string& target, bool maintenance) {
  // The target is expanded in place of dbname; the keywords after it win
  // over what it says, so the client encoding is always UTF-8.
  const char* const keywords[] = {"dbname", "fallback_application_name", "client_encoding",
                                  maintenance ? "dbname" : nullptr, nullptr};
  const char* const values[] = {target.c_str(), "tervok", "UTF8", "postgres", nullptr};
  return PQconnectdbParams(keywords, values, 1);
}

// Creates the database that failed connection `failed` asked for, when the
// maintenance database shows it missing. Returns true when it was created;
// false when it exists or cannot be looked for (the first failure then
// stands). Throws DatabaseError when the server refuses to create it.
bool create_missing_database(const std::string& target, PGconn* failed) {
  const std::string name = PQdb(failed) != nullptr ? PQdb(failed) : "";
  if (name.empty()) return false;
  PGconn* conn = connect(target, /*maintenance=*/true);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return false;
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  const char* const params[] = {name.c_str()};
  Result found(PQexecParams(conn, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", 1,
                            nullptr, params, nullptr, nullptr, 0));
  bool created = false;
  std::string refused;
  if (PQresultStatus(found.get()) == PGRES_TUPLES_OK && PQntuples(found.get()) == 0) {
    // A database name cannot be a parameter: it goes in as an identifier
    // quoted by libpq.
    char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
    if (quoted != nullptr) {
      Result made(PQexec(conn, (std::string("CREATE DATABASE ") + quoted).c_str()));
      PQfreemem(quoted);
      created = PQresultStatus(made.get()) == PGRES_COMMAND_OK;
      if (!created) refused = server_message(made.get(), conn);
    } else {
      refused = trimmed(PQerrorMessage(conn));
    }
  }
  found.reset();
  PQfinish(conn);
  if (!refused.empty()) {
    refused = hide_passwords(refused, target);
    throw DatabaseError("cannot create the database \"" + name + "\" on " + redacted(target) +
                            ": " + refused,
                        refused);
  }
  return created;
}

}  // namespace

std::unique_ptr<Database> open_postgresql(const std::string& target, bool create) {
  PGconn* conn = connect(target, /*maintenance=*/false);
  if (conn == nullptr) {
    throw DatabaseError("cannot connect to " + redacted(target) + ": out of memory",
                        "out of memory");
  }
  if (PQstatus(conn) != CONNECTION_OK && create && create_missing_database(target, conn)) {
    PQfinish(conn);
    conn = connect(target, /*maintenance=*/false);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string backend = hide_passwords(trimmed(PQerrorMessage(conn)), target);
    // A server that asks for a password none was given for: say the three
    // ways libpq takes one, since its own "no password supplied" does not.
    const std::string hint =
        PQconnectionNeedsPassword(conn) != 0
            ? "; give the password in PGPASSWORD, in ~/.pgpass (or the file PGPASSFILE "
              "names) or in the URI, as USER:PASSWORD@ before its host"
            : "";
    PQfinish(conn);
    throw DatabaseError("cannot connect to " + redacted(target) + ": " + backend + hint, backend);
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  Result setup(PQexec(conn, session_setup().c_str()));
  if (PQresultStatus(setup.get()) != PGRES_COMMAND_OK) {
    const std::string backend = server_message(setup.get(), conn);
    setup.reset();
    PQfinish(conn);
    throw DatabaseError("cannot set up the session on " + redacted(target) + ": " + backend,
                        backend);
  }
  return std::make_unique<PostgresDatabase>(conn);
}

}  // namespace tervok::runner
