/*
 * Answers the host's C services from memory that a test fills in, and logs what the run did for
 * the test to read afterwards. Services look up the calling thread's MemoryHost; in the checking
 * mode they go through `checks` first, and record_of, entry_of and answer then hand out checked
 * blocks instead of the host's own storage. In the lean mode the logs are skipped, while ledger
 * rows, balances and posting totals still work. Posted rows and one entry buffer are shared by the
 * process; postings_lock guards the rows.
 */
#include "run/testing/memory_host.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <new>

#include "common/commercial_date.h"
#include "host/services.h"
#include "run/testing/host_checks.h"

namespace tervok::testing {

namespace {
// Guards `posted`. The entry buffer is written through a bare pointer outside this lock, so
// threads that share it must serialise their postings themselves.
std::mutex postings_lock;
std::vector<Posting> posted;
std::array<unsigned char, host::kTabNEntrySize> entry_buffer{};
std::atomic<bool> per_thread_mode{false};
std::atomic<int> appends_inside{0};
std::atomic<int> most_appends_inside{0};
std::atomic<bool> wait_for_company{false};

}  // namespace

MemoryHost& MemoryHost::current() {
  // Built at the thread's first call and destroyed when the thread ends, so a reference must not
  // outlive its thread.
  thread_local MemoryHost host;
  return host;
}

void MemoryHost::reset(unsigned char fill) {
  *this = MemoryHost();
  // The assignment above also puts mode, turns and counters back to their defaults, so a test must
  // choose its mode after resetting. The fills have to follow it or they would be overwritten.
  msp.fill(fill);
  cmp.fill(fill);
  cpr.fill(fill);
  tnm.fill(fill);
  lib.fill(fill);
  rru.fill(fill);
}

std::array<unsigned char, host::kTabNEntrySize>& tab_n_entry() { return entry_buffer; }

std::vector<Posting> postings() {
  // The copy is made under the lock, so the caller may read it while other threads go on posting.
  std::lock_guard<std::mutex> hold(postings_lock);
  return posted;
}

void set_per_thread_postings(bool on, bool wait_for_a_second_append) {
  per_thread_mode = on;
  wait_for_company = wait_for_a_second_append;
  // An append still under way would later take the zeroed count to -1, hence no thread may be
  // posting.
  appends_inside = 0;
  most_appends_inside = 0;
}

int most_appends_at_once() { return most_appends_inside; }

std::array<unsigned char, host::kTabNEntrySize>& current_entry() {
  return per_thread_mode ? MemoryHost::current().own_entry : entry_buffer;
}

namespace {

// The text slots of the services' answers.
enum TextSlot { kLeervsv, kVarcptgen, kFnsqlfmt, kLibError, kLibBackendError };

bool checking(const MemoryHost& h) { return h.mode == HostMode::kChecking; }
// Logging stays on in the checking mode, where the clipboard check needs the last statement.
bool recording(const MemoryHost& h) { return h.mode != HostMode::kLean; }

// Returns `text` as a service's answer: in the checking mode a copy in a
// fresh block of `slot`, freed at the slot's next answer; else `text`
// itself (the host's own setting or text, or the call's argument).
const char* answer(const MemoryHost& h, TextSlot slot, const char* text) {
  return checking(h) ? checks::give(slot, text) : text;
}

// Record `which` as the services hand it out.
unsigned char* record_of(MemoryHost& h, int which) {
  return checking(h) ? checks::record(which) : h.record(which);
}

unsigned char* entry_of(MemoryHost& h) {
  return checking(h) ? checks::entry() : current_entry().data();
}

// Sets `literal` to `value` quoted the SQL way: a quote inside it doubled.
void quote_into(std::string& literal, const char* value) {
  // The value a'b becomes 'a''b', and an empty value becomes just the two outer quotes.
  literal.assign(1, '\'');
  for (const char* c = value; *c; ++c) {
    literal += *c;
    if (*c == '\'') literal += '\'';
  }
  literal += '\'';
}

// Writes a text raw into its field: zero-filled, unterminated when it fills
// the field, as a host may hand it.
void put_raw(unsigned char* record, const host::FieldDef& f, std::string_view value) {
  // Clears what a longer earlier text left behind: \"XY\" after \"ABCD\" would otherwise read
  // \"XYCD\". A value wider than the field is cut.
  std::memset(record + f.offset, 0, f.width);
  std::memcpy(record + f.offset, value.data(), value.size() < f.width ? value.size() : f.width);
}

}  // namespace

void reset_postings() {
  std::lock_guard<std::mutex> hold(postings_lock);
  posted.clear();
  entry_buffer.fill(0);
}

void set_text(unsigned char* record, const host::FieldDef& f, std::string_view value) {
  std::memset(record + f.offset, 0, f.width);
  store_terminated(record + f.offset, f.width, value);
}
void set_real(unsigned char* record, const host::FieldDef& f, double value) {
  host::write_real(record, f.offset, value);
}
void set_long(unsigned char* record, const host::FieldDef& f, int32_t value) {
  host::write_long(record, f.offset, value);
}
void set_date(unsigned char* record, const host::FieldDef& f, int year,
              unsigned month, unsigned day) {
  // Packed as day, month, then a two-byte year in machine order: 28 February 2027 is the bytes 28
  // and 2, then 2027 as an int16_t.
  record[f.offset] = static_cast<unsigned char>(day);
  record[f.offset + 1] = static_cast<unsigned char>(month);
  const int16_t y = static_cast<int16_t>(year);
  std::memcpy(record + f.offset + 2, &y, 2);
}
void set_blank_date(unsigned char* record, const host::FieldDef& f) {
  std::memset(record + f.offset, 0, 4);
}

void typical_loan(MemoryHost& h) {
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
  // The key repeats the loan and capital codes set above; if they drift apart, O_SLDMSP finds
  // nothing and answers 0.
  h.balances[{"P001", "CAP"}] = 900;
  h.concept_settings[{"CAP", "Msp:CtlPag"}] = "No";
  h.settings["MSP:TpCalcInt"] = "N";
}

}  // namespace tervok::testing

