#include "runner/cli/explain_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "runner/db/database.h"
#include "runner/explain/explain.h"
#include "runner/host/host_services.h"
#include "runner/pipeline/payroll_run.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// ---------------------------------------------------------------------------
// `tervok explain`

namespace {

// The explanations saved with a period's rows in TAB_N.
class SavedExplanations {
 public:
  SavedExplanations(Database& db, const std::string& period) : db_(db), period_(period) {
    if (!db.table_exists("TAB_N")) return;
    const auto columns = db.table_columns("TAB_N");
    has_column_ = std::find(columns.begin(), columns.end(), "EXPLICACION") != columns.end();
    auto rows = db.query("SELECT 1 FROM TAB_N WHERE PERIODO = $1 LIMIT 1", {period});
    period_saved_ = rows->next();
  }

  bool period_saved() const { return period_saved_; }

  struct Found {
    bool rows = false;                // the loan has saved rows
    std::optional<std::string> text;  // their explanation, when kept
  };
  Found find(const std::string& loan) {
    Found found;
    if (!period_saved_) return found;
    auto rows = db_.query(std::string("SELECT ") + (has_column_ ? "EXPLICACION" : "NULL") +
                              " FROM TAB_N WHERE PERIODO = $1 AND N_PRESTAMO = $2 "
                              "ORDER BY SECUENCIA",
                          {period_, loan});
    while (rows->next()) {
      found.rows = true;
      const Value v = rows->value(0);
      if (v.type == ValueType::kText && !found.text) found.text = std::string(v.text);
    }
    return found;
  }

 private:
  Database& db_;
  std::string period_;
  bool has_column_ = false;
  bool period_saved_ = false;
};

// Reads a stored explanation; null when it cannot be read, with `why`.
std::optional<ExplainValue> stored_explanation(const SavedExplanations::Found& found,
                                               std::string* why) {
  if (!found.text) return std::nullopt;
  ExplainValue e;
  std::string error;
  if (!parse_explanation(*found.text, &e, &error) || !e.is_object()) {
    *why = "its stored explanation cannot be read (" + (error.empty() ? "not an object" : error) + ")";
    return std::nullopt;
  }
  return e;
}

// The note of a loan explained now in a period whose rows were saved.
std::string computed_note(const SavedExplanations& saved, const SavedExplanations::Found& found,
                          const std::string& why) {
  std::string note(kComputedNote);
  if (!why.empty()) return note + "; " + why;
  if (found.rows) return note + "; its saved rows hold no explanation";
  if (saved.period_saved()) return note + "; the period was saved with no rows for this loan";
  return note;
}

void put(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

int explain_payroll(const ExplainOptions& options) {
  HostSettings& hs = host_settings();
  // The explanation runs the loan as the payroll does, prompts included;
  // nobody is asked, the run goes on past them.
  hs.on_stop = StopMode::kContinue;
  hs.clipboard_file.clear();
  const bool json = options.format == Format::kJson;

  std::FILE* out = std::tmpfile();
  if (!out) {
    std::cerr << "tervok: cannot make a temporary file for the output: " << std::strerror(errno)
              << "\n";
    return 1;
  }
  long explained = 0;
  auto emit = [&](ExplainValue& e, const std::string& note) {
    e.set_first("source", note);
    if (json) {
      put(out, options.loan ? e.json() : std::string(explained ? ",\n" : "\n") + e.json());
    } else {
      put(out, (explained ? "\n" : "") + explanation_text(e));
    }
    ++explained;
  };

  Payroll payroll;
  try {
    auto reader = open_database_to_read(options.db);
    Worker worker(open_database_to_read(options.db));
    SavedExplanations saved(worker.db(), options.period);
    if (json && !options.loan) {
      put(out, "{\"period\":" + json_string(options.period) + ",\"loans\":[");
    }

    bool done = false;
    if (options.loan) {
      // A saved loan is shown as it was saved, even if it has left MSP since.
      const auto found = saved.find(*options.loan);
      std::string why;
      if (auto e = stored_explanation(found, &why)) {
        emit(*e, std::string(kStoredNote));
        done = true;
      }
    }
    if (!done) {
      check_schema(*reader);
      payroll = load_payroll(*reader, options.period);
      hs.payroll = &payroll;
      std::vector<Param> params;
      if (options.loan) params.emplace_back(*options.loan);
      auto rows = reader->query(loans_query(*reader, options.loan.has_value()), params);
      while (rows->next()) {
        const Loan loan = loan_from_row(*rows, payroll);
        const auto found = saved.find(loan.n_prestamo);
        std::string why;
        if (auto e = stored_explanation(found, &why)) {
          emit(*e, std::string(kStoredNote));
          continue;
        }
        ExplainValue e;
        run_explained(worker, loan, &e);
        emit(e, computed_note(saved, found, why));
      }
      if (options.loan && explained == 0) {
        throw DataError("the loan " + shown(*options.loan) +
                        " is not in table MSP (no row N_PRESTAMO=" + shown(*options.loan) + ")");
      }
    }
  } catch (const DatabaseError& e) {
    std::cerr << "tervok: " << e.what();
    if (!e.backend_message().empty() &&
        std::string(e.what()).find(e.backend_message()) == std::string::npos) {
      std::cerr << ": " << e.backend_message();
    }
    std::cerr << "\n";
    std::fclose(out);
    hs.payroll = nullptr;
    return kExitBadData;
  } catch (const DataError& e) {
    std::cerr << "tervok: " << e.what() << "\n";
    std::fclose(out);
    hs.payroll = nullptr;
    return kExitBadData;
  }
  hs.payroll = nullptr;
  if (json) put(out, options.loan ? "\n" : "\n]}\n");

  std::fflush(out);
  std::rewind(out);
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::fflush(stdout);
  std::fclose(out);
  if (hs.failed_statements > 0) {
    std::cerr << "tervok: " << hs.failed_statements.load()
              << " ledger statements failed: see the explanation\n";
    return kExitStatementsFailed;
  }
  return kExitOk;
}

}  // namespace tervok::runner
