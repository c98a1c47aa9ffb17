// Tests of the run order worked out in this process: the order of the
// database's byte-order ORDER BY for keys that differ only in a prefix, a
// high byte, a NUL byte or a NULL employee, from one part or merged from
// several; and the keys it leaves to the database.
#include "runner/pipeline/run_order_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervok::runner {
namespace {

Value text(std::string_view s) {
  Value v;
  v.type = ValueType::kText;
  v.text = s;
  return v;
}

TEST(RunOrderSortTest, SortsAsTheBytesCompareInOnePartOrMerged) {
  // EMPLEADO (NULL for the null pointer) and N_PRESTAMO.
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"E1", "L1"},  {"E10", "L2"}, {"E1", "L10"}, {"E1", "L1 "}, {"", "L3"},
      {nullptr, "L4"}, {"E\xc3\xa9", "L5"}, {"Ez", "L6"}, {"e1", "L7"}, {"E1", std::string("L1\0a", 4)},
      {"E2", ""}, {"E2", "L0"}, {"\x7f", "L8"}, {"E1\xff", "L9"}, {"E", "L11"}};
  // What the database's order is: NULL as empty, then byte by byte.
  std::vector<std::size_t> expected(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) expected[i] = i;
  const auto key_of = [&](std::size_t i) {
    return std::pair<std::string, std::string>(keys[i].first ? keys[i].first : "", keys[i].second);
  };
  std::sort(expected.begin(), expected.end(),
            [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });

  std::mt19937 shuffle(7);
  for (const std::size_t parts : {1, 2, 3, 5}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(parts) + " parts, round " + std::to_string(round));
      std::vector<std::size_t> order = expected;
      std::shuffle(order.begin(), order.end(), shuffle);
      RunOrderSort sort(parts);
      for (std::size_t n = 0; n < order.size(); ++n) {
        const std::size_t i = order[n];
        const Value employee = keys[i].first ? text(keys[i].first) : Value{};
        ASSERT_TRUE(sort.add(n % parts, static_cast<uint32_t>(i + 100), employee,
                             text(keys[i].second)));
      }
      for (std::size_t p = 0; p < parts; ++p) sort.sort(p);
      const std::vector<uint64_t> packed = sort.merged();
      ASSERT_EQ(packed.size(), keys.size());
      for (std::size_t at = 0; at < packed.size(); ++at) {
        const std::size_t i = expected[at];
        EXPECT_EQ(packed[at] >> 32, i + 100) << at;
        EXPECT_EQ(static_cast<uint32_t>(packed[at]), loan_check(text(keys[i].second))) << at;
      }
    }
  }
  RunOrderSort none(4);
  for (std::size_t p = 0; p < 4; ++p) none.sort(p);
  EXPECT_TRUE(none.merged().empty());
}

// Many codes sharing long prefixes, several loans an employee, in parts of
// uneven sizes (one empty): the merged order is the whole order.
TEST(RunOrderSortTest, MergesManyPartsCutAtTheSameKeys) {
  std::mt19937 random(11);
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < 3000; ++i) {
    const std::string employee = "EMPLOYEE" + std::to_string(random() % 700);
    keys.emplace_back(random() % 50 == 0 ? "" : employee, "L" + std::to_string(i));
  }
  std::vector<std::size_t> expected(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) expected[i] = i;
  std::sort(expected.begin(), expected.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (const std::size_t parts : {2, 4, 7, 14}) {
    RunOrderSort sort(parts);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Parts of uneven sizes; the last one stays empty.
      const std::size_t part = random() % (parts - 1);
      ASSERT_TRUE(sort.add(part, static_cast<uint32_t>(i), text(keys[i].first), text(keys[i].second)));
    }
    for (std::size_t p = 0; p < parts; ++p) sort.sort(p);
    const std::vector<uint64_t> packed = sort.merged();
    ASSERT_EQ(packed.size(), keys.size());
    std::vector<std::size_t> got;
    for (const uint64_t p : packed) got.push_back(static_cast<std::size_t>(p >> 32));
    EXPECT_EQ(got, expected) << parts;
  }
}

// Keys of other types sort otherwise on the database (numbers before
// texts): they are refused, as are keys too long or too many for the
// sort's memory; and the check tells the types apart.
TEST(RunOrderSortTest, LeavesOtherTypesToTheDatabase) {
  Value number;
  number.type = ValueType::kInteger;
  number.integer = 7;
  Value real;
  real.type = ValueType::kReal;
  real.real = 7;
  RunOrderSort sort(1);
  EXPECT_FALSE(sort.add(0, 1, number, text("L1")));
  EXPECT_FALSE(sort.add(0, 1, real, text("L1")));
  EXPECT_FALSE(sort.add(0, 1, text("E1"), number));
  EXPECT_FALSE(sort.add(0, 1, text("E1"), Value{}));
  EXPECT_FALSE(sort.add(0, 1, text("E1"), text(std::string(70000, 'L'))));
  sort.sort(0);
  EXPECT_TRUE(sort.merged().empty());
  // Beyond its memory bound, the database sorts.
  RunOrderSort small(/*parts=*/1, /*max_bytes=*/100);
  EXPECT_TRUE(small.add(0, 1, text("E1"), text("L1")));
  EXPECT_FALSE(small.add(0, 2, text("E2"), text(std::string(80, 'L'))));
  small.sort(0);
  EXPECT_EQ(small.merged(), std::vector<uint64_t>{uint64_t{1} << 32 | loan_check(text("L1"))});
  EXPECT_NE(loan_check(number), loan_check(text("7")));
  EXPECT_NE(loan_check(Value{}), loan_check(text("")));
}

}  // namespace
}  // namespace tervok::runner