// ---- the host's services, over MemoryHost ----

using tervok::testing::HostMode;
using tervok::testing::MemoryHost;
namespace checks = tervok::testing::checks;
namespace mh = tervok::testing;

extern "C" {

unsigned char* dunmar_record(int record) {
  MemoryHost& h = MemoryHost::current();
  // Checks what was written through pointers handed out earlier. Those stay valid for the whole
  // run, as the blocks are replaced only by begin_checked_run.
  if (mh::checking(h)) checks::enter("dunmar_record");
  return mh::record_of(h, record);
}

unsigned char* dunmar_tab_n_entry(void) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) checks::enter("dunmar_tab_n_entry");
  return mh::entry_of(h);
}

int dunmar_tab_n_per_thread(void) { return mh::per_thread_mode ? 1 : 0; }

void dunmar_tab_n_append(void) {
  using namespace tervok;
  MemoryHost& h = MemoryHost::current();
  const unsigned char* entry = mh::entry_of(h);
  if (mh::checking(h)) {
    checks::enter("dunmar_tab_n_append");
    checks::posting(entry);
  }
  const double importe = host::read_real(entry, host::tab_n::Importe.offset);
  // Count and total are kept in the lean mode too; the return below then leaves postings() without
  // the row.
  ++h.posted_count;
  h.posted_total += importe;
  if (!mh::recording(h)) return;
  // Counts the appends under way at once; the first one may wait (up to 10 s,
  // never for ever) for a second to start, which only unserialised postings
  // allow.
  const int inside = ++mh::appends_inside;
  int most = mh::most_appends_inside;
  // A failed exchange reloads `most`, so the loop ends when this count is stored or another thread
  // has stored one at least as high.
  while (inside > most && !mh::most_appends_inside.compare_exchange_weak(most, inside)) {
  }
  // The exchange hands the wait to one append and leaves the next free to arrive.
  if (mh::wait_for_company.exchange(false)) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mh::appends_inside < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  mh::Posting p;
  // The checked block ends at kTabNBytes, so a full-size copy would read past it.
  std::memcpy(p.entry.data(), entry,
              mh::checking(h) ? mh::kTabNBytes : p.entry.size());
  p.concepto = std::string(terminated_view(p.entry.data(), 5));
  p.importe = importe;
  p.loan_tag = h.loan_tag;
  h.calls.emplace_back("append");
  {
    // Held for the push alone: the row is built outside it, so appends that overlap are counted as
    // such instead of queueing here.
    std::lock_guard<std::mutex> hold(mh::postings_lock);
    mh::posted.push_back(std::move(p));
  }
  --mh::appends_inside;
}

