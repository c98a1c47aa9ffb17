/*
 * An in-memory host for tests: it defines the host's C functions over a FakeHost object that each
 * thread has for itself, while the posted rows are shared by the whole process. A test fills the
 * records and answer tables through the setters or typical_loan, the run then calls the services,
 * and these log their calls and answer from the tables. Resetting a FakeHost leaves the shared
 * rows alone, so a test that wants a fresh start also calls reset_postings.
 */
#include "run/testing/fake_host.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <new>

#include "common/commercial_date.h"
#include "host/services.h"

namespace tervok::testing {

namespace {
// Guards posted, which threads running at the same time append to.
std::mutex postings_lock;
std::vector<Posting> posted;
std::array<unsigned char, host::kTabNEntrySize> entry_buffer{};
std::atomic<bool> per_thread_mode{false};
std::atomic<int> appends_inside{0};
std::atomic<int> most_appends_inside{0};
// One-shot: the first append to see it set clears it and does the waiting.
std::atomic<bool> wait_for_company{false};

// Parks the text in the thread's FakeHost so that the returned pointer outlives the service call.
// It holds until the same slot is filled again or the host is reset. Slot 0 serves LEERVSV, 1
// VARCPTGEN, 2 and 3 FNSQLFMT.
const char* keep(FakeHost& h, int slot, std::string text) {
  h.returned_text[slot] = std::move(text);
  return h.returned_text[slot].c_str();
}
}  // namespace

// A new thread starts with its own fresh host, so it must set up its loan itself before it runs
// one.
FakeHost& FakeHost::current() {
  thread_local FakeHost host;
  return host;
}

void FakeHost::reset(unsigned char fill) {
  *this = FakeHost();
  // The fills come after the assignment, which would otherwise overwrite them.
  msp.fill(fill);
  cmp.fill(fill);
  cpr.fill(fill);
  tnm.fill(fill);
  lib.fill(fill);
  rru.fill(fill);
}

std::array<unsigned char, host::kTabNEntrySize>& tab_n_entry() { return entry_buffer; }

// Returns a copy made under the lock, so the caller can walk it while other threads go on posting.
std::vector<Posting> postings() {
  std::lock_guard<std::mutex> hold(postings_lock);
  return posted;
}

// Zeroes the counters, so call it while no append is under way.
void set_per_thread_postings(bool on, bool wait_for_a_second_append) {
  per_thread_mode = on;
  wait_for_company = wait_for_a_second_append;
  appends_inside = 0;
  most_appends_inside = 0;
}

int most_appends_at_once() { return most_appends_inside; }

// Unlike tab_n_entry, which is the shared buffer in either mode, this follows the mode and is what
// the run writes to.
std::array<unsigned char, host::kTabNEntrySize>& current_entry() {
  return per_thread_mode ? FakeHost::current().own_entry : entry_buffer;
}

void reset_postings() {
  std::lock_guard<std::mutex> hold(postings_lock);
  posted.clear();
  entry_buffer.fill(0);
}

void set_text(unsigned char* record, const host::FieldDef& f, std::string_view value) {
  // Clears the whole field first, so nothing of a longer earlier text stays behind the NUL.
  std::memset(record + f.offset, 0, f.width);
  store_terminated(record + f.offset, f.width, value);
}
void set_real(unsigned char* record, const host::FieldDef& f, double value) {
  host::write_real(record, f.offset, value);
}
void set_long(unsigned char* record, const host::FieldDef& f, int32_t value) {
  host::write_long(record, f.offset, value);
}
// Stores day, month, then a two-byte year, without checking them, so a test can write an
// impossible date such as month 13.
void set_date(unsigned char* record, const host::FieldDef& f, int year,
              unsigned month, unsigned day) {
  record[f.offset] = static_cast<unsigned char>(day);
  record[f.offset + 1] = static_cast<unsigned char>(month);
  const int16_t y = static_cast<int16_t>(year);
  std::memcpy(record + f.offset + 2, &y, 2);
}
void set_blank_date(unsigned char* record, const host::FieldDef& f) {
  std::memset(record + f.offset, 0, 4);
}

// With these values a run posts INT 9 and CAP 491, the installment of 500 less the interest. It
// resets the host first, so a test makes its own changes after this call. The charge concept and
// rate stay zero; setting both adds a charge row.
void typical_loan(FakeHost& h) {
  using namespace host;
  h.reset();
  unsigned char* m = h.msp.data();
  set_text(m, msp::EMPLEADO, "E001");
  set_text(m, msp::N_PRESTAMO, "P001");
  set_date(m, msp::F_Prestamo, 2026, 1, 10);
  set_real(m, msp::Valor_Prestamo, 5000);
  set_long(m, msp::Amortizacion, 15);
  set_text(m, msp::Tp_Interes, "A");
  set_real(m, msp::Tasa_Interes, 24);
  set_date(m, msp::F_Ult_Dscto, 2027, 2, 28);
  set_real(m, msp::Cuota, 500);
  set_text(m, msp::Tp_Calendario, "C");
  set_text(h.cmp.data(), cmp::Cpt_Capital, "CAP");
  set_text(h.cmp.data(), cmp::Cpt_Interes, "INT");
  set_date(h.cpr.data(), cpr::F_Ini, 2027, 3, 1);
  set_date(h.cpr.data(), cpr::F_Fin, 2027, 3, 15);
  set_real(h.tnm.data(), tnm::Dias_Periodo, 15);
  set_real(h.tnm.data(), tnm::Divisor_Cargo, 1);
  set_real(h.tnm.data(), tnm::Factor_Cargo, 1);
  h.balances[{"P001", "CAP"}] = 900;
  h.concept_settings[{"CAP", "Msp:CtlPag"}] = "No";
  h.settings["MSP:TpCalcInt"] = "N";
}

}  // namespace tervok::testing

