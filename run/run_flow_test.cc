#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/day_number.h"
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

namespace msp = host::msp;
namespace cmp = host::cmp;
namespace cpr = host::cpr;
namespace tnm = host::tnm;

using Rows = std::vector<std::pair<std::string, double>>;

Rows posted_rows() {
  Rows rows;
  for (const Posting& p : postings()) rows.emplace_back(p.concepto, p.importe);
  return rows;
}

class RunFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_postings();
    typical_loan(h);
  }
  // Payment control on, for a loan whose installment falls due only in
  // the second half of March.
  void control_on_not_due_yet() {
    set_long(h.msp.data(), msp::Amortizacion, 30);
    set_date(h.msp.data(), msp::F_Ult_Dscto, 2027, 2, 28);
  }
  MemoryHost& h = MemoryHost::current();
};

TEST_F(RunFlowTest, TypicalRunPostsInterestThenCapital) {
  run::run_loan(nullptr);
  EXPECT_EQ(posted_rows(), (Rows{{"INT", 9}, {"CAP", 491}}));

  ASSERT_EQ(h.concept_setting_calls.size(), 2u);
  const char* names[] = {"Msp:CtlPag", "Msp:VerificaPag"};
  for (int i = 0; i < 2; ++i) {
    const ConceptSettingCall& c = h.concept_setting_calls[i];
    EXPECT_EQ(c.concept_code, "CAP");
    EXPECT_EQ(c.text1, "No");
    EXPECT_EQ(c.text2, "No");
    EXPECT_EQ(c.name, names[i]);
    EXPECT_EQ(c.flag, 0u);
  }
  EXPECT_EQ(h.settings_read, std::vector<std::string>{"MSP:TpCalcInt"});
  EXPECT_EQ(h.balance_reads, 2);  // interest and capital
  EXPECT_EQ(h.statements.size(), 1u);
  EXPECT_TRUE(h.prompts.empty());
  EXPECT_TRUE(h.trace_lines.empty());
}

TEST_F(RunFlowTest, AllThreeRowsInOrder) {
  set_text(h.cmp.data(), cmp::Cpt_Cargo, "CHG");
  set_real(h.msp.data(), msp::Tasa_Cargo, 4);
  run::run_loan(nullptr);
  EXPECT_EQ(posted_rows(), (Rows{{"INT", 9}, {"CAP", 491}, {"CHG", 3}}));
}

TEST_F(RunFlowTest, LongConceptCodesArePostedCutToFour) {
  set_text(h.cmp.data(), cmp::Cpt_Capital, "CAPITAL");
  // The 5-byte interest concept filled to its width, with no NUL.
  std::memcpy(h.cmp.data() + cmp::Cpt_Interes.offset, "INTER", 5);
  set_text(h.cmp.data(), cmp::Cpt_Cargo, "CARGO1");
  set_real(h.msp.data(), msp::Tasa_Cargo, 4);
  h.balances[{"P001", "CAPITAL"}] = 900;
  h.concept_settings[{"CAPITAL", "Msp:CtlPag"}] = "No";
  run::run_loan(nullptr);
  EXPECT_EQ(posted_rows(), (Rows{{"INTE", 9}, {"CAPI", 491}, {"CARG", 3}}));
  // The balance and the settings are asked for under the whole code.
  ASSERT_FALSE(h.balance_calls.empty());
  EXPECT_EQ(h.balance_calls[0].concept_code, "CAPITAL");
  EXPECT_EQ(h.concept_setting_calls[0].concept_code, "CAPITAL");
}

TEST_F(RunFlowTest, NotDuePostsNothing) {
  control_on_not_due_yet();
  h.concept_settings[{"CAP", "Msp:CtlPag"}] = "S";
  run::run_loan(nullptr);
  EXPECT_TRUE(postings().empty());
  EXPECT_EQ(h.balance_reads, 0);
  EXPECT_TRUE(h.statements.empty());
}

TEST_F(RunFlowTest, VerificationTurnsControlOn) {
  control_on_not_due_yet();
  h.concept_settings[{"CAP", "Msp:VerificaPag"}] = "s";
  run::run_loan(nullptr);
  EXPECT_TRUE(postings().empty());

  // With both off the same loan is due.
  reset_postings();
  h.concept_settings[{"CAP", "Msp:VerificaPag"}] = "No";
  run::run_loan(nullptr);
  EXPECT_EQ(postings().size(), 2u);
}

