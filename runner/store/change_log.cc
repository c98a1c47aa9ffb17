/*
 * Appends one action to LOAN_LOG as a group of rows sharing a number, time, user and command.
 * write_logged_action() makes the table if needed, locks it where other writers may run, reads the
 * last number and then inserts a row for each field. The steps depend on that order and on the
 * caller's open transaction, which holds the lock until it ends.
 */
#include "runner/store/change_log.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace tervok::runner {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS LOAN_LOG (NUMERO INTEGER NOT NULL, SECUENCIA INTEGER NOT NULL, "
    "CUANDO TEXT NOT NULL, USUARIO TEXT NOT NULL, ORDEN TEXT NOT NULL, N_PRESTAMO TEXT, "
    "EMPLEADO TEXT, PERIODO TEXT, CIERRE INTEGER, FECHA TEXT, IMPORTE TEXT, REFERENCIA TEXT, "
    "MOTIVO TEXT, "
    "TABLA TEXT, CONCEPTO TEXT, CAMPO TEXT, ANTES TEXT, DESPUES TEXT, "
    "PRIMARY KEY (NUMERO, SECUENCIA))";

Param text_param(const LogText& t) { return t ? Param(*t) : Param::null(); }

}  // namespace

void create_change_log(Database& db) { db.execute(kCreate); }

std::string database_user(Database& db) {
  // The cast gives current_user, which PostgreSQL types as a name, the type TEXT. With no text row
  // the code falls through to the system user.
  if (!db.write_excludes_writers()) {
    // PostgreSQL: the role the session acts as.
    auto rows = db.query("SELECT CAST(current_user AS TEXT)", {});
    if (rows->next()) {
      const Value v = rows->value(0);
      if (v.type == ValueType::kText) return std::string(v.text);
    }
  }
  // getpwuid() may return storage that a later call overwrites, so the name is copied into the
  // returned string.
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(geteuid());
}

std::string utc_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The text is 20 characters and a terminator, which fits the 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int64_t write_logged_action(Database& db, const LoggedAction& action, const std::string& when) {
  if (!db.table_exists("LOAN_LOG")) create_change_log(db);
  // Taken last, after the rows the command changes, so that the lock
  // order is always the same: the book's tables, then the log.
  if (!db.write_excludes_writers()) db.execute("LOCK TABLE LOAN_LOG IN EXCLUSIVE MODE");
  int64_t numero = 1;
  {
    // Read after the lock: two writers reading the same maximum would both take the next number
    // and collide on the primary key. A maximum of 41 gives 42; an empty table gives NULL, which
    // matches no branch and leaves 1.
    auto rows = db.query("SELECT MAX(NUMERO) FROM LOAN_LOG", {});
    if (rows->next()) {
      const Value v = rows->value(0);
      if (v.type == ValueType::kInteger) numero = v.integer + 1;
      if (v.type == ValueType::kText)
        numero = std::strtoll(std::string(v.text).c_str(), nullptr, 10) + 1;
      if (v.type == ValueType::kReal) numero = static_cast<int64_t>(v.real) + 1;
    }
  }
  // Time and user are settled once, so that the rows of one action cannot differ in them.
  const std::string at = when.empty() ? utc_now() : when;
  const std::string user = database_user(db);
  const std::string insert =
      "INSERT INTO LOAN_LOG (NUMERO, SECUENCIA, CUANDO, USUARIO, ORDEN, N_PRESTAMO, EMPLEADO, "
      "PERIODO, CIERRE, FECHA, IMPORTE, REFERENCIA, MOTIVO, TABLA, CONCEPTO, CAMPO, ANTES, "
      "DESPUES) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
      "$17, $18)";
  // The parameters follow the column list one for one. A null `f` leaves TABLA to DESPUES NULL.
  auto row = [&](int64_t secuencia, const LoggedField* f) {
    db.execute(
        insert,
        {Param::integer(numero), Param::integer(secuencia), at, user, action.command,
         text_param(action.loan), text_param(action.employee), text_param(action.period),
         action.close_number ? Param::integer(*action.close_number) : Param::null(),
         text_param(action.date), text_param(action.amount), text_param(action.reference),
         text_param(action.reason), f ? Param(f->table) : Param::null(),
         f ? text_param(f->concepto) : Param::null(), f ? Param(f->field) : Param::null(),
         f ? text_param(f->before) : Param::null(), f ? text_param(f->after) : Param::null()});
  };
  // Without this row an action that changed no field would leave no trace.
  if (action.fields.empty()) row(1, nullptr);
  for (std::size_t i = 0; i < action.fields.size(); ++i) {
    row(static_cast<int64_t>(i) + 1, &action.fields[i]);
  }
  return numero;
}

}  // namespace tervok::runner
