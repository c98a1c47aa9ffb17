/*
 * Checks how a target's text is classified, put in libpq's form, masked and scrubbed, and how the
 * lock wait is read from the environment. Several tests walk a table of inputs and expected
 * outputs and print the input that failed. No test opens a database, so neither a server nor a
 * file is needed.
 */
#include "runner/db/connection_target.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {
namespace {

TEST(TargetKindTest, PostgresTargetsAreNeverFileNames) {
  const std::pair<const char*, TargetKind> cases[] = {
      {"payroll.db", TargetKind::kSqliteFile},
      {"/var/lib/pay/payroll.sqlite", TargetKind::kSqliteFile},
      {"./a=b.db", TargetKind::kSqliteFile},
      {"postgresql://u@h/db", TargetKind::kPostgresUri},
      {"postgres://h/db", TargetKind::kPostgresUri},
      {"POSTGRESQL://u:pw@h/db", TargetKind::kPostgresUri},
      {"PostGres://h/db", TargetKind::kPostgresUri},
      {"host=127.0.0.1 dbname=payroll user=postgres", TargetKind::kPostgresKeywords},
      {"  dbname = 'my pay' password='a b'", TargetKind::kPostgresKeywords},
      // Blanks around a target are not part of it.
      {" postgresql://u:pw@h/db", TargetKind::kPostgresUri},
      {"\tpostgres://h/db\n", TargetKind::kPostgresUri},
  };
  // A TargetKind has no printable name, so the streamed target tells which row failed.
  for (const auto& [target, kind] : cases) EXPECT_EQ(target_kind(target), kind) << target;
}

TEST(TargetKindTest, AKeywordStringLibpqRefusesIsAnErrorThatHidesThePassword) {
  // Each text starts as a keyword/value string and fails in its own way: the unknown keyword a,
  // the misspelled dbnme, a quote left open, the unknown passwd.
  for (const char* target : {"a=b.db", "host=h password=Hunter2 dbnme=x", "host='unclosed",
                             "host=h passwd=Hunter2"}) {
    SCOPED_TRACE(target);
    try {
      target_kind(target);
      // Reached only when target_kind() returns instead of throwing.
      ADD_FAILURE() << "taken";
    } catch (const DatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("postgresql:// URI"), std::string::npos) << message;
      EXPECT_NE(message.find("./NAME"), std::string::npos) << message;
      EXPECT_EQ(message.find("Hunter2"), std::string::npos) << message;
    }
  }
}

TEST(TargetKindTest, LibpqGetsTheSchemeInLowerCase) {
  // Only the scheme may change: lowering the whole text would alter PW, and a password is
  // case-sensitive.
  EXPECT_EQ(libpq_target("POSTGRESQL://U:PW@H/DB"), "postgresql://U:PW@H/DB");
  EXPECT_EQ(libpq_target("host=H"), "host=H");
}

TEST(RedactedTest, HidesPasswordsOfEveryFormAndLetterCase) {
  // In the escaped row the text is 'a b\' c': the backslash keeps the inner quote in the value, so
  // masking runs on to the quote after c.
  const std::pair<const char*, const char*> cases[] = {
      {"POSTGRESQL://u:pw@h/db", "POSTGRESQL://u:***@h/db"},
      {"postgresql://u@h/db?PASSWORD=pw&sslmode=require",
       "postgresql://u@h/db?PASSWORD=***&sslmode=require"},
      {"postgresql://u@h/db?Password=pw", "postgresql://u@h/db?Password=***"},
      {"host=h password=pw dbname=d", "host=h password=*** dbname=d"},
      {"host=h PASSWORD = pw", "host=h PASSWORD = ***"},
      {"password='a b\\' c' host=h", "password='***' host=h"},
      {"host=h passwordx=1", "host=h passwordx=1"},
      {"host=h", "host=h"},
      // Spellings libpq refuses, whose refusal repeats them.
      {"host=h passwd=pw", "host=h passwd=***"},
      {"host=h PWD='pw'", "host=h PWD='***'"},
      {"postgresql://u@h/db?passwd=pw", "postgresql://u@h/db?passwd=***"},
      // Any message: every URI in it, each to the next blank.
      {"cannot open  postgresql://a:p1@h/d: or postgres://b:p2@h/e",
       "cannot open  postgresql://a:***@h/d: or postgres://b:***@h/e"},
  };
  for (const auto& [target, shown] : cases) EXPECT_EQ(redacted(target), shown) << target;
}

TEST(HidePasswordsTest, LibpqMessagesLoseTheDecodedPasswordToo) {
  // %40 decodes to @, so the one password appears in this message in two spellings, and both must
  // go.
  EXPECT_EQ(hide_passwords("auth failed for a%40b and a@b", "postgresql://u:a%40b@h/db"),
            "auth failed for *** and ***");
  EXPECT_EQ(hide_passwords("bad: 'host=h password=s3cr3t'", "host=h password=s3cr3t"),
            "bad: 'host=h password=***'");
}

TEST(ScrubTest, ArgumentsKeepTheirLengthAndLoseThePassword) {
  std::vector<std::string> args = {"tervok", "run", "--db=postgresql://u:s3cr3t@h/db?password=p2",
                                   "--db", "host=h password=s3cr3t", "--period", "2027-02-2"};
  // These pointers lead into the strings' own buffers, so args must not grow or be reassigned
  // while argv is in use.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  scrub_passwords_in_arguments(static_cast<int>(argv.size()), argv.data());
  // One star stands for each byte, six for s3cr3t and two for p2, unlike the fixed *** of
  // redacted().
  EXPECT_STREQ(argv[2], "--db=postgresql://u:******@h/db?password=**");
  EXPECT_STREQ(argv[4], "host=h password=******");
  EXPECT_STREQ(argv[6], "2027-02-2");
}

TEST(BusyTimeoutTest, ComesFromTheEnvironmentWithinItsRange) {
  const std::pair<const char*, int> cases[] = {
      {"250", 250}, {"0", 0}, {"3600000", 3600000}, {"3600001", 10000},
      {"-1", 10000}, {"12ms", 10000}, {"", 10000},
  };
  for (const auto& [text, ms] : cases) {
    // The final 1 makes setenv replace the previous row's value; a timeout cached at the first
    // call would fail the second row.
    setenv("TERVOK_BUSY_TIMEOUT_MS", text, 1);
    EXPECT_EQ(busy_timeout_ms(), ms) << text;
  }
  unsetenv("TERVOK_BUSY_TIMEOUT_MS");
  EXPECT_EQ(busy_timeout_ms(), 10000);
}

}  // namespace
}  // namespace tervok::runner
