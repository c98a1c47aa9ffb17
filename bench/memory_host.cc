/*
 * Stands in for the payroll host by answering its service calls from one in-memory object, with no
 * database behind it. The caller fills that object with records, settings, a balance and ledger
 * rows; a ledger statement rewinds the row cursor, and each fetch then copies one row into the
 * shared ledger record. Postings and statements are only tallied there. Since all the functions
 * share this state without a lock, calls must not overlap.
 */
#include "bench/memory_host.h"

#include <cstring>

#include "common/commercial_date.h"
#include "host/services.h"

namespace tervok::bench {

MemoryHost the_memory_host;

// Clears the whole field first, so that a shorter value leaves nothing of the previous one behind.
void set_text(unsigned char* record, const host::FieldDef& f, const char* value) {
  std::memset(record + f.offset, 0, f.width);
  store_terminated(record + f.offset, f.width, value);
}

// A date takes four bytes: day, month, then the year as a 16-bit number in the machine's byte
// order. memcpy is used because the year's position in the record need not be aligned.
void set_date(unsigned char* record, const host::FieldDef& f, int year, unsigned month,
              unsigned day) {
  record[f.offset] = static_cast<unsigned char>(day);
  record[f.offset + 1] = static_cast<unsigned char>(month);
  const int16_t y = static_cast<int16_t>(year);
  std::memcpy(record + f.offset + 2, &y, 2);
}

namespace {

const char* find(const std::vector<NamedText>& table, const char* name, const char* otherwise) {
  for (const NamedText& t : table) {
    if (std::strcmp(t.name.c_str(), name) == 0) return t.value.c_str();
  }
  return otherwise;
}

}  // namespace

}  // namespace tervok::bench

// ---- the host's services, over the MemoryHost ----

using tervok::bench::memory_host;
using tervok::bench::MemoryHost;

extern "C" {

unsigned char* dunmar_record(int record) {
  MemoryHost& h = memory_host();
  return h.record(record);
}

unsigned char* dunmar_tab_n_entry(void) { return memory_host().tab_n_entry.data(); }

// Reads the amount the caller has already put in the entry buffer and adds it to the total; the
// entry itself is not kept.
void dunmar_tab_n_append(void) {
  MemoryHost& h = memory_host();
  ++h.postings;
  h.posted_total += tervok::host::read_real(h.tab_n_entry.data(),
                                            tervok::host::tab_n::Importe.offset);
}

// The SQL text is ignored: whatever the statement, the same ledger rows are served again from the
// first.
void dunmar_lib_sql(const char*) {
  MemoryHost& h = memory_host();
  ++h.statements;
  h.next_ledger_row = 0;
}

const char* dunmar_lib_error(void) { return ""; }
const char* dunmar_lib_backend_error(void) { return ""; }

// Returns 0 with a row loaded and 1 at the end. Only these three fields are written, so the
// record's other fields keep their earlier contents.
int dunmar_lib_next(void) {
  using namespace tervok;
  MemoryHost& h = memory_host();
  if (h.next_ledger_row >= h.ledger.size()) return 1;
  const bench::MemoryLedgerRow& row = h.ledger[h.next_ledger_row++];
  host::write_real(h.lib.data(), host::lib::Valor.offset, row.valor);
  host::write_real(h.lib.data(), host::lib::Valor_Excluido.offset, row.valor_excluido);
  bench::set_text(h.lib.data(), host::lib::Referencia, row.referencia);
  return 0;
}

void dunmar_rru_append(void) {}
// Returns to the caller, so a run is not ended here.
void dunmar_stop(const char*) {}
void dunmar_set_clipboard(const char*) {}

const char* LEERVSV(const char* name, unsigned char, const char*, const char*,
                    const char* default_value) {
  return tervok::bench::find(memory_host().settings, name, default_value);
}

const char* VARCPTGEN(const char* concept_code, const char* text1, const char*, const char* name,
                      unsigned char) {
  // Keyed "concept\nname".
  for (const tervok::bench::NamedText& t : memory_host().concept_settings) {
    const char* key = t.name.c_str();
    // Matches the concept in place, without building a key. The newline must follow at once, so
    // concept "ANT" does not match a key that starts "ANTC\n".
    const char* c = concept_code;
    while (*c && *c == *key) ++c, ++key;
    if (*c == 0 && *key == '\n' && std::strcmp(key + 1, name) == 0) return t.value.c_str();
  }
  return text1;
}

// One balance is held; any other loan or concept gets 0.
double O_SLDMSP(const char* loan, const char* concept_code, unsigned char, unsigned char) {
  const MemoryHost& h = memory_host();
  return std::strcmp(h.balance_loan.c_str(), loan) == 0 &&
                 std::strcmp(h.balance_concept.c_str(), concept_code) == 0
             ? h.balance
             : 0.0;
}

int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char* direction) {
  return tervok::commercial_days_from_days(day, days, direction[0] == '+' && direction[1] == 0);
}

// Quotes the SQL way, a quote doubled, into one of two fixed buffers (the
// run appends each literal before it asks for the next).
const char* FNSQLFMT(const char* value) {
  MemoryHost& h = memory_host();
  // Switching buffers keeps a result intact through one further call; the second call after it
  // overwrites it.
  h.literal_slot ^= 1;
  char* out = h.literal[h.literal_slot];
  char* const end = out + sizeof h.literal[0] - 2;
  char* p = out;
  *p++ = '\'';
  // A pass may write two bytes, so it stops early enough to leave room for the closing quote and
  // the terminator; a longer value is cut. O'Neil becomes 'O''Neil'.
  for (const char* c = value; *c && p < end - 1; ++c) {
    if (*c == '\'') *p++ = '\'';
    *p++ = *c;
  }
  *p++ = '\'';
  *p = 0;
  return out;
}

}  // extern "C"
