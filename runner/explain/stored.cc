#include "runner/explain/stored.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "runner/explain/json.h"

#include "runner/explain/facts_codec.h"
#include "runner/explain/packed_cbor.h"

namespace tervok::runner {

namespace {

// The first byte of the stored CBOR: the head of an array of 3 entries.
constexpr unsigned char kStoredHead = 0x83;

// The version of the stored form this one writes: 3, the compact encoding
// of packed_cbor.h. Versions 1 and 2 (the facts' own version then) are the
// plain encoding, which the reader takes too.
constexpr int kStoredVersion = 3;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Decodes base64(); false on a byte outside the alphabet.
bool unbase64(std::string_view text, std::vector<std::uint8_t>* out) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// The ledger statement as the run builds it for codes that need no quoting.
// Most loans have exactly that one, so it is stored as 0 and made again from
// the loan's codes when read.
constexpr std::string_view kUsualHead = "Select * from LIB  WHERE  LIB.EMPLEADO = '";
constexpr std::string_view kUsualMiddle = "' AND  LIB.N_PRESTAMO = '";
constexpr std::string_view kUsualTail = "' ORDER BY LIB.FECHA";

std::string usual_statement(const LoanFacts& loan) {
  std::string statement;
  statement.reserve(kUsualHead.size() + loan.empleado.size() + kUsualMiddle.size() +
                    loan.n_prestamo.size() + kUsualTail.size());
  statement.append(kUsualHead).append(loan.empleado).append(kUsualMiddle);
  statement.append(loan.n_prestamo).append(kUsualTail);
  return statement;
}

// True when `statement` is usual_statement(loan), told without making it:
// every saved loan is asked.
bool is_usual_statement(std::string_view statement, const LoanFacts& loan) {
  for (const std::string_view piece :
       {kUsualHead, std::string_view(loan.empleado), kUsualMiddle,
        std::string_view(loan.n_prestamo), kUsualTail}) {
    if (!statement.starts_with(piece)) return false;
    statement.remove_prefix(piece.size());
  }
  return statement.empty();
}

// The CBOR bytes of a stored form in either form, or false.
bool stored_bytes(std::string_view stored, std::string* buffer, std::string_view* bytes) {
  if (!stored.empty() && static_cast<unsigned char>(stored[0]) == kStoredHead) {
    *bytes = stored;
    return true;
  }
  std::vector<std::uint8_t> decoded;
  if (!unbase64(stored, &decoded)) return false;
  buffer->assign(decoded.begin(), decoded.end());
  *bytes = *buffer;
  return true;
}

}  // namespace

std::string pack_explanation(const Explanation& e, uint64_t read_digest, StoredForm form) {
  const std::string* usual =
      e.capital && is_usual_statement(e.capital->sentencia, e.loan) ? &e.capital->sentencia
                                                                     : nullptr;
  // A saved run packs every loan on its worker's thread: the bytes and the
  // tables of values met are kept for the thread's next explanation.
  thread_local std::vector<std::uint8_t> bytes;
  thread_local codec::PackedCbor::Seen seen;
  bytes.clear();
  {
    codec::PackedCbor cbor(bytes, usual, &e.source, &seen);
    cbor.array(3);
    cbor.integer(kStoredVersion);
    cbor.write(e);
    cbor.unsigned_integer(read_digest);
  }
  if (form == StoredForm::kBytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return base64(bytes);
}

ExplanationRead unpack_explanation(std::string_view stored) {
  std::string buffer;
  std::string_view bytes;
  if (!stored_bytes(stored, &buffer, &bytes)) return Unreadable{"not a stored explanation"};
  try {
    codec::PackedCborReader reader(bytes);
    if (reader.array_head() != 3) throw std::invalid_argument("not a stored explanation");
    const int64_t version = reader.whole();
    if (version > kStoredVersion) {
      return Unreadable{"made by a later version (" + std::to_string(version) + ")"};
    }
    SavedExplanation read;
    Explanation& e = read.facts;
    reader.read(e);
    const uint64_t digest = reader.unsigned_whole();
    if (!reader.at_end()) throw std::invalid_argument("not a stored explanation");
    // The one text stored as a number is the usual ledger statement.
    if (const std::string* zero = reader.zero_text()) {
      if (!e.capital || zero != &e.capital->sentencia) {
        throw std::invalid_argument("not a stored explanation");
      }
      e.capital->sentencia = usual_statement(e.loan);
    }
    read.read_digest = digest;
    return read;
  } catch (const std::exception& ex) {
    return Unreadable{ex.what()};
  }
}

ExplanationRead read_saved_explanation(std::string_view text) {
  if (text.starts_with("{")) return parse_explanation_json(text);
  return unpack_explanation(text);
}

std::optional<uint64_t> saved_read_digest(std::string_view text) {
  if (text.starts_with("{")) return std::nullopt;
  std::string buffer;
  std::string_view bytes;
  if (!stored_bytes(text, &buffer, &bytes)) return std::nullopt;
  try {
    codec::PackedCborReader reader(bytes);
    if (reader.array_head() != 3) return std::nullopt;
    reader.skip();  // the version
    reader.skip();  // the facts
    const uint64_t digest = reader.unsigned_whole();
    if (!reader.at_end()) return std::nullopt;
    return digest;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace tervok::runner
