// The checking mode of the in-memory host (run/testing/memory_host.h): on
// every call the run makes, and once the run has returned, it checks that
// the run kept to its side of the host interface. Any breach is printed and
// ends the process with abort(), which a fuzzer reports as a crash.
//
// What is checked:
//   - No record byte outside the listed fields (host/records.h kFields,
//     RRU:Linea, GLO:TAB_N Concepto and Importe) is ever written; nor any
//     listed field that the run only reads (all of CMP, CPR, TNM and LIB,
//     every MSP field but F_Ult_Int and Per_I). MSP:F_Ult_Int is written
//     only when it was empty at the start, and then with the loan date;
//     MSP:Per_I only when it was 0.
//   - Every posting: Concepto NUL-terminated within its 5 bytes and the
//     first 4 characters of the interest, capital or charge concept code,
//     which is not blank; the three kinds in that order, each at most once;
//     Importe finite and above zero.
//   - The statement fits the run's buffer (10,039 characters); the clipboard
//     gets that statement; settings are asked only by the names the host
//     was given, concept settings only of CMP:Cpt_Capital; balances only of
//     MSP:N_PRESTAMO's CMP:Cpt_Capital; FNSQLFMT only quotes MSP:EMPLEADO or
//     MSP:N_PRESTAMO; commercial dates only forward ("+"); no service is
//     called outside a run.
// Each record is its own heap block of exactly the bytes that its listed
// fields span, so AddressSanitizer reports any access past its end, and
// every text the host returns is a fresh block freed at the next call of
// the same function, so a text kept past its lifetime is reported too.
//
// Thread-safety: none; one checked run at a time, on one thread.
#ifndef TERVOK_RUN_TESTING_HOST_CHECKS_H_
#define TERVOK_RUN_TESTING_HOST_CHECKS_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "host/records.h"

namespace tervok::testing {

struct MemoryHost;

// Returns the end of the last of `fields`: the least size of a record that
// holds them all.
constexpr std::size_t end_of(std::span<const host::FieldDef> fields) {
  std::size_t end = 0;
  for (const host::FieldDef& f : fields) {
    if (f.offset + f.width > end) end = f.offset + f.width;
  }
  return end;
}

inline constexpr host::FieldDef kTabNFields[] = {host::tab_n::Concepto,
                                                 host::tab_n::Importe};
inline constexpr host::FieldDef kRruFields[] = {host::rru::Linea};

// The records' sizes in the checking mode: up to the end of their last
// listed field.
inline constexpr std::size_t kMspBytes = end_of(host::msp::kFields);
inline constexpr std::size_t kCmpBytes = end_of(host::cmp::kFields);
inline constexpr std::size_t kCprBytes = end_of(host::cpr::kFields);
inline constexpr std::size_t kTnmBytes = end_of(host::tnm::kFields);
inline constexpr std::size_t kLibBytes = end_of(host::lib::kFields);
inline constexpr std::size_t kTabNBytes = end_of(kTabNFields);
inline constexpr std::size_t kRruBytes = end_of(kRruFields);

// Puts `h` (the calling thread's host) in the checking mode for one run:
// its records and the entry buffer, as they now are, become the exact-size
// blocks that the services hand out.
void begin_checked_run(MemoryHost& h);

// Checks the records once the run has returned and copies the blocks back
// into `h`'s records and entry buffer. REQUIRES: begin_checked_run(h).
void end_checked_run(MemoryHost& h);

// Prints `what` and aborts.
[[noreturn]] void breach(const std::string& what);

// ---- the checks, as the services call them in the checking mode ----
namespace checks {

// Fails outside a run or on a record byte written that the run may not
// write.
void enter(const char* function);
// Fails outside a run or on a LIB byte written (the hot path of the rows).
void enter_lib(const char* function);
// Takes LIB as the host just wrote it.
void accept_lib();
// The exact-size block of record `which`; a breach for an unknown record.
unsigned char* record(int which);
unsigned char* entry();
// Checks the entry about to be posted.
void posting(const unsigned char* entry);
void statement(std::string_view text);
void clipboard(std::string_view text, std::string_view last_statement);
void setting_known(bool known, const char* function, const char* name);
void concept_setting(const char* concept_code);
void balance(const char* loan, const char* concept_code);
void literal(const char* value);
void commercial(const char* direction);
// Returns `text` in a fresh block of `slot`, freeing the one the slot
// returned before.
const char* give(int slot, const char* text);

}  // namespace checks
}  // namespace tervok::testing

#endif  // TERVOK_RUN_TESTING_HOST_CHECKS_H_
