#include "runner/pipeline/run_plan.h"

#include <gtest/gtest.h>

#include "runner/check/check.h"

namespace tervok::runner {
namespace {

RunOptions options_of(int threads, bool one_loan = false, bool save = false) {
  RunOptions o;
  o.threads = threads;
  if (one_loan) o.loan = "L1";
  o.save = save;
  return o;
}

TEST(RunPlanTest, HowTheLoansAreRead) {
  struct Case {
    int threads;
    bool one_loan;
    bool index;
    LoanReading reading;
    TableCount count;
    bool sorts_all;
  } cases[] = {
      {1, false, true, LoanReading::kOneReaderParses, TableCount::kEstimate, false},
      {1, false, false, LoanReading::kOneReaderParses, TableCount::kEstimate, true},
      {3, true, true, LoanReading::kOneReaderParses, TableCount::kLoanRows, false},
      // One loan is never sorted for, nor read by ranges, on any number of threads.
      {8, true, false, LoanReading::kOneReaderCopies, TableCount::kLoanRows, false},
      {2, false, true, LoanReading::kEmployeeRanges, TableCount::kEstimate, false},
      // Ranges by address keep every loan's address: MSP is counted exactly.
      {2, false, false, LoanReading::kAddressRanges, TableCount::kExact, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, one loan " << c.one_loan
                                      << ", index " << c.index);
    const RunPlan plan = plan_run(options_of(c.threads, c.one_loan), c.index);
    EXPECT_EQ(plan.reading, c.reading);
    EXPECT_EQ(plan.table_count, c.count);
    EXPECT_EQ(plan.sorts_all_loans, c.sorts_all);
    EXPECT_EQ(plan.workers_format, c.threads > 1);
    EXPECT_EQ(plan.counts_warnings, !c.one_loan);
  }
}

TEST(RunPlanTest, SavingExplainsAndATraceKeepsTheResults) {
  RunOptions o = options_of(4, false, /*save=*/true);
  EXPECT_TRUE(plan_run(o, true).explains);
  EXPECT_FALSE(plan_run(o, true).keep_results);
  o.trace_file = "trace.txt";
  EXPECT_TRUE(plan_run(o, true).keep_results);
  o.quiet = true;
  EXPECT_FALSE(plan_run(o, true).counts_warnings);
  // On one thread the writing thread formats: it keeps every result.
  EXPECT_TRUE(plan_run(options_of(1), true).keep_results);
}

TEST(RunPlanTest, RangesAreSizedByTheTableAndThreads) {
  struct Case {
    int threads;
    long loans;
    bool save;
    std::size_t range_loans, ranges_ahead;
  } cases[] = {
      {2, 100, false, 16, 16},           // a small table: ranges of the fewest loans
      {2, 1'000'000, false, 1024, 16},   // a large one: of the most
      {4, 64'000, false, 1024, 32},
      {4, 16'000, false, 500, 32},
      {8, 1'000'000, true, 1024, 8},     // saving on many threads: one range each
      {2, 1'000'000, true, 1024, 4},     // two each on few threads of full ranges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.loans << " loans");
    const RunOptions o = options_of(c.threads, false, c.save);
    const RunSizes sizes = size_run(plan_run(o, true), o, {c.loans, false});
    EXPECT_EQ(sizes.range_loans, c.range_loans);
    EXPECT_EQ(sizes.ranges_ahead, c.ranges_ahead);
  }
  const RunOptions one = options_of(1);
  EXPECT_EQ(size_run(plan_run(one, true), one, {1'000'000, false}).range_loans, 0u);
}

TEST(RunPlanTest, WarningPartsAreBetweenTheirBounds) {
  const RunOptions o = options_of(2);
  const RunPlan plan = plan_run(o, true);
  EXPECT_EQ(size_run(plan, o, {10, false}).warning_part_loans, 256u);
  EXPECT_EQ(size_run(plan, o, {32'000, false}).warning_part_loans, 2000u);
  EXPECT_EQ(size_run(plan, o, {10'000'000, false}).warning_part_loans, WarningCount::kPartLoans);
}

TEST(RunPlanTest, TheLoansNumberIsKnownOnlyWhenCountedForTheWholeRun) {
  const RunOptions every = options_of(1);
  const RunPlan plan = plan_run(every, true);
  EXPECT_EQ(size_run(plan, every, {500, true}).total, 500);
  // An estimate is not a count.
  EXPECT_FALSE(size_run(plan, every, {500, false}).total);
  // A shard's loans are counted apart from MSP's.
  RunOptions shard = every;
  shard.shard.emplace();
  EXPECT_FALSE(size_run(plan_run(shard, true), shard, {500, true}).total);
  const RunOptions one = options_of(1, /*one_loan=*/true);
  EXPECT_EQ(size_run(plan_run(one, true), one, {1, true}).total, 1);
}

TEST(RunPlanTest, FailuresEndTheRunInTheirOrder) {
  const Failure count{ExitStatus::kBadData, "count"};
  const Failure scan{ExitStatus::kBadData, "scan"};
  const Failure loan{ExitStatus::kEnginesDisagree, "loan"};
  struct Case {
    RunEnding ending;
    RunEnd end;
    const char* message;  // of the failure that ends it; null: none
  } cases[] = {
      {{count, scan, loan, true}, RunEnd::kNotStarted, "count"},
      {{std::nullopt, scan, loan, true}, RunEnd::kNotStarted, "scan"},
      // A signal or a loan's failure stops the run and aborts it: the failure is told.
      {{std::nullopt, std::nullopt, loan, true}, RunEnd::kFailed, "loan"},
      {{std::nullopt, std::nullopt, std::nullopt, true}, RunEnd::kEndedAtPrompt, nullptr},
      {{}, RunEnd::kComplete, nullptr},
  };
  for (const Case& c : cases) {
    const RunVerdict verdict = settle_run(c.ending);
    EXPECT_EQ(verdict.end, c.end);
    ASSERT_EQ(verdict.failure.has_value(), c.message != nullptr);
    if (c.message) {
      EXPECT_EQ(verdict.failure->message, c.message);
    }
  }
}

}  // namespace
}  // namespace tervok::runner
