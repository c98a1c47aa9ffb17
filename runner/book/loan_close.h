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
};

// One field a close changes: its row of CLOSE_LOG but for the close's own
// columns (close number, sequence, action, period, loan, time).
struct FieldChange {
  const char* table;  // "BALANCES" or "MSP"
  Param concepto;     // the balance's concept; NULL for MSP
  const char* field;
  Param before, after;
};

// The MSP fields a close may change, as bits of LoanClose::msp_fields.
enum MspField : unsigned { kFUltDscto = 1, kFUltInt = 2, kPerI = 4 };

// What closing one loan writes.
struct LoanClose {
  std::vector<FieldChange> changes;  // in the log's order: the balance, then MSP's fields
  // The UPDATE of BALANCES (SALDO, N_PRESTAMO, CONCEPTO); empty: none.
  std::vector<Param> balance_update;
  // The MSP fields changed (MspField bits; 0: no UPDATE of MSP) and the
  // UPDATE's parameters: their new values in MspField order, then N_PRESTAMO.
  unsigned msp_fields = 0;
  std::vector<Param> msp_update;
};

// Works out the close of loan `loan` of `period` (ending on day number
// `period_end`) from its stored book and its run's facts into `*out`.
// Returns an empty text, or the refusal (the loan gone from MSP, a stored
// date that is not one, a capital item with no balance row), leaving
// `*out` empty.
std::string work_out_close(const std::string& loan, const std::string& period,
                           int32_t period_end, const StoredBook& stored,
                           const LoanRunFacts& facts, LoanClose* out);

// Returns the UPDATE of MSP that sets the fields `msp_fields` (MspField
// bits, not 0), parameters as LoanClose::msp_update holds them.
const std::string& msp_update_statement(unsigned msp_fields);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_CLOSE_H_
