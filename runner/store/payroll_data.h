// The payroll's data as the runner reads it from the database, checked and
// turned into the host's record bytes.
//
// Every value is checked on the way in: a date must be a real date written
// YYYY-MM-DD, an amount a finite number, a count a whole number within 32
// bits, a text UTF-8 and no longer than its record field (cutting a loan
// number could merge two loans). A value that fails throws DataError, whose message names
// the table, the row's key and the field.
//
// Thread-safety: the loaded Payroll is read-only once built and may be
// shared by every worker; the functions are otherwise pure.
#ifndef TERVOK_RUNNER_STORE_PAYROLL_DATA_H_
#define TERVOK_RUNNER_STORE_PAYROLL_DATA_H_

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/records.h"
#include "runner/db/database.h"
#include "runner/store/employees.h"

namespace tervok::runner {

// Bad data in the database: exit status 2, nothing saved.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a value came from, for messages: "MSP row N_PRESTAMO='P1'".
struct RowRef {
  std::string table;
  std::string key;  // "N_PRESTAMO='P1'"
  // Or, where rows stream by and almost never need a message, the key's
  // column and value, written out only when a message names them. They
  // must outlive the RowRef.
  std::string_view key_column = {};
  std::string_view key_value = {};

  // The key as a message shows it.
  std::string key_text() const;
};

// The most characters of a text that a message shows.
inline constexpr std::size_t kShownCharacters = 80;

// Returns `text` quoted for a message: 'P1', with control bytes shown as
// \xNN, and every byte from 0x80 up too when the text is not UTF-8. A text
// of more than kShownCharacters characters is cut there and its size
// given: 'AAAA…' (10485760 bytes).
std::string shown(std::string_view text);

// Parses a date column: NULL or empty is blank (day number 0); otherwise
// exactly YYYY-MM-DD of a real date of years 1..9999. Throws DataError.
int32_t date_from_value(const Value& v, const RowRef& row, std::string_view field);
// An amount: NULL reads 0; integers and finite reals as they are; anything
// else (a text that is no number, NaN, an infinity) throws DataError.
double real_from_value(const Value& v, const RowRef& row, std::string_view field);
// A count: NULL reads 0; a whole number within 32 bits. Throws DataError.
int32_t long_from_value(const Value& v, const RowRef& row, std::string_view field);
// A text: NULL reads empty; numbers as their decimal text. Throws DataError
// when longer than `capacity` bytes, holding a NUL or not UTF-8.
std::string text_from_value(const Value& v, const RowRef& row, std::string_view field,
                            std::size_t capacity);

// Stores column value `v` into the record field `f`, checked as above.
void store_field(unsigned char* record, const host::FieldDef& f, const Value& v,
                 const RowRef& row);

// Orders CONCEPT_SETTINGS' keys (concept, name) as std::pair orders them,
// and finds a key by views of its two texts, without copying them.
struct ConceptSettingOrder {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const std::string_view a_first = a.first, b_first = b.first;
    if (a_first != b_first) return a_first < b_first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

// What the tables hold that one period's run needs besides the loans.
struct Payroll {
  std::string period;  // CPR.CODIGO
  std::string tnm_code;  // CPR.TNM, trailing blanks removed
  Employees employees;   // EMPLEADOS: who each payroll pays (runner/store/employees.h)
  std::array<unsigned char, host::kCprSize> cpr{};
  std::array<unsigned char, host::kTnmSize> tnm{};
  // CMP.CODIGO -> the parameter set's record bytes.
  std::map<std::string, std::array<unsigned char, host::kCmpSize>> parameter_sets;
  std::map<std::string, std::string> settings;                        // NAME -> VALUE
  std::map<std::pair<std::string, std::string>, std::string, ConceptSettingOrder> concept_settings;
};

// Checks that every table and column the runner uses exists; throws
// DataError naming the first one missing.
void check_schema(Database& db);

// Reads table SETTINGS as NAME -> VALUE. Throws DataError.
std::map<std::string, std::string> load_settings(Database& db);

// Loads period `period` with its payroll type, every parameter set, the
// settings and the employees. Throws DataError (unknown period or payroll
// type, bad values, a posting concept blank in its first four characters,
// a period's dates, a repeated key, a ledger row or balance of no loan).
Payroll load_payroll(Database& db, const std::string& period);

// One loan read from MSP, as the host's record bytes.
struct Loan {
  std::string empleado;
  std::string n_prestamo;
  std::string cmp;  // its parameter set's code
  std::array<unsigned char, host::kMspSize> msp{};
};

// The statement that reads the loans in byte order of EMPLEADO, N_PRESTAMO;
// with `one_loan`, only the loan whose N_PRESTAMO is $1.
std::string loans_query(const Database& db, bool one_loan);

// The statement that reads, in loans_query()'s order, the loans whose
// employee code (NULL as empty) is at least $1 (with `from`) and below the
// next parameter (with `below`), both compared in byte order: one range of
// a run split by employee, which MSP_RUN_ORDER answers without sorting.
std::string loans_in_range_query(const Database& db, bool from, bool below);

// The statement that reads one employee code (NULL as empty) along the
// run order, to choose the bounds of such ranges: the one $1 rows past the
// first text code, or, with `after`, $2 rows past the first code above $1
// (a text); the database steps over the codes between without handing
// them back.
std::string employee_bound_query(const Database& db, bool after);

// The statement that reads every loan's address (`address`, from
// Database::row_address()) and N_PRESTAMO, in loans_query()'s order: the
// database sorts only those, however wide the rows.
std::string loan_addresses_query(const Database& db, std::string_view address);

// The statement that reads the address, EMPLEADO and N_PRESTAMO of every
// loan whose address is from $1 to $2, in no order.
std::string loan_keys_query(std::string_view address);

// The statement that reads the least and the greatest address of MSP's
// rows (NULL for an empty table), without reading the rows between.
std::string loan_address_span_query(std::string_view address);

// The number of columns of loans_query()'s rows.
int loan_columns();

// The statement that reads, as loans_query() does and with each row's
// address after loans_query()'s columns, the loans at addresses $1 to
// $`count`, in increasing order of their address (each once).
// REQUIRES: count > 0.
std::string loans_at_addresses_query(std::string_view address, int count);

// Turns the current row of loans_query() into a Loan, checking every field
// and that its parameter set exists. Throws DataError.
Loan loan_from_row(const Rows& rows, const Payroll& payroll);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_PAYROLL_DATA_H_
