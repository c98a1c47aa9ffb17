/*
 * Tests the text form of a close's changes and the digest over its rows. Changes go through
 * encode_changes and back through decode_changes, broken texts go to decode_changes alone, and
 * CloseDigest objects take the same rows in two orders and then with one row altered.
 */
#include "runner/store/close_log.h"

#include <gtest/gtest.h>

namespace tervok::runner {
namespace {

// Every text a field may hold reads back exactly, NULL and the empty text
// apart, whatever characters it holds.
TEST(CloseLogTest, ChangesReadBackExactly) {
  // NULL, the empty text and a literal "~" all appear as values, because NULL is written as ~ and
  // the three must stay apart. The last row puts the format's own separators and escape characters
  // inside values.
  const std::vector<CloseLogChange> changes = {
      {"BALANCES", "PRES", "SALDO", "600", "550.5", false},
      {"BALANCES", "PRES", "SALDO", "0.004", "0", true},
      {"MSP", std::nullopt, "F_ULT_DSCTO", std::nullopt, "2027-01-15", false},
      {"MSP", std::nullopt, "F_ULT_INT", "", "2027-01-15", false},
      {"MSP", std::nullopt, "PER_I", "~", "15", false},
      {"BALANCES", "A B;C%~", "SALDO", std::string("x\ty\n\x01;") + "\xC3\xB1", "%41", false},
  };
  const std::string cambios = encode_changes(changes);
  EXPECT_EQ(cambios.substr(0, 42), "S PRES 600 550.5;W PRES 0.004 0;D ~ 2027-0");
  // One value holds a newline, so this fails unless it is escaped.
  EXPECT_EQ(cambios.find('\n'), std::string::npos);
  std::vector<CloseLogChange> back;
  std::string error;
  ASSERT_TRUE(decode_changes(cambios, &back, &error)) << error;
  ASSERT_EQ(back.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].table, changes[i].table);
    EXPECT_EQ(back[i].concepto, changes[i].concepto);
    EXPECT_EQ(back[i].field, changes[i].field);
    EXPECT_EQ(back[i].before, changes[i].before);
    EXPECT_EQ(back[i].after, changes[i].after);
    EXPECT_EQ(back[i].written_off, changes[i].written_off);
  }
}

// A text edited into no entry of a field is refused, saying why.
TEST(CloseLogTest, ATextThatIsNoChangesIsRefused) {
  // %4 is an escape cut short and %ZZ has no hex digits. "D 1 2;" ends in a separator, which
  // leaves an empty entry after it.
  const struct {
    const char* cambios;
    const char* why;
  } cases[] = {
      {"", "no change"},
      {"X 1 2", "names no field"},
      {"S PRES 600", "not a field's values"},
      {"D 2027-01-01 2027-01-15 more", "not a field's values"},
      {"D 2027%4 2027-01-15", "not a field's values"},
      {"D 2027%ZZ 2027-01-15", "not a field's values"},
      {"D a~ b", "not a field's values"},
      {"D 1 2;", "names no field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cambios);
    std::vector<CloseLogChange> out;
    std::string error;
    EXPECT_FALSE(decode_changes(c.cambios, &out, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

// The digest is the same in any order of the rows, and changes with any
// row's close, place, loan or text.
TEST(CloseLogTest, TheDigestSeesEveryRowInAnyOrder) {
  CloseDigest forward, backward;
  forward.add(7, 1, "P-1", "S PRES 600 550");
  forward.add(7, 2, "P-2", "D ~ 2027-01-15");
  backward.add(7, 2, "P-2", "D ~ 2027-01-15");
  backward.add(7, 1, "P-1", "S PRES 600 550");
  EXPECT_EQ(forward.hex(), backward.hex());
  EXPECT_EQ(forward.hex().size(), 64u);
  EXPECT_EQ(forward.rows(), 2);
  // Each edit replaces the first row of forward. The last one moves the S from the text to the
  // loan, so both joined still read "P-1S PRES 600 550"; the digest must tell where one value
  // ends.
  const struct {
    int64_t cierre, secuencia;
    const char* loan;
    const char* cambios;
  } edits[] = {{8, 1, "P-1", "S PRES 600 550"},
               {7, 3, "P-1", "S PRES 600 550"},
               {7, 1, "P-3", "S PRES 600 550"},
               {7, 1, "P-1", "S PRES 700 550"},
               {7, 1, "P-1S", " PRES 600 550"}};
  for (const auto& e : edits) {
    CloseDigest edited;
    edited.add(e.cierre, e.secuencia, e.loan, e.cambios);
    edited.add(7, 2, "P-2", "D ~ 2027-01-15");
    EXPECT_NE(edited.hex(), forward.hex()) << e.loan << " " << e.cambios;
  }
}

}  // namespace
}  // namespace tervok::runner
