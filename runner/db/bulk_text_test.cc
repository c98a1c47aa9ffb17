// The texts the server reads many rows from: each value as the server's
// COPY and array input read it back, and what no such text can hold
// refused.
#include "runner/db/bulk_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace tervok::runner {
namespace {

TEST(BulkTextTest, CopyFieldsAreEscapedAsCopyReadsThem) {
  struct Case {
    Param value;
    const char* field;
  };
  const Case cases[] = {
      {Param::null(), "\\N"},
      {Param(""), ""},
      {Param("\\N"), "\\\\N"},  // the text, not NULL
      {Param("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e"},
      {Param("Núñez €"), "Núñez €"},
      {Param(0.1 + 0.2), "0.30000000000000004"},
      {Param(-DBL_MAX), "-1.7976931348623157e+308"},
      {Param(1e-310), "1e-310"},
      {Param(HUGE_VAL), "inf"},
      {Param::integer(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Param::bytes(std::string("\x83\0\xff", 3)), "\\\\x8300ff"},
      {Param::bytes(""), "\\\\x"},
  };
  for (const Case& c : cases) {
    std::string out = "|";
    append_copy_field(&out, c.value);
    EXPECT_EQ(out, std::string("|") + c.field) << c.field;
  }
  std::string out;
  EXPECT_THROW(append_copy_field(&out, Param(std::string("a\0b", 3))), DatabaseError);
}

TEST(BulkTextTest, ArrayElementsAreQuotedAndNullIsNull) {
  const std::vector<Param> values = {Param("plain"), Param("say \"hi\" \\ {x,y}"), Param::null(),
                                     Param("NULL"), Param(""), Param(0.1), Param::integer(42)};
  EXPECT_EQ(array_literal(values),
            "{\"plain\",\"say \\\"hi\\\" \\\\ {x,y}\",NULL,\"NULL\",\"\",\"0.1\",\"42\"}");
  EXPECT_EQ(array_literal({}), "{}");
  const std::vector<Param> refused[] = {{Param::bytes("x")}, {Param(std::string("a\0", 2))}};
  for (const auto& r : refused) EXPECT_THROW(array_literal(r), DatabaseError);
}

}  // namespace
}  // namespace tervok::runner
