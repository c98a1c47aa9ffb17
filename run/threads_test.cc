#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

namespace msp = host::msp;
namespace cmp = host::cmp;

constexpr int kThreads = 16;
constexpr int kLoansPerThread = 200;

std::string code(char kind, int thread) {
  return kind + std::to_string(thread);  // "I7", "C7", "G7": 4 characters at most
}

// The calling thread's loan `k`: interest 9 + t, capital 491 + k - t,
// charge 15 x (k + 1), under concept codes of thread t.
void set_up_loan(MemoryHost& h, int t, int k) {
  typical_loan(h);
  h.loan_tag = t * 100000 + k;
  set_text(h.cmp.data(), cmp::Cpt_Interes, code('I', t));
  set_text(h.cmp.data(), cmp::Cpt_Capital, code('C', t));
  set_text(h.cmp.data(), cmp::Cpt_Cargo, code('G', t));
  set_real(h.msp.data(), msp::Cuota, 500 + k);
  set_real(h.msp.data(), msp::Tasa_Cargo, 100);
  set_real(h.msp.data(), msp::Valor_Prestamo, 1000.0 * (k + 1));
  h.balances.clear();
  h.balances[{"P001", code('C', t)}] = 900 + 100 * t;
}

// Runs kLoansPerThread loans on each of kThreads threads at once, then checks
// that every loan has its own three rows, whole and in order.
void run_loans_on_threads_and_check_rows() {
  reset_postings();
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &start] {
      MemoryHost& h = MemoryHost::current();
      start.arrive_and_wait();
      for (int k = 0; k < kLoansPerThread; ++k) {
        set_up_loan(h, t, k);
        run::run_loan(nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Every row belongs to the loan whose thread appended it, and each loan
  // has its three rows in order.
  std::map<int, std::vector<Posting>> by_loan;
  const std::vector<Posting> rows = postings();
  ASSERT_EQ(rows.size(), std::size_t{kThreads} * kLoansPerThread * 3);
  for (const Posting& p : rows) by_loan[p.loan_tag].push_back(p);
  ASSERT_EQ(by_loan.size(), std::size_t{kThreads} * kLoansPerThread);
  for (const auto& [tag, loan_rows] : by_loan) {
    const int t = tag / 100000, k = tag % 100000;
    SCOPED_TRACE(::testing::Message() << "thread " << t << " loan " << k);
    ASSERT_EQ(loan_rows.size(), 3u);
    EXPECT_EQ(loan_rows[0].concepto, code('I', t));
    EXPECT_EQ(loan_rows[0].importe, 9 + t);
    EXPECT_EQ(loan_rows[1].concepto, code('C', t));
    EXPECT_EQ(loan_rows[1].importe, 491 + k - t);
    EXPECT_EQ(loan_rows[2].concepto, code('G', t));
    EXPECT_EQ(loan_rows[2].importe, 15.0 * (k + 1));
  }
  // The loans of one thread follow one another.
  std::map<int, int> last_loan;
  for (const Posting& p : rows) {
    const int t = p.loan_tag / 100000, k = p.loan_tag % 100000;
    auto found = last_loan.find(t);
    if (found != last_loan.end()) {
      ASSERT_LE(found->second, k);
    }
    last_loan[t] = k;
  }
}

// A host with one entry buffer for the process (dunmar_tab_n_per_thread
// answers 0, as when it is not defined): postings take turns.
TEST(ThreadsTest, SharedEntryBufferPostingsTakeTurns) {
  set_per_thread_postings(false);
  run_loans_on_threads_and_check_rows();
  EXPECT_EQ(most_appends_at_once(), 1);
}

// A host with an entry buffer per thread: postings of different threads run
// at the same time (the first append waits for a second to start) and still
// keep every loan's rows whole.
TEST(ThreadsTest, PerThreadEntryBuffersPostAtOnce) {
  set_per_thread_postings(true, /*wait_for_a_second_append=*/true);
  run_loans_on_threads_and_check_rows();
  EXPECT_GE(most_appends_at_once(), 2);
  set_per_thread_postings(false);
}

}  // namespace
}  // namespace tervok::testing
