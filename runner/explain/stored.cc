#include "runner/explain/stored.h"

#include "runner/explain/json.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runner/explain/facts_codec.h"
#include "runner/explain/packed_cbor.h"

namespace tervok::runner {

namespace {

// The first byte of the stored CBOR: the head of an array of 3 entries.
constexpr unsigned char kStoredHead = 0x83;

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

// Counts the fields before the one named `name`.
struct FieldCounter {
  const char* name;
  std::size_t at = 0;
  bool found = false;
  template <class T>
  void operator()(const char* field, const T&) {
    if (found) return;
    if (std::strcmp(field, name) == 0) {
      found = true;
    } else {
      ++at;
    }
  }
};

// The position of field `name` in the fields() list of a T.
template <class T>
std::size_t position_of(const char* name) {
  FieldCounter counter{name};
  const T probe;
  fields(counter, probe);
  return counter.at;
}

// The ledger statement as the run builds it for codes that need no quoting.
// Most loans have exactly that one, so it is stored as 0 and made again from
// the loan's codes when read.
std::string usual_statement(const LoanFacts& loan) {
  return "Select * from LIB  WHERE  LIB.EMPLEADO = '" + loan.empleado +
         "' AND  LIB.N_PRESTAMO = '" + loan.n_prestamo + "' ORDER BY LIB.FECHA";
}

// Where the statement sits in the packed facts.
codec::Json* packed_statement(codec::Json& facts) {
  static const std::size_t capital = position_of<Explanation>("capital");
  static const std::size_t statement = position_of<CapitalFacts>("Sentencia");
  if (!facts.is_array() || facts.size() <= capital || !facts[capital].is_array() ||
      facts[capital].size() <= statement) {
    return nullptr;
  }
  return &facts[capital][statement];
}

// Reads the head of the CBOR item at `*at` of `bytes`: its major type and
// argument. Returns false past the end, on a length CBOR does not define
// and on an indefinite length (the stored form writes none).
bool read_head(std::string_view bytes, std::size_t* at, unsigned* major, uint64_t* n) {
  if (*at >= bytes.size()) return false;
  const auto first = static_cast<unsigned char>(bytes[(*at)++]);
  *major = first >> 5;
  const unsigned info = first & 0x1F;
  if (info < 24) {
    *n = info;
    return true;
  }
  if (info > 27) return false;
  const std::size_t size = std::size_t{1} << (info - 24);
  if (bytes.size() - *at < size) return false;
  *n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    *n = (*n << 8) | static_cast<unsigned char>(bytes[(*at)++]);
  }
  return true;
}

// Moves `*at` past the CBOR item there, nested items and all. Returns false
// when the bytes end first or hold no item the stored form writes.
bool skip_item(std::string_view bytes, std::size_t* at, int depth = 0) {
  unsigned major = 0;
  uint64_t n = 0;
  if (depth > 64 || !read_head(bytes, at, &major, &n)) return false;
  switch (major) {
    case 0:
    case 1:
      return true;
    case 2:
    case 3:
      if (bytes.size() - *at < n) return false;
      *at += static_cast<std::size_t>(n);
      return true;
    case 4:
    case 5:
      for (uint64_t i = 0; i < (major == 5 ? 2 * n : n); ++i) {
        if (!skip_item(bytes, at, depth + 1)) return false;
      }
      return true;
    case 6:
      return skip_item(bytes, at, depth + 1);
    default:  // simple values and reals: their bytes were the head's argument
      return true;
  }
}

// The read digest out of the stored CBOR [version, facts, digest].
std::optional<uint64_t> digest_of_cbor(std::string_view bytes) {
  std::size_t at = 0;
  unsigned major = 0;
  uint64_t n = 0;
  if (!read_head(bytes, &at, &major, &n) || major != 4 || n != 3) return std::nullopt;
  if (!skip_item(bytes, &at) || !skip_item(bytes, &at)) return std::nullopt;
  if (!read_head(bytes, &at, &major, &n) || major != 0) return std::nullopt;
  return n;
}

}  // namespace

std::string pack_explanation(const Explanation& e, uint64_t read_digest, StoredForm form) {
  const std::string* usual =
      e.capital && e.capital->sentencia == usual_statement(e.loan) ? &e.capital->sentencia
                                                                    : nullptr;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(512);
  codec::PackedCbor cbor(bytes, usual, &e.source);
  cbor.array(3);
  cbor.integer(kFactsVersion);
  cbor.write(e);
  cbor.unsigned_integer(read_digest);
  if (form == StoredForm::kBytes) return std::string(bytes.begin(), bytes.end());
  return base64(bytes);
}

bool unpack_explanation(std::string_view stored, Explanation* out, std::string* error,
                        uint64_t* read_digest) {
  std::vector<std::uint8_t> bytes;
  if (!stored.empty() && static_cast<unsigned char>(stored[0]) == kStoredHead) {
    bytes.assign(stored.begin(), stored.end());
  } else if (!unbase64(stored, &bytes)) {
    *error = "not a stored explanation";
    return false;
  }
  try {
    codec::Json j = codec::Json::from_cbor(bytes);
    if (!j.is_array() || j.size() != 3 || !j[0].is_number_integer() ||
        !j[2].is_number_unsigned()) {
      *error = "not a stored explanation";
      return false;
    }
    if (j[0].get<int>() > kFactsVersion) {
      *error = "made by a later version (" + j[0].dump() + ")";
      return false;
    }
    Explanation e;
    codec::Json* statement = packed_statement(j[1]);
    const bool usual = statement && statement->is_number_integer();
    if (usual) *statement = "";
    codec::read_packed(j[1], e);
    if (usual && e.capital) e.capital->sentencia = usual_statement(e.loan);
    *out = std::move(e);
    if (read_digest) *read_digest = j[2].get<uint64_t>();
    return true;
  } catch (const std::exception& ex) {
    *error = ex.what();
    return false;
  }
}

bool read_saved_explanation(std::string_view text, Explanation* out, std::string* error,
                            std::optional<uint64_t>* read_digest) {
  if (text.starts_with("{")) return parse_explanation_json(text, out, error);
  uint64_t digest = 0;
  if (!unpack_explanation(text, out, error, &digest)) return false;
  if (read_digest) *read_digest = digest;
  return true;
}

}  // namespace tervok::runner

namespace tervok::runner {

std::optional<uint64_t> saved_read_digest(std::string_view text) {
  if (text.empty() || text.starts_with("{")) return std::nullopt;
  if (static_cast<unsigned char>(text[0]) == kStoredHead) return digest_of_cbor(text);
  std::vector<std::uint8_t> bytes;
  if (!unbase64(text, &bytes)) return std::nullopt;
  return digest_of_cbor(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tervok::runner
