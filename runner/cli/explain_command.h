// `tervok explain`: the explanation of one loan, or of every loan of a
// period, written to standard output as text or JSON.
#ifndef TERVOK_RUNNER_CLI_EXPLAIN_COMMAND_H_
#define TERVOK_RUNNER_CLI_EXPLAIN_COMMAND_H_

#include <optional>
#include <string>

#include "runner/status/exit_status.h"
#include "runner/output/output.h"

namespace tervok::runner {

struct ExplainOptions {
  std::string db;
  std::string period;
  std::optional<std::string> loan;  // one loan; none: every loan of the period
  Format format = Format::kTable;   // kJson: JSON; anything else: text
  std::string plugin;               // the plug-in's path
  bool every_loan = false;          // --all: set with no `loan`
  bool now = false;                 // compute from today's data, ignoring what was saved
};

// `tervok explain`: writes the explanation of the loan (or of every loan of
// the period, in the runner's loan order) to standard output. A loan whose
// rows were saved with their explanation shows the stored one and says so;
// any other is run now (every loan, with `now`). Returns the exit statuses of run_payroll().
ExitStatus explain_payroll(const ExplainOptions& options);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_EXPLAIN_COMMAND_H_
