/*
 * Keeps the changes of each close as short coded texts and reads them back, from the current
 * layout or the older one, as the same CloseLogEntry. Which layout is present is looked up in the
 * database on each call, so nothing is remembered here between calls. upgrade_close_log() has to
 * run before create_close_log_tables(), and close_rows() before close_changes(), which takes its
 * result. encode_changes() and decode_changes() are a pair and share one code table, while
 * CloseDigest sums row hashes so that stored rows can be checked against their header.
 */
#include "runner/store/close_log.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "common/text.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// The key allows one row for a close and one for its reopen, so a second reopen under the same
// close number is refused by the database.
constexpr const char* kClosesTable =
    "CREATE TABLE IF NOT EXISTS CLOSES (CIERRE INTEGER NOT NULL, ACCION TEXT NOT NULL, "
    "TNM TEXT NOT NULL, PERIODO TEXT NOT NULL, CUANDO TEXT NOT NULL, FILAS INTEGER NOT NULL, "
    "RESUMEN TEXT, PRIMARY KEY (CIERRE, ACCION))";
constexpr const char* kCloseLogColumns =
    "CIERRE INTEGER NOT NULL, SECUENCIA INTEGER NOT NULL, N_PRESTAMO TEXT NOT NULL, "
    "CAMBIOS TEXT NOT NULL";

constexpr const char* kV1 = "CLOSE_LOG_V1";

// Logged values are short texts; the bound keeps a damaged row from
// filling memory.
constexpr std::size_t kLongestLogged = 4096;
// CAMBIOS gets a wider bound than a single value because it holds all the changed fields of a loan
// in one text.
constexpr std::size_t kLongestCambios = 64 * 1024;

// NULL and an empty text come out alike here. Fields where the difference matters, such as a value
// before or after, go through text_or_null() instead.
std::string text_or_empty(const Value& v, const RowRef& ref, const char* field,
                          std::size_t longest = kLongestLogged) {
  if (v.type == ValueType::kNull) return "";
  return text_from_value(v, ref, field, longest);
}

std::optional<std::string> text_or_null(const Value& v, const RowRef& ref, const char* field) {
  if (v.type == ValueType::kNull) return std::nullopt;
  return text_from_value(v, ref, field, kLongestLogged);
}

int64_t whole(const Value& v, const RowRef& ref, const char* field) {
  return long_from_value(v, ref, field);
}

// A whole number an aggregate read (MAX of an empty set: 0).
int64_t whole_or_zero(const Value& v) {
  if (v.type == ValueType::kInteger) return v.integer;
  if (v.type == ValueType::kNull) return 0;
  // strtoll() needs a terminated string, which a view does not promise, hence the copy; it lives
  // until the call is over.
  return std::strtoll(v.type == ValueType::kText ? std::string(v.text).c_str() : "0", nullptr, 10);
}

bool has_v1_layout(Database& db, std::string_view table) {
  if (!db.table_exists(table)) return false;
  const auto columns = db.table_columns(table);
  // ACCION is a column of the older CLOSE_LOG only, so it tells the layouts apart. Names are
  // compared in upper case because PostgreSQL folds unquoted names to lower case.
  return std::any_of(columns.begin(), columns.end(), [](const std::string& c) {
    std::string upper = c;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper == "ACCION";
  });
}

// The table that holds the log of the layout before, or none.
std::optional<std::string> v1_table(Database& db) {
  // The renamed table is looked for first; a CLOSE_LOG not yet upgraded is then read in place, so
  // history can be shown before the rename has been done.
  if (db.table_exists(kV1)) return std::string(kV1);
  if (has_v1_layout(db, "CLOSE_LOG")) return std::string("CLOSE_LOG");
  return std::nullopt;
}

// Whether CLOSE_LOG is of this layout.
bool has_new_log(Database& db) { return db.table_exists("CLOSE_LOG") && !has_v1_layout(db, "CLOSE_LOG"); }

