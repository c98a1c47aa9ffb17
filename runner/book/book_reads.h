// The stored values of some loans' book fields, read together: what a
// reopen compares with what the close it undoes left, a batch of the
// close's log rows at a time.
//
// Where the database writes in bulk (Database::writes_in_bulk(), where each
// statement costs a round trip) every MSP row of the loans asked for comes
// in one statement and every BALANCES row in another, their keys sent as
// arrays; elsewhere each field is read by a point look-up of its row.
//
// Who owns what: the caller's connection, used for the call only.
// Thread-safety: one thread.
#ifndef TERVOK_RUNNER_BOOK_BOOK_READS_H_
#define TERVOK_RUNNER_BOOK_BOOK_READS_H_

#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "runner/book/book_values.h"
#include "runner/db/database.h"

namespace tervok::runner {

// One book field: its table ("MSP" or "BALANCES"), its loan, its concept
// (BALANCES only; empty for MSP) and its field name (one of those a close
// writes: SALDO; F_ULT_DSCTO, F_ULT_INT, PER_I).
struct BookField {
  std::string table, loan, concepto, field;
  auto operator<=>(const BookField&) const = default;
};

// Hashes a BookField, for BookFields below.
struct BookFieldHash {
  std::size_t operator()(const BookField& f) const noexcept;
};

// What a field holds: nullopt when its row is missing, else its value.
using StoredField = std::optional<Logged>;

// Fields and what each holds: a batch of a reopen's is looked up once for
// each of its log rows, and a hash finds a field with one comparison.
using BookFields = std::unordered_map<BookField, StoredField, BookFieldHash>;

// Reads the stored value of every field of `fields` into `*out`, each under
// its field. REQUIRES: each field's table and field are among those above.
// Throws DatabaseError.
void read_book_fields(Database& db, const std::vector<BookField>& fields, BookFields* out);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_BOOK_READS_H_
