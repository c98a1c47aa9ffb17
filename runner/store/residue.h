// Capital balances that the run can never deduct, and the setting that
// lets the close write them off.
//
// A balance left below what the run can take stays owed for ever: the
// period interest method works on the balance rounded to whole units (a
// balance of 0.25 is 0, and so is its installment), and a payroll item
// rounds to the decimals of "TERVOK:Decimales" (0.004 at 2 decimals is no
// item). Such a loan would go on paying a charge on nothing and never be
// paid off. The close writes such a residue off, up to the amount the
// setting "TERVOK:SaldoResidual" gives (missing or blank: any residue the
// run can never deduct; 0: none); `check` lists the residues.
//
// Pure functions; thread-safe.
#ifndef TERVOK_RUNNER_STORE_RESIDUE_H_
#define TERVOK_RUNNER_STORE_RESIDUE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runner/store/decimal.h"
#include "runner/store/money.h"

namespace tervok::runner {

// The setting that bounds the residues a close writes off.
inline constexpr const char* kResidueSetting = "TERVOK:SaldoResidual";

// How far a close writes residues off.
struct ResidueLimit {
  // The largest residue written off; none: any residue the run can never
  // deduct. A limit of 0 writes nothing off.
  std::optional<Decimal> most;
  // Returns true when a residue of `balance` is written off under this limit.
  bool covers(const Decimal& balance) const { return !most || balance <= *most; }
};

// Reads "TERVOK:SaldoResidual" from `settings` (NAME -> VALUE): missing or
// blank, no limit; otherwise an amount of 0 or more (blanks around it
// ignored). Throws DataError naming the setting for any other value.
ResidueLimit residue_limit_from_settings(const std::map<std::string, std::string>& settings);

// Returns the limit that the value `text` of "TERVOK:SaldoResidual" gives,
// or nullopt when it gives none (not an amount of 0 or more); the rule
// that check, import and the close share (store/row_rules.h).
std::optional<ResidueLimit> residue_limit_from_text(std::string_view text);

// The problem of a value that residue_limit_from_text() refuses.
std::string bad_residue_limit_message(std::string_view text);

// How a loan's interest works out, as far as the residue rule needs it.
struct ResidueTerms {
  bool period_method = false;  // interest by the period method (whole-unit balance)
  double ajuste_saldo = 0;     // CMP.AJUSTE_SALDO, taken off before the rounding
};

// Returns true when `balance`, above zero, is a capital balance that no run
// can deduct: under the period method, the balance less the adjustment
// rounds to no whole unit; or its payroll item at `money`'s decimals rounds
// to nothing.
bool run_never_deducts(const Decimal& balance, const ResidueTerms& terms, const Money& money);

// Returns true when the loan's interest goes by the period method: an
// interest concept (CMP.CPT_INTERES not blank), mode "A" or "V"
// (MSP.TP_INTERES, trailing blanks ignored), and "MSP:TpCalcInt" "N" (any
// case, trailing blanks ignored; "N" when the setting is missing).
bool period_method_of(const std::string& cpt_interes, const std::string& tp_interes,
                      const std::optional<std::string>& tp_calc_int);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_RESIDUE_H_