// ---- the host's services, over FakeHost ----

using tervok::testing::FakeHost;

extern "C" {

unsigned char* dunmar_record(int record) {
  FakeHost& h = FakeHost::current();
  return h.record(record);
}

unsigned char* dunmar_tab_n_entry(void) { return tervok::testing::current_entry().data(); }

// Defining this makes the weak reference in post non-null; the answer then decides whether post
// takes its lock.
int dunmar_tab_n_per_thread(void) { return tervok::testing::per_thread_mode ? 1 : 0; }

void dunmar_tab_n_append(void) {
  using namespace tervok;
  // Counts the appends under way at once; the first one may wait (up to 10 s,
  // never for ever) for a second to start, which only unserialised postings
  // allow.
  const int inside = ++testing::appends_inside;
  int most = testing::most_appends_inside;
  // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends once the
  // stored value is at least inside. With inside 2 and most 1, it stores 2.
  while (inside > most && !testing::most_appends_inside.compare_exchange_weak(most, inside)) {
  }
  if (testing::wait_for_company.exchange(false)) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing::appends_inside < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  testing::Posting p;
  // Works from a copy of the whole entry, so tests can also check the bytes outside the two
  // fields.
  std::memcpy(p.entry.data(), testing::current_entry().data(), p.entry.size());
  p.concepto = std::string(terminated_view(p.entry.data(), 5));
  p.importe = host::read_real(p.entry.data(), host::tab_n::Importe.offset);
  FakeHost& h = FakeHost::current();
  p.loan_tag = h.loan_tag;
  h.calls.emplace_back("append");
  {
    // Held for the push alone; a wider hold would serialise the appends whose overlap is being
    // measured.
    std::lock_guard<std::mutex> hold(testing::postings_lock);
    testing::posted.push_back(std::move(p));
  }
  --testing::appends_inside;
}

void dunmar_lib_sql(const char* statement) {
  FakeHost& h = FakeHost::current();
  h.statements.emplace_back(statement);
  h.calls.emplace_back("sql");
  // The statement is logged but not interpreted: each one simply restarts the ledger at its first
  // row.
  h.next_ledger_row = 0;
}

const char* dunmar_lib_error(void) { return FakeHost::current().lib_error.c_str(); }
const char* dunmar_lib_backend_error(void) {
  return FakeHost::current().lib_backend_error.c_str();
}

// Returns 0 with the next row placed in the LIB record, or 1 at the end of the ledger or when an
// error text is set.
int dunmar_lib_next(void) {
  using namespace tervok;
  FakeHost& h = FakeHost::current();
  h.calls.emplace_back("next");
  if (!h.lib_error.empty() || h.next_ledger_row >= h.ledger.size()) return 1;
  const testing::LedgerRow& row = h.ledger[h.next_ledger_row++];
  testing::set_real(h.lib.data(), host::lib::Valor, row.valor);
  testing::set_real(h.lib.data(), host::lib::Valor_Excluido, row.valor_excluido);
  testing::set_text(h.lib.data(), host::lib::Referencia, row.referencia);
  return 0;
}

void dunmar_rru_append(void) {
  FakeHost& h = FakeHost::current();
  // Built with an explicit size, so NUL bytes inside the record do not cut the line short.
  h.trace_lines.emplace_back(reinterpret_cast<const char*>(h.rru.data()), h.rru.size());
  h.calls.emplace_back("trace");
}

void dunmar_stop(const char* text) {
  FakeHost& h = FakeHost::current();
  h.prompts.emplace_back(text);
  h.calls.emplace_back("stop");
}

void dunmar_set_clipboard(const char* text) {
  FakeHost& h = FakeHost::current();
  h.clipboard.emplace_back(text);
  h.calls.emplace_back("clipboard");
}

const char* LEERVSV(const char* name, unsigned char flag, const char* description,
                    const char* type, const char* default_value) {
  FakeHost& h = FakeHost::current();
  h.settings_read.emplace_back(name);
  h.setting_calls.push_back({name, flag, description, type, default_value});
  const auto found = h.settings.find(name);
  return tervok::testing::keep(h, 0, found != h.settings.end() ? found->second : default_value);
}

const char* VARCPTGEN(const char* concept_code, const char* text1, const char* text2,
                      const char* name, unsigned char flag) {
  FakeHost& h = FakeHost::current();
  h.concept_setting_calls.push_back({concept_code, text1, text2, name, flag});
  const auto found = h.concept_settings.find({concept_code, name});
  // An unset concept setting answers with text1; text2 is only logged.
  return tervok::testing::keep(h, 1, found != h.concept_settings.end() ? found->second : text1);
}

double O_SLDMSP(const char* loan, const char* concept_code, unsigned char flag1,
                unsigned char flag2) {
  FakeHost& h = FakeHost::current();
  ++h.balance_reads;
  h.balance_calls.push_back({loan, concept_code, flag1, flag2});
  // Thrown after the call is logged, so a failed read still counts in balance_reads.
  if (h.throw_on_balance) throw std::bad_alloc();
  const auto found = h.balances.find({loan, concept_code});
  return found != h.balances.end() ? found->second : 0.0;
}

int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char* direction) {
  FakeHost::current().commercial_calls.push_back({day, days, direction});
  return tervok::commercial_days_from_days(day, days, std::string_view(direction) == "+");
}

// Quotes the SQL way: a quote inside the value is doubled.
const char* FNSQLFMT(const char* value) {
  std::string literal = "'";
  for (const char* c = value; *c; ++c) {
    literal += *c;
    if (*c == '\'') literal += '\'';
  }
  literal += "'";
  FakeHost& h = FakeHost::current();
  // Alternate slots: the run appends each literal before the next call.
  static thread_local int slot = 2;
  // Two literals can be in use at once; a third call overwrites the first.
  slot = slot == 2 ? 3 : 2;
  return tervok::testing::keep(h, slot, std::move(literal));
}

}  // extern "C"
