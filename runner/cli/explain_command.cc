#include "runner/cli/explain_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <variant>

#include "runner/cli/command.h"
#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/explain/explain.h"
#include "runner/explain/html.h"
#include "runner/host/host_services.h"
#include "runner/output/buffered_stdout.h"
#include "runner/pipeline/run_session.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// ---------------------------------------------------------------------------
// `tervok explain`

namespace {

// The explanations a period's save kept: on the loan's first row in TAB_N
// in the stored form, or (saved by earlier versions) as JSON on each row;
// for a due loan that saved no row, in SAVED_EXPLANATIONS.
class SavedExplanations {
 public:
  SavedExplanations(Database& db, const std::string& period) : db_(db), period_(period) {
    if (db.table_exists("TAB_N")) {
      const auto columns = db.table_columns("TAB_N");
      has_column_ = std::find(columns.begin(), columns.end(), "EXPLICACION") != columns.end();
      period_saved_ = db.query("SELECT 1 FROM TAB_N WHERE PERIODO = $1 LIMIT 1", {period})->next();
      rows_saved_ = period_saved_;
    }
    if (db.table_exists("SAVED_EXPLANATIONS")) {
      kept_without_rows_ =
          db.query("SELECT 1 FROM SAVED_EXPLANATIONS WHERE PERIODO = $1 LIMIT 1", {period})
              ->next();
      period_saved_ = period_saved_ || kept_without_rows_;
    }
  }

  bool period_saved() const { return period_saved_; }

  struct Found {
    bool rows = false;                // the loan has saved rows
    std::optional<std::string> text;  // their explanation, when kept
  };
  Found find(const std::string& loan) {
    Found found;
    if (rows_saved_) {
      auto rows = db_.query(std::string("SELECT ") + (has_column_ ? "EXPLICACION" : "NULL") +
                                " FROM TAB_N WHERE PERIODO = $1 AND N_PRESTAMO = $2 "
                                "ORDER BY SECUENCIA",
                            {period_, loan});
      while (rows->next()) {
        found.rows = true;
        const Value v = rows->value(0);
        if (v.type == ValueType::kText && !found.text) found.text = std::string(v.text);
      }
    }
    if (!found.rows && kept_without_rows_) {
      auto rows = db_.query(
          "SELECT EXPLICACION FROM SAVED_EXPLANATIONS WHERE PERIODO = $1 AND N_PRESTAMO = $2",
          {period_, loan});
      if (rows->next()) {
        const Value v = rows->value(0);
        if (v.type == ValueType::kText) found.text = std::string(v.text);
      }
    }
    return found;
  }

 private:
  Database& db_;
  std::string period_;
  bool has_column_ = false;
  bool period_saved_ = false;       // TAB_N or SAVED_EXPLANATIONS holds the period
  bool rows_saved_ = false;         // TAB_N holds rows of the period
  bool kept_without_rows_ = false;  // SAVED_EXPLANATIONS holds the period
};

// What explain finds stored for a loan: the explanation, or why what is
// stored cannot be read; neither when nothing is stored.
struct StoredLookup {
  std::optional<SavedExplanation> stored;
  std::optional<std::string> unreadable;
};

// Reads the stored explanation that `found` holds, if any.
StoredLookup stored_explanation(const SavedExplanations::Found& found) {
  if (!found.text) return {};
  ExplanationRead read = read_saved_explanation(*found.text);
  if (const auto* bad = std::get_if<Unreadable>(&read)) {
    return {std::nullopt, "its stored explanation cannot be read (" + bad->why + ")"};
  }
  return {std::move(std::get<SavedExplanation>(read)), std::nullopt};
}

// The digest of what `loan`'s run reads today, or none when it cannot run.
// The run counts nothing in the command's counters: only the stored
// explanation is shown.
std::optional<uint64_t> read_digest_now(RunSession& session, const Loan& loan) {
  try {
    return session.run_aside(loan).read_digest;
  } catch (const DataError&) {
    // Bad data today: no digest to compare.
  }
  return std::nullopt;
}

// The note of a stored explanation: whether the loan's data has changed
// since it was saved, when that can be told (`now`: today's digest;
// `gone`: the loan is no longer in MSP).
std::string stored_note(const SavedExplanation& stored, const std::optional<uint64_t>& now, bool gone) {
  std::string note(kStoredNote);
  if (gone) return note + "; the loan is no longer in table MSP";
  if (stored.read_digest && now && *stored.read_digest != *now) {
    note += "; the loan's data has changed since it was saved (explain --now computes it from "
            "today's data)";
  }
  return note;
}

// The note of a stored explanation of a closed period (`close`: "close
// N"): the book has moved on from what the saved
// run read, as a close always makes it, so no change of data is told.
std::string closed_note(const std::string& close) {
  return std::string(kStoredNote) + "; the period is closed (" + close +
         ") and the book has moved on since: this is what the close applied";
}

// The close of `period` ("close N"), when the period is closed.
std::optional<std::string> period_close(Database& db, const std::string& period) {
  if (!db.table_exists("CLOSED_PERIODS")) return std::nullopt;
  auto rows = db.query("SELECT CIERRE FROM CLOSED_PERIODS WHERE PERIODO = $1", {period});
  if (!rows->next()) return std::nullopt;
  const Value cierre = rows->value(0);
  return "close " + (cierre.type == ValueType::kInteger ? std::to_string(cierre.integer)
                                                        : std::string(cierre.text));
}

// The note of a loan explained now in a period whose rows were saved.
std::string computed_note(const SavedExplanations& saved, const SavedExplanations::Found& found,
                          const std::optional<std::string>& unreadable) {
  std::string note(kComputedNote);
  if (unreadable) return note + "; " + *unreadable;
  if (found.rows) return note + "; its saved rows hold no explanation";
  if (saved.period_saved()) return note + "; the period was saved with no rows for this loan";
  return note;
}

}  // namespace

