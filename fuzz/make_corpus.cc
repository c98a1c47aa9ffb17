// Writes the seed corpus of the fuzz target: a handful of scenarios that
// reach every step of the run, and some that hand it hostile values.
//
//   make_fuzz_corpus DIR   writes DIR/seed-NN-name, one file per scenario
//
// The committed fuzz/corpus/ was made with it; run it again after changing
// the scenario layout (fuzz/scenario.h).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/day_number.h"
#include "common/text.h"
#include "fuzz/scenario.h"
#include "host/records.h"

namespace tervok::fuzz {
namespace {

using host::FieldDef;
using Limits = std::numeric_limits<double>;

template <std::size_t N>
void set_text(std::array<unsigned char, N>& r, const FieldDef& f, std::string_view v) {
  std::memset(r.data() + f.offset, 0, f.width);
  store_terminated(r.data() + f.offset, f.width, v);
}
template <std::size_t N>
void set_real(std::array<unsigned char, N>& r, const FieldDef& f, double v) {
  host::write_real(r.data(), f.offset, v);
}
template <std::size_t N>
void set_long(std::array<unsigned char, N>& r, const FieldDef& f, int32_t v) {
  host::write_long(r.data(), f.offset, v);
}
template <std::size_t N>
void set_date(std::array<unsigned char, N>& r, const FieldDef& f, int y, unsigned m, unsigned d) {
  host::write_date(r.data(), f.offset, days_from_civil(y, m, d));
}

LedgerRow row(double valor, double excluido, std::string_view referencia) {
  LedgerRow r;
  std::memcpy(r.referencia.data(), referencia.data(),
              std::min(referencia.size(), r.referencia.size()));
  r.valor = valor;
  r.valor_excluido = excluido;
  return r;
}

// Installment 500 on a 15-day payroll of a 15-day type (1-15 March 2027),
// control off, interest mode "A" at 24 %, commercial convention, period
// method, balance 900, no ledger rows, no charge: interest 9, capital 491.
Scenario typical() {
  namespace msp = host::msp;
  Scenario s;
  set_text(s.msp, msp::EMPLEADO, "E001");
  set_text(s.msp, msp::N_PRESTAMO, "P001");
  set_date(s.msp, msp::F_Prestamo, 2026, 1, 10);
  set_real(s.msp, msp::Valor_Prestamo, 5000);
  set_long(s.msp, msp::Amortizacion, 15);
  set_text(s.msp, msp::Tp_Interes, "A");
  set_real(s.msp, msp::Tasa_Interes, 24);
  set_date(s.msp, msp::F_Ult_Dscto, 2027, 2, 28);
  set_date(s.msp, msp::F_Ult_Int, 2027, 2, 28);
  set_long(s.msp, msp::Per_I, 15);
  set_real(s.msp, msp::Cuota, 500);
  set_text(s.msp, msp::Tp_Calendario, "C");
  set_text(s.cmp, host::cmp::Cpt_Capital, "CAP");
  set_text(s.cmp, host::cmp::Cpt_Interes, "INT");
  set_date(s.cpr, host::cpr::F_Ini, 2027, 3, 1);
  set_date(s.cpr, host::cpr::F_Fin, 2027, 3, 15);
  set_real(s.tnm, host::tnm::Dias_Periodo, 15);
  set_real(s.tnm, host::tnm::Divisor_Cargo, 1);
  set_real(s.tnm, host::tnm::Factor_Cargo, 1);
  s.rru_fill = ' ';
  s.ctl_pag = s.verifica_pag = "No";
  s.tp_calc_int = "N";
  s.debug_int = "0";
  s.sql_literals = {"'E001'", "'P001'"};
  s.balances = {900, 900, 900, 900};
  return s;
}

std::vector<std::pair<std::string, Scenario>> seeds() {
  namespace msp = host::msp;
  std::vector<std::pair<std::string, Scenario>> all;
  all.emplace_back("typical", typical());

  // Elapsed days, calendar convention, mode "V", empty F_Ult_Int and
  // Per_I, diagnostic on, a charge; with the observer.
  Scenario s = typical();
  s.options = kWithObserver;
  s.tp_calc_int = "D";
  s.debug_int = "S";
  std::memset(s.msp.data() + msp::F_Ult_Int.offset, 0, 4);
  set_long(s.msp, msp::Per_I, 0);
  set_text(s.msp, msp::Tp_Calendario, "J");
  set_text(s.msp, msp::Tp_Interes, "V");
  set_real(s.msp, msp::Tasa_Cargo, 1.5);
  set_text(s.cmp, host::cmp::Cpt_Cargo, "CARGO");
  set_real(s.cmp, host::cmp::Tope_Prestamo, 1000);
  all.emplace_back("elapsed-days", s);

  // Elapsed days before a whole interest period has passed: the diagnostic.
  s = typical();
  s.tp_calc_int = "D";
  s.debug_int = "s";
  set_long(s.msp, msp::Per_I, 90);
  all.emplace_back("not-generated", s);

  // Payment control through "Msp:VerificaPag", installments of 30 days, a
  // blank last deduction, the trace line.
  s = typical();
  s.ctl_pag = "No";
  s.verifica_pag = "s";
  s.debug_int = "S";
  set_long(s.msp, msp::Amortizacion, 30);
  std::memset(s.msp.data() + msp::F_Ult_Dscto.offset, 0, 4);
  all.emplace_back("payment-control", s);

  // The ledger statement fails; pending rows counted and skipped.
  s = typical();
  set_real(s.msp, msp::Cuota, 800);
  s.balances = {1000, 1000, 1000, 1000};
  s.lib_error = "Table LIB not found";
  s.lib_backend_error = "no such table: LIB";
  s.row_count = 4;
  s.rows = {row(100, 30, "R1"), row(0, 0, "R2"), row(50, 0, "   "), row(-5, 0, "R4")};
  s.end_of_rows = -1;
  all.emplace_back("ledger-failure", s);

  // Non-finite and extreme amounts everywhere, arbitrary commercial dates.
  s = typical();
  s.options = kWithObserver | kArbitraryCommercial;
  s.commercial = std::numeric_limits<int32_t>::min();
  set_long(s.msp, msp::Amortizacion, std::numeric_limits<int32_t>::min());
  set_real(s.msp, msp::Cuota, Limits::quiet_NaN());
  set_real(s.msp, msp::Tasa_Interes, Limits::infinity());
  set_real(s.msp, msp::Valor_Prestamo, Limits::max());
  set_real(s.msp, msp::Tasa_Cargo, 1e300);
  set_text(s.msp, msp::Tp_Interes, "V");
  set_text(s.cmp, host::cmp::Cpt_Cargo, "CHG");
  set_real(s.cmp, host::cmp::Ajuste_Saldo, -Limits::max());
  set_real(s.tnm, host::tnm::Dias_Periodo, -1e300);
  set_real(s.tnm, host::tnm::Divisor_Cargo, Limits::denorm_min());
  s.balances = {Limits::quiet_NaN(), Limits::infinity(), -Limits::infinity(), Limits::max()};
  all.emplace_back("extreme-amounts", s);

  // Texts with no NUL in their width and answers longer than any buffer.
  s = typical();
  for (const FieldDef& f : msp::kFields) {
    if (f.type == host::FieldType::kText) std::memset(s.msp.data() + f.offset, 'S', f.width);
  }
  for (const FieldDef& f : host::cmp::kFields) {
    if (f.type == host::FieldType::kText) std::memset(s.cmp.data() + f.offset, 'C', f.width);
  }
  s.ctl_pag = s.verifica_pag = s.debug_int = std::string(15000, 'S');
  s.tp_calc_int = std::string(15000, 'D');
  s.sql_literals = {std::string(15000, '\''), std::string(3000, 'x')};
  s.lib_error = std::string(15000, 'E');
  s.lib_backend_error = std::string(1000, 'B');
  s.tab_n_entry.fill(0xEE);
  all.emplace_back("long-texts", s);

  // Many ledger rows whose pending total overflows.
  s = typical();
  s.row_count = kMaxRows;
  s.rows = {row(Limits::max(), -Limits::max(), "REF-OVERFLOW-NO-NUL!!"),
            row(1e300, 1e300, "R")};
  all.emplace_back("many-rows", s);

  // Every byte of every record set: nothing blank, no dates.
  s = typical();
  s.msp.fill(0xA5);
  s.cmp.fill(0x5A);
  s.cpr.fill(0xFF);
  s.tnm.fill(0x7F);
  s.lib.fill(0x01);
  s.rru_fill = 0;
  all.emplace_back("filled-records", s);
  return all;
}

}  // namespace
}  // namespace tervok::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
    return 2;
  }
  int n = 0;
  for (const auto& [name, scenario] : tervok::fuzz::seeds()) {
    char file[64];
    std::snprintf(file, sizeof file, "/seed-%02d-%s", ++n, name.c_str());
    std::ofstream out(argv[1] + std::string(file), std::ios::binary);
    const std::string bytes = tervok::fuzz::encode(scenario);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_fuzz_corpus: cannot write %s%s\n", argv[1], file);
      return 1;
    }
  }
  return 0;
}
