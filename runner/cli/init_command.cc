// `tervok init`: creates the payroll's tables and indexes, optionally with
// the demo payroll; `init --schema` prints their SQL.
#include <iostream>
#include <memory>

#include "runner/cli/command.h"
#include "runner/db/open.h"
#include "runner/status/exit_status.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {

struct InitArgs {
  std::string db;
  bool demo = false;
  bool schema = false;
};

// Creates what is missing in `args.db`, and the demo payroll with
// `args.demo`; kOk, or kBadData with the message printed.
ExitStatus init_database(const InitArgs& args) {
  try {
    // Everything that can throw DatabaseError, from opening to adding the demo rows, sits inside
    // this try and ends in the one catch.
    auto db = open_database(args.db, /*create=*/true);
    // Must precede the count below, which would fail on a new database without an MSP table. A
    // refused --demo therefore still leaves the tables created.
    create_tables(*db);
    if (args.demo) {
      auto rows = db->query("SELECT count(*) FROM MSP");
      if (rows->next() && rows->value(0).integer > 0) {
        std::cerr << "tervok: " << redacted(args.db)
                  << " already holds loans; the demo payroll goes only into an empty database\n";
        return ExitStatus::kBadData;
      }
      // Lets go of the finished SELECT before add_demo_payroll writes through the same connection.
      rows.reset();
      add_demo_payroll(*db);
    }
    std::cerr << "tervok: " << redacted(args.db) << " is ready"
              << (args.demo ? ", with the demo payroll (periods 2027-01-1, 2027-01-2, 2027-02-1, "
                              "2027-02-2 fortnightly and 2027-02 monthly)"
                            : "")
              << "\n";
    return ExitStatus::kOk;
  } catch (const DatabaseError& e) {
    return print_failure(failure_of(e));
  }
}

// Adds init's options to `init`; the function returned carries the command out.
RunCommand add_init_options(CLI::App* init) {
  auto args = std::make_shared<InitArgs>();
  // Not marked required, because --schema works without a database. With no DB argument, CLI11
  // takes the value from the environment variable, and count() then includes it.
  auto* db = init->add_option("DB", args->db,
                              "SQLite file (created when missing) or postgresql:// URI "
                              "(default: the environment variable TERVOK_DB)")
                 ->envname(kDatabaseVariable);
  init->add_flag("--demo", args->demo,
                 "Add a small sample payroll to run (needs an empty database)");
  init->add_flag("--schema", args->schema,
                 "Print the SQL that init runs, for SQLite and for PostgreSQL, and stop");
  return [args, db] {
    // Comes first, so --schema needs no database, and a DB or --demo given along with it has no
    // effect.
    if (args->schema) return print_schema();
    // count() alone is not enough: `init ""` counts as given but names nothing, so the empty text
    // is tested too.
    if (!db->count() || args->db.empty()) {
      std::cerr << "tervok: init: give the database: DB (a SQLite file or a "
                   "postgresql:// URI), or set TERVOK_DB\n";
      return exit_code(ExitStatus::kUsage);
    }
    return exit_code(init_database(*args));
  };
}

}  // namespace

CommandEntry init_entry() {
  CommandEntry entry;
  entry.name = "init";
  entry.summary =
      "Create the payroll tables and indexes in a database; on an existing one, add those "
      "missing and change no row";
  entry.options = add_init_options;
  // Status 2 covers both ways init_database fails: a DatabaseError, and the kBadData returned when
  // MSP already has rows.
  entry.exit_statuses = {
      {"0", "ready (with --schema: printed)"},
      {"1", "with --schema, standard output cannot be written"},
      {"2", "the database cannot be made or used, or --demo on a database that holds loans"}};
  return entry;
}

}  // namespace tervok::runner
