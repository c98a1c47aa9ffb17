// The in-memory host's checking mode: a sound run passes it unchanged, and
// each breach of the host interface aborts with a message that names it.
#include "run/testing/host_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "host/services.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

// The typical loan, with the settings the run asks under their names (the
// checking mode refuses any other).
MemoryHost& checked_typical_loan() {
  MemoryHost& h = MemoryHost::current();
  typical_loan(h);
  // Set after typical_loan(), whose reset would wipe them. Both are listed because in the checking
  // mode asking for a setting missing from the maps is a breach, even where the caller passes a
  // default.
  h.settings["MSPDEBUGINT"] = "0";
  h.concept_settings[{"CAP", "Msp:VerificaPag"}] = "No";
  // Posted rows belong to the process and outlive the host's reset, so rows of an earlier run
  // would be counted too.
  reset_postings();
  return h;
}

TEST(HostChecks, ASoundRunPassesAndPostsAsWhenRecorded) {
  MemoryHost& h = checked_typical_loan();
  run::run_loan(nullptr);
  // Copies, because the second setup below clears the shared rows and resets the same host that
  // `h` refers to.
  const std::vector<Posting> recorded = postings();
  const std::vector<std::string> calls = h.calls;
  ASSERT_EQ(recorded.size(), 2u);  // interest and capital

  checked_typical_loan();
  begin_checked_run(h);
  run::run_loan(nullptr);
  end_checked_run(h);
  ASSERT_EQ(postings().size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(postings()[i].concepto, recorded[i].concepto);
    // The same loan run twice must give exactly the same amount, so no tolerance is allowed.
    EXPECT_EQ(postings()[i].importe, recorded[i].importe);
  }
  EXPECT_EQ(h.calls, calls);
  EXPECT_EQ(h.mode, HostMode::kChecking);
}

struct Breach {
  const char* name;
  std::function<void()> act;  // what a faulty run does inside a checked run
  const char* message;        // what the abort says
};

TEST(HostChecksDeathTest, EachBreachAbortsAndNamesIt) {
  // Each death test then runs in a freshly started copy of the test program, so neither the abort
  // nor the changed run state reaches this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Breach breaches[] = {
      {"a read-only field written",
       [] {
         dunmar_record(DUNMAR_CMP)[host::cmp::Cpt_Capital.offset] = 'X';
         // The write itself goes unnoticed; this call is what compares the records.
         dunmar_stop("");
       },
       "CMP byte 36 written \\(CPT_CAPITAL, a field the run only reads\\)"},
      {"a posting of nothing",
       [] {
         unsigned char* e = dunmar_tab_n_entry();
         // Four bytes take the NUL along, so Concepto passes its check and the zero amount is what
         // fails.
         std::memcpy(e, "INT", 4);
         host::write_real(e, host::tab_n::Importe.offset, 0);
         dunmar_tab_n_append();
       },
       "posted Importe 0.000000 is not a finite amount above 0"},
      {"capital posted before interest, then interest",
       [] {
         unsigned char* e = dunmar_tab_n_entry();
         host::write_real(e, host::tab_n::Importe.offset, 1);
         std::memcpy(e, "CAP", 4);
         // Accepted as capital, which closes interest too: next_kind is now 2 and the charge code
         // is blank, so INT has nothing left to match.
         dunmar_tab_n_append();
         std::memcpy(e, "INT", 4);
         dunmar_tab_n_append();
       },
       "is not the next of interest, capital, charge"},
      {"an unknown setting", [] { LEERVSV("MSP:Other", 0, "", "", ""); },
       "LEERVSV asked for unknown setting MSP:Other"},
      {"another loan's balance", [] { O_SLDMSP("P002", "CAP", 0, 0); },
       "O_SLDMSP asked for another loan"},
      {"a commercial date backward", [] { O_FCHCOMERCIAL(100, 5, "-"); },
       "O_FCHCOMERCIAL moved backward"},
      {"the clipboard without the statement",
       [] {
         dunmar_lib_sql("Select 1");
         dunmar_set_clipboard("Select 2");
       },
       "the clipboard did not get the statement"},
      {"MSP:F_Ult_Int set when it was not empty",
       [] {
         unsigned char* m = dunmar_record(DUNMAR_MSP);
         // The setup below gives the field 28 February 2027, so it is read-only in this run.
         host::write_date(m, host::msp::F_Ult_Int.offset, 1);
         dunmar_stop("");
       },
       "MSP byte .* written \\(F_ULT_INT"},
  };
  for (const Breach& b : breaches) {
    EXPECT_DEATH(
        {
          MemoryHost& h = checked_typical_loan();
          set_date(h.msp.data(), host::msp::F_Ult_Int, 2027, 2, 28);
          begin_checked_run(h);
          b.act();
          end_checked_run(h);
        },
        b.message)
        << b.name;
  }
  // The mode is set without begin_checked_run, so `running` is still false when the service is
  // entered.
  EXPECT_DEATH(
      {
        MemoryHost::current().mode = HostMode::kChecking;
        dunmar_stop("");
      },
      "dunmar_stop called outside a run")
      << "a service called outside a run";
}

}  // namespace
}  // namespace tervok::testing
