// Tests of the loans read by ranges: of employees, read while the scan of
// the run-order index still bounds the later ones, and of addresses. The
// ranges read together what the run's own statement reads, in its order,
// and a loan that is no longer where the ranges found it stops the read
// there.
#include "runner/pipeline/loan_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/db/open.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner {
namespace {

using testing::Sqlite;
using testing::TempDir;

// The loan numbers of the ranges [first, end) of `ranges`, read on `db`.
std::vector<std::string> numbers_of(const LoanRanges& ranges, Database& db, const Payroll& payroll,
                                    std::size_t first, std::size_t end) {
  std::vector<Loan> loans;
  for (std::size_t r = first; r < end; ++r) ranges.read(db, r, payroll, loans);
  std::vector<std::string> numbers;
  for (const Loan& loan : loans) numbers.push_back(loan.n_prestamo);
  return numbers;
}

class EmployeeRangeScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_database(path_, /*demo=*/true);
    testing::add_generated_loans(path_, 90, 3);
    reader_ = open_database(path_);
    other_ = open_database(path_);
    payroll_ = load_payroll(*reader_, "2027-02-2");
    auto rows = reader_->query(loans_query(*reader_, false));
    while (rows->next()) in_run_order_.emplace_back(rows->value(0).text);
  }

  TempDir dir_;
  std::string path_ = dir_.file("payroll.db");
  std::unique_ptr<Database> reader_, other_;
  Payroll payroll_;
  std::vector<std::string> in_run_order_;
};

// Each range is read on another connection as soon as the scan bounds it,
// the last once the scan found the end: together, the run order, whatever
// the ranges' size (one range holding every loan included).
TEST_F(EmployeeRangeScanTest, RangesReadAsTheScanBoundsThemGiveTheRunOrder) {
  ASSERT_GT(in_run_order_.size(), 90u);
  for (const std::size_t range_loans : {1, 7, 64, 1000}) {
    SCOPED_TRACE(range_loans);
    EmployeeRangeScan scan(range_loans);
    std::vector<std::string> read;
    std::size_t told = 0;
    const auto count = scan.scan(*reader_, [&](std::size_t bounded) {
      EXPECT_EQ(bounded, told + 1);
      told = bounded;
      const auto range = numbers_of(scan, *other_, payroll_, bounded - 1, bounded);
      read.insert(read.end(), range.begin(), range.end());
      return true;
    });
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, told + 1);
    EXPECT_EQ(scan.count(), *count);
    // The last range has no end bound: readable only now.
    const auto last = numbers_of(scan, *other_, payroll_, told, told + 1);
    read.insert(read.end(), last.begin(), last.end());
    EXPECT_EQ(read, in_run_order_);
    if (range_loans == 1000) {
      EXPECT_EQ(*count, 1u);
    }
  }
}

// A scan ended by its caller (the run stopped) returns no count; the
// ranges it bounded are still the first loans in run order, and a range
// past them is refused rather than read without its end.
TEST_F(EmployeeRangeScanTest, AStopMidScanLeavesTheBoundedRanges) {
  EmployeeRangeScan scan(10);
  const auto count = scan.scan(*reader_, [](std::size_t bounded) { return bounded < 3; });
  EXPECT_FALSE(count.has_value());
  const auto read = numbers_of(scan, *other_, payroll_, 0, 3);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read, std::vector<std::string>(in_run_order_.begin(),
                                           in_run_order_.begin() + read.size()));
  EXPECT_THROW(numbers_of(scan, *other_, payroll_, 3, 4), std::logic_error);
}

// Another SQL client may store employee codes as byte strings, which sort
// after every text but read as the texts of their bytes: the scan still
// ends, and the ranges still give the run order, each loan once.
TEST_F(EmployeeRangeScanTest, CodesStoredAsByteStringsEndTheBounds) {
  Sqlite(path_).exec("UPDATE MSP SET EMPLEADO = CAST(EMPLEADO AS BLOB) WHERE rowid % 2 = 0");
  std::vector<std::string> in_run_order;
  auto rows = reader_->query(loans_query(*reader_, false));
  while (rows->next()) in_run_order.emplace_back(rows->value(0).text);
  rows.reset();
  ASSERT_EQ(in_run_order.size(), in_run_order_.size());
  for (const std::size_t range_loans : {1, 7}) {
    SCOPED_TRACE(range_loans);
    EmployeeRangeScan scan(range_loans);
    std::size_t told = 0;
    const auto count = scan.scan(*reader_, [&](std::size_t bounded) {
      told = bounded;
      return bounded <= in_run_order.size();
    });
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(numbers_of(scan, *other_, payroll_, 0, *count), in_run_order);
  }
}

TEST_F(EmployeeRangeScanTest, AnEmptyTableIsOneEmptyRange) {
  Sqlite(path_).exec("DELETE FROM MSP");
  EmployeeRangeScan scan(16);
  bool told = false;
  const auto count = scan.scan(*reader_, [&](std::size_t) { return told = true; });
  EXPECT_FALSE(told);
  ASSERT_EQ(count, std::optional<std::size_t>(1));
  EXPECT_EQ(numbers_of(scan, *other_, payroll_, 0, 1), std::vector<std::string>{});
}

class AddressRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_database(path_, /*demo=*/true);
    testing::add_generated_loans(path_, 90, 3);
    // Out of run order, as another SQL client may load them, and without
    // the run-order index.
    Sqlite(path_).exec(
        "DROP INDEX MSP_RUN_ORDER; DROP INDEX MSP_EMPLEADO;"
        "CREATE TEMP TABLE loans AS SELECT * FROM MSP; DELETE FROM MSP;"
        "INSERT INTO MSP SELECT * FROM loans ORDER BY substr(N_PRESTAMO, 7), N_PRESTAMO DESC;");
    reader_ = open_database(path_);
    payroll_ = load_payroll(*reader_, "2027-02-2");
    for (auto& s : scanners_) s = open_database(path_);
  }

  // Ranges of `range_loans` loans, the keys read in slices on the three
  // scanners (with `sliced`, as for a large table) or on one connection.
  std::unique_ptr<LoanRanges> ranges(std::size_t range_loans, bool sliced = true) {
    std::vector<Database*> scanners;
    for (auto& s : scanners_) scanners.push_back(s.get());
    return address_ranges(*reader_, sliced ? scanners : std::vector<Database*>{scanners[0]},
                          range_loans, sliced ? 3 * 16384 : 100);
  }

  // The loan numbers of every range, read on a connection of their own, up
  // to the first failure (its message in `failure`).
  std::vector<std::string> read_all(const LoanRanges& ranges, std::string* failure = nullptr) {
    auto db = open_database(path_);
    std::vector<Loan> loans;
    try {
      for (std::size_t r = 0; r < ranges.count(); ++r) ranges.read(*db, r, payroll_, loans);
    } catch (const DataError& e) {
      if (failure) *failure = e.what();
    }
    std::vector<std::string> numbers;
    for (const Loan& loan : loans) numbers.push_back(loan.n_prestamo);
    return numbers;
  }

  std::vector<std::string> in_run_order() {
    std::vector<std::string> numbers;
    auto rows = reader_->query(loans_query(*reader_, false));
    while (rows->next()) numbers.emplace_back(rows->value(0).text);
    return numbers;
  }

  TempDir dir_;
  std::string path_ = dir_.file("payroll.db");
  std::unique_ptr<Database> reader_;
  std::unique_ptr<Database> scanners_[3];
  Payroll payroll_;
};

TEST_F(AddressRangesTest, ReadTheLoansInRunOrder) {
  const std::vector<std::string> expected = in_run_order();
  ASSERT_GT(expected.size(), 90u);
  for (const bool sliced : {true, false}) {
    for (const std::size_t range_loans : {1, 16, 1000}) {
      SCOPED_TRACE(std::to_string(range_loans) + (sliced ? " sliced" : ""));
      const auto r = ranges(range_loans, sliced);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->count(), (expected.size() + range_loans - 1) / range_loans);
      EXPECT_EQ(read_all(*r), expected);
    }
  }
  // An employee code kept as a number sorts before every text: the
  // database sorts such keys.
  Sqlite(path_).exec("UPDATE MSP SET EMPLEADO = 7 WHERE N_PRESTAMO = 'G000031'");
  const std::vector<std::string> numbered = in_run_order();
  ASSERT_EQ(numbered.front(), "G000031");
  EXPECT_EQ(read_all(*ranges(16)), numbered);
  Sqlite(path_).exec("DELETE FROM MSP");
  const auto empty = ranges(16);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count(), 1u);
  EXPECT_EQ(read_all(*empty), std::vector<std::string>{});
}

// Another session changes MSP after the addresses were read, or a loan's
// row cannot be read: the loans before it in run order are read, then the
// read fails naming it, whatever the order the rows are stored in, and
// in ranges read in one statement or in several.
TEST_F(AddressRangesTest, ALoanMovedOrGoneStopsTheRead) {
  struct Case {
    const char* change;
    std::size_t at;
    const char* failure;
  };
  const Case cases[] = {
      {"DELETE FROM MSP WHERE N_PRESTAMO = ?1", 40, "table MSP changed while this run read it"},
      {"UPDATE MSP SET N_PRESTAMO = 'Z' || N_PRESTAMO WHERE N_PRESTAMO = ?1", 70,
       "table MSP changed while this run read it"},
      {"UPDATE MSP SET F_PRESTAMO = 'someday' WHERE N_PRESTAMO = ?1", 75, "F_PRESTAMO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::vector<std::string> before = in_run_order();
    const auto in_one = ranges(1000), in_many = ranges(16);
    ASSERT_NE(in_one, nullptr);
    ASSERT_NE(in_many, nullptr);
    Sqlite(path_).run(c.change, {before[c.at].c_str()});
    for (const LoanRanges* r : {in_one.get(), in_many.get()}) {
      std::string failure;
      EXPECT_EQ(read_all(*r, &failure),
                std::vector<std::string>(before.begin(), before.begin() + c.at));
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
  }
}

// Where the rows have no address, or one beyond the kept 32 bits, there are
// no ranges by address: the run reads the loans on one reader.
TEST_F(AddressRangesTest, NoneWithoutAnAddressThatFits) {
  Sqlite(path_).exec("UPDATE MSP SET rowid = 5000000000 WHERE N_PRESTAMO = 'G000007'");
  EXPECT_EQ(ranges(16), nullptr);
  Sqlite(path_).exec(
      "CREATE TABLE keyed AS SELECT * FROM MSP; DROP TABLE MSP;"
      "CREATE TABLE MSP (N_PRESTAMO TEXT PRIMARY KEY, EMPLEADO TEXT, CMP TEXT) WITHOUT ROWID");
  EXPECT_EQ(ranges(16), nullptr);
}

}  // namespace
}  // namespace tervok::runner