// Writes the separating space and then the value. NULL is a bare "~", while a text "~" becomes
// "%7E"; "A B" becomes "A%20B"; an empty text writes nothing after the space, which split() reads
// back as an empty token.
void append_value(std::string& out, const std::optional<std::string>& v) {
  out += ' ';
  if (!v) {
    out += '~';
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : *v) {
    // The unsigned value keeps bytes from 0x80 up, as in UTF-8 text, out of the control range and
    // gives valid indexes into kHex. Those bytes are written as they are.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '%' || c == ' ' || c == ';' || c == '~') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

// Reverses append_value() for one token, its leading space already removed. On failure `*out` is
// left as it was, since it is assigned only after the whole token has been read.
bool decode_value(std::string_view token, std::optional<std::string>* out) {
  if (token == "~") {
    out->reset();
    return true;
  }
  std::string text;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // A "~" beside other characters is never written by append_value(), so it marks a damaged
    // text.
    if (token[i] == '~') return false;
    if (token[i] != '%') {
      text += token[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2 and is refused at i = 0, while "%41" goes on and
    // gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= token.size()) return false;
    const int hi = hex_digit(token[i + 1]), lo = hex_digit(token[i + 2]);
    if (hi < 0 || lo < 0) return false;
    text += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *out = std::move(text);
  return true;
}

// Ties an entry's letter to the field it stands for. `written_off` is part of the match because S
// and W name the same table and field. Stored rows carry these letters, so changing one would make
// existing rows unreadable or give them another meaning.
struct Code {
  char code;
  const char* table;
  const char* field;
  bool written_off;
};
constexpr Code kCodes[] = {{'S', "BALANCES", "SALDO", false},
                           {'W', "BALANCES", "SALDO", true},
                           {'D', "MSP", "F_ULT_DSCTO", false},
                           {'I', "MSP", "F_ULT_INT", false},
                           {'P', "MSP", "PER_I", false}};

// Splits `text` at each `sep`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end to push the last part. "a;" gives "a" and an empty part,
  // and an empty text gives one empty part, so the result has at least one element. The parts are
  // views into `text` and must not outlive it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Loads all headers at once, so that each_close_change() can look up a close and its reopen for
// each change without a query of its own.
std::map<std::pair<int64_t, std::string>, CloseHeader> all_headers(Database& db) {
  std::map<std::pair<int64_t, std::string>, CloseHeader> headers;
  if (!db.table_exists("CLOSES")) return headers;
  auto rows = db.query("SELECT CIERRE, ACCION, TNM, PERIODO, CUANDO, FILAS, RESUMEN FROM CLOSES", {});
  while (rows->next()) {
    CloseHeader h;
    const RowRef ref{"CLOSES", ""};
    h.cierre = whole(rows->value(0), ref, "CIERRE");
    h.accion = text_or_empty(rows->value(1), ref, "ACCION");
    h.tnm = text_or_empty(rows->value(2), ref, "TNM");
    h.periodo = text_or_empty(rows->value(3), ref, "PERIODO");
    h.cuando = text_or_empty(rows->value(4), ref, "CUANDO");
    h.filas = whole(rows->value(5), ref, "FILAS");
    h.resumen = text_or_null(rows->value(6), ref, "RESUMEN");
    // The key takes its copy of the action before the assignment moves `h` away.
    headers[{h.cierre, h.accion}] = std::move(h);
  }
  return headers;
}

RowRef log_row(const char* table, int64_t cierre, int64_t secuencia) {
  return {table, "CIERRE=" + std::to_string(cierre) + " SECUENCIA=" + std::to_string(secuencia)};
}

std::string row_name(const char* table, int64_t cierre, int64_t secuencia) {
  return std::string("table ") + table + " row CIERRE=" + std::to_string(cierre) +
         " SECUENCIA=" + std::to_string(secuencia);
}

// Reads one row of CLOSE_LOG (CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS from
// column 0 of `rows`) into its changes; adds it to `digest` when given.
std::vector<CloseLogEntry> read_new_row(const Rows& rows, CloseDigest* digest) {
  // The reference grows as the key columns are read, so that an error names as much of the row as
  // is known by then.
  const RowRef some{"CLOSE_LOG", ""};
  const int64_t cierre = whole(rows.value(0), some, "CIERRE");
  const int64_t secuencia = whole(rows.value(1), RowRef{"CLOSE_LOG", "CIERRE=" + std::to_string(cierre)},
                                  "SECUENCIA");
  const RowRef ref = log_row("CLOSE_LOG", cierre, secuencia);
  const std::string loan = text_or_empty(rows.value(2), ref, "N_PRESTAMO");
  const std::string cambios = text_or_empty(rows.value(3), ref, "CAMBIOS", kLongestCambios);
  // The digest takes the text as stored, before it is decoded, so that it covers the exact
  // characters of the row and also the write-off entries.
  if (digest) digest->add(cierre, secuencia, loan, cambios);
  std::vector<CloseLogChange> changes;
  std::string error;
  if (!decode_changes(cambios, &changes, &error)) {
    throw DataError(row_name("CLOSE_LOG", cierre, secuencia) + ", field CAMBIOS: " + error);
  }
  std::vector<CloseLogEntry> entries;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    CloseLogEntry& e = entries.emplace_back();
    e.cierre = cierre;
    e.secuencia = secuencia;
    // Orders entries by row first and by position within the row second: the second entry of row 3
    // gets 3 * 16 + 1 = 49.
    e.place = secuencia * 16 + static_cast<int64_t>(i);
    e.accion = changes[i].written_off ? "write-off" : "close";
    e.loan = loan;
    e.change = std::move(changes[i]);
    e.row = row_name("CLOSE_LOG", cierre, secuencia);
    e.before_field = e.after_field = "field CAMBIOS";
  }
  return entries;
}

constexpr const char* kV1Columns =
    "CIERRE, SECUENCIA, ACCION, PERIODO, N_PRESTAMO, TABLA, CONCEPTO, CAMPO, ANTES, DESPUES, "
    "CUANDO";

CloseLogEntry read_v1_row(const Rows& rows, const std::string& table) {
  CloseLogEntry e;
  const RowRef some{table, ""};
  e.cierre = whole(rows.value(0), some, "CIERRE");
  e.secuencia = whole(rows.value(1), RowRef{table, "CIERRE=" + std::to_string(e.cierre)}, "SECUENCIA");
  const RowRef ref = log_row(table.c_str(), e.cierre, e.secuencia);
  // This layout has one row a field, so the row's own number is enough to order the changes.
  e.place = e.secuencia;
  e.accion = text_or_empty(rows.value(2), ref, "ACCION");
  e.periodo = text_or_empty(rows.value(3), ref, "PERIODO");
  e.loan = text_or_empty(rows.value(4), ref, "N_PRESTAMO");
  e.change.table = text_or_empty(rows.value(5), ref, "TABLA");
  e.change.concepto = text_or_null(rows.value(6), ref, "CONCEPTO");
  e.change.field = text_or_empty(rows.value(7), ref, "CAMPO");
  e.change.before = text_or_null(rows.value(8), ref, "ANTES");
  e.change.after = text_or_null(rows.value(9), ref, "DESPUES");
  // The older rows mark a residue by their action; setting the flag lets readers treat both
  // layouts alike.
  e.change.written_off = e.accion == "write-off";
  e.cuando = text_or_empty(rows.value(10), ref, "CUANDO");
  e.row = row_name(table.c_str(), e.cierre, e.secuencia);
  e.before_field = "field ANTES";
  e.after_field = "field DESPUES";
  return e;
}

// Places of a reopen's changes: after every change of its close, latest
// first.
constexpr int64_t kReopenPlaces = int64_t{1} << 62;

}  // namespace

bool close_log_needs_upgrade(Database& db) {
  // Once CLOSE_LOG_V1 exists the name is taken, and a rename would fail.
  return has_v1_layout(db, "CLOSE_LOG") && !db.table_exists(kV1);
}

void create_close_log_tables(Database& db) {
  db.execute(kClosesTable);
  // The key's index: rows only ever come at its end, so that its pages
  // need no room kept for rows in between.
  db.execute(std::string("CREATE TABLE IF NOT EXISTS CLOSE_LOG (") + kCloseLogColumns +
             ", PRIMARY KEY (CIERRE, SECUENCIA)" +
             (db.write_excludes_writers() ? "" : " WITH (fillfactor = 100)") + ")");
}

void upgrade_close_log(Database& db) {
  // Does nothing on a database without the older layout, so it can be called again. If the tables
  // were made first, CREATE TABLE IF NOT EXISTS would find the older CLOSE_LOG and leave it in
  // place.
  if (!close_log_needs_upgrade(db)) return;
  db.execute("ALTER TABLE CLOSE_LOG RENAME TO CLOSE_LOG_V1");
  // PostgreSQL names the key's index after the table it was made for; the
  // new CLOSE_LOG's key needs that name.
  if (db.index_exists("close_log_pkey")) {
    db.execute("ALTER INDEX close_log_pkey RENAME TO close_log_v1_pkey");
  }
}

// Joins the changes in the order given, which readers rely on to undo them backwards. A balance of
// concept 7 going from 100 to 90 is written "S 7 100 90", and an MSP field has no concept: "P ~ 5"
// sets a NULL PER_I to 5.
std::string encode_changes(const std::vector<CloseLogChange>& changes) {
  std::string out;
  for (const CloseLogChange& c : changes) {
    const Code* code = nullptr;
    for (const Code& k : kCodes) {
      if (c.table == k.table && c.field == k.field && c.written_off == k.written_off) code = &k;
    }
    // A field without a letter is a mistake in the calling code, not in the data, so it is a
    // logic_error and not a DataError.
    if (!code) throw std::logic_error("the close log has no entry for " + c.table + "." + c.field);
    if (!out.empty()) out += ';';
    out += code->code;
    if (c.table == "BALANCES") append_value(out, c.concepto);
    append_value(out, c.before);
    append_value(out, c.after);
  }
  return out;
}

// Stops at the first entry that cannot be read. `*out` may then hold the entries before it, so it
// is to be used only when the result is true.
bool decode_changes(std::string_view cambios, std::vector<CloseLogChange>* out, std::string* error) {
  out->clear();
  if (cambios.empty()) {
    *error = "no change";
    return false;
  }
  for (std::string_view entry : split(cambios, ';')) {
    const std::vector<std::string_view> tokens = split(entry, ' ');
    const Code* code = nullptr;
    for (const Code& k : kCodes) {
      // An empty entry, as a doubled or trailing ';' leaves, has an empty first token and matches
      // no letter.
      if (tokens[0].size() == 1 && tokens[0][0] == k.code) code = &k;
    }
    if (!code) {
      *error = "the entry " + shown(std::string(entry.substr(0, 80))) + " names no field";
      return false;
    }
    const bool balance = std::string_view(code->table) == "BALANCES";
    CloseLogChange c{code->table, std::nullopt, code->field, std::nullopt, std::nullopt,
                     code->written_off};
    // The count is checked before any token is indexed: a letter, the concept of a balance, and
    // the two values.
    bool ok = tokens.size() == (balance ? 4u : 3u);
    std::size_t next = 1;
    if (ok && balance) ok = decode_value(tokens[next++], &c.concepto);
    if (ok) ok = decode_value(tokens[next++], &c.before) && decode_value(tokens[next], &c.after);
    if (!ok) {
      *error = "the entry " + shown(std::string(entry.substr(0, 80))) +
               " is not a field's values before and after";
      return false;
    }
    out->push_back(std::move(c));
  }
  return true;
}

void CloseDigest::add(int64_t cierre, int64_t secuencia, std::string_view loan,
                      std::string_view cambios) {
  ++rows_;
  sha256_ctx ctx;
  sha256_init(&ctx);
  // The length before each part keeps the boundaries apart: close 1, row 12 starts "1:12:12",
  // while close 11, row 2 starts "2:111:2". Without it both would start with the same digits
  // "112".
  for (const std::string& part :
       {std::to_string(cierre), std::to_string(secuencia), std::string(loan), std::string(cambios)}) {
    const std::string length = std::to_string(part.size()) + ":";
    sha256_update(&ctx, length.size(), reinterpret_cast<const uint8_t*>(length.data()));
    sha256_update(&ctx, part.size(), reinterpret_cast<const uint8_t*>(part.data()));
  }
  std::array<uint8_t, 32> hash;
  sha256_digest(&ctx, hash.size(), hash.data());
  add_to_sum(hash);
}

// Sums can be added in any order, so ranges of one close read separately give the same digest as a
// single pass, provided no row is added twice.
void CloseDigest::add(const CloseDigest& other) {
  rows_ += other.rows_;
  add_to_sum(other.sum_);
}

void CloseDigest::add_to_sum(const std::array<uint8_t, 32>& value) {
  unsigned carry = 0;
  for (int i = 31; i >= 0; --i) {
    // Works from the last, least significant byte: 0xff + 0x01 stores 0x00 and carries 1. A carry
    // out of byte 0 is dropped, which is the reduction modulo 2^256.
    carry += unsigned{sum_[i]} + unsigned{value[i]};
    sum_[i] = static_cast<uint8_t>(carry & 0xff);
    carry >>= 8;
  }
}

std::string CloseDigest::hex() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : sum_) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A missing CLOSES table and a missing row both give none, so callers can ask before the tables
// have been made.
std::optional<CloseHeader> close_header(Database& db, int64_t cierre, const std::string& accion) {
  if (!db.table_exists("CLOSES")) return std::nullopt;
  auto rows = db.query(
      "SELECT TNM, PERIODO, CUANDO, FILAS, RESUMEN FROM CLOSES WHERE CIERRE = $1 AND ACCION = $2",
      {Param::integer(cierre), accion});
  if (!rows->next()) return std::nullopt;
  const RowRef ref{"CLOSES", "CIERRE=" + std::to_string(cierre) + " ACCION=" + shown(accion)};
  CloseHeader h;
  h.cierre = cierre;
  h.accion = accion;
  h.tnm = text_or_empty(rows->value(0), ref, "TNM");
  h.periodo = text_or_empty(rows->value(1), ref, "PERIODO");
  h.cuando = text_or_empty(rows->value(2), ref, "CUANDO");
  h.filas = whole(rows->value(3), ref, "FILAS");
  h.resumen = text_or_null(rows->value(4), ref, "RESUMEN");
  return h;
}

void write_close_header(Database& db, const CloseHeader& h) {
  db.execute(
      "INSERT INTO CLOSES (CIERRE, ACCION, TNM, PERIODO, CUANDO, FILAS, RESUMEN) VALUES ($1, $2, "
      "$3, $4, $5, $6, $7)",
      {Param::integer(h.cierre), h.accion, h.tnm, h.periodo, h.cuando, Param::integer(h.filas),
       h.resumen ? Param(*h.resumen) : Param::null()});
}

int64_t highest_close_number(Database& db) {
  int64_t highest = 0;
  // Every close of CLOSE_LOG has its row of CLOSES, written with it.
  std::vector<std::string> tables{"CLOSES", "CLOSED_PERIODS"};
  // Closes in the older log may have no row in CLOSES, so their numbers are read from the log
  // itself.
  if (const auto v1 = v1_table(db)) tables.push_back(*v1);
  for (const std::string& table : tables) {
    if (!db.table_exists(table)) continue;
    auto rows = db.query("SELECT MAX(CIERRE) FROM " + table, {});
    if (rows->next()) highest = std::max(highest, whole_or_zero(rows->value(0)));
  }
  return highest;
}

// Reads the current log first and then the older one, passing each change to `each` as it is read.
// Without a loan the WHERE clause and its parameter are both left out, so the two must change
// together.
void each_close_change(Database& db, const std::optional<std::string>& loan,
                       const std::function<void(const CloseLogEntry&)>& each) {
  const auto headers = all_headers(db);
  // A reopen's changes are its close's own the other way round.
  auto with_reopen = [&](CloseLogEntry& e) {
    // The same entry is passed again after being turned into the reopen's change, so a callback
    // that needs it later has to copy it.
    each(e);
    // A reopen does not set residues back, so a write-off has no mirrored entry; older rows with
    // another action also pass through once.
    if (e.accion != "close") return;
    const auto reopen = headers.find({e.cierre, "reopen"});
    if (reopen == headers.end()) return;
    e.accion = "reopen";
    e.periodo = reopen->second.periodo;
    e.cuando = reopen->second.cuando;
    std::swap(e.change.before, e.change.after);
    std::swap(e.before_field, e.after_field);
    // Subtracting turns the order round: places 16 and 17 become 2^62 - 16 and 2^62 - 17, so the
    // later change is listed first.
    e.place = kReopenPlaces - e.place;
    each(e);
  };
  const std::string where = loan ? " WHERE N_PRESTAMO = $1" : "";
  const std::vector<Param> params = loan ? std::vector<Param>{*loan} : std::vector<Param>{};
  if (has_new_log(db)) {
    auto rows = db.query("SELECT CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS FROM CLOSE_LOG" + where, params);
    while (rows->next()) {
      for (CloseLogEntry& e : read_new_row(*rows, nullptr)) {
        const auto close = headers.find({e.cierre, "close"});
        // Without a header the change is still reported, with its period and time left empty.
        if (close != headers.end()) {
          e.periodo = close->second.periodo;
          e.cuando = close->second.cuando;
        }
        with_reopen(e);
      }
    }
  }
  // No table is read twice: while CLOSE_LOG is of the older layout has_new_log() is false, and
  // this is the branch that reads it.
  if (const auto v1 = v1_table(db)) {
    auto rows = db.query(std::string("SELECT ") + kV1Columns + " FROM " + *v1 + where, params);
    while (rows->next()) {
      CloseLogEntry e = read_v1_row(*rows, *v1);
      with_reopen(e);
    }
  }
}

CloseRows close_rows(Database& db, int64_t cierre) {
  CloseRows where;
  // The header decides where a close lives: one without a "close" row in CLOSES is looked for in
  // the older log if there is one.
  const bool in_new = has_new_log(db) && close_header(db, cierre, "close").has_value();
  const auto v1 = v1_table(db);
  where.v1 = !in_new && v1.has_value();
  // In the older layout residues have rows of their own, so the two maxima can differ: close rows
  // 1 to 3 and a write-off in row 4 give 3 and 4. A current row can mix both kinds, so one maximum
  // serves for both.
  const std::string sql =
      where.v1 ? "SELECT max(CASE WHEN ACCION = 'close' THEN SECUENCIA END), max(SECUENCIA) FROM " + *v1 +
                     " WHERE CIERRE = $1"
               : "SELECT max(SECUENCIA), max(SECUENCIA) FROM CLOSE_LOG WHERE CIERRE = $1";
  // With neither log present both numbers stay 0, and the query, which would name a missing table,
  // is not run.
  if (!where.v1 && !has_new_log(db)) return where;
  auto rows = db.query(sql, {Param::integer(cierre)});
  if (rows->next()) {
    where.highest = whole_or_zero(rows->value(0));
    where.last = whole_or_zero(rows->value(1));
  }
  return where;
}

// The range leaves out `low` and includes `high`, so a caller reading in portions can pass one
// call's `low` as the next call's `high` without repeating or missing a row.
std::vector<CloseLogEntry> close_changes(Database& db, const CloseRows& where, int64_t cierre,
                                         int64_t low, int64_t high, CloseDigest* digest) {
  std::vector<CloseLogEntry> entries;
  const std::vector<Param> params{Param::integer(cierre), Param::integer(low), Param::integer(high)};
  if (where.v1) {
    // The name is looked up again, not kept in `where`. `where` must come from close_rows() on the
    // same database, since a missing table would leave nothing to dereference.
    const std::string table = *v1_table(db);
    auto rows = db.query(std::string("SELECT ") + kV1Columns + " FROM " + table +
                             " WHERE CIERRE = $1 AND ACCION = 'close' AND SECUENCIA > $2 AND "
                             "SECUENCIA <= $3 ORDER BY SECUENCIA DESC",
                         params);
    while (rows->next()) entries.push_back(read_v1_row(*rows, table));
    return entries;
  }
  auto rows = db.query(
      "SELECT CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS FROM CLOSE_LOG WHERE CIERRE = $1 AND "
      "SECUENCIA > $2 AND SECUENCIA <= $3 ORDER BY SECUENCIA DESC",
      params);
  while (rows->next()) {
    std::vector<CloseLogEntry> row = read_new_row(*rows, digest);
    // Rows come highest first, but the entries within one are in the order of the close, so they
    // are walked backwards. Rows 1 (a, b) and 2 (c) give c, b, a, the order in which a field
    // changed twice returns to its first value.
    for (auto e = row.rbegin(); e != row.rend(); ++e) {
      if (!e->change.written_off) entries.push_back(std::move(*e));
    }
  }
  return entries;
}

}  // namespace tervok::runner
