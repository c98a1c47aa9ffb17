// A lean in-memory host for timing the run: it defines every host service
// (host/services.h) over one MemoryHost, answering from a few fixed slots
// with no allocation and no record keeping, so that what a timed call costs
// is the plug-in's own work.
//
// The settings, the concept settings and the balance are small fixed tables
// searched by exact text; the ledger serves the same rows to every
// statement; postings are counted and summed, nothing else.
//
// Thread-safety: none. One thread uses the host at a time (the benchmark's).
#ifndef TERVOK_BENCH_MEMORY_HOST_H_
#define TERVOK_BENCH_MEMORY_HOST_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "host/records.h"

namespace tervok::bench {

struct NamedText {
  std::string name;
  std::string value;
};

struct MemoryLedgerRow {
  double valor = 0;
  double valor_excluido = 0;
  const char* referencia = "";
};

struct MemoryHost : host::RecordBuffers {
  std::array<unsigned char, host::kTabNEntrySize> tab_n_entry{};

  std::vector<NamedText> settings;          // LEERVSV: name -> value
  std::vector<NamedText> concept_settings;  // VARCPTGEN: concept + "\n" + name -> value
  std::string balance_loan, balance_concept;  // O_SLDMSP answers balance for these,
  double balance = 0;                          // 0 for any other
  std::vector<MemoryLedgerRow> ledger;      // served for every statement

  // What the runs did.
  long postings = 0;
  double posted_total = 0;
  long statements = 0;

  // Internals of the services.
  std::size_t next_ledger_row = 0;
  char literal[2][128] = {};
  int literal_slot = 0;
};

// The one host the services answer from.
extern MemoryHost the_memory_host;
inline MemoryHost& memory_host() { return the_memory_host; }

// Sets a text field of a record, NUL-terminated and cut to its width.
void set_text(unsigned char* record, const host::FieldDef& f, const char* value);
// Sets a DATE field.
void set_date(unsigned char* record, const host::FieldDef& f, int year, unsigned month,
              unsigned day);

}  // namespace tervok::bench

#endif  // TERVOK_BENCH_MEMORY_HOST_H_