TEST_F(RunFlowTest, ControlSettingsReadEvenForABlankConcept) {
  set_text(h.cmp.data(), cmp::Cpt_Capital, "");
  h.balances[{"P001", ""}] = 900;
  run::run_loan(nullptr);
  ASSERT_EQ(h.concept_setting_calls.size(), 2u);
  EXPECT_EQ(h.concept_setting_calls[0].concept_code, "");
  EXPECT_EQ(h.concept_setting_calls[1].concept_code, "");
  // A balance kept under the blank concept still bears interest; with no
  // capital concept there is no capital row.
  EXPECT_EQ(posted_rows(), (Rows{{"INT", 9}}));
}

// The run leaves the entry buffer's other fields as they are, and they
// travel with every posted row.
TEST_F(RunFlowTest, EntryBytesOutsideConceptAndAmountAreKept) {
  tab_n_entry().fill(0x5A);
  run::run_loan(nullptr);
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 2u);
  for (const Posting& p : rows) {
    for (std::size_t i = 0; i < p.entry.size(); ++i) {
      const bool concepto = i < 5, importe = i >= 13 && i < 21;
      if (!concepto && !importe) {
        EXPECT_EQ(p.entry[i], 0x5A) << i;
      }
    }
  }
}

TEST_F(RunFlowTest, ExceptionFromAHostServiceIsContained) {
  h.throw_on_balance = true;
  EXPECT_NO_THROW(run::run_loan(nullptr));
  EXPECT_TRUE(postings().empty());
  h.throw_on_balance = false;
  run::run_loan(nullptr);  // the posting lock is free again
  EXPECT_EQ(postings().size(), 2u);
}

// ---- bytes the run may touch, and bytes it must survive ----

// Marks the bytes of `fields` in a record of `size` bytes.
std::vector<bool> field_mask(std::span<const host::FieldDef> fields, std::size_t size) {
  std::vector<bool> mask(size, false);
  for (const host::FieldDef& f : fields) {
    for (std::size_t i = f.offset; i < f.offset + f.width; ++i) mask[i] = true;
  }
  return mask;
}

// Fills every byte of `record` outside `fields`, and every byte after the
// NUL of a text field, with `pattern`.
template <std::size_t N>
void fill_around(std::array<unsigned char, N>& record,
                 std::span<const host::FieldDef> fields, unsigned char pattern) {
  const std::vector<bool> mask = field_mask(fields, N);
  for (std::size_t i = 0; i < N; ++i) {
    if (!mask[i]) record[i] = pattern;
  }
  for (const host::FieldDef& f : fields) {
    if (f.type != host::FieldType::kText) continue;
    const std::size_t length = terminated_view(record.data() + f.offset, f.width).size();
    for (std::size_t i = f.offset + length + 1; i < f.offset + f.width; ++i) {
      record[i] = pattern;
    }
  }
}

// A loan that goes through every step and every write: payment control on
// with the trace line, elapsed-days interest on empty F_Ult_Int and Per_I,
// pending ledger rows, a charge.
void every_step_loan(MemoryHost& h) {
  typical_loan(h);
  h.concept_settings[{"CAP", "Msp:CtlPag"}] = "S";
  h.settings["MSPDEBUGINT"] = "S";
  h.settings["MSP:TpCalcInt"] = "D";
  set_long(h.msp.data(), msp::Amortizacion, 14);
  set_blank_date(h.msp.data(), msp::F_Ult_Int);
  set_long(h.msp.data(), msp::Per_I, 0);
  set_text(h.cmp.data(), cmp::Cpt_Cargo, "CHG");
  set_real(h.msp.data(), msp::Tasa_Cargo, 4);
  h.ledger = {{100, 30, "R1"}, {50, 0, ""}};
}

