// One saved loan's close worked out ahead of its writing: from its stored
// book and what its saved run decided, each field the close rule
// (close_rules.h) changes, with its value before and after as the log keeps
// them and the parameters of the statements that write them, ready to bind.
// The close works this out on its decoding threads, so that its writing
// thread only binds and runs the statements (period_close.cc).
//
// Pure; thread-safe.
#ifndef TERVOK_RUNNER_BOOK_LOAN_CLOSE_H_
#define TERVOK_RUNNER_BOOK_LOAN_CLOSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/book/book_values.h"
#include "runner/book/close_rules.h"
#include "runner/db/database.h"

namespace tervok::runner {

// A loan's stored book as the close reads it: its MSP fields, its parameter
// set's capital concept and that concept's balance.
struct StoredBook {
  bool in_msp = false;  // MSP has the loan
  Logged f_ult_dscto, f_ult_int, per_i;
  std::string capital_concept;  // CMP.CPT_CAPITAL, trailing blanks removed
  bool has_balance = false;     // BALANCES has a row for the capital concept
  Logged saldo;
  // The addresses of its MSP row and of its balance row
  // (Database::row_address()), where the close reads them: the close's
  // UPDATEs then find the rows by them instead of by their keys.
  std::optional<int64_t> msp_address, balance_address;
};

// The names of MSP's and BALANCES' row addresses (Database::row_address())
// that the close reads and updates by; none: by their keys.
struct BookAddresses {
  std::optional<std::string> msp, balances;
};

// One field a close changes: its row of CLOSE_LOG but for the close's own
// columns (close number, sequence, action, period, loan, time).
struct FieldChange {
  const char* table;  // "BALANCES" or "MSP"
  Param concepto;     // the balance's concept; NULL for MSP
  const char* field;
  Param before, after;
  // ACCION of the row: nullptr for the close's own ("close"); "write-off"
  // for a residue the close wrote off, logged beside the close's row of the
  // balance (which holds the balance's final value, so that a reopen
  // restores it from that row alone).
  const char* action = nullptr;
};

// ACCION of the log row of a residue written off by a close.
inline constexpr const char* kWriteOffAction = "write-off";

// The MSP fields a close may change, as bits of LoanClose::msp_fields.
enum MspField : unsigned { kFUltDscto = 1, kFUltInt = 2, kPerI = 4 };

// What closing one loan writes.
struct LoanClose {
  // In the log's order: the balance (and its write-off), then MSP's fields.
  std::vector<FieldChange> changes;
  std::optional<Decimal> written_off;  // the residue written off, if any
  // The UPDATE of BALANCES (SALDO, then N_PRESTAMO and CONCEPTO, or the
  // row's address); empty: none.
  std::vector<Param> balance_update;
  // The MSP fields changed (MspField bits; 0: no UPDATE of MSP) and the
  // UPDATE's parameters: their new values in MspField order, then
  // N_PRESTAMO or the row's address.
  unsigned msp_fields = 0;
  std::vector<Param> msp_update;
};

// The UPDATEs a close runs, their texts made once for the row addresses in
// use; parameters as LoanClose holds them.
class CloseStatements {
 public:
  explicit CloseStatements(const BookAddresses& addresses);
  // Returns the UPDATE of BALANCES for a loan whose balance was read with an
  // address (`by_address`) or not.
  const std::string& balance_update(bool by_address) const { return balance_[by_address]; }
  // Returns the UPDATE of MSP that sets the fields `msp_fields` (MspField
  // bits, not 0) of a loan whose row was read with an address or not.
  const std::string& msp_update(unsigned msp_fields, bool by_address) const {
    return msp_[by_address][msp_fields & 7];
  }

 private:
  std::string balance_[2];
  std::string msp_[2][8];
};

// Works out the close of loan `loan` of `period` (ending on day number
// `period_end`) from its stored book and its run's facts, under `terms`,
// into `*out`. Returns none, or the refusal (the loan gone from MSP, a
// stored date that is not one, a balance that is not a number, a capital
// item with no balance row or above the balance), leaving `*out` empty.
std::optional<std::string> work_out_close(const std::string& loan, const std::string& period,
                                          int32_t period_end, const StoredBook& stored,
                                          const LoanRunFacts& facts, const CloseTerms& terms,
                                          LoanClose* out);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_CLOSE_H_
