// `tervok import`: loads CSV files into the payroll's tables, all or
// nothing (runner/import/import.h).
#include <unistd.h>

#include <iostream>
#include <memory>

#include "runner/cli/command.h"
#include "runner/db/open.h"
#include "runner/import/import.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/exit_status.h"
#include "runner/status/interruption.h"

namespace tervok::runner {

namespace {

// The option parser fills these fields. Either `folder` is set or `table` and `file` are, because
// add_import_options makes the two forms exclude each other.
struct ImportArgs {
  std::string db;
  std::string table;
  std::string file;
  std::string folder;
  bool replace = false;
  bool append = false;
  std::string encoding = "utf-8";
};

// Turns the parsed arguments into ImportOptions and a list of sources, imports them in a single
// call, then reports the outcome in a fixed order: interruption, problems, success.
int run_import(const ImportArgs& args) {
  ImportOptions options;
  options.existing = args.replace  ? ExistingRows::kReplace
                     : args.append ? ExistingRows::kAppend
                                   : ExistingRows::kRefuse;
  // The last branch takes any other text as UTF-8. The IsMember check on --encoding is what keeps
  // unknown names out, so a new encoding has to be added both there and here.
  options.encoding = args.encoding == "latin1"         ? Encoding::kLatin1
                     : args.encoding == "windows-1252" ? Encoding::kWindows1252
                                                       : Encoding::kUtf8;
  // A terminal sees the rows go in, one line rewritten.
  if (isatty(STDERR_FILENO)) {
    // The carriage return makes each call overwrite the one before. The newline comes only when
    // written equals total: 500 of 2000 leaves the cursor on the line, 2000 of 2000 ends it.
    options.progress = [](std::string_view table, long written, long total) {
      std::cerr << "\rtervok import: " << table << " " << written << " of " << total << " rows"
                << (written == total ? "\n" : "") << std::flush;
    };
  }
  options.interrupted = interruption_flag();
  try {
    // Sources are settled before the database is opened, so a folder that cannot be used throws
    // DataError while there is still nothing to undo.
    const std::vector<ImportSource> sources =
        args.folder.empty() ? std::vector<ImportSource>{{args.table, args.file}}
                            : folder_sources(args.folder);
    auto db = open_database(args.db);
    const ImportResult result = import_tables(*db, sources, options);
    // Tested before the problem count, so a stopped import ends with the signal's status (130 for
    // SIGINT) even if problems had been found by then.
    if (result.interrupted) {
      // A progress line may still be open on the terminal; the newline keeps the message from
      // being written over it.
      std::cerr << (isatty(STDERR_FILENO) && options.progress ? "\n" : "") << "tervok import: "
                << interrupted_message(result.interrupted)
                << "; nothing was imported (the transaction was rolled back)\n";
      return exit_code(interruption_status(result.interrupted));
    }
    if (result.problem_count > 0) {
      for (const auto& p : result.problems) std::cerr << p << "\n";
      // The count can go beyond what was listed: at kMaxListed + 3 problems this line says 3 more.
      if (result.problem_count > kMaxListed) {
        std::cerr << "... and " << result.problem_count - kMaxListed << " more problems\n";
      }
      std::cerr << "tervok import: " << result.problem_count
                << (result.problem_count == 1 ? " problem" : " problems")
                << "; nothing was imported\n";
      return exit_code(ExitStatus::kBadData);
    }
    // Pairs counts with sources by index, so rows_loaded must have one entry for each source, in
    // the same order.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      std::cerr << "tervok import: " << result.rows_loaded[i] << " rows into "
                << sources[i].table << " from " << sources[i].path << "\n";
    }
    // Has to follow the loop, since its text points to the rows above. The rows are committed by
    // now, so the status stays kOk whether or not a signal came.
    tell_signal_after_commit("tervok import", "the rows above were imported");
    return exit_code(ExitStatus::kOk);
  } catch (const DataError& e) {
    // A folder that gives no sources: nothing was begun.
    return exit_code(print_failure(failure_of(e), "tervok import"));
  } catch (const DatabaseError& e) {
    return exit_code(print_failure(failure_of(e), "tervok import", "; nothing was imported"));
  }
}

// Adds import's options to `sub`; the function returned carries the command out.
RunCommand add_import_options(CLI::App* sub) {
  // Shared because the parser writes into it after this function has returned and the returned
  // function reads it later; the lambda's copy keeps it alive.
  auto args = std::make_shared<ImportArgs>();
  add_db_option(sub, &args->db);
  auto* table = sub->add_option("TABLE", args->table, "The table to load (MSP, LIB, ...)");
  auto* file = sub->add_option("FILE", args->file, "The CSV file");
  auto* folder = sub->add_option("--folder", args->folder,
                                 "Load every TABLE.csv file of this folder, tables before those "
                                 "that refer to them");
  // CLI11 applies an exclusion in both directions, so --folder together with even TABLE alone is a
  // parse error.
  folder->excludes(table)->excludes(file);
  auto* replace =
      sub->add_flag("--replace", args->replace, "Delete the table's rows first (each table loaded)");
  auto* append = sub->add_flag("--append", args->append, "Keep the table's rows and add to them");
  replace->excludes(append);
  sub->add_option("--encoding", args->encoding,
                  "The files' encoding: utf-8 (the default), latin1 or windows-1252; the texts "
                  "are stored as UTF-8")
      ->check(CLI::IsMember({"utf-8", "latin1", "windows-1252"}))
      ->capture_default_str();
  // The captured option pointers belong to `sub`, so this function may be called only while the
  // CLI11 app exists.
  return [args, table, file, folder] {
    // TABLE and FILE cannot be marked required, since --folder stands in for both; the check is
    // made here instead. `import --db p.db MSP` has a table but no file, and gets the usage
    // message.
    if (!folder->count() && (!table->count() || !file->count())) {
      std::cerr << "tervok: import: give TABLE FILE.csv, or --folder DIR\n";
      return exit_code(ExitStatus::kUsage);
    }
    return run_import(*args);
  };
}

}  // namespace

CommandEntry import_entry() {
  CommandEntry entry;
  entry.name = "import";
  entry.summary =
      "Load a table from a CSV file (tervok import --db DB TABLE FILE.csv), or every table of\n"
      "a folder of TABLE.csv files (--folder DIR), in one transaction. The first line names\n"
      "the columns (any case, any order); an empty cell is NULL; dates are YYYY-MM-DD and\n"
      "amounts use '.' as the decimal point. Every problem is listed (file, line, column,\n"
      "value and why) and nothing is loaded if there is any.";
  entry.options = add_import_options;
  entry.exit_statuses = {
      {"0", "loaded"},
      {"2", "a problem in a file or the database (nothing loaded)"},
      interrupted_statuses("before the commit (nothing loaded)")};
  entry.help_note =
      "Without --replace or --append a table that holds rows is refused. The tables and their\n"
      "columns are described in the README (and tervok init --schema prints their SQL).";
  return entry;
}

}  // namespace tervok::runner
