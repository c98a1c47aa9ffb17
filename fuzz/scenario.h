// A fuzz scenario: everything a host hands one loan run (records, setting
// texts, balances, commercial dates, SQL literals, the statement's error
// texts and the ledger rows), decoded from a fuzzer's input bytes.
//
// Every input decodes to a scenario: an input that ends early leaves the
// rest zero or empty. Layout, in order:
//   options      1 byte: bit 0 run with an observer; bit 1 O_FCHCOMERCIAL
//                answers `commercial` instead of the commercial reckoning
//   records      MSP, CMP, CPR, TNM, LIB and the GLO:TAB_N entry, each
//                exactly k*Bytes long (up to the end of its last listed
//                field), raw
//   rru_fill     1 byte: every byte of RRU at the start
//   8 texts      "Msp:CtlPag", "Msp:VerificaPag", "MSP:TpCalcInt",
//                "MSPDEBUGINT", the two FNSQLFMT answers, dunmar_lib_error,
//                dunmar_lib_backend_error
//   4 amounts    the O_SLDMSP answers, given in turn (the fifth call gets
//                the first again)
//   commercial   4 bytes, int32 little-endian
//   end_of_rows  1 byte: what dunmar_lib_next returns once the rows are
//                out, as a signed byte (0 reads as 1)
//   row_count    1 byte
//   rows         each 2 amounts (Valor, Valor_Excluido) and 21 raw bytes of
//                Referencia; when fewer rows are given than the count, the
//                given ones repeat; with none given there are none
// A text is a length byte n: n <= 240 is followed by n bytes; n > 240 by
// one byte that is repeated (n - 240) * 1000 times (texts longer than any
// capacity of the run). An amount is a selector byte s: s < kSpecialCount
// stands for special value s (NaN, infinities, extremes, ties, ...);
// otherwise 8 bytes of an IEEE double follow.
//
// encode() is the inverse of decode() for the scenarios it accepts (the
// seed generator writes the committed corpus with it).
//
// Thread-safety: pure functions.
#ifndef TERVOK_FUZZ_SCENARIO_H_
#define TERVOK_FUZZ_SCENARIO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/records.h"
#include "run/testing/host_checks.h"

namespace tervok::fuzz {

// The records' sizes are the checking host's (run/testing/host_checks.h):
// each up to the end of its last listed field.
using testing::kCmpBytes;
using testing::kCprBytes;
using testing::kLibBytes;
using testing::kMspBytes;
using testing::kRruBytes;
using testing::kTabNBytes;
using testing::kTnmBytes;

inline constexpr std::size_t kMaxRows = 255;
inline constexpr std::size_t kSpecialCount = 24;
// Returns special amount `index`. REQUIRES: index < kSpecialCount.
double special_amount(std::size_t index);

enum Option : uint8_t { kWithObserver = 1, kArbitraryCommercial = 2 };

struct LedgerRow {
  double valor = 0;
  double valor_excluido = 0;
  std::array<unsigned char, host::lib::Referencia.width> referencia{};
};

struct Scenario {
  uint8_t options = 0;
  std::array<unsigned char, kMspBytes> msp{};
  std::array<unsigned char, kCmpBytes> cmp{};
  std::array<unsigned char, kCprBytes> cpr{};
  std::array<unsigned char, kTnmBytes> tnm{};
  std::array<unsigned char, kLibBytes> lib{};
  std::array<unsigned char, kTabNBytes> tab_n_entry{};
  uint8_t rru_fill = 0;
  std::string ctl_pag, verifica_pag, tp_calc_int, debug_int;
  std::array<std::string, 2> sql_literals;
  std::string lib_error, lib_backend_error;
  std::array<double, 4> balances{};
  int32_t commercial = 0;
  int8_t end_of_rows = 1;
  std::size_t row_count = 0;
  std::vector<LedgerRow> rows;
};

// Returns the scenario that `size` bytes at `data` stand for.
Scenario decode(const uint8_t* data, std::size_t size);

// Returns the bytes that decode to `s`. Texts longer than 240 bytes must be
// one byte repeated a whole number of thousands (up to 15,000) of times;
// amounts equal to a special value are written as its selector.
std::string encode(const Scenario& s);

}  // namespace tervok::fuzz

#endif  // TERVOK_FUZZ_SCENARIO_H_
