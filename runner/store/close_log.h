// The log of the loan book's closes: its layout, written and read in this
// one place by the close, the reopen, history, statement, periods and
// check.
//
// Tables:
//   CLOSES (CIERRE, ACCION 'close' or 'reopen', TNM, PERIODO, CUANDO, FILAS,
//     RESUMEN): one row a close and one a reopen of it, holding what is the
//     same for all of its fields; FILAS is the number of CLOSE_LOG rows the
//     close wrote and RESUMEN their digest (below); a reopen's are 0 and NULL.
//   CLOSE_LOG (CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS): one row a loan the
//     close changed (a loan whose book it left as it was has none),
//     numbered SECUENCIA 1... within the close; CAMBIOS holds the loan's
//     changed fields in the order the close changed them, each an entry
//     of the form
//         S <concept> <before> <after>   BALANCES.SALDO of that concept
//         W <concept> <before> <after>   a residue of it written off
//         D <before> <after>             MSP.F_ULT_DSCTO
//         I <before> <after>             MSP.F_ULT_INT
//         P <before> <after>             MSP.PER_I
//     entries separated by ';'. A value is the field's text as stored (a
//     real as the shortest text that reads back as the same real), "~" for
//     NULL; in a value '%', ' ', ';', '~' and the control characters are
//     written %XX (hexadecimal), so that every text reads back exactly.
//     A reopen writes no rows: it sets back exactly the close's own
//     entries (S, D, I, P), so its changes are those entries the other way
//     round, listed after the close's, latest first.
//   CLOSE_LOG_V1: the log as databases kept it before (one row a field:
//     CIERRE, SECUENCIA, ACCION, PERIODO, N_PRESTAMO, TABLA, CONCEPTO, CAMPO,
//     ANTES, DESPUES, CUANDO). Its rows stay as they were written, renamed
//     out of the way when the book's tables are brought up to date
//     (upgrade_close_log()), and are read beside the new rows, so that the
//     closes they hold still show their history and reopen.
//
// The digest of a close (RESUMEN) is the sum, modulo 2^256, of the SHA-256
// of each of its rows (its close number, SECUENCIA, N_PRESTAMO and CAMBIOS,
// each preceded by its length): a row changed, added, deleted or moved
// changes it, and it is the same whatever order the rows are read in.
//
// Thread-safety: one call at a time on a connection; CloseDigest and the
// codec are plain values. Throws DatabaseError, or DataError for a row that
// cannot be read (naming it).
#ifndef TERVOK_RUNNER_STORE_CLOSE_LOG_H_
#define TERVOK_RUNNER_STORE_CLOSE_LOG_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// Makes CLOSES and CLOSE_LOG when they do not exist. CLOSE_LOG's rows are
// found by their key (CIERRE, SECUENCIA), whose index PostgreSQL keeps
// packed full (fillfactor 100): only the close writes rows, in key order.
void create_close_log_tables(Database& db);

// Renames a CLOSE_LOG of the layout before (one row a field) to
// CLOSE_LOG_V1, where its rows are kept and read as they are. REQUIRES: a
// write transaction open on `db`. Called before the tables are made.
void upgrade_close_log(Database& db);

// Whether upgrade_close_log() has a CLOSE_LOG to rename.
bool close_log_needs_upgrade(Database& db);

// One field a close changed (or its reopen set back).
struct CloseLogChange {
  std::string table;                  // "BALANCES" or "MSP"
  std::optional<std::string> concepto;  // the balance's concept; none for MSP
  std::string field;
  std::optional<std::string> before, after;
  bool written_off = false;  // a residue written off (ACCION 'write-off')
};

// Returns CAMBIOS of `changes`, and reads it back (false, and why in
// `*error`, for a text that is not one).
std::string encode_changes(const std::vector<CloseLogChange>& changes);
bool decode_changes(std::string_view cambios, std::vector<CloseLogChange>* out, std::string* error);

// The digest of a close's rows, added row by row in any order.
class CloseDigest {
 public:
  void add(int64_t cierre, int64_t secuencia, std::string_view loan, std::string_view cambios);
  // Adds the rows `other` added (the digest of rows read apart).
  void add(const CloseDigest& other);
  std::string hex() const;  // 64 hexadecimal digits
  int64_t rows() const { return rows_; }  // rows added

 private:
  // Adds `value` to the sum, modulo 2^256.
  void add_to_sum(const std::array<uint8_t, 32>& value);

  int64_t rows_ = 0;
  std::array<uint8_t, 32> sum_{};  // big-endian
};

// A close or reopen as CLOSES keeps it.
struct CloseHeader {
  int64_t cierre = 0;
  std::string accion, tnm, periodo, cuando;
  int64_t filas = 0;
  std::optional<std::string> resumen;
};

// Returns the row of CLOSES of close `cierre` and `accion`, or none.
std::optional<CloseHeader> close_header(Database& db, int64_t cierre, const std::string& accion);

// Writes `header` into CLOSES.
void write_close_header(Database& db, const CloseHeader& header);

// The greatest close number any of the log's tables holds (0 for none).
int64_t highest_close_number(Database& db);

// One change as the log's readers see it, from either layout.
struct CloseLogEntry {
  int64_t cierre = 0;
  int64_t secuencia = 0;   // the log row's (which names it)
  int64_t place = 0;       // its order among the changes of its close and action
  std::string accion;      // "close", "write-off" or "reopen"
  std::string periodo, cuando, loan;
  CloseLogChange change;
  std::string row;  // "table CLOSE_LOG row CIERRE=1 SECUENCIA=3" (or CLOSE_LOG_V1)
  // The field of the row that holds change.before and change.after:
  // "field CAMBIOS" or, in CLOSE_LOG_V1, "field ANTES" and "field DESPUES".
  std::string before_field, after_field;
};

// Calls `each` with every change of loan `loan` (every loan: none), in no
// particular order (sort by cierre, accion, place).
void each_close_change(Database& db, const std::optional<std::string>& loan,
                       const std::function<void(const CloseLogEntry&)>& each);

// Where the rows of one close are, for its reopen.
struct CloseRows {
  bool v1 = false;       // in CLOSE_LOG_V1, one row a field
  int64_t highest = 0;   // the greatest SECUENCIA of the close's own rows (S, D, I, P)
  int64_t last = 0;      // the greatest SECUENCIA of all its rows
};
CloseRows close_rows(Database& db, int64_t cierre);

// Returns the changes of close `cierre` in rows `low` < SECUENCIA <= `high`,
// latest first (within a row too), the residues written off left out;
// adds each row to `digest` (new layout only) when it is given.
std::vector<CloseLogEntry> close_changes(Database& db, const CloseRows& where, int64_t cierre,
                                         int64_t low, int64_t high, CloseDigest* digest);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_CLOSE_LOG_H_