void dunmar_lib_sql(const char* statement) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) {
    checks::enter("dunmar_lib_sql");
    checks::statement(statement);
  }
  // Each statement rewinds the ledger, so a second statement gets the same rows from the first one
  // on.
  h.rows_open = true;
  h.next_ledger_row = 0;
  if (!mh::recording(h)) return;
  h.statements.emplace_back(statement);
  h.calls.emplace_back("sql");
}

const char* dunmar_lib_error(void) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) checks::enter("dunmar_lib_error");
  return mh::answer(h, mh::kLibError, h.lib_error.c_str());
}

const char* dunmar_lib_backend_error(void) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) checks::enter("dunmar_lib_backend_error");
  return mh::answer(h, mh::kLibBackendError, h.lib_backend_error.c_str());
}

int dunmar_lib_next(void) {
  using namespace tervok;
  MemoryHost& h = MemoryHost::current();
  // The hot path: only LIB, which this call rewrites, is checked here; the
  // others are checked on the next other call and when the run returns.
  if (mh::checking(h)) checks::enter_lib("dunmar_lib_next");
  if (mh::recording(h)) h.calls.emplace_back("next");
  // An error text ends the rows at once, unless the test asks for a failed statement that still
  // serves them.
  const bool failed = !h.lib_error.empty() && !h.failed_statement_serves_rows;
  // With two rows the calls after a statement answer 0, 0, end_of_rows, and then end_of_rows again
  // until the next statement, leaving LIB as the last row set it.
  if (!h.rows_open || failed || h.next_ledger_row >= h.ledger.size()) {
    h.rows_open = false;
    return h.end_of_rows;
  }
  const mh::LedgerRow& row = h.ledger[h.next_ledger_row++];
  unsigned char* lib = mh::record_of(h, DUNMAR_LIB);
  host::write_real(lib, host::lib::Valor.offset, row.valor);
  host::write_real(lib, host::lib::Valor_Excluido.offset, row.valor_excluido);
  mh::put_raw(lib, host::lib::Referencia, row.referencia);
  if (mh::checking(h)) checks::accept_lib();
  return 0;
}

void dunmar_rru_append(void) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) checks::enter("dunmar_rru_append");
  if (!mh::recording(h)) return;
  // The length is given, so a line keeps its full kRruSize bytes, NULs and padding included.
  h.trace_lines.emplace_back(reinterpret_cast<const char*>(mh::record_of(h, DUNMAR_RRU)),
                             tervok::host::kRruSize);
  h.calls.emplace_back("trace");
}

void dunmar_stop(const char* text) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) checks::enter("dunmar_stop");
  if (!mh::recording(h)) return;
  h.prompts.emplace_back(text);
  h.calls.emplace_back("stop");
}

void dunmar_set_clipboard(const char* text) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) {
    checks::enter("dunmar_set_clipboard");
    // Before any statement the view is empty, and a non-empty text then fails the check.
    checks::clipboard(text, h.statements.empty() ? std::string_view() : h.statements.back());
  }
  if (!mh::recording(h)) return;
  h.clipboard.emplace_back(text);
  h.calls.emplace_back("clipboard");
}

