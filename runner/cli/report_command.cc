#include "runner/cli/report_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "runner/db/database.h"
#include "runner/store/payroll_data.h"
#include "runner/pipeline/payroll_run.h"

namespace tervok::runner {

namespace {

// Saved texts are read whole; the bound only keeps a damaged row from
// filling memory.
constexpr std::size_t kLongestText = 1 << 20;

struct Totals {
  long loans = 0;
  long rows = 0;
  std::map<std::string, ConceptTotal> per_concept;
};

// Reads the period's saved rows in loan order and hands each loan's rows to
// `writer`. Throws DatabaseError or DataError.
Totals write_saved_rows(Database& db, const std::string& period, RowWriter& writer) {
  auto rows = db.query(
      "SELECT EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE FROM TAB_N WHERE PERIODO = $1 "
      "ORDER BY " +
          db.byte_order("EMPLEADO") + ", " + db.byte_order("N_PRESTAMO") + ", SECUENCIA",
      {period});
  Totals totals;
  LoanResult loan;
  bool open = false;
  while (rows->next()) {
    const RowRef period_ref{"TAB_N", "PERIODO=" + shown(period)};
    const std::string n_prestamo =
        text_from_value(rows->value(1), period_ref, "N_PRESTAMO", kLongestText);
    const int32_t secuencia = long_from_value(rows->value(2), period_ref, "SECUENCIA");
    const RowRef ref{"TAB_N", period_ref.key + " N_PRESTAMO=" + shown(n_prestamo) +
                                  " SECUENCIA=" + std::to_string(secuencia)};
    const std::string empleado = text_from_value(rows->value(0), ref, "EMPLEADO", kLongestText);
    PostedRow row;
    row.concepto = text_from_value(rows->value(3), ref, "CONCEPTO", kLongestText);
    row.importe = real_from_value(rows->value(4), ref, "IMPORTE");
    if (!open || empleado != loan.empleado || n_prestamo != loan.n_prestamo) {
      if (open) writer.loan(loan);
      loan = LoanResult();
      loan.empleado = empleado;
      loan.n_prestamo = n_prestamo;
      open = true;
      ++totals.loans;
    }
    ++totals.rows;
    auto& t = totals.per_concept[row.concepto];
    ++t.rows;
    t.total.add(row.importe);
    loan.rows.push_back(std::move(row));
  }
  if (open) writer.loan(loan);
  return totals;
}

// The message for a period with no saved rows.
std::string nothing_saved(Database& db, const std::string& period) {
  if (db.table_exists("CPR")) {
    auto rows = db.query("SELECT 1 FROM CPR WHERE CODIGO = $1", {period});
    if (!rows->next()) {
      return "the period " + shown(period) +
             " is not in table CPR, and table TAB_N holds no saved rows of it";
    }
  }
  return "table TAB_N holds no saved rows of the period " + shown(period) +
         " (tervok run --save saves them)";
}

void copy_out(std::FILE* from) {
  std::fflush(from);
  std::rewind(from);
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::fflush(stdout);
}

std::string message_of(const std::exception& e) {
  std::string message = e.what();
  if (const auto* db = dynamic_cast<const DatabaseError*>(&e)) {
    if (!db->backend_message().empty() && message.find(db->backend_message()) == std::string::npos) {
      message += ": " + db->backend_message();
    }
  }
  return message;
}

}  // namespace

int report_period(const ReportOptions& options) {
  // The output is made whole before any of it is shown: a failure halfway
  // prints nothing.
  std::FILE* out = std::tmpfile();
  if (!out) {
    std::cerr << "tervok: cannot make a temporary file for the output: " << std::strerror(errno)
              << "\n";
    return 1;
  }
  Totals totals;
  try {
    auto db = open_database_to_read(options.db);
    if (!db->table_exists("TAB_N")) {
      std::cerr << "tervok: " << redacted(options.db)
                << " has no table TAB_N: no period has been saved there (tervok run --save "
                   "saves one)\n";
      std::fclose(out);
      return kExitBadData;
    }
    auto writer = make_row_writer(options.format, out, options.period, options.csv);
    totals = write_saved_rows(*db, options.period, *writer);
    if (totals.rows == 0) {
      std::cerr << "tervok: " << nothing_saved(*db, options.period) << "\n";
      std::fclose(out);
      return kExitBadData;
    }
    writer->finish();
  } catch (const std::exception& e) {
    std::cerr << "tervok: " << message_of(e) << "\n";
    std::fclose(out);
    return kExitBadData;
  }
  copy_out(out);
  std::fclose(out);
  std::cerr << "tervok: period " << options.period << ": " << totals.rows
            << " saved rows of " << totals.loans << " loans";
  for (const auto& [concepto, t] : totals.per_concept) {
    std::cerr << "; " << concepto << " " << t.rows << " rows, total " << t.total.text();
  }
  std::cerr << "\n";
  return kExitOk;
}

}  // namespace tervok::runner
