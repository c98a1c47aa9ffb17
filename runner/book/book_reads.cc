/*
 * Looks up the stored values of loan fields in MSP and BALANCES and puts them in a map keyed by
 * field. A database that writes in bulk gets at most one statement per table, with the keys as
 * arrays; another gets one statement per field. Either way each requested field ends with an
 * entry, none when its row is missing or its value is NULL.
 */
#include "runner/book/book_reads.h"

#include <set>
#include <utility>

#include "runner/db/bulk_text.h"

namespace tervok::runner {

namespace {

// The order is shared: entry c is read by kPointReads[c + 1] and is column c + 1 of the bulk
// SELECT, so a change here must be made in both.
constexpr const char* kMspFields[] = {"F_ULT_DSCTO", "F_ULT_INT", "PER_I"};

// The point read of each field a close writes: SALDO, then MSP's.
const std::string kPointReads[] = {
    "SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = $1 AND CONCEPTO = $2",
    "SELECT F_ULT_DSCTO FROM MSP WHERE N_PRESTAMO = $1",
    "SELECT F_ULT_INT FROM MSP WHERE N_PRESTAMO = $1",
    "SELECT PER_I FROM MSP WHERE N_PRESTAMO = $1"};

// Reads each field by its row's key, one statement a field.
void read_one_by_one(Database& db, const std::vector<BookField>& fields,
                     BookFields* out) {
  std::vector<Param> key;
  for (const BookField& f : fields) {
    // Keeps an entry that `out` already holds, so a field listed twice is queried once.
    if (out->count(f)) continue;
    const bool balance = f.table == "BALANCES";
    // 0 picks the SALDO statement; PER_I, at place 2, picks statement 3. An MSP field must be
    // named in kMspFields.
    std::size_t read = 0;
    for (std::size_t c = 0; c < 3 && !balance; ++c) {
      if (f.field == kMspFields[c]) read = c + 1;
    }
    key.assign({Param(f.loan)});
    if (balance) key.emplace_back(f.concepto);
    auto rows = db.query(kPointReads[read], key);
    StoredField value;
    if (rows->next()) value = logged(rows->value(0));
    (*out)[f] = std::move(value);
  }
}

// Reads every MSP row and every BALANCES row of `fields`, one statement
// each, their keys as arrays.
void read_in_bulk(Database& db, const std::vector<BookField>& fields,
                  BookFields* out) {
  // Sets, so three fields of one loan send its key once.
  std::set<std::string> loans;
  std::set<std::pair<std::string, std::string>> balances;
  for (const BookField& f : fields) {
    if (f.table == "BALANCES") {
      balances.emplace(f.loan, f.concepto);
    } else {
      loans.insert(f.loan);
    }
  }
  // A row missing from the table leaves its fields out: nullopt.
  for (const BookField& f : fields) (*out)[f] = std::nullopt;
  if (!loans.empty()) {
    std::vector<Param> keys(loans.begin(), loans.end());
    auto rows = db.query("SELECT N_PRESTAMO, F_ULT_DSCTO, F_ULT_INT, PER_I FROM MSP "
                         "WHERE N_PRESTAMO = ANY ($1::" +
                             db.column_type("MSP", "N_PRESTAMO") + "[])",
                         {array_literal(keys)});
    std::set<std::string> seen;  // the first row of a key, as a point read finds
    while (rows->next()) {
      const std::string loan = logged(rows->value(0)).value_or("");
      if (!seen.insert(loan).second) continue;
      for (int c = 0; c < 3; ++c) {
        // Looked up rather than inserted, since the row carries all three fields and perhaps only
        // one was asked for.
        const auto found = out->find(BookField{"MSP", loan, "", kMspFields[c]});
        if (found != out->end()) found->second = logged(rows->value(c + 1));
      }
    }
  }
  if (!balances.empty()) {
    // Filled in step: unnest pairs the two arrays by position. Separate tests on loan and concept
    // would, for (L1, A) and (L2, B), also match (L1, B).
    std::vector<Param> keys, concepts;
    for (const auto& [loan, concepto] : balances) {
      keys.emplace_back(loan);
      concepts.emplace_back(concepto);
    }
    auto rows = db.query("SELECT b.N_PRESTAMO, b.CONCEPTO, b.SALDO FROM BALANCES b JOIN unnest($1::" +
                             db.column_type("BALANCES", "N_PRESTAMO") + "[], $2::" +
                             db.column_type("BALANCES", "CONCEPTO") +
                             "[]) AS k (n_prestamo, concepto) ON b.N_PRESTAMO = k.n_prestamo AND "
                             "b.CONCEPTO = k.concepto",
                         {array_literal(keys), array_literal(concepts)});
    std::set<std::pair<std::string, std::string>> seen;
    while (rows->next()) {
      BookField f{"BALANCES", logged(rows->value(0)).value_or(""),
                  logged(rows->value(1)).value_or(""), "SALDO"};
      if (!seen.emplace(f.loan, f.concepto).second) continue;
      (*out)[f] = logged(rows->value(2));
    }
  }
}

}  // namespace

std::size_t BookFieldHash::operator()(const BookField& f) const noexcept {
  const std::hash<std::string> hash;
  std::size_t h = hash(f.loan);
  for (const std::string* part : {&f.table, &f.concepto, &f.field}) {
    // Multiplying before each XOR makes the result depend on the order of the parts, so the same
    // texts in other places tend to hash apart. Unsigned overflow just wraps.
    h = h * 1099511628211ULL ^ hash(*part);
  }
  return h;
}

void read_book_fields(Database& db, const std::vector<BookField>& fields,
                      BookFields* out) {
  // The bulk statements need array parameters and unnest, so this must be true only for a database
  // that accepts them.
  if (db.writes_in_bulk()) {
    read_in_bulk(db, fields, out);
  } else {
    read_one_by_one(db, fields, out);
  }
}

}  // namespace tervok::runner
