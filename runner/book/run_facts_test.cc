/*
 * Runs the facts function over a table of posted rows and saved amounts, checking which amount
 * becomes the capital and that differing row counts are refused.
 */
#include "runner/book/run_facts.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervok::runner {
namespace {

// Sets only the due check and the posted rows. With no interest step, the interest part of the
// function is skipped; the cases without an error also rely on the default of complete being true.
Explanation due_with(std::vector<PostedFacts> posted) {
  Explanation e;
  e.due = DueFacts{};
  e.due->due = true;
  e.posted = std::move(posted);
  return e;
}

// The capital item is the saved row of the capital step, wherever it
// stands once the posted amounts that rounded to zero (and saved no row)
// are left out.
TEST(RunFactsTest, CapitalIsTheSavedRowOfTheCapitalStep) {
  const PostedFacts interest{"INTP", 0.004, Step::kInterest, "none"};
  const PostedFacts interest_kept{"INTP", 9, Step::kInterest, std::nullopt};
  const PostedFacts capital{"PRES", 491, Step::kCapital, std::nullopt};
  const PostedFacts capital_none{"PRES", 0.003, Step::kCapital, "none"};
  const PostedFacts charge{"CARG", 12, Step::kCharge, std::nullopt};
  struct Case {
    const char* name;
    std::vector<PostedFacts> posted;
    std::vector<double> importes;
    std::optional<double> capital;
    // Part of the expected reason; empty means the case must succeed.
    const char* error;
  };
  // In the second case capital is posted second but saved first, so pairing without dropping the
  // "none" row would fail.
  const Case cases[] = {
      {"interest then capital", {interest_kept, capital, charge}, {9, 491, 12}, 491, ""},
      {"interest rounded to zero", {interest, capital, charge}, {491, 12}, 491, ""},
      {"capital rounded to zero", {interest_kept, capital_none, charge}, {9, 12}, std::nullopt, ""},
      {"nothing saved", {interest, capital_none}, {}, std::nullopt, ""},
      {"a saved row too many", {capital}, {491, 12}, std::nullopt, "differ"},
      {"a saved row missing", {interest_kept, capital}, {9}, std::nullopt, "differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoanRunFacts facts;
    const auto error = run_facts_from_explanation(due_with(c.posted), c.importes, &facts);
    if (*c.error) {
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
      continue;
    }
    EXPECT_EQ(error, std::nullopt);
    EXPECT_TRUE(facts.due);
    // Compares optionals, so a missing capital is distinct from a capital of 0.
    EXPECT_EQ(facts.capital, c.capital);
  }
}

}  // namespace
}  // namespace tervok::runner