ExitStatus explain_payroll(const ExplainOptions& options) {
  const bool json = options.format == Format::kJson;
  // An HTML page gathers every loan's section, and is written at the end.
  std::optional<HtmlPage> page;
  Money page_money;  // the items' decimals, read with the database
  if (options.format == Format::kHtml) {
    page.emplace("Explanation, period " + options.period +
                 (options.loan ? ", loan " + *options.loan : std::string()));
  }

  BufferedStdout buffered;
  if (!buffered.file()) return print_failure(*buffered.failure());
  const auto put = [&buffered](std::FILE*, const std::string& text) { buffered.write(text); };
  std::FILE* out = buffered.file();
  // The explanation runs the loan as the payroll does, prompts included;
  // nobody is asked, the run goes on past them.
  std::optional<RunSession> session;
  try {
    session.emplace(SessionSetup::plugin(options.plugin, /*explain=*/true));
  } catch (const EngineCannotStart& e) {
    return print_failure(e.failure);
  }
  RunContext& hs = session->context();
  long explained = 0;
  auto emit = [&](Explanation& e, const std::string& note) {
    e.source = note;
    if (page) {
      add_explanation_html(e, std::to_string(explained + 1), page_money, *page);
    } else if (json) {
      const std::string text = explanation_json(e);
      put(out, options.loan ? text : std::string(explained ? ",\n" : "\n") + text);
    } else {
      put(out, (explained ? "\n" : "") + explanation_text(e));
    }
    ++explained;
  };

  try {
    Database& reader = session->open(options.db);
    if (page) page_money = money_of_database(reader);
    session->add_workers(1);
    Worker& worker = session->worker();
    SavedExplanations saved(worker.db(), options.period);
    const std::optional<std::string> closed = period_close(reader, options.period);
    if (json && !options.loan) {
      put(out, "{\"period\":" + json_string(options.period) + ",\"loans\":[");
    }

    bool done = false;
    if (options.loan && !options.now) {
      // A saved loan is shown as it was saved, even if it has left MSP since.
      const auto found = saved.find(*options.loan);
      if (auto stored = stored_explanation(found).stored; stored && closed) {
        emit(stored->facts, closed_note(*closed));
        done = true;
      } else if (stored) {
        std::optional<uint64_t> now;
        bool gone = false;
        try {
          session->check_schema();
          const Payroll& payroll = session->load(options.period);
          auto rows = reader.query(loans_query(reader, true), {*options.loan});
          if (rows->next()) {
            const Loan loan = loan_from_row(*rows, payroll);
            rows.reset();
            now = read_digest_now(*session, loan);
          } else {
            gone = true;
          }
        } catch (const DataError&) {
          // The payroll cannot be run today: the stored explanation stands alone.
        } catch (const DatabaseError&) {
        }
        emit(stored->facts, stored_note(*stored, now, gone));
        done = true;
      }
    }
    if (!done) {
      session->check_schema();
      const Payroll& payroll = session->load(options.period);
      std::vector<Param> params;
      if (options.loan) params.emplace_back(*options.loan);
      auto rows = reader.query(loans_query(reader, options.loan.has_value()), params);
      while (rows->next()) {
        const Loan loan = loan_from_row(*rows, payroll);
        const Selection selection = select_loan(payroll, loan);
        if (selection != Selection::kRun) {
          if (options.loan) throw DataError(not_selected_message(payroll, loan, selection));
          continue;
        }
        const auto found =
            options.now ? SavedExplanations::Found{} : saved.find(loan.n_prestamo);
        StoredLookup lookup = stored_explanation(found);
        if (auto& stored = lookup.stored) {
          emit(stored->facts, closed ? closed_note(*closed)
                                     : stored_note(*stored, read_digest_now(*session, loan), false));
          continue;
        }
        Explanation e;
        session->engine().run(worker, loan, &e);
        emit(e, options.now ? std::string(kComputedNote)
                            : computed_note(saved, found, lookup.unreadable));
      }
      if (options.loan && explained == 0) {
        throw DataError("the loan " + shown(*options.loan) +
                        " is not in table MSP (no row N_PRESTAMO=" + shown(*options.loan) + ")");
      }
    }
  } catch (const std::exception& e) {
    return print_failure(failure_of(e));
  }
  if (json) put(out, options.loan ? "\n" : "\n]}\n");
  if (page) put(out, page->finish());

  if (const auto failed = publish_or_report(buffered)) return *failed;
  if (hs.failed_statements > 0) {
    std::cerr << "tervok: " << hs.failed_statements.load()
              << " ledger statements failed: see the explanation\n";
    return ExitStatus::kStatementsFailed;
  }
  return ExitStatus::kOk;
}

