/*
 * Turns the residue setting into a limit and decides which capital balances are too small for a
 * run to take. Text goes through one parser, whose nullopt the settings reader turns into a
 * DataError. The two loan tests are separate: period_method_of() works out a flag of the kind
 * run_never_deducts() takes in its terms.
 */
#include "runner/store/residue.h"

#include <cctype>

#include "common/rounding.h"
#include "common/text.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

std::optional<ResidueLimit> residue_limit_from_text(std::string_view value) {
  value = trim_right(value);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // An unset limit means no bound, so blank text succeeds; nullopt is kept for text that is
  // refused, including exponent forms such as 1e2.
  ResidueLimit limit;
  if (value.empty()) return limit;
  const auto amount = Decimal::parse(value);
  if (!amount || amount->negative() || value.find_first_of("eE") != std::string_view::npos) {
    return std::nullopt;
  }
  limit.most = *amount;
  return limit;
}

std::string bad_residue_limit_message(std::string_view text) {
  return shown(text) +
         " is not an amount of 0 or more (the largest capital residue a close writes off; blank: "
         "any the run can never deduct)";
}

ResidueLimit residue_limit_from_settings(const std::map<std::string, std::string>& settings) {
  const auto it = settings.find(kResidueSetting);
  if (it == settings.end()) return ResidueLimit{};
  const auto limit = residue_limit_from_text(it->second);
  if (!limit) {
    throw DataError(std::string("SETTINGS row NAME=") + shown(kResidueSetting) +
                    ", field VALUE: " + bad_residue_limit_message(it->second));
  }
  return *limit;
}

bool run_never_deducts(const Decimal& balance, const ResidueTerms& terms, const Money& money) {
  if (balance.is_zero() || balance.negative()) return false;
  const double real = balance.nearest_real();
  // The period method rounds the adjusted balance to whole units, and lowers
  // the installment to that balance and its interest.
  if (terms.period_method && round_whole(real - terms.ajuste_saldo) <= 0) return true;
  // Unrounded amounts cannot vanish in rounding, so only the period rule above applies to them.
  // With it, a balance of 50.25 and an adjustment of 50 leave 0.25, which rounds to 0.
  if (money.real()) return false;
  Int128 units = 0;
  return units_from_amount(real, money.decimals, &units) && units == 0;
}

bool period_method_of(const std::string& cpt_interes, const std::string& tp_interes,
                      const std::optional<std::string>& tp_calc_int) {
  if (trim_right(cpt_interes).empty()) return false;
  const std::string_view mode = trim_right(tp_interes);
  if (mode != "A" && mode != "V") return false;
  // The run keeps the setting's first three characters.
  const std::string_view how =
      tp_calc_int ? trim_right(std::string_view(*tp_calc_int).substr(0, 3)) : std::string_view("N");
  // A setting that is present but blank fails here, unlike a missing one, which counts as "N".
  return how.size() == 1 && std::toupper(static_cast<unsigned char>(how[0])) == 'N';
}

}  // namespace tervok::runner
