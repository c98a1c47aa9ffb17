// The host's record layouts and typed access to their fields.
//
// The host owns every record buffer; this file only knows where the fields
// that the loan run reads or writes sit in them. Records are packed and
// little-endian. Each field is described by a FieldDef (column name, offset,
// storage type, width); the per-record tables below list them all, so the
// plug-in and the runner read and fill the same bytes. No other byte of any
// record is ever touched through these functions.
//
// Storage types:
//   kReal   8-byte IEEE 754 double
//   kLong   signed 32-bit integer
//   kDate   byte 0 day, byte 1 month, bytes 2-3 year (16-bit); all zero = none
//   kText   terminated text of `width` bytes (width-1 characters at most)
//   kPadded padded text of exactly `width` characters
//
// Reading is total: whatever bytes the host hands over give a defined value.
//   - A REAL holding NaN or an infinity reads as 0 (not set).
//   - A DATE whose month is outside 1-12, whose day is outside 1-31, or
//     whose year is below 1 reads as day number 0 (blank). A day past the end
//     of its month (31 April) counts on into the next month.
//   - A terminated text with no NUL in its width reads as its whole width.
// Writing a day number of 0 or less stores a blank (all-zero) DATE; one
// beyond year 32767 stores 31 December 32767.
//
// Thread-safety: the functions are pure over the bytes they are given.
#ifndef TERVOK_HOST_RECORDS_H_
#define TERVOK_HOST_RECORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/day_number.h"
#include "common/text.h"

