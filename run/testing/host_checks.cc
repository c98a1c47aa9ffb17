/*
 * Watches one run through the host interface and aborts the process at the first breach.
 * begin_checked_run copies the host's records and entry buffer into heap blocks, with a snapshot
 * beside each block. While the run is on, the services compare blocks with snapshots through enter
 * or enter_lib, then check their arguments against what begin_checked_run noted. end_checked_run
 * makes a last comparison and copies the blocks back to the host. The state sits in one unlocked
 * global, so a second run may begin only after the first has ended.
 */
#include "run/testing/host_checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text.h"
#include "host/services.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {

void breach(const std::string& what) {
  std::fprintf(stderr, "host breach: %s\n", what.c_str());
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace {

// One record as the host hands it out: its bytes, what they were when the
// host last set them, and which of them the run may write.
struct Record {
  const char* name = "";
  std::size_t size = 0;
  std::unique_ptr<unsigned char[]> bytes;    // exactly `size` bytes
  std::vector<unsigned char> before;         // as the host last left them
  std::vector<const host::FieldDef*> field;  // per byte: its listed field, or null
  std::vector<char> writable;                // per byte: the run may write it

  // Copies `content` into a fresh block and makes it the snapshot too, with no byte writable, so
  // an allow() made before this call is lost. `content` must hold at least `bytes_size` bytes.
  void reset(const char* record_name, const unsigned char* content, std::size_t bytes_size,
             std::span<const host::FieldDef> fields) {
    name = record_name;
    size = bytes_size;
    bytes.reset(new unsigned char[size]);
    std::memcpy(bytes.get(), content, size);
    before.assign(content, content + size);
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
    if (std::memcmp(bytes.get(), before.data(), size) == 0) return;
    for (std::size_t i = 0; i < size; ++i) {
      if (bytes[i] == before[i] || writable[i]) continue;
      char what[160];
      std::snprintf(what, sizeof what, "%s byte %zu written (%s%s)", name, i,
                    field[i] ? field[i]->column : "outside every listed field",
                    field[i] ? ", a field the run only reads" : "");
      breach(what);
    }
    // What differs here was writable, so it joins the snapshot and later checks start from it.
    accept();
  }
  // Takes the current bytes as the host's own (after the host wrote them).
  void accept() { std::memcpy(before.data(), bytes.get(), size); }
};

// RRU must match exactly, since dunmar_rru_append reads kRruSize bytes from the block. The others
// may be shorter than the host's records, whose remaining bytes the copy back leaves alone.
static_assert(kMspBytes <= host::kMspSize && kCmpBytes <= host::kCmpSize &&
              kCprBytes <= host::kCprSize && kTnmBytes <= host::kTnmSize &&
              kLibBytes <= host::kLibSize && kRruBytes == host::kRruSize &&
              kTabNBytes <= host::kTabNEntrySize,
              "a checked record is copied back into the host's records");

constexpr int kTextSlots = 5;
constexpr std::size_t kStatementCapacity = 10039;

struct CheckedRun {
  bool running = false;
  Record msp, cmp, cpr, tnm, lib, rru, entry;
  // Kept apart from MSP's snapshot, which moves on as checks accept changes, so that
  // end_checked_run can still tell whether F_Ult_Int changed.
  std::vector<unsigned char> msp_at_start;
  std::string employee, loan, capital_concept;
  // Interest, capital, charge: what Concepto must hold, and whether the
  // concept code is blank (then nothing may be posted under it).
  std::string concept_prefix[3];
  bool concept_blank[3] = {};
  // Lowest kind still open for posting: 0 at the start, 3 once a charge is posted.
  int next_kind = 0;
  std::unique_ptr<char[]> returned[kTextSlots];
};

CheckedRun run;

void require_running(const char* function) {
  if (!run.running) breach(std::string(function) + " called outside a run");
}

void check_records() {
  for (Record* r : {&run.msp, &run.cmp, &run.cpr, &run.tnm, &run.lib, &run.rru, &run.entry}) {
    r->check();
  }
}

std::string field_text(const Record& r, const host::FieldDef& f) {
  return std::string(host::read_text(r.bytes.get(), f));
}

}  // namespace

void begin_checked_run(MemoryHost& h) {
  h.mode = HostMode::kChecking;
  run.msp.reset("MSP", h.msp.data(), kMspBytes, host::msp::kFields);
  run.cmp.reset("CMP", h.cmp.data(), kCmpBytes, host::cmp::kFields);
  run.cpr.reset("CPR", h.cpr.data(), kCprBytes, host::cpr::kFields);
  run.tnm.reset("TNM", h.tnm.data(), kTnmBytes, host::tnm::kFields);
  run.lib.reset("LIB", h.lib.data(), kLibBytes, host::lib::kFields);
  run.rru.reset("RRU", h.rru.data(), kRruBytes, kRruFields);
  run.rru.allow(host::rru::Linea);
  run.entry.reset("GLO:TAB_N entry", tab_n_entry().data(), kTabNBytes, kTabNFields);
  run.entry.allow(host::tab_n::Concepto);
  run.entry.allow(host::tab_n::Importe);
  run.msp_at_start.assign(h.msp.data(), h.msp.data() + kMspBytes);

  const unsigned char* m = run.msp.bytes.get();
  // The right to write rests on the value at the start: a loan whose F_Ult_Int is already 28
  // February 2027 keeps the field read-only for the whole run.
  if (host::read_date(m, host::msp::F_Ult_Int.offset) == 0) run.msp.allow(host::msp::F_Ult_Int);
  if (host::read_long(m, host::msp::Per_I.offset) == 0) run.msp.allow(host::msp::Per_I);

  run.employee = field_text(run.msp, host::msp::EMPLEADO);
  run.loan = field_text(run.msp, host::msp::N_PRESTAMO);
  run.capital_concept = field_text(run.cmp, host::cmp::Cpt_Capital);
  // The index is the kind that posting() steps through, so this order is the order postings must
  // keep.
  const host::FieldDef* concepts[3] = {&host::cmp::Cpt_Interes, &host::cmp::Cpt_Capital,
                                       &host::cmp::Cpt_Cargo};
  for (int k = 0; k < 3; ++k) {
    const std::string code = field_text(run.cmp, *concepts[k]);
    // Concepto has 5 bytes, one of them for the NUL, so a code \"INTER\" is expected as \"INTE\",
    // while \"INT\" stays whole.
    run.concept_prefix[k] = code.substr(0, 4);
    run.concept_blank[k] = tervok::is_blank(code);
  }
  run.next_kind = 0;
  for (auto& block : run.returned) block.reset();
  run.running = true;
}

void end_checked_run(MemoryHost& h) {
  require_running("end_checked_run");
  // Catches writes made after the run's last service call.
  check_records();
  run.running = false;
  const unsigned char* m = run.msp.bytes.get();
  const std::size_t at = host::msp::F_Ult_Int.offset;
  // The per-byte rights cannot judge a value, so a changed date is compared with the loan date
  // here: for a loan of 10 January 2026, that is the one value an empty F_Ult_Int may take. Left
  // untouched, it passes.
  if (std::memcmp(m + at, run.msp_at_start.data() + at, 4) != 0 &&
      host::read_date(m, at) != host::read_date(m, host::msp::F_Prestamo.offset)) {
    breach("MSP:F_Ult_Int filled with a date other than the loan date");
  }
  for (auto [block, record] : {std::pair{&run.msp, h.msp.data()}, {&run.cmp, h.cmp.data()},
                               {&run.cpr, h.cpr.data()}, {&run.tnm, h.tnm.data()},
                               {&run.lib, h.lib.data()}, {&run.rru, h.rru.data()},
                               {&run.entry, tab_n_entry().data()}}) {
    std::memcpy(record, block->bytes.get(), block->size);
  }
}

namespace checks {

// A stray write is reported at a service call after it, so its cause lies between the previous
// check and this call.
void enter(const char* function) {
  require_running(function);
  check_records();
}

void enter_lib(const char* function) {
  require_running(function);
  run.lib.check();
}

// Without this the next check would take the row the host just wrote for a write by the run, as no
// LIB byte is writable.
void accept_lib() { run.lib.accept(); }

unsigned char* record(int which) {
  switch (which) {
    case DUNMAR_MSP: return run.msp.bytes.get();
    case DUNMAR_CMP: return run.cmp.bytes.get();
    case DUNMAR_CPR: return run.cpr.bytes.get();
    case DUNMAR_TNM: return run.tnm.bytes.get();
    case DUNMAR_LIB: return run.lib.bytes.get();
    case DUNMAR_RRU: return run.rru.bytes.get();
  }
  breach("dunmar_record asked for record " + std::to_string(which));
}

unsigned char* entry() { return run.entry.bytes.get(); }

void posting(const unsigned char* e) {
  const auto& concepto_field = host::tab_n::Concepto;
  // Must come before the string below is built, which reads up to a NUL wherever that lies.
  if (std::memchr(e + concepto_field.offset, 0, concepto_field.width) == nullptr) {
    breach("posted Concepto has no NUL within its 5 bytes");
  }
  const std::string concepto(reinterpret_cast<const char*>(e + concepto_field.offset));
  const double importe = host::read_real(e, host::tab_n::Importe.offset);
  if (!std::isfinite(importe) || !(importe > 0)) {
    breach("posted Importe " + std::to_string(importe) + " is not a finite amount above 0");
  }
  // Skips kinds whose code is blank or does not match. With INT, CAP and a blank charge, posting
  // INT moves next_kind to 1 and CAP moves it to 2; a second INT then finds no match from 2 on and
  // is a breach.
  int kind = run.next_kind;
  while (kind < 3 && (concepto != run.concept_prefix[kind] || run.concept_blank[kind])) ++kind;
  if (kind == 3) {
    breach("posting \"" + concepto +
           "\" is not the next of interest, capital, charge in that order");
  }
  run.next_kind = kind + 1;
}

void statement(std::string_view text) {
  if (text.size() > kStatementCapacity) breach("statement longer than the run's buffer");
}

void clipboard(std::string_view text, std::string_view last_statement) {
  if (text != last_statement) breach("the clipboard did not get the statement");
}

void setting_known(bool known, const char* function, const char* name) {
  if (!known) breach(std::string(function) + " asked for unknown setting " + name);
}

void concept_setting(const char* concept_code) {
  if (run.capital_concept != concept_code) {
    breach("VARCPTGEN asked for a concept other than CMP:Cpt_Capital");
  }
}

void balance(const char* loan, const char* concept_code) {
  if (run.loan != loan || run.capital_concept != concept_code) {
    breach("O_SLDMSP asked for another loan or concept than MSP:N_PRESTAMO, CMP:Cpt_Capital");
  }
}

void literal(const char* value) {
  if (run.employee != value && run.loan != value) {
    breach("FNSQLFMT got a value other than MSP:EMPLEADO or MSP:N_PRESTAMO");
  }
}

void commercial(const char* direction) {
  if (std::string_view(direction) != "+") breach("O_FCHCOMERCIAL moved backward");
}

// The assignment frees the old block after the copy is made, so `text` may itself lie in that old
// block. The new block ends right at the NUL, which leaves no slack for reading past it.
const char* give(int slot, const char* text) {
  const std::size_t size = std::strlen(text);
  std::unique_ptr<char[]> block(new char[size + 1]);
  std::memcpy(block.get(), text, size + 1);
  run.returned[slot] = std::move(block);
  return run.returned[slot].get();
}

}  // namespace checks
}  // namespace tervok::testing