TEST_F(RunFlowTest, TouchesNoByteOutsideItsFields) {
  every_step_loan(h);
  fill_around(h.msp, msp::kFields, 0xA5);
  fill_around(h.cmp, cmp::kFields, 0xA5);
  fill_around(h.cpr, cpr::kFields, 0xA5);
  fill_around(h.tnm, tnm::kFields, 0xA5);
  fill_around(h.lib, host::lib::kFields, 0xA5);
  tab_n_entry().fill(0x5A);
  const MemoryHost before = h;

  run::run_loan(nullptr);
  EXPECT_EQ(posted_rows(), (Rows{{"INT", 255}, {"CAP", 245}, {"CHG", 3}}));
  EXPECT_EQ(h.trace_lines.size(), 1u);

  // MSP: only F_Ult_Int and Per_I were written.
  const host::FieldDef written[] = {msp::F_Ult_Int, msp::Per_I};
  const std::vector<bool> msp_written = field_mask(written, h.msp.size());
  for (std::size_t i = 0; i < h.msp.size(); ++i) {
    if (!msp_written[i]) {
      EXPECT_EQ(h.msp[i], before.msp[i]) << "MSP byte " << i;
    }
  }
  EXPECT_NE(h.msp, before.msp);
  EXPECT_EQ(h.cmp, before.cmp);
  EXPECT_EQ(h.cpr, before.cpr);
  EXPECT_EQ(h.tnm, before.tnm);
  // LIB: the host fills its fields on each fetch; the rest stays.
  const std::vector<bool> lib_fields = field_mask(host::lib::kFields, h.lib.size());
  for (std::size_t i = 0; i < h.lib.size(); ++i) {
    if (!lib_fields[i]) {
      EXPECT_EQ(h.lib[i], before.lib[i]) << "LIB byte " << i;
    }
  }
  // The entry buffer: Concepto (0-4) and Importe (13-20) only.
  for (std::size_t i = 0; i < tab_n_entry().size(); ++i) {
    if (i >= 5 && (i < 13 || i >= 21)) {
      EXPECT_EQ(tab_n_entry()[i], 0x5A) << "entry byte " << i;
    }
  }
}

// A terminated field with no NUL is read to its width: the texts passed on
// hold exactly the width's characters, none of the next field's.
TEST_F(RunFlowTest, TextsWithNoNulEndAtTheirWidth) {
  std::memset(h.msp.data() + msp::EMPLEADO.offset, 'E', msp::EMPLEADO.width);
  std::memset(h.msp.data() + msp::N_PRESTAMO.offset, 'P', msp::N_PRESTAMO.width);
  h.msp[msp::N_PRESTAMO.offset + msp::N_PRESTAMO.width] = 'Z';
  std::memset(h.cmp.data() + cmp::Cpt_Capital.offset, 'C', cmp::Cpt_Capital.width);
  h.cmp[cmp::Cpt_Interes.offset] = 'Z';  // the next field: "ZNT"
  const std::string employee(21, 'E'), loan(21, 'P'), capital(10, 'C');
  h.balances[{loan, capital}] = 900;
  h.concept_settings[{capital, "Msp:CtlPag"}] = "No";
  run::run_loan(nullptr);

  ASSERT_EQ(h.balance_calls.size(), 2u);
  EXPECT_EQ(h.balance_calls[0].loan, loan);
  EXPECT_EQ(h.balance_calls[0].concept_code, capital);
  EXPECT_EQ(h.concept_setting_calls[0].concept_code, capital);
  ASSERT_EQ(h.statements.size(), 1u);
  EXPECT_EQ(h.statements[0], "Select * from LIB  WHERE  LIB.EMPLEADO = '" + employee +
                                 "' AND  LIB.N_PRESTAMO = '" + loan + "' ORDER BY LIB.FECHA");
  EXPECT_EQ(posted_rows(), (Rows{{"ZNT", 9}, {"CCCC", 491}}));
}

TEST_F(RunFlowTest, InvalidStartDateCountsAsBlank) {
  every_step_loan(h);
  set_date(h.msp.data(), msp::F_Ult_Int, 2027, 13, 1);
  run::run_loan(nullptr);
  // Read as blank, so replaced by the loan date, as an empty one would be.
  EXPECT_EQ(host::MspView(h.msp.data()).F_Ult_Int(), days_from_civil(2026, 1, 10));
  EXPECT_EQ(posted_rows(), (Rows{{"INT", 255}, {"CAP", 245}, {"CHG", 3}}));
}

