/*
 * Works out what closing one loan writes, without touching a database. The stored texts are parsed
 * into a LoanBook, closed_book gives the book after the period, and each field that differs
 * becomes a log row plus the parameters of an UPDATE. CloseStatements prepares the texts of those
 * UPDATEs, indexed by the same field bits and by whether a row address is known. The two halves
 * must agree: the parameters are pushed in the order in which the texts number their placeholders.
 */
#include "runner/book/loan_close.h"

#include <array>
#include <cstdlib>

#include "common/day_number.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// Each refusal returns before the first change is recorded, so a refused loan leaves `*out` as the
// reset made it.
std::optional<std::string> work_out_close(const std::string& loan, const std::string& period,
                                          int32_t period_end, const StoredBook& stored,
                                          const LoanRunFacts& facts, const CloseTerms& terms,
                                          LoanClose* out) {
  *out = LoanClose{};
  auto where = [&] { return "loan " + loan + " of period " + period + ": "; };
  if (!stored.in_msp) return where() + "it is no longer in table MSP";
  LoanBook before;
  const auto dscto_day = stored_day(stored.f_ult_dscto);
  const auto int_day = stored_day(stored.f_ult_int);
  if (!dscto_day || !int_day) {
    return where() + "table MSP, field " + (dscto_day ? "F_ULT_INT" : "F_ULT_DSCTO") +
           ": not a date YYYY-MM-DD";
  }
  before.f_ult_dscto = *dscto_day;
  before.f_ult_int = *int_day;
  before.per_i = stored.per_i ? std::strtoll(stored.per_i->c_str(), nullptr, 10) : 0;
  auto balance_field = [&] {
    return "table BALANCES, row N_PRESTAMO=" + shown(loan) + " CONCEPTO=" +
           shown(stored.capital_concept) + ", field SALDO";
  };
  // A NULL balance reads as 0. A due loan that saved no capital row may
  // still leave a residue, so its balance is read too.
  if (stored.has_balance) before.balance = stored.saldo ? Decimal::parse(*stored.saldo) : Decimal();
  // A balance is required only when the run saved a capital item. Without one, a missing or
  // unreadable balance stays unset, and the comparison further down then writes no balance.
  if (facts.capital) {
    if (!stored.has_balance) {
      return where() + "table BALANCES has no row for its capital concept '" +
             stored.capital_concept + "'";
    }
    // Only a text that failed to parse gets here, as NULL was read as 0, so `stored.saldo` has a
    // value to show.
    if (!before.balance) {
      return where() + balance_field() + ": " + shown(*stored.saldo) + " is not a number";
    }
  }

  const ClosedBook closed = closed_book(before, facts, period_end, terms);
  const LoanBook& after = closed.book;
  if (facts.capital && after.balance->negative()) {
    return where() + "its capital item " + capital_item(*facts.capital, terms.money).text() +
           " would take the balance (" + balance_field() + ") from " + before.balance->text() +
           " below zero, to " + after.balance->text() +
           "; correct the balance or the saved rows, and run --save the period again";
  }
  // The comparison is made on decimals, before rounding to a real; an equal balance gets neither
  // an UPDATE nor a log row.
  if (after.balance && before.balance && !(*after.balance == *before.balance)) {
    const double value = after.balance->nearest_real();
    if (stored.balance_address) {
      out->balance_update = {value, Param::integer(*stored.balance_address)};
    } else {
      out->balance_update = {value, loan, stored.capital_concept};
    }
    // The log keeps the text of the real stored, so that a reopen compares
    // it with what it reads back.
    out->changes.push_back({"BALANCES", stored.capital_concept, "SALDO", param_of(stored.saldo),
                            real_text(value)});
    // A written-off residue of 0.01, for example, adds a second SALDO row going from 0.01 to the
    // same final value as the row above.
    if (closed.written_off) {
      out->changes.push_back({"BALANCES", stored.capital_concept, "SALDO",
                              Param(closed.written_off->text()), real_text(value),
                              kWriteOffAction});
      out->written_off = closed.written_off;
    }
  }
  // Calls must follow MspField order, because the UPDATE's placeholders do. The log row copies
  // `text` before the last line moves it away.
  auto move = [&](MspField bit, const char* field, const Logged& was, std::string text) {
    out->msp_fields |= bit;
    out->changes.push_back({"MSP", Param::null(), field, param_of(was), text});
    out->msp_update.emplace_back(std::move(text));
  };
  if (after.f_ult_dscto != before.f_ult_dscto) {
    move(kFUltDscto, "F_ULT_DSCTO", stored.f_ult_dscto,
         iso_date_text_from_days(after.f_ult_dscto));
  }
  if (after.f_ult_int != before.f_ult_int) {
    move(kFUltInt, "F_ULT_INT", stored.f_ult_int, iso_date_text_from_days(after.f_ult_int));
  }
  if (after.per_i != before.per_i) move(kPerI, "PER_I", stored.per_i, std::to_string(after.per_i));
  // The key goes last: with F_ULT_DSCTO and PER_I changed, the bits are 5, the new values are $1
  // and $2, and the key is $3.
  if (out->msp_fields) {
    out->msp_update.push_back(stored.msp_address ? Param::integer(*stored.msp_address)
                                                 : Param(loan));
  }
  return std::nullopt;
}

CloseStatements::CloseStatements(const BookAddresses& addresses) {
  // Without an address (none in use, or a row that had none) by the key.
  balance_[0] = "UPDATE BALANCES SET SALDO = $1 WHERE N_PRESTAMO = $2 AND CONCEPTO = $3";
  balance_[1] = addresses.balances
                    ? "UPDATE BALANCES SET SALDO = $1 WHERE " + *addresses.balances + " = $2"
                    : balance_[0];
  for (int by_address = 0; by_address < 2; ++by_address) {
    const std::string key =
        by_address && addresses.msp ? *addresses.msp : std::string("N_PRESTAMO");
    // The seven non-empty combinations of three bits; slot 0 stays empty. Bits 6, for instance,
    // give "F_ULT_INT = $1, PER_I = $2" with the key as $3.
    for (unsigned fields = 1; fields < 8; ++fields) {
      std::string set;
      int n = 0;
      for (const auto& [bit, name] : {std::pair{kFUltDscto, "F_ULT_DSCTO"},
                                      std::pair{kFUltInt, "F_ULT_INT"}, std::pair{kPerI, "PER_I"}}) {
        if (!(fields & bit)) continue;
        set += (set.empty() ? "" : ", ") + std::string(name) + " = $" + std::to_string(++n);
      }
      msp_[by_address][fields] =
          "UPDATE MSP SET " + set + " WHERE " + key + " = $" + std::to_string(n + 1);
    }
  }
}

}  // namespace tervok::runner