namespace tervok::host {

enum class FieldType { kReal, kLong, kDate, kText, kPadded };

struct FieldDef {
  const char* column;  // the column of the same name in the host's table
  std::size_t offset;
  FieldType type;
  std::size_t width;
};

// ---- Field readers and writers over a record's bytes ----

double read_real(const unsigned char* record, std::size_t offset) noexcept;
void write_real(unsigned char* record, std::size_t offset, double value) noexcept;
int32_t read_long(const unsigned char* record, std::size_t offset) noexcept;
void write_long(unsigned char* record, std::size_t offset, int32_t value) noexcept;
// Returns the day number of the DATE at `offset` (0 when blank or invalid).
int32_t read_date(const unsigned char* record, std::size_t offset) noexcept;
void write_date(unsigned char* record, std::size_t offset, int64_t day) noexcept;
// Writes the DATE bytes of civil date `date` at `offset`, as write_date does
// for its day number. REQUIRES: `date` a real date of years 1..32767.
void write_civil_date(unsigned char* record, std::size_t offset, const CivilDate& date) noexcept;
// Returns true when the 4 DATE bytes at `offset` are blank or a valid date.
bool date_bytes_valid(const unsigned char* record, std::size_t offset) noexcept;

inline std::string_view read_text(const unsigned char* record,
                                  const FieldDef& f) noexcept {
  return terminated_view(record + f.offset, f.width);
}

// ---- The layouts ----

namespace msp {
inline constexpr FieldDef EMPLEADO{"EMPLEADO", 0, FieldType::kText, 21};
inline constexpr FieldDef N_PRESTAMO{"N_PRESTAMO", 21, FieldType::kText, 21};
inline constexpr FieldDef F_Prestamo{"F_PRESTAMO", 78, FieldType::kDate, 4};
inline constexpr FieldDef Valor_Prestamo{"VALOR_PRESTAMO", 82, FieldType::kReal, 8};
inline constexpr FieldDef Amortizacion{"AMORTIZACION", 110, FieldType::kLong, 4};
inline constexpr FieldDef Tp_Interes{"TP_INTERES", 127, FieldType::kText, 2};
inline constexpr FieldDef Tasa_Interes{"TASA_INTERES", 129, FieldType::kReal, 8};
inline constexpr FieldDef Per_I{"PER_I", 145, FieldType::kLong, 4};
inline constexpr FieldDef F_Ult_Dscto{"F_ULT_DSCTO", 157, FieldType::kDate, 4};
inline constexpr FieldDef F_Ult_Int{"F_ULT_INT", 161, FieldType::kDate, 4};
inline constexpr FieldDef Cuota{"CUOTA", 167, FieldType::kReal, 8};
inline constexpr FieldDef Tasa_Cargo{"TASA_CARGO", 175, FieldType::kReal, 8};
inline constexpr FieldDef Tp_Calendario{"TP_CALENDARIO", 185, FieldType::kText, 2};
inline constexpr FieldDef kFields[] = {
    EMPLEADO, N_PRESTAMO, F_Prestamo, Valor_Prestamo, Amortizacion,
    Tp_Interes, Tasa_Interes, Per_I, F_Ult_Dscto, F_Ult_Int, Cuota,
    Tasa_Cargo, Tp_Calendario};
}  // namespace msp

namespace cmp {
inline constexpr FieldDef Cpt_Capital{"CPT_CAPITAL", 36, FieldType::kText, 10};
inline constexpr FieldDef Cpt_Interes{"CPT_INTERES", 46, FieldType::kText, 5};
inline constexpr FieldDef Ajuste_Saldo{"AJUSTE_SALDO", 51, FieldType::kReal, 8};
inline constexpr FieldDef Cpt_Cargo{"CPT_CARGO", 69, FieldType::kText, 13};
inline constexpr FieldDef Tope_Prestamo{"TOPE_PRESTAMO", 82, FieldType::kReal, 8};
inline constexpr FieldDef kFields[] = {Cpt_Capital, Cpt_Interes, Ajuste_Saldo,
                                       Cpt_Cargo, Tope_Prestamo};
}  // namespace cmp

namespace cpr {
inline constexpr FieldDef F_Ini{"F_INI", 203, FieldType::kDate, 4};
inline constexpr FieldDef F_Fin{"F_FIN", 207, FieldType::kDate, 4};
inline constexpr FieldDef kFields[] = {F_Ini, F_Fin};
}  // namespace cpr

namespace tnm {
inline constexpr FieldDef Divisor_Cargo{"DIVISOR_CARGO", 36, FieldType::kReal, 8};
inline constexpr FieldDef Factor_Cargo{"FACTOR_CARGO", 44, FieldType::kReal, 8};
inline constexpr FieldDef Dias_Periodo{"DIAS_PERIODO", 52, FieldType::kReal, 8};
inline constexpr FieldDef kFields[] = {Divisor_Cargo, Factor_Cargo, Dias_Periodo};
}  // namespace tnm

namespace lib {
inline constexpr FieldDef Valor{"VALOR", 64, FieldType::kReal, 8};
inline constexpr FieldDef Valor_Excluido{"VALOR_EXCLUIDO", 72, FieldType::kReal, 8};
inline constexpr FieldDef Referencia{"REFERENCIA", 82, FieldType::kText, 21};
inline constexpr FieldDef kFields[] = {Valor, Valor_Excluido, Referencia};
}  // namespace lib

namespace rru {
inline constexpr FieldDef Linea{"LINEA", 0, FieldType::kPadded, 1500};
}  // namespace rru

namespace tab_n {
inline constexpr FieldDef Concepto{"CONCEPTO", 0, FieldType::kText, 5};
inline constexpr FieldDef Importe{"IMPORTE", 13, FieldType::kReal, 8};
}  // namespace tab_n

// The reference host's record sizes. The plug-in never depends on them.
inline constexpr std::size_t kMspSize = 256, kCmpSize = 128, kCprSize = 256,
                             kTnmSize = 64, kLibSize = 128, kRruSize = 1500,
                             kTabNEntrySize = 32;

// The six records a host keeps for each thread, at the reference host's
// sizes: a base for hosts that hold them in memory (the runner's workers,
// the test and benchmark hosts). Zero-filled when made.
struct RecordBuffers {
  std::array<unsigned char, kMspSize> msp{};
  std::array<unsigned char, kCmpSize> cmp{};
  std::array<unsigned char, kCprSize> cpr{};
  std::array<unsigned char, kTnmSize> tnm{};
  std::array<unsigned char, kLibSize> lib{};
  std::array<unsigned char, kRruSize> rru{};

