// What one loan's run produced: the rows the plug-in appended to GLO:TAB_N,
// its trace lines and its explanation. Made by the worker that ran the loan,
// then handed to the writer, the store and the outputs; plain values, owned
// by whoever holds them.
#ifndef TERVOK_RUNNER_STORE_LOAN_RESULT_H_
#define TERVOK_RUNNER_STORE_LOAN_RESULT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tervok::runner {

__extension__ typedef __int128 Int128;

// One row the plug-in appended to GLO:TAB_N, as the payroll item the host
// takes from it (runner/store/money.h).
struct PostedRow {
  std::string concepto;  // as posted, trailing blanks removed
  double importe = 0;    // the item's amount (as posted when amounts stay real)
  Int128 units = 0;      // the item in units of 10^-decimals; 0 when amounts stay real
  double posted = 0;     // the amount the plug-in posted
};

// What one loan's run produced.
struct LoanResult {
  std::string empleado;
  std::string n_prestamo;
  std::vector<PostedRow> rows;
  long rows_rounded_to_zero = 0;  // posted amounts that made no payroll item
  std::vector<std::string> trace_lines;  // RRU records, trailing blanks removed
  // What the run decided, in the stored form for the run's database
  // (runner/explain/stored.h: bytes or base64 text); empty: none.
  std::string explanation;
  uint64_t read_digest = 0;  // of what the run read (runner/store/read_digest.h)
  bool due = false;          // the run found an installment due (known when explained)
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_LOAN_RESULT_H_
