// tervok_call_bench: the time of one run of a loan against an in-memory host,
// for each path through the run. Ends with the median of every path beside
// its target (under 1 microsecond).
//
// The loan is the typical one (installment 500 on a 15-day payroll of a
// 15-day type, interest mode "A" at 24 %, balance 900) with a charge on its
// amount, so that a due run posts three rows:
//   not_due          payment control on, installment monthly, not due yet
//   period_interest  the period method ("MSP:TpCalcInt" N)
//   elapsed_interest the elapsed-days method ("MSP:TpCalcInt" D)
// each due path with no ledger rows and with three pending ones.
//
// Arguments are Google Benchmark's (--benchmark_filter=..., and so on).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace {

using tervok::testing::HostMode;
using tervok::testing::MemoryHost;
using tervok::testing::set_date;
using tervok::testing::set_text;
namespace host = tervok::host;

constexpr double kTargetNs = 1000;

enum class Path { kNotDue, kPeriod, kElapsed };

void set_up(Path path, int ledger_rows) {
  MemoryHost& h = MemoryHost::current();
  h.reset();
  h.mode = HostMode::kLean;
  unsigned char* m = h.msp.data();
  set_text(m, host::msp::EMPLEADO, "E0001234");
  set_text(m, host::msp::N_PRESTAMO, "L000002468");
  set_date(m, host::msp::F_Prestamo, 2026, 1, 10);
  host::write_real(m, host::msp::Valor_Prestamo.offset, 5000);
  host::write_long(m, host::msp::Amortizacion.offset, 15);
  set_text(m, host::msp::Tp_Interes, "A");
  host::write_real(m, host::msp::Tasa_Interes.offset, 24);
  set_date(m, host::msp::F_Ult_Dscto, 2027, 2, 28);
  set_date(m, host::msp::F_Ult_Int, 2027, 1, 15);
  host::write_long(m, host::msp::Per_I.offset, 30);
  host::write_real(m, host::msp::Cuota.offset, 500);
  host::write_real(m, host::msp::Tasa_Cargo.offset, 4);
  set_text(m, host::msp::Tp_Calendario, "C");
  set_text(h.cmp.data(), host::cmp::Cpt_Capital, "CAP");
  set_text(h.cmp.data(), host::cmp::Cpt_Interes, "INT");
  set_text(h.cmp.data(), host::cmp::Cpt_Cargo, "CHG");
  host::write_real(h.cmp.data(), host::cmp::Tope_Prestamo.offset, 1000);
  set_date(h.cpr.data(), host::cpr::F_Ini, 2027, 3, 1);
  set_date(h.cpr.data(), host::cpr::F_Fin, 2027, 3, 15);
  host::write_real(h.tnm.data(), host::tnm::Dias_Periodo.offset, 15);
  host::write_real(h.tnm.data(), host::tnm::Divisor_Cargo.offset, 2);
  host::write_real(h.tnm.data(), host::tnm::Factor_Cargo.offset, 3);
  h.balances[{"L000002468", "CAP"}] = 900;
  h.settings = {{"MSP:TpCalcInt", path == Path::kElapsed ? "D" : "N"}, {"MSPDEBUGINT", "0"}};
  h.concept_settings = {{{"CAP", "Msp:CtlPag"}, path == Path::kNotDue ? "S" : "No"}};
  if (path == Path::kNotDue) {
    // A monthly installment last taken on 28 February: due again only in
    // the second half of March.
    host::write_long(m, host::msp::Amortizacion.offset, 30);
  }
  const tervok::testing::LedgerRow rows[] = {
      {150, 0, "ADV-17"}, {130, 30, "ADV-18"}, {90, 0, "ADV-19"}};
  for (int i = 0; i < ledger_rows; ++i) h.ledger.push_back(rows[i % 3]);
}

// Args: path, ledger rows.
void BM_RunLoan(benchmark::State& state) {
  const Path path = static_cast<Path>(state.range(0));
  set_up(path, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    tervok::run::run_loan(nullptr);
  }
  const MemoryHost& h = MemoryHost::current();
  state.counters["rows/run"] =
      static_cast<double>(h.posted_count) / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(h.posted_total);
}

std::string path_name(int64_t path, int64_t ledger_rows) {
  const char* names[] = {"not_due", "period_interest", "elapsed_interest"};
  std::string name = names[path];
  if (path != 0) name += ledger_rows ? ", 3 ledger rows" : ", no ledger rows";
  return name;
}

void arguments(benchmark::internal::Benchmark* b) {
  b->Args({0, 0});
  for (int path : {1, 2}) {
    for (int rows : {0, 3}) b->Args({path, rows});
  }
  b->ArgNames({"path", "ledger"});
}

BENCHMARK(BM_RunLoan)
    ->Apply(arguments)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The console report, keeping the median of every benchmark for the
// summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name + "/" + run.run_name.args] =
            run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nOne run of a loan against the in-memory host (median of 9):\n");
  std::printf("%-36s %12s   %s\n", "path", "median", "target");
  bool all_met = true;
  for (const auto& [name, ns] : reporter.medians()) {
    // name: BM_RunLoan/path:P/ledger:L
    int path = 0, rows = 0;
    std::sscanf(name.c_str(), "BM_RunLoan/path:%d/ledger:%d", &path, &rows);
    const bool met = ns < kTargetNs;
    all_met = all_met && met;
    std::printf("%-36s %9.0f ns   < %.0f ns  %s\n", path_name(path, rows).c_str(), ns, kTargetNs,
                met ? "met" : "NOT MET");
  }
  std::printf("%s\n", all_met ? "every path meets its target" : "some paths miss their target");
  return 0;
}