const char* LEERVSV(const char* name, unsigned char flag, const char* description,
                    const char* type, const char* default_value) {
  MemoryHost& h = MemoryHost::current();
  const auto found = h.settings.find(std::string_view(name));
  if (mh::checking(h)) {
    checks::enter("LEERVSV");
    checks::setting_known(found != h.settings.end(), "LEERVSV", name);
  }
  if (mh::recording(h)) {
    h.settings_read.emplace_back(name);
    h.setting_calls.push_back({name, flag, description, type, default_value});
  }
  // A name the test did not set falls back to the caller's default; in the checking mode
  // setting_known has already aborted.
  return mh::answer(h, mh::kLeervsv,
                    found != h.settings.end() ? found->second.c_str() : default_value);
}

const char* VARCPTGEN(const char* concept_code, const char* text1, const char* text2,
                      const char* name, unsigned char flag) {
  MemoryHost& h = MemoryHost::current();
  const auto found = h.concept_settings.find(mh::TextPairView(concept_code, name));
  if (mh::checking(h)) {
    checks::enter("VARCPTGEN");
    checks::concept_setting(concept_code);
    checks::setting_known(found != h.concept_settings.end(), "VARCPTGEN", name);
  }
  if (mh::recording(h)) {
    h.concept_setting_calls.push_back({concept_code, text1, text2, name, flag});
  }
  return mh::answer(h, mh::kVarcptgen,
                    found != h.concept_settings.end() ? found->second.c_str() : text1);
}

double O_SLDMSP(const char* loan, const char* concept_code, unsigned char flag1,
                unsigned char flag2) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) {
    checks::enter("O_SLDMSP");
    checks::balance(loan, concept_code);
  }
  // Counted and logged before the throw below, so a test can see the call that failed.
  ++h.balance_reads;
  if (mh::recording(h)) h.balance_calls.push_back({loan, concept_code, flag1, flag2});
  if (h.throw_on_balance) throw std::bad_alloc();
  // Scripted balances take over from the map and repeat: after 900 and 400 from a list of those
  // two, the next read gets 900 again.
  if (!h.balance_turns.empty()) return h.balance_turns[h.balance_turn++ % h.balance_turns.size()];
  const auto found = h.balances.find(mh::TextPairView(loan, concept_code));
  return found != h.balances.end() ? found->second : 0.0;
}

int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char* direction) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) {
    checks::enter("O_FCHCOMERCIAL");
    checks::commercial(direction);
  }
  if (mh::recording(h)) h.commercial_calls.push_back({day, days, direction});
  if (h.commercial_answer) return *h.commercial_answer;
  return tervok::commercial_days_from_days(day, days, std::string_view(direction) == "+");
}

// Quotes the SQL way: a quote inside the value is doubled.
const char* FNSQLFMT(const char* value) {
  MemoryHost& h = MemoryHost::current();
  if (mh::checking(h)) {
    checks::enter("FNSQLFMT");
    checks::literal(value);
  }
  // Advances even when no scripted literals are set, since it also picks the buffer below.
  const std::size_t turn = h.literal_turn++;
  if (!h.sql_literal_turns.empty()) {
    return mh::answer(h, mh::kFnsqlfmt,
                      h.sql_literal_turns[turn % h.sql_literal_turns.size()].c_str());
  }
  // Two copies in turn: the run appends each literal before the next call.
  std::string& literal = h.returned_text[turn % 2];
  // Successive calls alternate between buffers 0 and 1, so a literal lasts until the second call
  // after it. In the checking mode it lasts just until the next call, since answer() copies into a
  // single slot.
  mh::quote_into(literal, value);
  return mh::answer(h, mh::kFnsqlfmt, literal.c_str());
}

}  // extern "C"
