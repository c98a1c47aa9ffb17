// `tervok check`: every problem of a payroll database at once, and the
// warnings (runner/check/check.h).
#include <iostream>
#include <memory>
#include <optional>

#include "runner/check/check.h"
#include "runner/cli/command.h"
#include "runner/output/exit_status.h"

namespace tervok::runner {

namespace {

struct CheckArgs {
  std::string db;
  std::string period;
};

int run_check(const CheckArgs& args, bool with_period) {
  try {
    auto db = open_database(args.db);
    const CheckReport report =
        check_database(*db, with_period ? std::optional<std::string>(args.period) : std::nullopt);
    for (const auto& p : report.problems) std::cout << "error: " << p << "\n";
    for (const auto& w : report.warnings) std::cout << "warning: " << w << "\n";
    std::cerr << "tervok check: " << report.problems.size()
              << (report.problems.size() == 1 ? " problem, " : " problems, ")
              << report.warnings.size() << (report.warnings.size() == 1 ? " warning" : " warnings")
              << "\n";
    return report.problems.empty() ? exit_code(ExitStatus::kOk) : exit_code(ExitStatus::kBadData);
  } catch (const DatabaseError& e) {
    std::cerr << "tervok check: " << database_error_text(e) << "\n";
    return exit_code(ExitStatus::kBadData);
  }
}

}  // namespace

Command add_check_command(CLI::App& app) {
  auto args = std::make_shared<CheckArgs>();
  auto* sub = app.add_subcommand(
      "check",
      "List every problem that would stop a run (bad values, repeated keys, references to\n"
      "missing rows, loans of unknown employees), each naming table, row and field, and the\n"
      "warnings a payroll clerk must see (loans with no balance for their capital concept,\n"
      "concepts blank in the four characters a posting keeps, elapsed-days loans with no date\n"
      "to count from, employees on no payroll). Exit status: 0 no problem (warnings may be\n"
      "listed); 2 problems listed, or the database cannot be used.");
  sub->add_option("--db", args->db, "SQLite file or postgresql:// URI")->required();
  auto* period = sub->add_option("--period", args->period, "Also check this period (CPR.CODIGO)");
  return {sub, [args, period] { return run_check(*args, period->count() > 0); }};
}

}  // namespace tervok::runner
