#include <gtest/gtest.h>

#include "host/services.h"
#include "run/loan_run.h"
#include "run/testing/fake_host.h"

namespace tervok::testing {
namespace {

class RunFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_postings();
    typical_loan(h);
  }
  FakeHost& h = FakeHost::current();
};

TEST_F(RunFlowTest, TypicalRunPostsInterestThenCapital) {
  run::run_loan(nullptr);
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].concepto, "INT");
  EXPECT_EQ(rows[0].importe, 9);
  EXPECT_EQ(rows[1].concepto, "CAP");
  EXPECT_EQ(rows[1].importe, 491);
}

}  // namespace
}  // namespace tervok::testing
