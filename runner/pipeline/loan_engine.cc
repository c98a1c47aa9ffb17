/*
 * Computes a loan by calling a shared library's entry point or by running the core linked into
 * this program. An explaining plug-in engine runs each loan twice on the same worker: the plug-in
 * first, with the host's answers recorded, then the core on that record. Only if both runs agree
 * does the core's explanation join the plug-in's result. Engines keep no state that changes
 * between loans; the mode that switches lives in the worker.
 */
#include "runner/pipeline/loan_engine.h"

#include <dlfcn.h>
#include <unistd.h>

#include "common/text.h"

namespace tervok::runner {

namespace {

// Rows as the disagreement message shows them: "CONCEPTO IMPORTE, ...".
std::string rows_text(const std::vector<PostedRow>& rows) {
  if (rows.empty()) return "no rows";
  std::string text;
  for (const PostedRow& r : rows) {
    if (!text.empty()) text += ", ";
    text += r.concepto + " " + decimal_text(r.posted);
  }
  return text;
}

// Order counts: the same rows posted in another sequence are a disagreement.
bool same_rows(const std::vector<PostedRow>& a, const std::vector<PostedRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The amounts as posted, before the host took them as payroll items.
    if (a[i].concepto != b[i].concepto || a[i].posted != b[i].posted) return false;
  }
  return true;
}

// Puts the worker back to answering from the database, however the run
// ends.
struct LiveAgain {
  // Held by reference, so the worker must outlive this guard.
  Worker& worker;
  ~LiveAgain() { worker.set_mode(Worker::Mode::kLive); }
};

class PluginEngine final : public LoanEngine {
 public:
  PluginEngine(void (*entry)(), bool explain) : entry_(entry), explain_(explain) {}

  LoanResult run(Worker& worker, const Loan& loan, Explanation* explanation_out) override {
    const auto body = [entry = entry_] { entry(); };
    if (!explain_) return worker.run(loan, body);
    // Set up before the first mode change, so that an exception from either run, or the
    // disagreement thrown below, still leaves the worker live for its next loan.
    LiveAgain live{worker};
    worker.set_mode(Worker::Mode::kRecord);
    LoanResult posted = worker.run(loan, body);
    // Replay can start only after the plug-in has finished, because the core is answered from what
    // that run recorded.
    worker.set_mode(Worker::Mode::kReplay);
    LoanResult explained = run_explained(worker, loan, explanation_out);
    // Equal rows are not enough: a core that asked something the plug-in did not ask has reached
    // them by another path.
    if (worker.replay_diverged() || !same_rows(posted.rows, explained.rows) ||
        posted.rows_rounded_to_zero != explained.rows_rounded_to_zero ||
        posted.trace_lines != explained.trace_lines) {
      throw EnginesDisagree(
          "the plug-in and the runner's core disagree on loan " + shown(loan.n_prestamo) +
          " of employee " + shown(loan.empleado) + ": the plug-in posted " +
          rows_text(posted.rows) + "; the core " + rows_text(explained.rows) +
          (worker.replay_diverged() ? ", asking the host what the plug-in did not" : "") +
          (posted.trace_lines != explained.trace_lines ? ", with another trace" : ""));
    }
    // The core's result is dropped except for its explanation and `due`, which replace those of
    // the plug-in's run.
    posted.explanation = std::move(explained.explanation);
    posted.due = explained.due;
    return posted;
  }

 private:
  // Points into the loaded library, so it is valid only while that library stays loaded.
  void (*entry_)();
  bool explain_;
};

class LinkedCoreEngine final : public LoanEngine {
 public:
  LoanResult run(Worker& worker, const Loan& loan, Explanation* explanation_out) override {
    return run_explained(worker, loan, explanation_out);
  }
};

}  // namespace

std::unique_ptr<LoanEngine> make_loan_engine(const EngineOptions& options) {
  if (options.kind == EngineOptions::Kind::kLinkedCore) {
    return std::make_unique<LinkedCoreEngine>();
  }
  // The plug-in stays loaded for the rest of the process.
  void* plugin = dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the library's undefined symbols during the load, so a missing one is
  // reported here and not in the middle of a loan.
  if (!plugin) {
    throw EngineCannotStart(Failure{ExitStatus::kCannotStart,
                                    "cannot load the plug-in " + options.plugin + ": " + dlerror()});
  }
  // dlsym matches the exact symbol name, so the plug-in has to export TERVOK unmangled.
  auto entry = reinterpret_cast<void (*)()>(dlsym(plugin, "TERVOK"));
  if (!entry) {
    throw EngineCannotStart(
        Failure{ExitStatus::kCannotStart, "the plug-in " + options.plugin + " has no TERVOK"});
  }
  return std::make_unique<PluginEngine>(entry, options.explain);
}

std::string default_plugin_path() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // Without a slash in the name, dlopen searches the loader's library paths. On success readlink
  // writes no terminating zero, hence the string built from `n`.
  if (n <= 0) return "libtervok.so";
  std::string exe(path, static_cast<std::size_t>(n));
  // Keeps the trailing slash: "/opt/bin/app" gives "/opt/bin/".
  const std::string folder = exe.substr(0, exe.rfind('/') + 1);
  // Beside the executable in a build tree; in the library folder of the
  // prefix in an installed copy (bin/../lib).
  const std::string beside = folder + "libtervok.so";
  const std::string installed = folder + "../" TERVOK_INSTALL_LIBDIR "/libtervok.so";
  // The installed path needs both conditions; when neither file exists, the path beside the
  // executable is returned and a load error names that one.
  return access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0 ? installed
                                                                                  : beside;
}

}  // namespace tervok::runner
