// How a command computes its loans: one LoanEngine, made in one place
// (make_loan_engine, which the command's RunSession calls) for run, run
// --save, explain and a loan's copy.
//
//   - The plug-in (the default): the loan runs through the plug-in's entry
//     point TERVOK, as the host's contract has it. When explanations are
//     wanted, the worker records every answer it gives the plug-in, and the
//     runner's linked core then runs the same loan with the Explainer
//     attached, answered from that record alone (no database access, no
//     prompt): its rows and trace must equal the plug-in's, or the loan
//     fails with EnginesDisagree. The rows shown and saved are always the
//     plug-in's; the explanation is the core's account of those very rows.
//   - The linked core with the Explainer, answered from the database: for
//     tests, and for comparing the two.
//
// Thread-safety: an engine is shared by the workers of a run; run() may be
// called on several threads at once, each with its own Worker.
#ifndef TERVOK_RUNNER_PIPELINE_LOAN_ENGINE_H_
#define TERVOK_RUNNER_PIPELINE_LOAN_ENGINE_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runner/explain/explain.h"
#include "runner/host/host_services.h"
#include "runner/status/exit_status.h"

namespace tervok::runner {

class LoanEngine {
 public:
  virtual ~LoanEngine() = default;

  // Runs `loan` on `worker`. When the engine explains, the result's
  // `explanation` is the JSON text of the run and `explanation_out`, when
  // given, receives the tree. Throws DataError (bad data met in the run) or
  // EnginesDisagree.
  virtual LoanResult run(Worker& worker, const Loan& loan,
                         Explanation* explanation_out = nullptr) = 0;
};

struct EngineOptions {
  enum class Kind { kPlugin, kLinkedCore };
  Kind kind = Kind::kPlugin;
  std::string plugin;    // the plug-in's path (kPlugin)
  bool explain = false;  // every result carries its explanation
};

// Thrown when the plug-in cannot be loaded: the failure says why, with
// its exit status.
class EngineCannotStart : public std::runtime_error {
 public:
  explicit EngineCannotStart(Failure f) : std::runtime_error(f.message), failure(std::move(f)) {}
  const Failure failure;
};

// Makes the engine `options` ask for (never null). Throws EngineCannotStart
// (kCannotStart, the message naming the plug-in) when the plug-in cannot
// be loaded or has no TERVOK.
std::unique_ptr<LoanEngine> make_loan_engine(const EngineOptions& options);

// The plug-in next to the running executable.
std::string default_plugin_path();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_LOAN_ENGINE_H_