// Whatever bytes the host hands over, the run ends normally and posts only
// finite amounts above zero under concept codes of at most 4 characters.
TEST_F(RunFlowTest, BadBytesNeverCrashOrPostBadAmounts) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double bad_reals[] = {kNaN, kInf, -kInf, 1e308, -1e308, 0};
  const int32_t bad_longs[] = {std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max(), -1, 0};
  const unsigned char bad_dates[][4] = {
      {0xFF, 0xFF, 0xFF, 0xFF}, {32, 1, 0xEB, 0x07}, {1, 13, 0xEB, 0x07},
      {0, 5, 0xEB, 0x07},       {1, 1, 0, 0},        {31, 12, 0xFF, 0x7F}};
  const unsigned char bad_text_fills[] = {0xFF, 'X', ' '};

  struct Record {
    unsigned char* bytes;
    std::span<const host::FieldDef> fields;
  };
  std::vector<std::function<void(MemoryHost&)>> corruptions;
  auto records = [](MemoryHost& x) {
    return std::vector<Record>{{x.msp.data(), msp::kFields},
                               {x.cmp.data(), cmp::kFields},
                               {x.cpr.data(), cpr::kFields},
                               {x.tnm.data(), tnm::kFields}};
  };
  MemoryHost probe;
  for (std::size_t r = 0; r < records(probe).size(); ++r) {
    for (std::size_t f = 0; f < records(probe)[r].fields.size(); ++f) {
      const host::FieldDef field = records(probe)[r].fields[f];
      auto at = [records, r](MemoryHost& x) { return records(x)[r].bytes; };
      switch (field.type) {
        case host::FieldType::kReal:
          for (double v : bad_reals) {
            corruptions.push_back([=](MemoryHost& x) { set_real(at(x), field, v); });
          }
          break;
        case host::FieldType::kLong:
          for (int32_t v : bad_longs) {
            corruptions.push_back([=](MemoryHost& x) { set_long(at(x), field, v); });
          }
          break;
        case host::FieldType::kDate:
          for (const auto& d : bad_dates) {
            corruptions.push_back(
                [=](MemoryHost& x) { std::memcpy(at(x) + field.offset, d, 4); });
          }
          break;
        case host::FieldType::kText:
        case host::FieldType::kPadded:
          for (unsigned char c : bad_text_fills) {
            corruptions.push_back(
                [=](MemoryHost& x) { std::memset(at(x) + field.offset, c, field.width); });
          }
          break;
      }
    }
  }
  for (double v : bad_reals) {
    corruptions.push_back([=](MemoryHost& x) { x.balances[{"P001", "CAP"}] = v; });
    corruptions.push_back([=](MemoryHost& x) { x.ledger = {{v, 0, "R"}, {10, v, "S"}}; });
  }
  corruptions.push_back([](MemoryHost& x) {
    x.ledger = {{1, 0, std::string(host::lib::Referencia.width + 5, 'R')}};
  });
  // Balance 1e308 less an adjustment of -1e308: an infinite adjusted balance.
  corruptions.push_back([](MemoryHost& x) {
    x.balances[{"P001", "CAP"}] = 1e308;
    set_real(x.cmp.data(), cmp::Ajuste_Saldo, -1e308);
  });

  int runs = 0;
  for (const char* method : {"N", "D"}) {
    for (const char* control : {"No", "S"}) {
      for (const auto& corrupt : corruptions) {
        reset_postings();
        every_step_loan(h);
        h.settings["MSP:TpCalcInt"] = method;
        h.concept_settings[{"CAP", "Msp:CtlPag"}] = control;
        corrupt(h);
        run::run_loan(nullptr);
        for (const Posting& p : postings()) {
          ASSERT_TRUE(std::isfinite(p.importe) && p.importe > 0)
              << "run " << runs << ": " << p.concepto << " " << p.importe;
          ASSERT_LE(p.concepto.size(), 4u) << "run " << runs;
          ASSERT_FALSE(p.concepto.empty()) << "run " << runs;
        }
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 400);
}

}  // namespace
}  // namespace tervok::testing