namespace {

// Adds explain's options to `explain`; the function returned carries the command out.
RunCommand add_explain_options(CLI::App* explain) {
  auto options = std::make_shared<ExplainOptions>();
  auto format = std::make_shared<std::string>("text");
  auto loan = std::make_shared<std::string>();
  add_db_option(explain, &options->db);
  explain->add_option("--period", options->period, "The period's code (CPR.CODIGO)")->required();
  auto* one = explain->add_option("--loan", *loan, "The loan to explain (MSP.N_PRESTAMO)");
  auto* all = explain->add_flag("--all", options->every_loan,
                                "Explain every loan of the period, in loan order");
  one->excludes(all);
  explain->add_flag("--now", options->now,
                    "Compute the explanation afresh from today's data, even for a saved loan");
  explain->add_option("--format", *format,
                      "Output: text, json (one object) or html (a page, a section per loan)")
      ->check(CLI::IsMember({"text", "json", "html"}))
      ->capture_default_str();
  options->plugin = default_plugin_path();
  explain->add_option("--plugin", options->plugin,
                      "The plug-in that works the loans out; the runner's own core, run on the\n"
                      "same answers, explains them and must post the same rows")
      ->capture_default_str();
  return [options, format, loan, one, all] {
    if (!one->count() && !all->count()) {
      std::cerr << "tervok: explain: give --loan N_PRESTAMO or --all\n";
      return exit_code(ExitStatus::kUsage);
    }
    if (one->count()) options->loan = *loan;
    options->format = *format == "json"   ? Format::kJson
                      : *format == "html" ? Format::kHtml
                                          : Format::kTable;
    return exit_code(explain_payroll(*options));
  };
}

}  // namespace

CommandEntry explain_entry() {
  CommandEntry entry;
  entry.name = "explain";
  entry.summary =
      "Show how the run works out each amount of a loan: the payment control, the due check,\n"
      "the interest, capital and charge steps with their figures, and the rows posted. A loan\n"
      "whose rows were saved by run --save shows the explanation stored with them. Codes are\n"
      "shown exactly as stored, in quotes when they begin or end with blanks.";
  entry.options = add_explain_options;
  entry.exit_statuses = {
      {"0", "explained"},
      {"1", "the plug-in cannot be loaded or standard output cannot be written to its end"},
      {"2", "the database cannot be used, holds bad data, or has no such loan (nothing printed)"},
      {"4", "ledger statements failed (shown in the explanation)"},
      {"5", "the plug-in and the runner's own core worked out different rows for a loan (the "
            "message names it; nothing printed)"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
