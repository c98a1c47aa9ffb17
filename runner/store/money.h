// Payroll items in currency units: the setting "TERVOK:Decimales", a posted
// amount rounded to that many decimals as an exact integer count of units,
// and its text.
//
// The plug-in posts 64-bit reals (a charge keeps its fraction); the host
// decides what a payroll item is. With N decimals an item is a whole number
// of units of 10^-N, rounded halves away from zero on the amount's decimal
// value, the same way whole-unit rounding decides (common/rounding.h): the
// real written with 15 significant digits, or its exact value where those
// digits reach no further than the N-th decimal. Totals of items are sums
// of integers, hence exact. With "real" the amount stays as posted.
//
// Pure functions and plain values; thread-safe.
#ifndef TERVOK_RUNNER_STORE_MONEY_H_
#define TERVOK_RUNNER_STORE_MONEY_H_

#include <map>
#include <optional>
#include <string_view>
#include <string>

#include "runner/db/database.h"
#include "runner/store/loan_result.h"
#include "runner/store/row_rules.h"

namespace tervok::runner {

// How amounts become payroll items.
struct Money {
  static constexpr int kReal = kRealDecimals;
  int decimals = 2;  // 0..9, or kReal: amounts kept as posted
  bool real() const { return decimals == kReal; }
};

// Returns the value of setting `name` in `settings` (SETTINGS NAME ->
// VALUE) without the blanks around it; none when the setting is missing.
std::optional<std::string_view> setting_value(const std::map<std::string, std::string>& settings,
                                              const char* name);

// Reads "TERVOK:Decimales" from table SETTINGS of `db` (load_settings()):
// the default Money when the database has no SETTINGS table. Throws
// DataError for a bad value, DatabaseError.
Money money_of_database(Database& db);

// Reads "TERVOK:Decimales" from `settings` (SETTINGS NAME -> VALUE): 2 when
// missing, a whole number 0..9, or "real" (blanks around either ignored).
// Throws DataError naming the setting for any other value.
Money money_from_settings(const std::map<std::string, std::string>& settings);

// Sets `*units` to `amount` rounded to `decimals` (0..9) as units of
// 10^-decimals, halves away from zero on the decimal value. Returns false
// when the amount is not finite or too large to be a payroll item
// (|amount| * 10^decimals of 1e30 or more).
bool units_from_amount(double amount, int decimals, Int128* units);

// Returns `units` written with exactly `decimals` decimals: 92567 with 2 is
// "925.67", 3 is "0.03", -5 with 0 is "-5".
std::string units_text(Int128 units, int decimals);

// Appends units_text(units, decimals) to `out`, without a text of its own.
void append_units_text(std::string& out, Int128 units, int decimals);

// Returns the real nearest `units` of 10^-decimals, for columns that keep
// reals (TAB_N.IMPORTE): it reads back as the same units.
double units_value(Int128 units, int decimals);

// Makes the payroll item of a posted amount: with real money `row.importe`
// stays; otherwise `row.units` gets the rounded units and `row.importe`
// their value. Returns false when the amount cannot be an item (see
// units_from_amount).
bool make_item(PostedRow& row, const Money& money);

// The payroll item of a saved row (TAB_N's CONCEPTO and IMPORTE, the row
// `row_key`), as every command that reads saved rows takes it. Throws
// DataError naming the row and field when the amount cannot be an item.
PostedRow saved_item(std::string concepto, double importe, const std::string& row_key,
                     const Money& money);

// The row's amount as the output writes it.
std::string item_text(const PostedRow& row, const Money& money);

// Appends item_text(row, money) to `out`.
void append_item_text(std::string& out, const PostedRow& row, const Money& money);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_MONEY_H_