  // Returns the buffer of record `which` (a dunmar_record value: 0 MSP,
  // 1 CMP, 2 CPR, 3 TNM, 4 LIB, 5 RRU), or null for any other value.
  unsigned char* record(int which) noexcept;
};

// ---- Typed views ----
//
// Each view wraps a pointer to a record the host owns and reads (or, where
// the run may write, writes) its listed fields. The pointer must stay valid
// while the view is used. Texts come back as views into the record.

class MspView {
 public:
  explicit MspView(unsigned char* record) noexcept : r_(record) {}
  std::string_view EMPLEADO() const noexcept { return read_text(r_, msp::EMPLEADO); }
  std::string_view N_PRESTAMO() const noexcept { return read_text(r_, msp::N_PRESTAMO); }
  int32_t F_Prestamo() const noexcept { return read_date(r_, msp::F_Prestamo.offset); }
  double Valor_Prestamo() const noexcept { return read_real(r_, msp::Valor_Prestamo.offset); }
  int32_t Amortizacion() const noexcept { return read_long(r_, msp::Amortizacion.offset); }
  std::string_view Tp_Interes() const noexcept { return read_text(r_, msp::Tp_Interes); }
  double Tasa_Interes() const noexcept { return read_real(r_, msp::Tasa_Interes.offset); }
  int32_t Per_I() const noexcept { return read_long(r_, msp::Per_I.offset); }
  int32_t F_Ult_Dscto() const noexcept { return read_date(r_, msp::F_Ult_Dscto.offset); }
  int32_t F_Ult_Int() const noexcept { return read_date(r_, msp::F_Ult_Int.offset); }
  double Cuota() const noexcept { return read_real(r_, msp::Cuota.offset); }
  double Tasa_Cargo() const noexcept { return read_real(r_, msp::Tasa_Cargo.offset); }
  std::string_view Tp_Calendario() const noexcept { return read_text(r_, msp::Tp_Calendario); }

  void set_F_Ult_Int(int64_t day) noexcept { write_date(r_, msp::F_Ult_Int.offset, day); }
  void set_Per_I(int32_t days) noexcept { write_long(r_, msp::Per_I.offset, days); }

 private:
  unsigned char* r_;
};

class CmpView {
 public:
  explicit CmpView(const unsigned char* record) noexcept : r_(record) {}
  std::string_view Cpt_Capital() const noexcept { return read_text(r_, cmp::Cpt_Capital); }
  std::string_view Cpt_Interes() const noexcept { return read_text(r_, cmp::Cpt_Interes); }
  double Ajuste_Saldo() const noexcept { return read_real(r_, cmp::Ajuste_Saldo.offset); }
  std::string_view Cpt_Cargo() const noexcept { return read_text(r_, cmp::Cpt_Cargo); }
  double Tope_Prestamo() const noexcept { return read_real(r_, cmp::Tope_Prestamo.offset); }

 private:
  const unsigned char* r_;
};

class CprView {
 public:
  explicit CprView(const unsigned char* record) noexcept : r_(record) {}
  int32_t F_Ini() const noexcept { return read_date(r_, cpr::F_Ini.offset); }
  int32_t F_Fin() const noexcept { return read_date(r_, cpr::F_Fin.offset); }

 private:
  const unsigned char* r_;
};

class TnmView {
 public:
  explicit TnmView(const unsigned char* record) noexcept : r_(record) {}
  double Divisor_Cargo() const noexcept { return read_real(r_, tnm::Divisor_Cargo.offset); }
  double Factor_Cargo() const noexcept { return read_real(r_, tnm::Factor_Cargo.offset); }
  double Dias_Periodo() const noexcept { return read_real(r_, tnm::Dias_Periodo.offset); }

 private:
  const unsigned char* r_;
};

class LibView {
 public:
  explicit LibView(const unsigned char* record) noexcept : r_(record) {}
  double Valor() const noexcept { return read_real(r_, lib::Valor.offset); }
  double Valor_Excluido() const noexcept { return read_real(r_, lib::Valor_Excluido.offset); }
  std::string_view Referencia() const noexcept { return read_text(r_, lib::Referencia); }

 private:
  const unsigned char* r_;
};

}  // namespace tervok::host

#endif  // TERVOK_HOST_RECORDS_H_
