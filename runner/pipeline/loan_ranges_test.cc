// Tests of the loans read by ranges of addresses: the ranges read together
// what the run's own statement reads, in its order, and a loan that is no
// longer where the ranges found it stops the read there.
#include "runner/pipeline/loan_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/testing/run_harness.h"

namespace tervok::runner {
namespace {

using testing::Sqlite;
using testing::TempDir;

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
    reader_ = open_sqlite(path_, false);
    payroll_ = load_payroll(*reader_, "2027-02-2");
    for (auto& s : scanners_) s = open_sqlite(path_, false);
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
    auto db = open_sqlite(path_, false);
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

// Another session changes MSP after the addresses were read: the loans
// before the changed one are read, then the read fails naming the change.
TEST_F(AddressRangesTest, ALoanMovedOrGoneStopsTheRead) {
  const std::pair<const char*, std::size_t> changes[] = {
      {"DELETE FROM MSP WHERE N_PRESTAMO = ?1", 40},
      {"UPDATE MSP SET N_PRESTAMO = 'Z' || N_PRESTAMO WHERE N_PRESTAMO = ?1", 70}};
  for (const auto& [change, at] : changes) {
    SCOPED_TRACE(change);
    const std::vector<std::string> before = in_run_order();
    const auto r = ranges(16);
    ASSERT_NE(r, nullptr);
    Sqlite(path_).run(change, {before[at].c_str()});
    std::string failure;
    EXPECT_EQ(read_all(*r, &failure),
              std::vector<std::string>(before.begin(), before.begin() + at));
    EXPECT_NE(failure.find("table MSP changed while this run read it"), std::string::npos)
        << failure;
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
