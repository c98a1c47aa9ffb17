// An in-memory host for fuzzing the loan run. It defines every host service
// of host/services.h over one Scenario and checks, on every call the run
// makes and once the run has returned, that the run kept to its side of the
// host interface. Any breach is printed and ends the process with abort(),
// which the fuzzer reports as a crash.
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
//     gets that statement; settings are asked only by their known names;
//     commercial dates only forward ("+").
// Each record is its own heap block of exactly the bytes that its listed
// fields span, so AddressSanitizer reports any access past its end, and
// every text the host returns is a fresh block freed at the next call of
// the same function, so a text kept past its lifetime is reported too.
//
// Thread-safety: none; one run at a time on one thread.
#ifndef TERVOK_FUZZ_FUZZ_HOST_H_
#define TERVOK_FUZZ_FUZZ_HOST_H_

#include <array>
#include <string>
#include <vector>

#include "fuzz/scenario.h"

namespace tervok::fuzz {

// What one run did, as the host saw it.
struct Outcome {
  std::vector<std::array<unsigned char, kTabNBytes>> postings;  // the appended entries
  std::vector<std::string> calls;       // services called, in order, with their texts
  std::vector<unsigned char> msp_after;  // MSP once the run has returned
  bool operator==(const Outcome&) const = default;
};

// Hands `scenario` to the host's services for one run. `scenario` must
// outlive the run.
void begin_run(const Scenario& scenario);

// Checks the records once the run has returned and returns what the run did.
Outcome end_run();

// Prints `what` and aborts.
[[noreturn]] void violation(const std::string& what);

}  // namespace tervok::fuzz

#endif  // TERVOK_FUZZ_FUZZ_HOST_H_
