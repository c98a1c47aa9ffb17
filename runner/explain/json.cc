/*
 * Converts an explanation to JSON text and back through the by-name codec, turning codec and parse
 * exceptions into a false return with a message.
 */
#include "runner/explain/json.h"

#include "runner/explain/facts_codec.h"

namespace tervok::runner {

std::string explanation_json(const Explanation& e) {
  codec::Json j = codec::Json::object();
  j["version"] = kFactsVersion;
  codec::NamedWriter w{j};
  fields(w, e);
  return j.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

bool parse_explanation_json(std::string_view text, Explanation* out, std::string* error) {
  try {
    const codec::Json j = codec::Json::parse(text);
    if (!j.is_object()) {
      *error = "not an object";
      return false;
    }
    if (const auto v = j.find("version"); v != j.end() && v->get<int>() > kFactsVersion) {
      *error = "made by a later version (" + v->dump() + ")";
      return false;
    }
    Explanation e;
    // Reads into a local, so a wrong type met halfway throws before `*out` is touched and the
    // caller's value stays whole.
    codec::read_named(j, e);
    *out = std::move(e);
    return true;
  } catch (const std::exception& ex) {
    *error = ex.what();
    return false;
  }
}

}  // namespace tervok::runner
