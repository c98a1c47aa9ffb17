/*
 * Plays the host for one loan run at a time and polices what the run does with it. begin_run
 * copies the scenario into fresh records and notes which bytes may change; the extern "C" services
 * then answer from the scenario, and end_run makes the last checks and hands back the outcome. All
 * of them share the global g, since the C interface carries no context argument. Nearly every
 * service first compares the records with their last accepted state, so a forbidden write is
 * caught at the next such call, close to where it happened. The services also log their calls,
 * which lets two runs be compared.
 */
#include "fuzz/fuzz_host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "common/commercial_date.h"
#include "common/text.h"
#include "host/records.h"
#include "host/services.h"

namespace tervok::fuzz {

void violation(const std::string& what) {
  std::fprintf(stderr, "loan_run_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// One record as the host hands it out: its bytes, what they were when the
// host last set them, and which of them the run may write.
struct Record {
  const char* name = "";
  std::size_t size = 0;
  // Replaced only by reset(), so a pointer handed to the run stays good until the next begin_run.
  std::unique_ptr<unsigned char[]> bytes;    // exactly `size` bytes
  std::vector<unsigned char> before;         // as the host last left them
  std::vector<const host::FieldDef*> field;  // per byte: its listed field, or null
  std::vector<char> writable;                // per byte: the run may write it

  // Starts with every byte read-only; allow() has to come afterwards, because this clears the
  // earlier permissions. Each field must lie within `content`, and `fields` must outlive the
  // record, as pointers to its elements are kept.
  void reset(const char* record_name, std::span<const unsigned char> content,
             std::span<const host::FieldDef> fields) {
    name = record_name;
    size = content.size();
    bytes.reset(new unsigned char[size]);
    std::memcpy(bytes.get(), content.data(), size);
    before.assign(content.begin(), content.end());
    field.assign(size, nullptr);
    writable.assign(size, 0);
    for (const host::FieldDef& f : fields) {
      for (std::size_t i = f.offset; i < f.offset + f.width; ++i) field[i] = &f;
    }
  }
  void allow(const host::FieldDef& f) {
    for (std::size_t i = f.offset; i < f.offset + f.width; ++i) writable[i] = 1;
  }
  // Fails on a byte that changed since the last check and that the run may
  // not write; takes the bytes as they now are for the next check.
  void check() {
    // Most calls find nothing changed, so the byte-by-byte search is left for when something did.
    if (std::memcmp(bytes.get(), before.data(), size) == 0) return;
    for (std::size_t i = 0; i < size; ++i) {
      // A write is seen by its effect: storing the value a byte already had does not count as a
      // change.
      if (bytes[i] == before[i] || writable[i]) continue;
      char what[160];
      std::snprintf(what, sizeof what, "%s byte %zu written (%s%s)", name, i,
                    field[i] ? field[i]->column : "outside every listed field",
                    field[i] ? ", a field the run only reads" : "");
      violation(what);
    }
    // Permitted changes become the new baseline, so the next check again compares against the
    // latest state.
    accept();
  }
  // Takes the current bytes as the host's own (after the host wrote them).
  void accept() { std::memcpy(before.data(), bytes.get(), size); }
};

// One slot per service that returns a text, so a call to one service leaves the texts of the
// others alive. kSlots is their number.
enum TextSlot { kLeervsv, kVarcptgen, kFnsqlfmt, kLibError, kLibBackendError, kSlots };

struct Host {
  const Scenario* s = nullptr;
  bool running = false;
  Record msp, cmp, cpr, tnm, lib, rru, entry;
  bool ult_int_was_empty = false;
  std::string employee, loan, capital_concept;
  // Interest, capital, charge: what Concepto must hold, and whether the
  // concept code is blank (then nothing may be posted under it).
  std::string concept_prefix[3];
  bool concept_blank[3] = {};
  // The first kind (0 interest, 1 capital, 2 charge) that may still be posted; it only grows
  // during a run.
  int next_kind = 0;
  std::size_t balance_calls = 0, literal_calls = 0;
  bool rows_open = false;
  std::size_t next_row = 0;
  std::string last_statement;
  std::unique_ptr<char[]> returned[kSlots];
  Outcome outcome;
};

Host g;

void require_running(const char* function) {
  if (!g.running) violation(std::string(function) + " called outside a run");
}

void check_records() {
  for (Record* r : {&g.msp, &g.cmp, &g.cpr, &g.tnm, &g.lib, &g.rru, &g.entry}) {
    r->check();
  }
}

// Checks the records on entry to a service.
void enter(const char* function) {
  require_running(function);
  check_records();
}

// Returns `text` in a fresh block, freeing the one that `slot` returned
// before: a text the run keeps past the next call is used after free.
const char* give(TextSlot slot, const std::string& text) {
  // The new block is allocated while the old one still exists, so the two addresses differ and a
  // stale pointer cannot happen to point at the new text.
  std::unique_ptr<char[]> block(new char[text.size() + 1]);
  std::memcpy(block.get(), text.data(), text.size());
  block[text.size()] = 0;
  g.returned[slot] = std::move(block);
  return g.returned[slot].get();
}

void log_call(std::string call) { g.outcome.calls.push_back(std::move(call)); }

std::string field_text(const Record& r, const host::FieldDef& f) {
  return std::string(host::read_text(r.bytes.get(), f));
}

}  // namespace

void begin_run(const Scenario& s) {
  g.s = &s;
  g.msp.reset("MSP", s.msp, host::msp::kFields);
  g.cmp.reset("CMP", s.cmp, host::cmp::kFields);
  g.cpr.reset("CPR", s.cpr, host::cpr::kFields);
  g.tnm.reset("TNM", s.tnm, host::tnm::kFields);
  g.lib.reset("LIB", s.lib, host::lib::kFields);
  const std::vector<unsigned char> rru(kRruBytes, s.rru_fill);
  g.rru.reset("RRU", rru, kRruFields);
  g.rru.allow(host::rru::Linea);
  g.entry.reset("GLO:TAB_N entry", s.tab_n_entry, kTabNFields);
  g.entry.allow(host::tab_n::Concepto);
  g.entry.allow(host::tab_n::Importe);

  const unsigned char* m = g.msp.bytes.get();
  // Whether these two fields may be written depends on their content at the start, so it is
  // settled here, before the run can touch them. Date 0 stands for an empty date.
  g.ult_int_was_empty = host::read_date(m, host::msp::F_Ult_Int.offset) == 0;
  if (g.ult_int_was_empty) g.msp.allow(host::msp::F_Ult_Int);
  if (host::read_long(m, host::msp::Per_I.offset) == 0) g.msp.allow(host::msp::Per_I);

  g.employee = field_text(g.msp, host::msp::EMPLEADO);
  g.loan = field_text(g.msp, host::msp::N_PRESTAMO);
  g.capital_concept = field_text(g.cmp, host::cmp::Cpt_Capital);
  const host::FieldDef* concepts[3] = {&host::cmp::Cpt_Interes, &host::cmp::Cpt_Capital,
                                       &host::cmp::Cpt_Cargo};
  for (int k = 0; k < 3; ++k) {
    const std::string code = field_text(g.cmp, *concepts[k]);
    // A posting carries only the first 4 characters, so a code "CARGO" is expected as "CARG".
    // Blankness is judged on the whole code and kept apart, because an empty prefix would
    // otherwise match an empty Concepto.
    g.concept_prefix[k] = code.substr(0, 4);
    g.concept_blank[k] = tervok::is_blank(code);
  }
  g.next_kind = 0;
  g.balance_calls = g.literal_calls = 0;
  g.rows_open = false;
  g.next_row = 0;
  g.last_statement.clear();
  // Frees the texts of the previous run, so one kept from run to run is a use after free as well.
  for (auto& block : g.returned) block.reset();
  g.outcome = Outcome();
  g.running = true;
}

Outcome end_run() {
  require_running("end_run");
  // Catches writes made after the last service call, which no later call would notice.
  check_records();
  g.running = false;
  const unsigned char* m = g.msp.bytes.get();
  const std::size_t at = host::msp::F_Ult_Int.offset;
  // The permission on F_Ult_Int covers its bytes, not their value, so the value is checked here.
  // The comparison uses the scenario's own copy because the record's baseline has moved on with
  // each check. A field left unchanged passes, even when it is empty.
  if (std::memcmp(m + at, g.s->msp.data() + at, 4) != 0 &&
      host::read_date(m, at) != host::read_date(m, host::msp::F_Prestamo.offset)) {
    violation("MSP:F_Ult_Int filled with a date other than the loan date");
  }
  g.outcome.msp_after.assign(m, m + g.msp.size);
  // Leaves g.outcome moved from; begin_run assigns a new one before it is used again.
  return std::move(g.outcome);
}

}  // namespace tervok::fuzz

// ---- the host's services ----

using tervok::fuzz::g;
using tervok::fuzz::violation;
namespace fz = tervok::fuzz;

extern "C" {

unsigned char* dunmar_record(int record) {
  fz::enter("dunmar_record");
  switch (record) {
    case DUNMAR_MSP: return g.msp.bytes.get();
    case DUNMAR_CMP: return g.cmp.bytes.get();
    case DUNMAR_CPR: return g.cpr.bytes.get();
    case DUNMAR_TNM: return g.tnm.bytes.get();
    case DUNMAR_LIB: return g.lib.bytes.get();
    case DUNMAR_RRU: return g.rru.bytes.get();
  }
  // violation() does not return, so no value is needed after it.
  violation("dunmar_record asked for record " + std::to_string(record));
}

unsigned char* dunmar_tab_n_entry(void) {
  fz::enter("dunmar_tab_n_entry");
  return g.entry.bytes.get();
}

void dunmar_tab_n_append(void) {
  fz::enter("dunmar_tab_n_append");
  const unsigned char* e = g.entry.bytes.get();
  const auto& concepto_field = tervok::host::tab_n::Concepto;
  // Must come before the string is built below, which reads up to the first NUL and could
  // otherwise run on into the bytes behind the field.
  if (std::memchr(e + concepto_field.offset, 0, concepto_field.width) == nullptr) {
    violation("posted Concepto has no NUL within its 5 bytes");
  }
  const std::string concepto(reinterpret_cast<const char*>(e + concepto_field.offset));
  double importe;
  std::memcpy(&importe, e + tervok::host::tab_n::Importe.offset, sizeof importe);
  if (!std::isfinite(importe) || !(importe > 0)) {
    violation("posted Importe " + std::to_string(importe) + " is not a finite amount above 0");
  }
  // Skips kinds that are blank or do not match, since a run need not post all three. With codes
  // "INT" and "CAP", a first posting "CAP" passes over kind 0, matches kind 1 and sets next_kind
  // to 2; a later "INT" then finds no match and fails. If two codes share a prefix, the first
  // posting counts as the earlier kind and the second as the later one.
  int kind = g.next_kind;
  while (kind < 3 && (concepto != g.concept_prefix[kind] || g.concept_blank[kind])) ++kind;
  if (kind == 3) {
    violation("posting \"" + concepto +
              "\" is not the next of interest, capital, charge in that order");
  }
  g.next_kind = kind + 1;
  std::array<unsigned char, fz::kTabNBytes> row;
  std::memcpy(row.data(), e, row.size());
  // The whole entry is kept, including bytes the run may not write. The entry itself is not
  // cleared, so the next posting starts from the values of this one.
  g.outcome.postings.push_back(row);
  fz::log_call("append");
}

void dunmar_lib_sql(const char* statement) {
  fz::enter("dunmar_lib_sql");
  const std::size_t length = std::strlen(statement);
  if (length > 10039) violation("statement longer than the run's buffer");
  g.last_statement.assign(statement, length);
  // Each statement starts the rows from the first again, even if the previous ones were not read
  // to the end.
  g.rows_open = true;
  g.next_row = 0;
  fz::log_call("sql:" + g.last_statement);
}

const char* dunmar_lib_error(void) {
  fz::enter("dunmar_lib_error");
  fz::log_call("lib_error");
  return fz::give(fz::kLibError, g.s->lib_error);
}

const char* dunmar_lib_backend_error(void) {
  fz::enter("dunmar_lib_backend_error");
  fz::log_call("lib_backend_error");
  return fz::give(fz::kLibBackendError, g.s->lib_backend_error);
}

int dunmar_lib_next(void) {
  // The hot path: only LIB, which this call rewrites, is checked here; the
  // others are checked on the next other call and when the run returns.
  fz::require_running("dunmar_lib_next");
  // Has to precede the rewriting below: accept() would take over a forbidden write by the run
  // unnoticed.
  g.lib.check();
  const fz::Scenario& s = *g.s;
  if (!g.rows_open || g.next_row >= s.row_count) {
    // Rows are not logged one by one; the count at the end is enough to tell two runs apart and
    // keeps the log short. Further calls report the end again until a new statement is run.
    fz::log_call("next: end after " + std::to_string(g.next_row) + " rows");
    g.rows_open = false;
    return s.end_of_rows;
  }
  // row_count may exceed the stored rows, which are then repeated: with 4 stored, the tenth row
  // (next_row 9) is rows[1].
  const fz::LedgerRow& row = s.rows[g.next_row % s.rows.size()];
  ++g.next_row;
  unsigned char* l = g.lib.bytes.get();
  namespace lib = tervok::host::lib;
  std::memcpy(l + lib::Valor.offset, &row.valor, sizeof row.valor);
  std::memcpy(l + lib::Valor_Excluido.offset, &row.valor_excluido, sizeof row.valor_excluido);
  // Copies the full array, with or without a NUL in it, so the run has to stop at the field's
  // width by itself.
  std::memcpy(l + lib::Referencia.offset, row.referencia.data(), row.referencia.size());
  // No byte of LIB is writable for the run, so without this the host's own row would be reported
  // as a breach at the next check.
  g.lib.accept();
  return 0;
}

void dunmar_rru_append(void) {
  fz::enter("dunmar_rru_append");
  // The size is given because the record need not contain a NUL, and any it does contain belong in
  // the log.
  fz::log_call("trace:" + std::string(reinterpret_cast<const char*>(g.rru.bytes.get()),
                                      g.rru.size));
}

void dunmar_stop(const char* text) {
  fz::enter("dunmar_stop");
  // Returns to the caller like the other services, so whatever the run does after stopping is
  // still checked and logged.
  fz::log_call(std::string("stop:") + text);
}

void dunmar_set_clipboard(const char* text) {
  fz::enter("dunmar_set_clipboard");
  if (g.last_statement != text) violation("the clipboard did not get the statement");
  fz::log_call(std::string("clipboard:") + text);
}

const char* LEERVSV(const char* name, unsigned char, const char*, const char*, const char*) {
  fz::enter("LEERVSV");
  const std::string_view n(name);
  fz::log_call(std::string("LEERVSV:") + name);
  // Both settings share one slot, so asking for the second frees the text returned for the first;
  // the run must use or copy an answer before it asks again. Names are matched case-sensitively.
  if (n == "MSP:TpCalcInt") return fz::give(fz::kLeervsv, g.s->tp_calc_int);
  if (n == "MSPDEBUGINT") return fz::give(fz::kLeervsv, g.s->debug_int);
  violation(std::string("LEERVSV asked for unknown setting ") + name);
}

const char* VARCPTGEN(const char* concept_code, const char*, const char*, const char* name,
                      unsigned char) {
  fz::enter("VARCPTGEN");
  if (g.capital_concept != concept_code) {
    violation("VARCPTGEN asked for a concept other than CMP:Cpt_Capital");
  }
  const std::string_view n(name);
  fz::log_call(std::string("VARCPTGEN:") + name);
  if (n == "Msp:CtlPag") return fz::give(fz::kVarcptgen, g.s->ctl_pag);
  if (n == "Msp:VerificaPag") return fz::give(fz::kVarcptgen, g.s->verifica_pag);
  violation(std::string("VARCPTGEN asked for unknown setting ") + name);
}

double O_SLDMSP(const char* loan, const char* concept_code, unsigned char, unsigned char) {
  fz::enter("O_SLDMSP");
  if (g.loan != loan || g.capital_concept != concept_code) {
    violation("O_SLDMSP asked for another loan or concept than MSP:N_PRESTAMO, CMP:Cpt_Capital");
  }
  fz::log_call("O_SLDMSP");
  // Successive calls get successive balances, starting over after the last, so the run may see the
  // balance change between two calls. The counter restarts in begin_run, which gives a repeated
  // run the same sequence.
  return g.s->balances[g.balance_calls++ % g.s->balances.size()];
}

int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char* direction) {
  fz::enter("O_FCHCOMERCIAL");
  if (std::string_view(direction) != "+") violation("O_FCHCOMERCIAL moved backward");
  fz::log_call("O_FCHCOMERCIAL");
  // With this option the answer ignores `day` and `days`, so the run meets dates that real
  // arithmetic would not give, such as the smallest int32_t.
  if (g.s->options & fz::kArbitraryCommercial) return g.s->commercial;
  return tervok::commercial_days_from_days(day, days, true);
}

const char* FNSQLFMT(const char* value) {
  fz::enter("FNSQLFMT");
  if (g.employee != value && g.loan != value) {
    violation("FNSQLFMT got a value other than MSP:EMPLEADO or MSP:N_PRESTAMO");
  }
  fz::log_call("FNSQLFMT");
  // The answer depends on the order of the calls, not on `value`: the first call gets literal 0,
  // the second literal 1, the third literal 0 again.
  return fz::give(fz::kFnsqlfmt, g.s->sql_literals[g.literal_calls++ % 2]);
}

}  // extern "C"
